// The steps of sending an attachment that later work fills: tags read from
// the file, media facts, covers, full-info side files and held files. Until then each is a named step that changes nothing
// (logged once per process, so a log shows what this build skips), except
// announceHeld, which fails: a held attachment cannot go out without it.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "filesync/transfer.h"

namespace vox::engine {

class Node;
struct Attachment;

// What a file's own tags say: the info document (JSON text, "" for none)
// and an embedded cover picture ("" for none).
struct fileTags {
  std::string info;
  std::string cover;
};
Result<fileTags> readFileTags(const std::string& path, const std::string& mime,
                              const std::string& name);

// Fills the media facts the file itself gives (sizes, duration).
void fillMediaFromFile(filesync::MediaInfo& media, const std::string& path,
                       const std::string& mime, const std::string& name);

// Whether an embedded cover is large enough to be sent as a file of its own.
bool coverWorthSending(std::string_view picture);

// Announces a cover of fileID: from the tags' bytes, or the sender's own
// artwork. Answer the cover's file id ("" when none went out).
Result<std::string> announceArtworkBytes(Node& n, const std::string& chat,
                                         const std::string& fileID, const std::string& name,
                                         std::string_view picture);
Result<std::string> announceArtwork(Node& n, const std::string& chat, const std::string& fileID,
                                    const Attachment& artwork);

// The info document to announce: info itself when it fits, else a short
// one that names a side file holding the whole.
Result<std::string> fullInfoAside(Node& n, const std::string& chat, const std::string& fileID,
                                  const std::string& name, const std::string& info);

// Announces the held file (heldChat, heldFile) in chat under newID.
Error announceHeld(Node& n, const std::string& chat, const std::string& newID,
                   const std::string& heldChat, const std::string& heldFile);

}  // namespace vox::engine
