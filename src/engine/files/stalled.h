// Stalled fetches: files whose fetch ended before they were whole, kept
// until something suggests a holder is reachable again (a member of the
// file's chat seen online, the relay connection authorised again, another
// device overheard exchanging that very file). Restarts on presence are
// spaced by a per-file back-off, so a chat whose members flicker does not
// restart the same fetch over and over.
//
// Any thread. The book's lock is held only inside its own operations; the
// wake paths work on a snapshot or on entries they removed, and call the
// host without it. takeByPresence and takeFile check and remove in one
// step, so of several racing wake paths only one restarts a file. Memory
// only: after a restart the book is empty and automatic download offers
// the pending files again.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/thread_annotations.h"

namespace vox::engine {

// The back-off of presence wakes: the first restart at once, then not
// before 10 s, doubling up to 300 s.
inline constexpr std::chrono::milliseconds kStallFirstGap = std::chrono::seconds(10);
inline constexpr std::chrono::milliseconds kStallMaxGap = std::chrono::seconds(300);
// How many stalled files, and how many back-offs, the book keeps. Chat
// members announce the files, so the count is theirs to grow; at the bound
// the entry recorded first goes (its file is offered again by automatic
// download's next pending pass).
inline constexpr size_t kMaxStalledFiles = 20'000;

class stalledFiles {
 public:
  // Unix ms; the wall clock when empty.
  using Clock = std::function<int64_t()>;
  explicit stalledFiles(Clock now = {});

  int64_t clock() const;
  // Records the stall; ignored when either id is empty.
  void remember(const std::string& chat, const std::string& fileID);
  // Removes the entry, true only when the file is recorded for that chat.
  bool takeFile(const std::string& chat, const std::string& fileID);
  // Removes the entry and its back-off.
  void forget(const std::string& fileID);
  // Removes and returns every entry whose chat is in chats (every entry
  // when none is given): file id → chat id.
  std::map<std::string, std::string> take(const std::optional<std::set<std::string>>& chats);
  std::map<std::string, std::string> snapshot() const;
  // The presence wake with back-off: true (and the entry removed) when the
  // file is recorded for the chat and its back-off allows a restart now;
  // fresh starts the series over.
  bool takeByPresence(const std::string& chat, const std::string& fileID, bool fresh);
  void resetBackoff(const std::string& fileID);

  size_t TEST_Backoffs() const;

 private:
  struct wakeBackoff {
    int64_t next = 0;  // the earliest time of the next presence wake
    std::chrono::milliseconds gap{0};
    uint64_t seq = 0;
  };
  struct entry {
    std::string chat;
    uint64_t seq = 0;
  };
  void eraseFileLocked(std::unordered_map<std::string, entry>::iterator it) VOX_REQUIRES(mu_);
  void eraseBackoffLocked(std::unordered_map<std::string, wakeBackoff>::iterator it)
      VOX_REQUIRES(mu_);

  const Clock now_;
  mutable Mutex mu_;
  uint64_t seq_ VOX_GUARDED_BY(mu_) = 0;
  std::unordered_map<std::string, entry> files_ VOX_GUARDED_BY(mu_);
  std::map<uint64_t, std::string> filesOrder_ VOX_GUARDED_BY(mu_);
  std::unordered_map<std::string, wakeBackoff> backoff_ VOX_GUARDED_BY(mu_);
  std::map<uint64_t, std::string> backoffOrder_ VOX_GUARDED_BY(mu_);
  bool fullLogged_ VOX_GUARDED_BY(mu_) = false;
};

// What the wake paths ask of the node; called with no lock held.
class stallHost {
 public:
  virtual ~stallHost() = default;
  virtual std::string ownDID() = 0;
  virtual std::string ownDevice() = 0;
  // The DIDs of the chat's members.
  virtual Result<std::vector<std::string>> memberDIDs(const std::string& chat) = 0;
  // The record exists, lists at least one chunk and every chunk is held.
  virtual bool fileHasAllChunks(const std::string& fileID) = 0;
  // The file transfer's stall verdict and refusal records of the file.
  virtual void forgetTransferStall(const std::string& fileID) = 0;
  // Every chat that waited for the file gets it completed.
  virtual void sayHeldComplete(const std::string& fileID) = 0;
  // Starts the background fetch of the file.
  virtual void restartStalledFetch(const std::string& chat, const std::string& fileID) = 0;
};

// The node's operations over the book.
class stallWakes {
 public:
  stallWakes(stallHost& host, stalledFiles::Clock now = {}) : host_(host), book_(std::move(now)) {}

  // After any fetch: complete files are forgotten, incomplete ones kept.
  void noteFetchEnded(const std::string& chat, const std::string& fileID);
  // Forgets the stall here and in the file transfer.
  void forgetStalledFile(const std::string& fileID);
  // Members seen online; fresh: those never seen or back after 300 s.
  void wakeStalledFor(const std::vector<std::string>& dids, const std::vector<std::string>& fresh);
  // The relay connection was authorised again: every stall restarts.
  void wakeAllStalled();
  // A file-exchange frame heard in the chat. Runs on the file lane after
  // every frame: short, and never waits.
  void wakeStalledOnExchange(const std::string& chat, const json::Value& fields);

  stalledFiles& book() { return book_; }

 private:
  void wakeStalled(const std::map<std::string, std::string>& files, std::string_view reason);

  stallHost& host_;
  stalledFiles book_;
};

}  // namespace vox::engine
