// Forwarding a message into another chat: a new "M" that names where the
// message first came from, with its attachments announced again in the
// target chat under new file ids that point to the same encrypted chunks.
// Bytes this node does not hold yet are fetched from the source chat in the
// background, and the target chat is told when the file is complete.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "storage/records.h"
#include "storage/store.h"

namespace vox::engine {

// "узел: такого сообщения в чате нет"
extern const Error ErrForwardNoMessage;

// What a forward reads of a timeline item.
struct forwardItem {
  struct origin {
    std::string MessageID;
    std::string AuthorID;
    std::string AuthorName;
    std::string ChatID;
    std::string ChatName;
    int64_t TS = 0;
  };
  struct sticker {
    std::string Pack;
    std::string ID;
    std::string Format;
  };
  std::string ID;
  std::string AuthorID;
  std::string AuthorName;
  std::string Text;
  int64_t TS = 0;  // Unix µs
  std::string Format;
  std::vector<std::string> Files;  // ids of the item's files, in order
  std::string FileID;              // a single attachment, when any
  std::optional<origin> Forwarded;
  std::optional<sticker> Sticker;
  bool Deleted = false;
};

// The item's attachments: its files in order, then its single file id,
// skipping empty and repeated ids.
std::vector<std::string> forwardAttachments(const forwardItem& item);

// Options of announcing a held file again in another chat.
struct reannounceOptions {
  std::string NewID;    // made by the transfer when empty
  std::string CoverID;  // the new id of this file's cover
  std::string CoverOf;  // the new id of the file this one covers
  std::string Role;
};

// An announcement to publish as an "FA" event.
struct fileAnnouncement {
  std::string FileID;
  json::Value Fields;
};

struct heldRelay {
  std::string chatID;
  std::string fileID;
  bool operator==(const heldRelay&) const = default;
};

// Target chats and new file ids waiting for a source file's bytes.
class heldRelaysMap {
 public:
  // Ignored when any argument is empty.
  void add(const std::string& sourceFile, const std::string& chat, const std::string& newFile);
  // Removes and answers the source file's list.
  std::vector<heldRelay> take(const std::string& sourceFile);

 private:
  std::mutex mu_;
  std::map<std::string, std::vector<heldRelay>> m_;
};

// What forwarding uses of the file transfer.
class forwardFiles {
 public:
  virtual ~forwardFiles() = default;
  // A new file id, "f_" and 16 hex digits.
  virtual std::string newFileID() = 0;
  // Saves a copy of the held record as a file of the target chat and
  // answers the announcement to publish.
  virtual Result<fileAnnouncement> Reannounce(const std::string& target,
                                              const storage::FileRecord& rec,
                                              const reannounceOptions& opts) = 0;
  // Publishes the announcement as an "FA" event of the chat.
  virtual Error publishAnnouncement(const std::string& chat, const fileAnnouncement& a) = 0;
  virtual bool fileHasAllChunks(const std::string& fileID) = 0;
  // Starts a background fetch of the file in the chat unless one runs.
  virtual void ensureFetching(const std::string& chat, const std::string& fileID) = 0;
  // Publishes the completion frame of the file in the chat.
  virtual void complete(const std::string& chat, const std::string& fileID) = 0;
};

// What forwarding needs of the node. Calls are made with no lock held.
class forwardHost : public forwardFiles {
 public:
  virtual storage::Store& store() = 0;
  virtual heldRelaysMap& heldRelays() = 0;
  // The node's display name.
  virtual std::string Name() = 0;
  // "direct", "group", "channel" or "".
  virtual std::string ChatForm(const std::string& chat) = 0;
  // The chat's whole timeline.
  virtual Result<std::vector<forwardItem>> timeline(const std::string& chat) = 0;
  // Publishes an event; answers the new envelope's id.
  virtual Result<std::string> publishEvent(const std::string& chat, const std::string& type,
                                           const json::Value& fields) = 0;
};

// Answers the new message's id.
Result<std::string> ForwardMessage(forwardHost& host, const std::string& source,
                                   const std::string& messageID, const std::string& target);

// The "fw" fields.
json::Value forwardOrigin(forwardHost& host, const forwardItem& item, const std::string& source,
                          const std::string& target);

// Checks every attachment's record before announcing any, then announces
// each (cover first) and only then waits for the bytes it lacks. Answers the
// new file ids in the order of the attachments.
Result<std::vector<std::string>> reannounceFiles(forwardHost& host, const std::string& source,
                                                 const std::string& target,
                                                 const std::vector<std::string>& files);

void fetchHeldInBackground(forwardHost& host, const std::string& source,
                           const std::string& fileID, const storage::FileRecord& rec,
                           const std::string& target, const std::string& newID);

// Tells every chat waiting for the file that it is complete.
void sayHeldComplete(forwardHost& host, const std::string& fileID);

}  // namespace vox::engine
