// The passes of one folder link: the folder walk, the folder-to-chat pass
// (new local files sent once per content, their paths written into the
// chat's folder view, vanished paths removed) and the chat-to-folder pass
// (the chat's files brought into the folder under safe, free names).
//
// The component knows nothing of the engine: it reaches the chat through
// the ports below, the link's seen marks through the store's link
// capability and the time through the clock it is given. A Runner keeps
// nothing between passes but a link's walk from RunFirst to RunSecond; it
// is used by one thread at a time.
//
// Seen-mark keys are NUL-joined texts (they hold NUL bytes: always keep
// them as std::string with their size).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/reader_forms.h"
#include "foldersync/rules.h"
#include "storage/records.h"
#include "storage/store.h"

namespace vox::foldersync {

// "foldersync: папка недоступна": the folder cannot be listed; wrapped as
// "%w: %v" with the listing's own error.
extern const Error ErrFolderUnreachable;

// Files at most this many folder levels below the link's folder are seen.
inline constexpr int kMaxWalkDepth = 16;
// An empty file this young is taken as still being written.
inline constexpr int64_t kFreshEmptyMS = 10'000;
// How many names a received file tries when each one it is given is taken
// by the time it lands (the person, or another program, keeps writing
// there); past it the file is left for the next pass.
inline constexpr int kMaxLandingTries = 16;

struct Entry {
  std::string Name;  // relative, "/"-joined
  int64_t Size = 0;
  int64_t MTime = 0;  // Unix ms
  bool operator==(const Entry&) const = default;
};

struct ChatFile {
  std::string FileID;
  std::string Name;
  int64_t Size = 0;
  std::string Hash;
  std::string MIME;
  int64_t AddedAt = 0;  // Unix ms
};

// A local file as it was when a pass read it: a later look that finds
// another stamp there finds another file, or the same one changed.
struct FileStamp {
  uint64_t Device = 0;
  uint64_t Inode = 0;
  int64_t Size = 0;
  int64_t MTime = 0;  // Unix ms, truncated
  bool operator==(const FileStamp&) const = default;
};

struct Placed {
  std::string Path;
  std::string FileID;
  std::string Name;
  int64_t Size = 0;
  std::string Hash;
  int64_t MTime = 0;  // Unix ms
};

// JSON {"name", "reason", "side", "at"}; At in Unix µs.
struct Rejected {
  std::string Name;
  std::string Reason;
  std::string Side;  // "toChat" or "toFolder"
  int64_t At = 0;
  json::Value ToJSON() const;
  static Result<Rejected> FromJSON(const json::Value& v);
  bool operator==(const Rejected&) const = default;
};

// The five counted fields are the JSON form; the rest stays in memory.
struct Totals {
  int64_t Uploaded = 0;
  int64_t Downloaded = 0;
  int64_t Failed = 0;
  int64_t Blocked = 0;
  int64_t Skipped = 0;
  std::vector<Rejected> Rejections;
  int64_t Read = 0;
  int64_t Compared = 0;
  int64_t Placed = 0;
  int64_t Tombstoned = 0;

  json::Value ToJSON() const;
  static Result<Totals> FromJSON(const json::Value& v);
};

// ---- Ports ----

class Chat {
 public:
  virtual ~Chat() = default;
  // File hash → file id over the chat's files.
  virtual Result<std::map<std::string, std::string>> ChatFileHashes(const std::string& chat) = 0;
  // A local file's hash, computed as a sent file's is.
  virtual Result<std::string> HashAt(const std::string& path) = 0;
  // Sends the file; answers the new file's id.
  virtual Result<std::string> Send(const std::string& chat, const std::string& linkID,
                                   const std::string& path, const std::string& name,
                                   bool inPlace) = 0;
  // The same two for a file the pass opened itself (path is where it lies):
  // a side that can read the open file reads nothing else, so a file
  // swapped for a link after the walk is never what goes out. By default
  // they read path.
  virtual Result<std::string> HashOf(FileReader& f, const std::string& path) {
    (void)f;
    return HashAt(path);
  }
  virtual Result<std::string> SendOpened(const std::string& chat, const std::string& linkID,
                                         std::shared_ptr<FileReader> f, const std::string& path,
                                         const std::string& name, bool inPlace) {
    (void)f;
    return Send(chat, linkID, path, name, inPlace);
  }
};

// Optional, found on the same object as Chat.
class ChatFolder {
 public:
  virtual ~ChatFolder() = default;
  // Path → file id; removed paths with an empty id.
  virtual Result<std::map<std::string, std::string>> FolderPaths(const std::string& chat) = 0;
  virtual Error PlacePath(const std::string& chat, const Placed& p) = 0;
  virtual Error RemovePath(const std::string& chat, const std::string& path) = 0;
};

// Optional, found on the same object as Chat.
class Receiver {
 public:
  virtual ~Receiver() = default;
  virtual Result<std::vector<ChatFile>> ChatFiles(const std::string& chat) = 0;
  // Writes the file's bytes into a fresh file name beneath the open folder
  // dirFD; the name is free (the pass removed anything there). Create it
  // with createFreshAt so no link is followed.
  virtual Error FetchTo(const std::string& chat, const ChatFile& f, int dirFD,
                        const std::string& name) = 0;
};

// Creates name beneath dirFD write-only, exclusively and without following
// a link, mode 0644; answers the open descriptor.
Result<int> createFreshAt(int dirFD, const std::string& name);
// Opens rel ("/"-joined) beneath the folder root for reading without
// following a link at any of its segments; a FIFO or device is refused
// unread (FileReader::OpenAt).
Result<std::unique_ptr<FileReader>> openBeneath(const std::string& root, const std::string& rel);

// ---- Seen-mark keys ----

std::string entryKey(const std::string& name, int64_t size, int64_t mtime);
std::string recvKey(const std::string& fileID);
std::string aliasKey(const std::string& local, const std::string& view);
std::string goneKey(const std::string& name);
// A received file that landed at rel (with that size and time) for want of
// a view path: moved to its view path once that arrives, unless changed.
std::string landedKey(const std::string& fileID, const Entry& at);
// The entry this pass moved away itself: its name is not taken as gone.
std::string movedKey(const std::string& name, int64_t size, int64_t mtime);
// Local path → view path, from the alias keys.
std::map<std::string, std::string> aliases(const std::set<std::string>& seenKeys);
// File id → where it landed, from the landed keys.
std::map<std::string, Entry> landedAt(const std::set<std::string>& seenKeys);
// (names of entry keys that were not moved away, names of gone keys).
std::pair<std::set<std::string>, std::set<std::string>> seenNames(
    const std::set<std::string>& seenKeys);

// ---- The walk ----

// Every regular file beneath the folder, names in byte order, hidden names
// and links skipped.
Result<std::vector<Entry>> List(const std::string& folder);
Error walk(const std::string& folder, const std::string& prefix, int depth,
           std::vector<Entry>* out);
// Whether the walk lists a file at rel: no hidden segment, and no deeper
// than the walk goes.
bool walkSees(const std::string& rel);
// The entries whose key is not seen, oldest first, then by name bytes.
std::vector<Entry> Candidates(const std::vector<Entry>& entries,
                              const std::set<std::string>& seenKeys);
std::string writingBefore(const std::string& full, const std::string& name, int64_t size,
                          int64_t mtime, int64_t now);
bool changedSince(const std::string& full, const std::string& name, int64_t size, int64_t mtime);

// Puts back what a crash left of a landing beneath the open folder dirFD
// (rel is its path from the link's folder; depth as the walk counts it):
// each version swapped out of its name and not yet judged goes to a free
// visible name after that name (restored gets where; failed gets the
// hidden names that could not move), and so does a fetch's leftover under
// an older build's name, which may hold the person's edit; a fetch's
// hidden name that also holds a visible one loses the hidden one. Answers
// how many were found.
int restoreLeftovers(int dirFD, const std::string& rel, int depth,
                     std::vector<std::string>* restored, std::vector<std::string>* failed);

// ---- The passes ----

class Runner {
 public:
  // nowMS: the wall clock, Unix ms. A stop ends a pass between files with
  // an error that Is the stop's own.
  Runner(storage::FolderLinkStore& links, Chat& chat, std::function<int64_t()> nowMS,
         Context stop = Context::Background());

