// A steady clock for timeouts and timed waits, injectable so that code
// whose timing matters (patience, beacons, quiet spells) is tested in
// milliseconds: the real clock in production, a Manual one in tests that
// moves only when told and wakes the waits it passes.
//
//   std::unique_lock lock(mu_);
//   while (!ready_ && !clock.WaitUntil(lock, cv_, clock.Now() + 2s)) {}
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace vox::steadyclock {

using TimePoint = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
  // Blocks on cv, whose mutex lock holds, until cv is notified or the clock
  // reaches deadline; true when the deadline has passed. Wakes may be
  // spurious: callers loop on their own condition.
  virtual bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                         TimePoint deadline) = 0;
};

// The platform's steady clock; shared, never null.
std::shared_ptr<Clock> Real();

// A clock that moves only when told to. Every WaitUntil parked on it is a
// timer: Advance wakes those whose deadline it reaches, and tests find the
// earliest with NextDeadline. Safe from any thread.
class Manual : public Clock {
 public:
  explicit Manual(TimePoint start = TimePoint(std::chrono::hours(1)));

  TimePoint Now() const override;
  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 TimePoint deadline) override;

  void Advance(Duration d);
  // Moves to the earliest parked deadline (not backwards); false when
  // nothing waits.
  bool AdvanceToNext();
  // The earliest deadline of the waits parked now.
  std::optional<TimePoint> NextDeadline() const;
  // How many waits are parked now, and how many ever parked: a test that
  // woke a waiter sees it park again when Parks moves past what it read.
  size_t Sleepers() const;
  uint64_t Parks() const;
  // Polls (in real time, up to limit) until at least n waits are parked.
  bool AwaitSleepers(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  struct Parked {
    TimePoint deadline;
    std::condition_variable* cv;
  };
  void wakeDue();

  mutable std::mutex mu_;
  TimePoint now_;
  uint64_t nextID_ = 0;
  // A waiter leaves this map under mu_ before it returns, so notifying one
  // from here under mu_ never reaches a destroyed condition variable.
  std::map<uint64_t, Parked> parked_;
};

}  // namespace vox::steadyclock
