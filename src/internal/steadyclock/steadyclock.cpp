/*
 * Supplies the real steady clock and a manual one whose time moves only through Advance and
 * AdvanceToNext. A manual WaitUntil registers its deadline and condition variable in parked_,
 * sleeps in short real-time slices, and takes itself off the map before returning; the moving
 * calls notify the entries that have come due. The lock order is the caller's mutex first, then
 * mu_, so nothing here may take a caller's mutex while holding mu_.
 */
#include "internal/steadyclock/steadyclock.h"

#include <thread>

namespace vox::steadyclock {
namespace {

class RealClock : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 TimePoint deadline) override {
    return cv.wait_until(lock, deadline) == std::cv_status::timeout;
  }
};

// A parked manual wait also looks at the clock this often in real time: a
// move that lands between its check and its sleep is then seen at once
// instead of never.
constexpr auto kManualRecheck = std::chrono::milliseconds(1);

}  // namespace

std::shared_ptr<Clock> Real() {
  static const auto clock = std::make_shared<RealClock>();
  return clock;
}

Manual::Manual(TimePoint start) : now_(start) {}

TimePoint Manual::Now() const {
  std::lock_guard<std::mutex> g(mu_);
  return now_;
}

bool Manual::WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                       TimePoint deadline) {
  uint64_t id;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (now_ >= deadline) return true;
    // Ids count up from 1, so nextID_ doubles as the total that Parks reports; a wait already due
    // on entry is not counted.
    id = ++nextID_;
    parked_[id] = Parked{deadline, &cv};
  }
  bool notified = false;
  bool due = false;
  while (!notified && !due) {
    // mu_ is not held across the sleep; otherwise Advance could not move the clock.
    notified = cv.wait_for(lock, kManualRecheck) == std::cv_status::no_timeout;
    std::lock_guard<std::mutex> g(mu_);
    due = now_ >= deadline;
  }
  std::lock_guard<std::mutex> g(mu_);
  parked_.erase(id);
  // True if the deadline was reached, even when a notify ended the wait.
  return due;
}

void Manual::Advance(Duration d) {
  std::lock_guard<std::mutex> g(mu_);
  now_ += d;
  wakeDue();
}

bool Manual::AdvanceToNext() {
  std::lock_guard<std::mutex> g(mu_);
  if (parked_.empty()) return false;
  TimePoint next = parked_.begin()->second.deadline;
  for (const auto& [id, p] : parked_) next = std::min(next, p.deadline);
  // A parked deadline may already lie behind now_ if its waiter has not yet left the map; time
  // then stays put.
  if (next > now_) now_ = next;
  wakeDue();
  return true;
}

std::optional<TimePoint> Manual::NextDeadline() const {
  std::lock_guard<std::mutex> g(mu_);
  std::optional<TimePoint> next;
  for (const auto& [id, p] : parked_) {
    if (!next || p.deadline < *next) next = p.deadline;
  }
  return next;
}

uint64_t Manual::Parks() const {
  std::lock_guard<std::mutex> g(mu_);
  return nextID_;
}

size_t Manual::Sleepers() const {
  std::lock_guard<std::mutex> g(mu_);
  return parked_.size();
}

bool Manual::AwaitSleepers(size_t n, std::chrono::milliseconds limit) const {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (Sleepers() < n) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

void Manual::wakeDue() {
  for (const auto& [id, p] : parked_) {
    if (p.deadline <= now_) p.cv->notify_all();
  }
}

}  // namespace vox::steadyclock