  // Each pass fills *t with what it did, also when it fails.
  Error RunToChat(const storage::FolderLink& link, Totals* t);
  Error RunToFolder(const storage::FolderLink& link, Totals* t);
  // Both directions, folder to chat first and chat to folder only when
  // the first succeeded, over one walk of the folder and one read of the
  // seen marks: the first direction adds what it marks, so the second sees
  // what a fresh read would show. Local files go out first, so a fetch that
  // waits on an absent member never delays them.
  Error Run(const storage::FolderLink& link, Totals* toFolder, Totals* toChat);
  // The two halves of Run, for a pass over several links that sends every
  // link's files before it fetches any: the Runner keeps the link's walk
  // and marks from the first half to the second, which forgets them.
  Error RunFirst(const storage::FolderLink& link, Totals* toChat);
  Error RunSecond(const storage::FolderLink& link, Totals* toFolder);

  // Called at the named steps of replacing a file in place ("set aside",
  // "swapped out", "swapped back", "setting aside"): a test stops the
  // process there.
  void TEST_SetSeam(std::function<void(std::string_view)> seam) { seam_ = std::move(seam); }

 private:
  // The folder's walk and the link's seen marks, each read when a pass
  // first needs it.
  struct shared {
    std::optional<std::vector<Entry>> all;
    std::optional<storage::FolderSeenSets> seen;
  };
  Error listOnce(const storage::FolderLink& link, shared& s);
  Error readSeenOnce(const storage::FolderLink& link, shared& s);
  // Writes one seen mark and keeps the shared read of the marks current.
  Error mark(const storage::FolderLink& link, shared& s, const std::string& key,
             const std::string& hash);
  Error toChat(const storage::FolderLink& link, shared& s, Totals* t);
  Error toFolder(const storage::FolderLink& link, shared& s, Totals* t);
  struct chatFolderPass;
  chatFolderPass openChatFolder(const std::set<std::string>& seenKeys,
                                const storage::FolderLink& link);
  Error tombstones(chatFolderPass& cf, const std::vector<Entry>& all,
                   const std::set<std::string>& seenKeys,
                   const std::map<std::string, std::string>& hashToID, Totals* t,
                   const storage::FolderLink& link);
  // The hash of rel beneath root, read from a descriptor opened there
  // without following a link at any segment; stamp, when given, gets what
  // the open file was.
  Result<std::string> hashBeneath(const std::string& root, const std::string& rel,
                                  FileStamp* stamp = nullptr);
  // Whether rel holds the content of some chat file; stamp gets the file
  // that was judged.
  bool previousVersionAt(const std::string& root, const std::string& rel,
                         const std::set<std::string>& chatHashes, FileStamp* stamp);
  Error stopped() const;

  storage::FolderLinkStore& links_;
  Chat& chat_;
  ChatFolder* folder_;
  Receiver* receiver_;
  std::function<int64_t()> nowMS_;
  Context stop_;
  std::function<void(std::string_view)> seam_;
  // Link id → the walk and marks between RunFirst and RunSecond.
  std::map<std::string, shared> held_;
};

}  // namespace vox::foldersync
