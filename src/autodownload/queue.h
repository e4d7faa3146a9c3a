// The queue of automatic downloads: every file automatic download has taken
// up, with its state, priority, attempts and retry time. It hands out the
// next file to fetch (at most two at a time), applies the retry back-off
// after failures and draws the rows of the clients' download list.
//
// Any thread. One lock guards the whole queue and is held for each whole
// operation, clock call included, and never while anything else is called.
// Items go in and come out as copies, so a caller never shares one with the
// queue. The queue reports no errors: an operation that names a file not in
// the queue, or not in the state it acts on, changes nothing.
//
// States: "queued" -NextUpTo-> "active" -Finish-> "done" or "retry";
// "active" -RefuseTaken-> "refused" or gone; "active" -Requeue-> "queued";
// "retry" -Wake once due-> "queued". Offer brings "queued", "retry" and
// "refused" back to "queued" and leaves "active" and "done" alone;
// EnqueuePressed brings "done" back too.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "autodownload/rules.h"
#include "base/error.h"
#include "base/json.h"
#include "base/thread_annotations.h"

namespace vox::autodownload {

// Lower is served first. 0 marks a file a person asked for now; a file of a
// chat open on a client gets no value above 1. Any integer is accepted.
using Priority = int64_t;

inline constexpr Priority kPriorityPressed = 0;
inline constexpr Priority kPriorityOpenChat = 1;

inline constexpr std::string_view kStateQueued = "queued";
inline constexpr std::string_view kStateActive = "active";
inline constexpr std::string_view kStateRetry = "retry";
inline constexpr std::string_view kStateRefused = "refused";
inline constexpr std::string_view kStateDone = "done";

// Waits after a failed fetch, indexed by the failures before it; the last
// serves every later failure.
inline constexpr std::array<std::chrono::milliseconds, 4> RetryBackoff = {
    std::chrono::seconds(60), std::chrono::seconds(300), std::chrono::seconds(900),
    std::chrono::seconds(3600)};

// Why a fetch failed; callers join one with the cause before Finish.
extern const Error ErrNoHolder;  // "autodownload: никто не отдаёт"
extern const Error ErrNoSpace;   // "autodownload: нет места на диске"

// How many "done" and how many "refused" items the queue keeps each; the
// oldest to get there goes first.
inline constexpr size_t kKeepFinished = 50;
// How many files the queue holds at most. Chat members announce the files,
// so the count is theirs to grow; at the bound a new file takes the place
// of the waiting one served last, or is left out when it would be served
// later still. The engine offers its pending files again after settings
// change and after a restart, so a file left out is not lost for good.
inline constexpr size_t kMaxItems = 20'000;

// One file in the queue. The capitalised fields are the caller's; the
// lower-case ones belong to the queue.
struct Item {
  std::string File;  // file id, the queue's key
  std::string Chat;
  std::string Name;
  std::string MIME;
  int64_t Size = 0;
  int64_t At = 0;  // Unix ms the node learnt of the file; newer first

  std::string state;     // kState...
  Reason reason;         // for "retry" and "refused"
  int64_t retryAt = 0;   // Unix ms a "retry" item becomes due
  int64_t attempts = 0;  // failed fetches, kept across re-queueing
  Priority prio = 0;
  uint64_t finished = 0;  // sequence of becoming "done" or "refused"

  // A file a person asked for now.
  bool Pressed() const { return prio == kPriorityPressed; }
};

// One line of the clients' download list. JSON: {"file", "chat", "name",
// "size", "kind", "state", "reason" (left out when empty), "retryAt" (left
// out when 0), "attempts", "chunksHave", "chunksTotal"}.
struct Row {
  std::string File;
  std::string Chat;
  std::string Name;
  int64_t Size = 0;
  std::string Kind;  // KindOf the MIME type
  std::string State;
  std::string Reason;  // a queued row shows the queue's blocked reason when set
  int64_t RetryAt = 0;
  int64_t Attempts = 0;
  int64_t ChunksHave = 0;   // the queue leaves the chunk counts to the caller
  int64_t ChunksTotal = 0;

  json::Value ToJSON() const;
};

class Queue {
 public:
  // The current time in Unix milliseconds.
  using Clock = std::function<int64_t()>;

  // An empty queue on the given clock (the system clock when empty).
  explicit Queue(Clock now = {});
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Queues a file at priority p, or brings a known one back to "queued" at
  // the lower of its own priority and p, keeping its attempts. A file of an
  // open chat gets no priority above 1. "active" and "done" files stay as
  // they are.
  void Offer(const Item& item, Priority p);
  // A file a person asks for now: Offer at priority 0, which also brings a
  // "done" file back to "queued" (the caller asks only for files that are
  // not complete, such as one whose chunks were reclaimed since).
  void EnqueuePressed(const Item& item);
  // Records that automatic download refuses a file that is not taken: a
  // waiting reason keeps a fresh copy of the item as "refused", any other
  // reason drops it. Files the queue holds in other states stay.
  void Refuse(std::string_view reason, const Item& item);
  // The chats open on clients, replacing the last set; their items get
  // priority 1 at most. Leaving the set raises no priority.
  void SetOpen(const std::vector<std::string>& chats);
  // The reason shown on queued rows while the caller holds downloads back;
  // empty clears it.
  void SetBlocked(std::string_view reason);

  // Takes the first queued item by serving order whose priority is at most
  // limit: a copy of it, now "active". None with two items active or a
  // negative limit.
  std::optional<Item> NextUpTo(Priority limit);
  // Ends an active item: "done" without an error, else "retry" after the
  // back-off, with reason "no-space" when err is or wraps ErrNoSpace and
  // "no-holder" otherwise.
  void Finish(std::string_view file, const Error& err);
  // Refuses an active item: "refused" for a waiting reason, else dropped.
  void RefuseTaken(std::string_view file, std::string_view reason);
  // Gives an active item back as "queued", all else unchanged.
  void Requeue(std::string_view file);

  // The number of active items.
  int Active() const;
  // Puts the retry items that are due back to "queued"; how many.
  int Wake();
  // The earliest retry time of all retry items, none without any. Reads no
  // clock.
  std::optional<int64_t> NextRetry() const;
  // Every item as a row: by state (active, queued, retry, refused, done),
  // retry items by retry time, then in serving order.
  std::vector<Row> Rows() const;

 private:
  void trimFinishedLocked(std::string_view state) VOX_REQUIRES(mu_);
  void finishLocked(Item& item, std::string_view state) VOX_REQUIRES(mu_);
  // Makes room for a new file at priority p; false when it is to be left out.
  bool admitLocked(const Item& item, Priority p) VOX_REQUIRES(mu_);
  void offer(const Item& item, Priority p, bool reviveDone);

  const Clock now_;
  mutable Mutex mu_;
  std::unordered_map<std::string, Item> items_ VOX_GUARDED_BY(mu_);
  std::unordered_set<std::string> open_ VOX_GUARDED_BY(mu_);
  int active_ VOX_GUARDED_BY(mu_) = 0;
  std::string blocked_ VOX_GUARDED_BY(mu_);
  uint64_t seq_ VOX_GUARDED_BY(mu_) = 0;
  // Set when the item bound first turns a file away, so that it is logged once.
  bool fullSeen_ VOX_GUARDED_BY(mu_) = false;
};

// An empty queue on the system clock, or on the given one.
std::unique_ptr<Queue> NewQueue(Queue::Clock now = {});

}  // namespace vox::autodownload
