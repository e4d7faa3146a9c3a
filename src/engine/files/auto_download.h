// The automatic download runtime: decides, for every attachment the node
// learns of, whether its chunks are fetched without being asked, and runs
// those fetches in the background, at most two at a time, by priority, held
// back while the device sleeps or the disk is full, retried with the
// queue's back-off when nobody serves the file. It also serves explicit
// requests (DownloadNow), which jump the queue but still respect the
// device's sleep.
//
// Priorities (lower first): 0 a file asked for now, 1 a file of a chat open
// on a client, 2 an announcement at most 300 s old, 3 older announcements
// and pending files offered again.
//
// Any thread. mu_ guards the settings, the waiters and the no-space pause
// and is never held while calling out; the queue has its own lock, and its
// active count is read before the power state's lock is taken. The wake
// slot is written without blocking, so any number of pokes between two
// passes cause one pass.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "autodownload/queue.h"
#include "autodownload/rules.h"
#include "base/context.h"
#include "base/error.h"
#include "base/thread_annotations.h"
#include "engine/files/power_state.h"
#include "storage/records.h"

namespace vox::engine {

// The configuration key of the stored settings.
inline constexpr std::string_view kAutoDownloadSettingsKey = "autodownload.settings";
// The longest a background fetch may take, and how long new downloads wait
// after the disk was found full.
inline constexpr std::chrono::milliseconds kDownloadFetchDeadline = std::chrono::seconds(60);
inline constexpr std::chrono::milliseconds kNoSpacePause = std::chrono::seconds(60);
// An announcement at most this old is offered at priority 2, else 3.
inline constexpr std::chrono::milliseconds kFreshAnnouncement = std::chrono::seconds(300);
// Callers of DownloadNow waiting for one file at most; past it the oldest
// waiter is dropped (it has timed out, or it will without an answer).
inline constexpr size_t kMaxWaitersPerFile = 16;

// "узел: файл неизвестен": the cause of DownloadNow's refusal of a file the
// node has no record of.
extern const Error ErrFileUnknown;

// The stored text as settings: the defaults when the text is missing,
// empty or does not parse.
autodownload::Settings settingsFromStored(const Result<std::optional<std::string>>& stored);

// How deeply the device sleeps for automatic downloads.
struct sleepState {
  std::string name;  // "awake", "half", "light", "light-saving" or "deep"
  std::chrono::milliseconds lightLeft{0};  // in the light states
  bool operator==(const sleepState&) const = default;
};
// active: the download queue's count of active downloads; now: Unix ms.
sleepState sleepStateOf(const powerFacts& f, int64_t now, int active);

// The highest priority that may start, the cap of a fetch's deadline and
// the reason shown on queued rows.
struct downloadCeilingInfo {
  autodownload::Priority ceiling = 3;
  std::optional<std::chrono::milliseconds> deadlineCap;
  std::string blocked;
  bool operator==(const downloadCeilingInfo&) const = default;
};
downloadCeilingInfo ceilingOf(const sleepState& s);

// "wifi" or "cellular" for a device that sleeps with its power facts known,
// else "unknown" (a desktop node is never refused for its network).
std::string connectionOf(const powerFacts& f);

// The priority of a newly announced file (announcedMicros: Unix µs).
autodownload::Priority offerPriority(int64_t announcedMicros, int64_t nowMS);

// "autodownload: нет места на диске" or "autodownload: никто не отдаёт"
// joined with the cause: both texts, one per line, each found by identity.
Error joinDownloadError(const Error& kind, const Error& cause);

// What the runtime asks of the node; called with no lock of the runtime
// held.
class downloadHost {
 public:
  virtual ~downloadHost() = default;
  // The node's wall clock, Unix ms.
  virtual int64_t nowMS() = 0;
  virtual Result<std::optional<storage::FileRecord>> fileRecord(const std::string& fileID) = 0;
  virtual Result<std::map<std::string, bool>> hasChunks(const std::vector<std::string>& ids) = 0;
  // Whether the file's chunks are all held but do not match its announced
  // hash or size.
  virtual bool fileBroken(const std::string& fileID) = 0;
  virtual Result<std::optional<std::string>> storedSettings() = 0;
  virtual Error storeSettings(const std::string& text) = 0;
  virtual Result<std::vector<std::string>> chatIDs() = 0;
  // The chat's records with at least one chunk not held.
  virtual Result<std::vector<storage::FileRecord>> pendingFiles(const std::string& chat) = 0;
  // Sweeps the chat so that a file announced there becomes known.
  virtual Error ensureFileKnown(const std::string& chat, const std::string& fileID) = 0;
  // Fetches the file's missing chunks until it is complete, stalled or
  // past the deadline, and records a stall.
  virtual Error keepFile(const Context& ctx, const std::string& chat, const std::string& fileID,
                         std::chrono::milliseconds deadline) = 0;
  virtual powerFacts power() = 0;
  // The change notice "downloads".
  virtual void notifyDownloads() = 0;
  // Starts fn as a counted node task; false once the node is closing.
  virtual bool goTask(std::function<void()> fn) = 0;
  // Runs fn after d on the node's executor; answers its cancel.
  virtual std::function<void()> after(std::chrono::milliseconds d, std::function<void()> fn) = 0;
};

class autoDownloadRuntime {
 public:
  // Builds the queue on the host's clock and reads the stored settings.
  explicit autoDownloadRuntime(downloadHost& host);
  autoDownloadRuntime(const autoDownloadRuntime&) = delete;
  autoDownloadRuntime& operator=(const autoDownloadRuntime&) = delete;

