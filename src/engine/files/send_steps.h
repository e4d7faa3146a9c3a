// The side steps of sending an attachment: tags read from the file, the
// media facts a picture or video gives, covers, full-info side files and
// held files announced again. None of the side announcements fails the
// attachment: the sending path turns their failures into warnings.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "filesync/transfer.h"

namespace vox::engine {

class Node;
struct Attachment;

// What a file's own tags say: the info document (JSON text, "" for none),
// an embedded cover picture ("" for none) and the tag reader's failure,
// which may come beside what it did read.
struct fileTags {
  std::string info;
  std::string cover;
  Error err;
};
// Fails only when the file cannot be opened; a directory has no tags.
Result<fileTags> readFileTags(const std::string& path, const std::string& mime,
                              const std::string& name);

// Fills the media facts a picture or video at path gives (frame size,
// duration, thumbnail) where the sender left them out. Never fails.
void fillMediaFromFile(filesync::MediaInfo& media, const std::string& path,
                       const std::string& mime, const std::string& name);
void fillPictureShape(filesync::MediaInfo& media, const std::string& path);
void fillVideoShape(filesync::MediaInfo& media, const std::string& path, const std::string& mime,
                    const std::string& name);
// A JPEG, PNG or GIF's frame size from its header; (0, 0) when unreadable.
std::pair<int64_t, int64_t> frameSizeOf(const std::string& path);
// Files above this many bytes get no thumbnail.
inline constexpr int64_t kThumbFileLimit = 67108864;
// A JPEG thumbnail of the picture at path of size bytes, and its MIME;
// both empty when none could be made.
std::pair<std::string, std::string> pictureThumb(const std::string& path, int64_t size);

// Whether an embedded cover is large enough to be sent as a file of its own.
inline constexpr int kCoverWorthSide = 480;
bool coverWorthSending(std::string_view picture);

// Side-file names made from the owner's name.
std::string coverNameFor(std::string_view name, std::string_view mime);
std::string fullInfoNameFor(std::string_view name);

// "узел: обложка неизвестного вида"
extern const Error ErrCoverKindUnknown;

// Announces a cover of ownerID: picture bytes from the tags, or the
// sender's own artwork. Answer the cover's file id.
Result<std::string> announceArtworkBytes(Node& n, const std::string& chat,
                                         const std::string& ownerID, const std::string& ownerName,
                                         std::string_view picture);
Result<std::string> announceArtwork(Node& n, const std::string& chat, const std::string& ownerID,
                                    const Attachment& artwork);

// The info document to announce: info itself when its clamp drops nothing,
// else the clamped info naming a side file that holds the whole. Never
// fails: a side file that cannot go out is a warning.
Result<std::string> fullInfoAside(Node& n, const std::string& chat, const std::string& ownerID,
                                  const std::string& name, const std::string& info);
Result<std::string> announceFullInfo(Node& n, const std::string& chat,
                                     const std::string& ownerID, const std::string& ownerName,
                                     const std::string& full);

// Announces the held file (heldChat, heldFile) in chat under newID, reusing
// its chunks, key and hash; starts the held chat's fetch when it is not
// complete yet, and tells chat's copy complete when that fetch ends.
Error announceHeld(Node& n, const std::string& chat, const std::string& newID,
                   const std::string& heldChat, const std::string& heldFile);
Result<std::string> reannounceFullInfo(Node& n, const std::string& heldChat,
                                       const std::string& chat, const std::string& ownerID,
                                       const std::string& sideID);

}  // namespace vox::engine
