// Files served in place: announced like any attachment, but their sealed
// chunks are never stored. The node records where each chunk's plaintext
// lies in the person's own file and a witness of that file (size and
// modification time); the store rebuilds a chunk from it when another
// device asks, as long as the file is unchanged. Also the content hash of
// a local file, which is the hash announcing the same bytes records.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/reader_forms.h"
#include "engine/files/send_files.h"
#include "filesync/transfer.h"

namespace vox::engine {

class Node;

// No layer of the store keeps chunk places: nothing can be served in place.
// "узел: отдача на месте невозможна: хранилище не держит описи мест"
extern const Error ErrInPlaceUnsupported;
// The cause of every refusal of a path that names a directory.
// "узел: каталог, а не файл"
extern const Error ErrIsDirectory;

// Sends the file at path into chat as an attachment served in place, through
// the whole sending path, carried by an "M" without text. The capability is
// checked before the file is looked at. Answers the file id. A stop ends
// the read between chunks with its error.
Result<std::string> SendFileInPlace(Node& n, const std::string& chat, const std::string& path,
                                    const std::string& name, const std::string& mime,
                                    const InPlaceSource& src, const filesync::MediaInfo& media,
                                    const Context& stop = Context());

// The lower-case hex file hash of the file at path, cut into chunks as
// announcing it would. Open and stat failures come back unchanged, so a
// caller can tell a missing file from a refused one. A stop ends the read
// between blocks with its error.
Result<std::string> PlaintextHashAt(const std::string& path,
                                    const Context& stop = Context::Background());
// The same of a file already open, read from where it stands.
Result<std::string> PlaintextHashOf(FileReader& f, const Context& stop = Context::Background());

// Installs in opts the recorder of chunk places for fileID, whose source at
// path had size bytes and modMs (Unix ms) when it was opened, and answers
// the step to run once the announce succeeded: it saves the source and the
// places; its failure keeps the announcement from being published.
Result<std::function<Error()>> placeRecorder(Node& n, const std::string& chat,
                                             const std::string& fileID, const std::string& path,
                                             const std::string& linkID, int64_t size,
                                             int64_t modMs, filesync::AnnounceOptions& opts);

}  // namespace vox::engine
