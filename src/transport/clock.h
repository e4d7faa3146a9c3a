// The time source and timers of the relay client. Every wait of the client
// that is measured in seconds (redial back-off, refusal retries, the ping
// period with its silence check, the send queues' 5-s limit) runs on a
// Clock, so that tests drive them with a ManualClock in milliseconds.
//
// A timer's function runs on a thread of the clock's and must be short: it
// wakes a waiter or hands work to a task. Cancel returns only once the
// function has either been prevented or finished, so it may use objects that
// live as long as the timer handle.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace vox::transport {

using TimePoint = std::chrono::system_clock::time_point;
using Duration = std::chrono::nanoseconds;

class Timer {
 public:
  virtual ~Timer() = default;
  // Prevents the function from running, or waits until it has run.
  virtual void Cancel() = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
  // Runs fn once, d from now (at once when d is not positive), on a thread
  // of the clock's; never on the caller's thread.
  virtual std::unique_ptr<Timer> After(Duration d, std::function<void()> fn) = 0;

  int64_t NowMicros() const;
};

// The system clock with one timer thread, started on the first timer and
// joined when the clock goes away.
std::shared_ptr<Clock> NewSystemClock();

namespace internal {
// The timer list both clocks share: timers sorted by deadline, each run once
// with no lock held.
class TimerList {
 public:
  struct Entry;
  uint64_t Add(TimePoint due, std::function<void()> fn);
  // Removes a timer not yet started; when it is running on another thread,
  // waits until it has returned.
  void Cancel(uint64_t id);
  // Runs every timer due at or before now, one at a time; answers whether
  // any ran.
  bool RunDue(TimePoint now);
  // The earliest deadline, if any.
  bool Earliest(TimePoint* due) const;
  size_t Size() const;
  bool HasDue(TimePoint due) const;

 private:
  mutable std::mutex mu_;
  std::condition_variable ran_;
  uint64_t next_ = 0;
  std::multimap<TimePoint, std::pair<uint64_t, std::function<void()>>> byDue_;
  uint64_t running_ = 0;  // id of the timer whose function runs now
  std::thread::id runner_;
};
}  // namespace internal

// A clock that moves only when told to; timers that fall due run on a
// helper thread of the clock's, in deadline order, before Advance returns.
class ManualClock : public Clock {
 public:
  explicit ManualClock(TimePoint start = TimePoint(std::chrono::seconds(1'700'000'000)));
  ~ManualClock() override;

  TimePoint Now() const override;
  std::unique_ptr<Timer> After(Duration d, std::function<void()> fn) override;

  void Advance(Duration d);
  void Set(TimePoint t);
  // Waits (at most bound, in real time) until a timer is pending with
  // exactly this deadline; answers whether one is.
  bool WaitTimerAt(TimePoint due, std::chrono::milliseconds bound) const;
  size_t PendingTimers() const;

 private:
  void kick();
  void loop();

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  TimePoint now_;
  uint64_t wanted_ = 0, done_ = 0;  // runs asked for and finished
  bool closing_ = false;
  std::shared_ptr<internal::TimerList> timers_;
  std::thread helper_;
};

}  // namespace vox::transport