  // ---- The node's operations ----
  autodownload::Settings AutoDownloadSettings() { return current(); }
  // Stores, applies and re-decides the pending files.
  Error SetAutoDownload(const autodownload::Settings& s);
  // Fetches one file at top priority and waits at most wait (and while ctx
  // lasts) for it.
  Error DownloadNow(const Context& ctx, const std::string& chat, const std::string& fileID,
                    std::chrono::milliseconds wait);
  // The queue's rows with their chunk counts.
  std::vector<autodownload::Row> Downloads();
  void offerFileForDownload(const std::string& chat, const std::string& fileID,
                            int64_t announcedMicros);
  void offerPendingFiles();
  // The download task: runs until ctx ends.
  void downloadLoop(const Context& ctx);
  std::string downloadConnection() { return connectionOf(host_.power()); }
  sleepState currentSleepState();
  downloadCeilingInfo downloadCeiling() { return ceilingOf(currentSleepState()); }
  // The open chats on clients, then a wake.
  void SetOpen(const std::vector<std::string>& chats);

  // ---- The runtime's own ----
  autodownload::Settings current();
  void poke() { wake_.poke(); }
  // The connection kind changed: the next pass decides every pending file
  // again.
  void recheck() { recheck_.store(true); }
  autodownload::Queue& queue() { return *queue_; }

  // One pass's steps, for tests.
  void offerRecord(const std::string& chat, const storage::FileRecord& rec,
                   autodownload::Priority p);
  std::optional<autodownload::Item> takeNextDownload(autodownload::Priority ceiling);
  void fetchForDownload(const Context& ctx, std::chrono::milliseconds deadline,
                        const autodownload::Item& item);
  // "complete", "partial" or "announced".
  Result<std::string> fileState(const storage::FileRecord& rec);
  bool spacePaused(int64_t now);
  // Pauses every fetch that waits for space (the folder passes' too) until
  // until (Unix ms).
  void pauseForSpace(int64_t until);
  // When the loop must look again: the earliest retry, or the end of a
  // pause for space if that comes first.
  std::optional<int64_t> nextWakeAt(int64_t now);

 private:
  struct resultSlot;
  std::shared_ptr<resultSlot> wait(const std::string& fileID);
  void settle(const std::string& fileID, const Error& err);
  // Runs one pass of the loop: wakes retries, takes and starts fetches.
  void pass(const Context& ctx);

  downloadHost& host_;
  std::atomic<bool> recheck_{false};
  std::unique_ptr<autodownload::Queue> queue_;
  wakeSlot wake_;
  Mutex mu_;
  std::optional<autodownload::Settings> settings_ VOX_GUARDED_BY(mu_);
  std::map<std::string, std::vector<std::shared_ptr<resultSlot>>> waiters_ VOX_GUARDED_BY(mu_);
  int64_t noSpaceUntil_ VOX_GUARDED_BY(mu_) = 0;
};

}  // namespace vox::engine
