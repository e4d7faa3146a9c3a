// Sending attachments: a batch of files into a chat, one at a time in the
// caller's task, with the sending tracker's rows moving queued → encrypting
// → announcing → done (or failed), parts of an earlier attachment tied to
// it, and one "M" that carries the batch. Also the single file sent from
// memory (the node's own texts such as its log) and the publishing of one
// file announcement, which the node's file port and forwarding use.
//
// Everything here reaches the node only through its public face and takes
// no lock of its own: several batches may run at once, sharing only the
// tracker, the transfer and the store, each of which locks for itself.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/reader_forms.h"
#include "engine/timeline/items.h"
#include "filesync/transfer.h"

namespace vox::engine {

class Node;

// A file already announced in another chat whose chunks are announced here
// again under a new id.
struct HeldBytes {
  std::string ChatID;
  std::string FileID;
};

// Marks an attachment as a part (a subtitle, a side file) of another file:
// by id (Of) or by the whole's place in the same batch (OfIndex), never
// both.
struct AttachmentPart {
  std::string Role;
  std::string Of;
  std::optional<int64_t> OfIndex;
  std::string Lang;
};

// Serve the file from its own path instead of storing chunks.
struct InPlaceSource {
  std::string LinkID;
};

// One file to send.
struct Attachment {
  std::string Path;  // empty for a held attachment
  std::string Name;  // empty: the last element of Path
  std::string MIME;  // blank: guessed by mimeByNameOrBytes
  filesync::MediaInfo Media;
  std::optional<HeldBytes> Held;
  // A cover picture the sender gave, announced as a file of its own.
  std::shared_ptr<const Attachment> Artwork;
  std::optional<AttachmentPart> Part;
  std::optional<InPlaceSource> InPlace;
  // The file already open: every read of the sending goes to it, never to
  // Path, which stays its name and the source served in place.
  std::shared_ptr<FileReader> Opened;
  // Once done, reading the file for the cipher fails with its error: a
  // large file stops between two chunks when its sender goes away (a
  // seal, a close), and the attachment fails.
  Context Stop;
};

struct FileSendResult {
  // Every attachment that went out, in batch order, parts included.
  std::vector<std::string> FileIDs;
  // The carrying message; empty when none was sent.
  std::string MessageID;
};

struct FileRef {
  std::string FileID;
  std::string MessageID;  // the envelope that announced the file
  int64_t TS = 0;         // that envelope's time, Unix µs
};

// "узел: отправка вложений без вложений"
extern const Error ErrNoAttachments;
// "узел: сообщение с вложениями без вложений"
extern const Error ErrNoCarriedFiles;
// "узел: ни одно вложение не ушло"
extern const Error ErrNothingSent;
// "узел: вложение, частью которого это является, не ушло"
extern const Error ErrWholeNotSent;

// The most bytes looked at to guess a type from a file's head.
inline constexpr size_t kSniffBytes = 512;

// A non-blank mime as given (untrimmed); else the type of the name's
// extension; else the type of the first kSniffBytes bytes of head (a read
// error keeps what was read); else "application/octet-stream".
std::string mimeByNameOrBytes(std::string_view mime, std::string_view name, ReaderAt* head);

// Validates, describes, encrypts and announces the batch, then publishes
// the "M" that carries every attachment that is not a part. Attachments
// that fail do not stop the batch; only a batch in which nothing went out,
// or a failed carrying message, fails the call. atts is never changed.
// poolSlug and poolKey are the sticker pack's pool, when the caller knows
// it.
Result<FileSendResult> SendFilesWithOptions(Node& n, const std::string& chat,
                                            const std::string& text,
                                            const std::vector<Attachment>& atts,
                                            const std::optional<StickerInfo>& sticker,
                                            const std::string& poolSlug,
                                            const std::string& poolKey);

// Announces one file from memory: no carrying message, no tracker rows.
Result<FileRef> SendFile(Node& n, const std::string& chat, const std::string& name,
                         const std::string& mime, std::string bytes, filesync::MediaInfo media);

// Announces one attachment read from its path under fileID, reporting to
// the tracker's row of fileID.
Error announceAttachment(Node& n, const std::string& chat, const std::string& fileID,
                         const std::string& name, const Attachment& a);

// Logs, applies and publishes the announcement as an own "FA" and ties the
// file's record to the envelope.
Result<FileRef> publishAnnouncement(Node& n, const std::string& chat,
                                    const filesync::Announced& a);

// Publishes the "M" that carries ids and ties their records to it.
Result<std::string> sendWithFiles(Node& n, const std::string& chat, const std::string& text,
                                  const std::vector<std::string>& ids,
                                  const std::optional<StickerInfo>& sticker,
                                  const std::string& poolSlug, const std::string& poolKey);

// Tells each whole of the batch, with one "FI", which of its parts (given
// by index) went out. ids[i] is the id of batch[i]; failures are logged.
void describeBatchParts(Node& n, const std::string& chat, const std::vector<Attachment>& batch,
                        const std::vector<std::string>& ids, const std::set<std::string>& wentOut);

// The "pi" of a sticker: the pack's chat with its pool and, as far as this
// node holds them, its keys; null unless chat, slug and key are all set.
json::Value packEntry(Node& n, const std::string& packChat, const std::string& poolSlug,
                      const std::string& poolKey);

}  // namespace vox::engine
