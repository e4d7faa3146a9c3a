/*
 * Keeps files waiting for download in memory, one item per file id, and decides which is served
 * next. Offers put an item in the queued state, NextUpTo makes the best one active, and Finish,
 * RefuseTaken or Requeue must then give its slot back. Failed items wait in the retry state until
 * the caller runs Wake, for which NextRetry tells the time; nothing here runs by itself. One mutex
 * guards all state, and active_ equals the number of active items at each unlock. Finished items
 * stay for display until newer ones push them out.
 */
#include "autodownload/queue.h"

#include <algorithm>
#include <limits>

#include "base/log.h"

namespace vox::autodownload {

const Error ErrNoHolder = Error::New("autodownload: никто не отдаёт");
const Error ErrNoSpace = Error::New("autodownload: нет места на диске");

namespace {

// The serving order: lower priority, then newer, then the smaller file id
// as bytes.
bool before(const Item& a, const Item& b) {
  // A lower number is more urgent: priority 1 goes before 2 however old its item is. Rows,
  // NextUpTo and the eviction in admitLocked share this order.
  if (a.prio != b.prio) return a.prio < b.prio;
  if (a.At != b.At) return a.At > b.At;
  return a.File < b.File;
}

int stateRank(std::string_view state) {
  if (state == kStateActive) return 0;
  if (state == kStateQueued) return 1;
  if (state == kStateRetry) return 2;
  if (state == kStateRefused) return 3;
  return 4;
}

int64_t systemNowMS() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t saturatingAdd(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) {
    // A sum overflows only when both operands have the same sign, so the sign of b tells the
    // direction: the maximum plus 1 stays the maximum.
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return sum;
}

}  // namespace

json::Value Row::ToJSON() const {
  json::Value v = json::Value::MakeObject();
  v.Set("file", File);
  v.Set("chat", Chat);
  v.Set("name", Name);
  v.Set("size", Size);
  v.Set("kind", Kind);
  v.Set("state", State);
  // A reason or retry time that is not set is left out of the object, not written as empty or 0.
  if (!Reason.empty()) v.Set("reason", Reason);
  if (RetryAt != 0) v.Set("retryAt", RetryAt);
  v.Set("attempts", Attempts);
  v.Set("chunksHave", ChunksHave);
  v.Set("chunksTotal", ChunksTotal);
  return v;
}

// An empty clock falls back to system time. The clock is called with mu_ held, so it must not call
// back into the queue.
Queue::Queue(Clock now) : now_(now ? std::move(now) : Clock(systemNowMS)) {}

std::unique_ptr<Queue> NewQueue(Queue::Clock now) {
  return std::make_unique<Queue>(std::move(now));
}

void Queue::Offer(const Item& item, Priority p) { offer(item, p, false); }

void Queue::EnqueuePressed(const Item& item) { offer(item, kPriorityPressed, true); }

void Queue::offer(const Item& item, Priority p, bool reviveDone) {
  bool turnedAway = false;
  {
    MutexLock lock(mu_);
    // SetOpen raises only the items already present, so items offered later get their raise here.
    if (p > kPriorityOpenChat && open_.contains(item.Chat)) p = kPriorityOpenChat;
    auto it = items_.find(item.File);
    if (it != items_.end()) {
      Item& known = it->second;
      // A running download keeps its slot and its state. A finished one comes back only when
      // pressed.
      if (known.state == kStateActive) return;
      if (known.state == kStateDone && !reviveDone) return;
      // A repeated offer can raise the urgency but not lower it. It also ends a retry wait at
      // once, while attempts stay, so the next failure waits as long as it would have.
      known.prio = std::min(known.prio, p);
      known.state = kStateQueued;
      known.reason.clear();
      known.retryAt = 0;
      return;
    }
    if (!admitLocked(item, p)) {
      // Only the first item turned away leads to a warning. It is logged further down, after the
      // lock is released.
      turnedAway = !fullSeen_;
      fullSeen_ = true;
    } else {
      Item copy = item;
      copy.state = kStateQueued;
      copy.prio = p;
      // A queued item carries no reason or retry time of its own; attempts
      // the caller carried over stay.
      copy.reason.clear();
      copy.retryAt = 0;
      copy.finished = 0;
      items_.emplace(copy.File, std::move(copy));
    }
  }
  if (turnedAway) {
    log::Warn("autodownload: очередь полна, файлы сверх предела не приняты",
              {{"limit", kMaxItems}});
  }
}

bool Queue::admitLocked(const Item& item, Priority p) {
  if (items_.size() < kMaxItems) return true;
  Item probe = item;
  // The item's own prio is not yet the one it would be queued with, so the comparison uses a copy
  // with p.
  probe.prio = p;
  auto last = items_.end();
  for (auto it = items_.begin(); it != items_.end(); ++it) {
    const Item& cand = it->second;
    // Only waiting items can be evicted. Active, done and refused ones stay, although they count
    // towards the limit.
    if (cand.state != kStateQueued && cand.state != kStateRetry) continue;
    if (last == items_.end() || before(last->second, cand)) last = it;
  }
  // The newcomer must go before the last waiting item to take its place; otherwise it is the one
  // turned away.
  if (last == items_.end() || !before(probe, last->second)) return false;
  items_.erase(last);
  return true;
}

void Queue::Refuse(std::string_view reason, const Item& item) {
  MutexLock lock(mu_);
  auto it = items_.find(item.File);
  // Only an unknown or already refused file is changed, so a refusal does not disturb one that is
  // queued, active, waiting to retry or done.
  if (it != items_.end() && it->second.state != kStateRefused) return;
  if (!waits(reason)) {
    // A reason that does not wait leaves no row behind, and a later offer starts afresh.
    if (it != items_.end()) items_.erase(it);
    return;
  }
  Item copy = item;
  copy.reason = std::string(reason);
  if (it != items_.end()) {
    it->second = std::move(copy);
    finishLocked(it->second, kStateRefused);
  } else {
    auto [added, _] = items_.emplace(copy.File, std::move(copy));
    finishLocked(added->second, kStateRefused);
  }
}

void Queue::SetOpen(const std::vector<std::string>& chats) {
  MutexLock lock(mu_);
  open_ = std::unordered_set<std::string>(chats.begin(), chats.end());
  if (open_.empty()) return;
  for (auto& [file, item] : items_) {
    // Only raises: closing the chat later does not give the old priority back.
    if (item.prio > kPriorityOpenChat && open_.contains(item.Chat)) item.prio = kPriorityOpenChat;
  }
}

void Queue::SetBlocked(std::string_view reason) {
  MutexLock lock(mu_);
  // Shown by Rows on queued items only. NextUpTo does not look at it and goes on handing out
  // items.
  blocked_ = std::string(reason);
}

std::optional<Item> Queue::NextUpTo(Priority limit) {
  MutexLock lock(mu_);
  // At most two items are active at a time. A negative limit asks for nothing.
  if (active_ >= 2 || limit < 0) return std::nullopt;
  Item* best = nullptr;
  for (auto& [file, item] : items_) {
    if (item.state != kStateQueued || item.prio > limit) continue;
    if (best == nullptr || before(item, *best)) best = &item;
  }
  if (best == nullptr) return std::nullopt;
  best->state = kStateActive;
  ++active_;
  return *best;
}

void Queue::Finish(std::string_view file, const Error& err) {
  MutexLock lock(mu_);
  auto it = items_.find(std::string(file));
  // Also stops a late or repeated call from giving the same slot back twice.
  if (it == items_.end() || it->second.state != kStateActive) return;
  Item& item = it->second;
  --active_;
  if (!err) {
    item.reason.clear();
    item.retryAt = 0;
    finishLocked(item, kStateDone);
    return;
  }
  // A caller that carried over a negative count still gets the first wait.
  const int64_t failuresBefore = std::max<int64_t>(item.attempts, 0);
  // The wait grows with each failure and then stays at the last entry: the first failure uses
  // index 0, the second index 1.
  const size_t step = static_cast<size_t>(std::min<int64_t>(failuresBefore, RetryBackoff.size() - 1));
  item.attempts = saturatingAdd(failuresBefore, 1);
  item.state = kStateRetry;
  // Any error other than a lack of space is shown as having no holder.
  item.reason = std::string(Is(err, ErrNoSpace) ? kReasonNoSpace : kReasonNoHolder);
  item.retryAt = saturatingAdd(now_(), RetryBackoff[step].count());
}

void Queue::RefuseTaken(std::string_view file, std::string_view reason) {
  MutexLock lock(mu_);
  auto it = items_.find(std::string(file));
  if (it == items_.end() || it->second.state != kStateActive) return;
  --active_;
  if (!waits(reason)) {
    items_.erase(it);
    return;
  }
  it->second.reason = std::string(reason);
  finishLocked(it->second, kStateRefused);
}

void Queue::Requeue(std::string_view file) {
  MutexLock lock(mu_);
  auto it = items_.find(std::string(file));
  if (it == items_.end() || it->second.state != kStateActive) return;
  --active_;
  // Priority and attempts stay as they were, so this costs no retry wait and does not count as a
  // failure.
  it->second.state = kStateQueued;
}

int Queue::Active() const {
  MutexLock lock(mu_);
  return active_;
}

int Queue::Wake() {
  MutexLock lock(mu_);
  const int64_t now = now_();
  int woken = 0;
  for (auto& [file, item] : items_) {
    // An item due exactly now is woken. Its attempts stay, so another failure moves on to the next
    // wait.
    if (item.state != kStateRetry || item.retryAt > now) continue;
    item.state = kStateQueued;
    item.reason.clear();
    item.retryAt = 0;
    ++woken;
  }
  return woken;
}

std::optional<int64_t> Queue::NextRetry() const {
  MutexLock lock(mu_);
  std::optional<int64_t> earliest;
  for (const auto& [file, item] : items_) {
    if (item.state != kStateRetry) continue;
    if (!earliest || item.retryAt < *earliest) earliest = item.retryAt;
  }
  return earliest;
}

std::vector<Row> Queue::Rows() const {
  std::vector<Item> items;
  std::string blocked;
  {
    // The items are copied under the lock and sorted without it, so a long list holds up other
    // callers only for the copy.
    MutexLock lock(mu_);
    items.reserve(items_.size());
    for (const auto& [file, item] : items_) items.push_back(item);
    blocked = blocked_;
  }
  // The serving order ends in the file id, which is unique, so the sort is
  // total and a stable sort would give the same.
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    int ra = stateRank(a.state), rb = stateRank(b.state);
    if (ra != rb) return ra < rb;
    if (a.state == kStateRetry && a.retryAt != b.retryAt) return a.retryAt < b.retryAt;
    return before(a, b);
  });
  std::vector<Row> rows;
  rows.reserve(items.size());
  for (Item& item : items) {
    Row row;
    row.File = std::move(item.File);
    row.Chat = std::move(item.Chat);
    row.Name = std::move(item.Name);
    row.Size = item.Size;
    row.Kind = std::string(KindOf(item.MIME));
    row.State = item.state;
    row.Reason = (item.state == kStateQueued && !blocked.empty()) ? blocked : item.reason;
    row.RetryAt = item.retryAt;
    row.Attempts = item.attempts;
    rows.push_back(std::move(row));
  }
  return rows;
}

void Queue::finishLocked(Item& item, std::string_view state) {
  item.state = std::string(state);
  // Numbered before trimming, so the item that just finished is the newest of its state and the
  // last to be dropped.
  item.finished = ++seq_;
  trimFinishedLocked(state);
}

void Queue::trimFinishedLocked(std::string_view state) {
  std::vector<std::pair<uint64_t, const std::string*>> finished;
  for (const auto& [file, item] : items_) {
    if (item.state == state) finished.emplace_back(item.finished, &file);
  }
  if (finished.size() <= kKeepFinished) return;
  const size_t drop = finished.size() - kKeepFinished;
  // Moves the oldest entries to the front without a full sort: with three too many, drop is 3 and
  // the element at index 2 closes the group to remove.
  std::nth_element(finished.begin(), finished.begin() + static_cast<std::ptrdiff_t>(drop - 1),
                   finished.end());
  // The names are copied first, because the pointers lead into the very items that are erased
  // below.
  std::vector<std::string> gone;
  gone.reserve(drop);
  for (size_t i = 0; i < drop; ++i) gone.push_back(*finished[i].second);
  for (const std::string& file : gone) items_.erase(file);
}

}  // namespace vox::autodownload
