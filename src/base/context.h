// Cancellation and background work: Context (a stop source with an optional
// deadline and cause, children cancelled with their parent), TaskGroup (every
// background task started through it and joined by its owner) and
// ChangeSignal (a generation counter to wait on). Queue<T> is in queue.h.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"

namespace vox {

// Err() of a cancelled context, and of one whose deadline passed.
extern const Error kErrCanceled;          // "context canceled"
extern const Error kErrDeadlineExceeded;  // "context deadline exceeded"

namespace internal {
struct ContextState;
// Waits (at most bound) until the deadline timer thread sleeps towards
// exactly this deadline; false when it does not within the bound.
bool TEST_DeadlineTimerSleepsUntil(std::chrono::steady_clock::time_point deadline,
                                   std::chrono::milliseconds bound);
}

// Returned by Context::AfterCancel. Destroying it (or calling Stop) removes
// the callback; when the callback is running on another thread at that
// moment, Stop waits for it to return, so the callback may safely use
// objects that live as long as the registration.
class [[nodiscard]] CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(CancelRegistration&& o) noexcept { *this = std::move(o); }
  CancelRegistration& operator=(CancelRegistration&& o) noexcept;
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  ~CancelRegistration() { Stop(); }

  // True when the callback was removed before it ran.
  bool Stop();

 private:
  friend class Context;
  CancelRegistration(std::shared_ptr<internal::ContextState> s, uint64_t id)
      : state_(std::move(s)), id_(id) {}
  std::shared_ptr<internal::ContextState> state_;
  uint64_t id_ = 0;
};

// A cheap copyable handle; copies share one cancellation state.
class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The same as Background(): never cancelled, no deadline.
  Context() = default;
  static Context Background() { return Context(); }

  // Cancels this context and its children. The cause is what Cause()
  // answers (Err() stays kErrCanceled); an empty cause means kErrCanceled.
  // A no-op on Background and on a context that is already done.
  void Cancel(Error cause = {}) const;

  bool Done() const;
  // Empty while running, else kErrCanceled or kErrDeadlineExceeded.
  Error Err() const;
  // The cause given to Cancel (or the parent's cause), else Err().
  Error Cause() const;
  std::optional<Clock::time_point> Deadline() const;

  // Blocks until done. Wait on Background never returns.
  void Wait() const;
  // Wait with a bound; the answer is whether the context is done.
  bool WaitFor(std::chrono::nanoseconds d) const;
  bool WaitUntil(Clock::time_point t) const;

  // Runs fn once when the context ends (on the cancelling thread or the
  // deadline timer thread), or at once on this thread when it already has.
  // fn must be short and must not take a lock the canceller may hold: use it
  // to wake other waiters (notify a condition variable, post to an executor).
  CancelRegistration AfterCancel(std::function<void()> fn) const;

 private:
  friend std::pair<Context, std::function<void()>> WithCancel(const Context&);
  friend std::pair<Context, std::function<void()>> WithDeadline(const Context&,
                                                                Clock::time_point);
  explicit Context(std::shared_ptr<internal::ContextState> s) : s_(std::move(s)) {}
  std::shared_ptr<internal::ContextState> s_;
};

using CancelFunc = std::function<void()>;

// A child context and the function that cancels it (and its children).
// Calling the cancel function more than once is harmless; call it when the
// work is finished to release the child's hold on its parent and timer.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                            Context::Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent,
                                           std::chrono::nanoseconds timeout);

// Owns a set of background threads: Go starts one, Wait joins them all.
// A task that throws is caught and logged; it never ends the process.
class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  // Closes and joins.
  ~TaskGroup();

  // Starts fn on its own thread; false (and nothing runs) once closing.
  bool Go(std::function<void()> fn);
  // Refuses further tasks; running ones continue.
  void Close();
  bool Closing() const;
  // Joins every task started so far, including tasks they start while
  // Wait runs. Must not be called from one of the group's own tasks.
  void Wait();
  // Tasks started and not yet finished.
  size_t Running() const;

 private:
  void Reap(std::unique_lock<std::mutex>& lk);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool closing_ = false;
  uint64_t next_id_ = 0;
  size_t running_ = 0;
  std::map<uint64_t, std::thread> threads_;
  std::vector<uint64_t> finished_;
};

// A generation counter: Notify raises it and wakes every waiter.
class ChangeSignal {
 public:
  void Notify();
  uint64_t Generation() const;
  // Blocks until the generation differs from seen; answers the generation.
  uint64_t WaitChanged(uint64_t seen);
  // The same, but also returns when ctx ends; the answer is then the
  // current generation, which may still equal seen.
  uint64_t WaitChanged(const Context& ctx, uint64_t seen);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  uint64_t gen_ = 0;
};

}  // namespace vox
