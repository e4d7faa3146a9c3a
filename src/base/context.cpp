/*
 * Implements cancellable contexts, a thread-owning task group and a change counter. A context is a
 * handle to a shared ContextState; CancelWith is the one place that ends it, reached from Cancel,
 * a cancel function, the parent's callback or the deadline timer thread. It flips the state under
 * the lock, then unhooks from parent and timer and runs callbacks unlocked, which is how
 * cancellation travels down to children. Locks are taken child state first, timer second, and the
 * timer thread releases its own lock before cancelling.
 */
#include "base/context.h"

#include <atomic>
#include <exception>

#include "base/log.h"
#include "base/thread_annotations.h"

namespace vox {

const Error kErrCanceled = Error::New("context canceled");
const Error kErrDeadlineExceeded = Error::New("context deadline exceeded");

namespace internal {

using Clock = Context::Clock;
using TimerKey = std::pair<Clock::time_point, uint64_t>;

// Kept alive by Context copies, cancel functions and CancelRegistrations. The parent's callback
// and the deadline timer refer to it weakly, so neither keeps a dropped child alive.
struct ContextState {
  // cv serves two kinds of waiters, those waiting for done and a Stop waiting for a running
  // callback, so each wait needs its own predicate.
  Mutex mu;
  // _any: mu is the annotated Mutex, not a std::mutex.
  std::condition_variable_any cv;
  std::atomic<bool> done{false};
  Error err VOX_GUARDED_BY(mu);    // set once
  Error cause VOX_GUARDED_BY(mu);  // set once
  std::optional<Clock::time_point> deadline;  // fixed at creation
  // Ordered by id, so callbacks run in the order they were registered.
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t next_callback = 1;
  // 0 means no callback is running, which is why ids start at 1.
  uint64_t running_callback = 0;
  std::thread::id running_thread;
  CancelRegistration parent_reg;    // our hook in the parent
  std::optional<TimerKey> timer;    // our entry in the deadline timer

  void CancelWith(const Error& e, const Error& c);
};

namespace {

// One process-wide thread fires every deadline. It is made on first use and
// lives as long as the process, so contexts cancelled during static
// destruction never meet a destroyed timer.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* t = new DeadlineTimer;
    return *t;
  }

  TimerKey Add(Clock::time_point at, std::weak_ptr<ContextState> st) {
    std::lock_guard lk(mu_);
    // The new thread blocks on mu_ until Add returns, so it finds the first entry already in the
    // map.
    if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
    // The counter keeps keys distinct when two contexts share the same deadline.
    TimerKey key{at, next_++};
    // Only a new earliest entry shortens the sleep; for a later one the thread need not wake.
    const bool first = timers_.empty() || key < timers_.begin()->first;
    timers_.emplace(key, std::move(st));
    if (first) cv_.notify_one();
    return key;
  }

  // The sleeping thread is not notified: it wakes at the old time, finds the entry gone and looks
  // at the map again. Removing a key that has already fired does nothing.
  void Remove(const TimerKey& key) {
    std::lock_guard lk(mu_);
    timers_.erase(key);
  }

  bool WaitUntilWaitingOn(Clock::time_point at, std::chrono::milliseconds bound) {
    std::unique_lock lk(mu_);
    return waiting_cv_.wait_for(lk, bound, [&] { return waiting_on_ == at; });
  }

 private:
  void Run() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (timers_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto it = timers_.begin();
      // A copy: while we wait the entry may be removed (its context
      // cancelled), and the wait reads the time again when it wakes.
      const Clock::time_point at = it->first.first;
      if (Clock::now() < at) {
        // Set under mu_, which wait_until gives up only as it starts to sleep, so whoever reads
        // this value knows the thread has reached the wait.
        waiting_on_ = at;
        waiting_cv_.notify_all();
        cv_.wait_until(lk, at);
        waiting_on_.reset();
        continue;
      }
      std::weak_ptr<ContextState> weak = std::move(it->second);
      timers_.erase(it);
      // CancelWith takes the state's lock and calls Remove, which takes mu_. Holding mu_ here
      // would deadlock, on this thread or against WithDeadline, which calls Add under the state's
      // lock.
      lk.unlock();
      if (auto st = weak.lock()) st->CancelWith(kErrDeadlineExceeded, kErrDeadlineExceeded);
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<TimerKey, std::weak_ptr<ContextState>> timers_;
  uint64_t next_ = 1;
  std::thread thread_;
  // The deadline the thread sleeps towards, for tests that must act while
  // it sleeps.
  std::optional<Clock::time_point> waiting_on_;
  std::condition_variable waiting_cv_;
};

// An exception that escaped would skip the reset of running_callback, leaving a Stop on another
// thread waiting for good, and would end the process if thrown on the timer thread.
void RunCallback(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    log::Error("обработчик отмены выбросил исключение", {{"err", e.what()}});
  } catch (...) {
    log::Error("обработчик отмены выбросил исключение", {{"err", "unknown"}});
  }
}

}  // namespace

bool TEST_DeadlineTimerSleepsUntil(Clock::time_point deadline,
                                   std::chrono::milliseconds bound) {
  return DeadlineTimer::Get().WaitUntilWaitingOn(deadline, bound);
}

void ContextState::CancelWith(const Error& e, const Error& c) {
  CancelRegistration parent;
  std::optional<TimerKey> tk;
  {
    MutexLock lk(mu);
    // The first caller wins. A later one returns at once, possibly while the first is still
    // running callbacks.
    if (done.load(std::memory_order_relaxed)) return;
    err = e;
    cause = c ? c : e;
    // Set under mu, so a waiter cannot miss it between testing its predicate and going to sleep.
    // The release pairs with the acquire in Done.
    done.store(true, std::memory_order_release);
    parent = std::move(parent_reg);
    tk = timer;
    timer.reset();
  }
  cv.notify_all();
  // Dropping our hook in the parent keeps long-lived parents from
  // collecting callbacks of children that are long gone.
  parent.Stop();
  if (tk) DeadlineTimer::Get().Remove(*tk);
  std::unique_lock lk(mu);
  // AfterCancel adds nothing once done is set, so the map only shrinks and the loop ends.
  while (!callbacks.empty()) {
    auto it = callbacks.begin();
    const uint64_t id = it->first;
    std::function<void()> fn = std::move(it->second);
    callbacks.erase(it);
    running_callback = id;
    running_thread = std::this_thread::get_id();
    // Unlocked so that the callback can use this context; a child's callback locks this same mu to
    // read err and cause.
    lk.unlock();
    RunCallback(fn);
    lk.lock();
    running_callback = 0;
    cv.notify_all();
  }
}

}  // namespace internal

using internal::ContextState;

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& o) noexcept {
  // Without this test a self-move would Stop and so lose its own registration.
  if (this != &o) {
    Stop();
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

bool CancelRegistration::Stop() {
  if (!state_) return false;
  // Taking state_ makes a second Stop return false, and the local copy keeps the state alive
  // during the wait below.
  auto st = std::move(state_);
  const uint64_t id = id_;
  id_ = 0;
  std::unique_lock lk(st->mu);
  if (st->callbacks.erase(id) > 0) return true;
  // A callback that stops its own registration must not wait for itself to return.
  if (st->running_callback == id && st->running_thread != std::this_thread::get_id()) {
    st->cv.wait(lk, [&] { return st->running_callback != id; });
  }
  return false;
}

void Context::Cancel(Error cause) const {
  if (s_) s_->CancelWith(kErrCanceled, cause);
}

bool Context::Done() const { return s_ && s_->done.load(std::memory_order_acquire); }

Error Context::Err() const {
  // Done is also false for a null s_, so this guards the dereference below.
  if (!Done()) return {};
  MutexLock lk(s_->mu);
  return s_->err;
}

Error Context::Cause() const {
  if (!Done()) return {};
  MutexLock lk(s_->mu);
  return s_->cause;
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  if (!s_) return std::nullopt;
  return s_->deadline;
}

void Context::Wait() const {
  if (!s_) {
    // Never cancelled: block for good, as asked.
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock lk(m);
    cv.wait(lk, [] { return false; });
    return;
  }
  std::unique_lock lk(s_->mu);
  s_->cv.wait(lk, [&] { return s_->done.load(std::memory_order_relaxed); });
}

bool Context::WaitFor(std::chrono::nanoseconds d) const {
  return WaitUntil(Clock::now() + std::chrono::duration_cast<Clock::duration>(d));
}

bool Context::WaitUntil(Clock::time_point t) const {
  if (!s_) {
    std::this_thread::sleep_until(t);
    return false;
  }
  std::unique_lock lk(s_->mu);
  return s_->cv.wait_until(lk, t, [&] { return s_->done.load(std::memory_order_relaxed); });
}

// The test of done and the insert share one lock with CancelWith's flip, so fn is either in the
// map before the callbacks are drained or run right here, not lost and not run twice.
CancelRegistration Context::AfterCancel(std::function<void()> fn) const {
  if (!s_) return {};
  {
    std::lock_guard lk(s_->mu);
    if (!s_->done.load(std::memory_order_relaxed)) {
      const uint64_t id = s_->next_callback++;
      s_->callbacks.emplace(id, std::move(fn));
      return CancelRegistration(s_, id);
    }
  }
  // Runs after the lock is released. fn is still intact, since it is moved from only on the path
  // that returned above.
  internal::RunCallback(fn);
  return {};
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto st = std::make_shared<ContextState>();
  if (parent.s_) {
    st->deadline = parent.s_->deadline;
    std::weak_ptr<ContextState> weak = st;
    ContextState* p = parent.s_.get();  // alive while it runs our callback
    // If the parent is already done this runs at once, so the child is cancelled before WithCancel
    // returns and reg comes back empty.
    CancelRegistration reg = parent.AfterCancel([weak, p] {
      auto child = weak.lock();
      if (!child) return;
      // Copied out so that the parent's lock is not held while CancelWith takes the child's.
      Error e, c;
      {
        MutexLock lk(p->mu);
        e = p->err;
        c = p->cause;
      }
      child->CancelWith(e, c);
    });
    std::lock_guard lk(st->mu);
    // The parent may have been cancelled since AfterCancel. CancelWith has then already taken
    // parent_reg, and a hook stored now would not be stopped by it.
    if (!st->done.load(std::memory_order_relaxed)) st->parent_reg = std::move(reg);
    // else reg is dropped after the lock is released (declared first).
  }
  CancelFunc cancel = [st] { st->CancelWith(kErrCanceled, {}); };
  return {Context(st), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                            Context::Clock::time_point deadline) {
  // The parent ends first or at the same moment, so the inherited deadline is enough and no timer
  // entry is made.
  if (auto pd = parent.Deadline(); pd && *pd <= deadline) return WithCancel(parent);
  auto [ctx, cancel] = WithCancel(parent);
  ContextState* st = ctx.s_.get();
  {
    std::lock_guard lk(st->mu);
    st->deadline = deadline;
  }
  if (Context::Clock::now() >= deadline) {
    st->CancelWith(kErrDeadlineExceeded, kErrDeadlineExceeded);
  } else {
    std::lock_guard lk(st->mu);
    // CancelWith sets done and takes timer under this same lock, so an entry is either recorded
    // for removal or not added at all.
    if (!st->done.load(std::memory_order_relaxed)) {
      st->timer = internal::DeadlineTimer::Get().Add(deadline, ctx.s_);
    }
  }
  return {ctx, cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent,
                                           std::chrono::nanoseconds timeout) {
  return WithDeadline(parent,
                      Context::Clock::now() +
                          std::chrono::duration_cast<Context::Clock::duration>(timeout));
}

// ---- TaskGroup ----

TaskGroup::~TaskGroup() {
  // Closing first stops running tasks from starting more, which could keep Wait looping.
  Close();
  Wait();
}

bool TaskGroup::Go(std::function<void()> fn) {
  std::unique_lock lk(mu_);
  if (closing_) return false;
  Reap(lk);
  // Reap may have released the lock to join, so Close could have run meanwhile.
  if (closing_) return false;
  const uint64_t id = next_id_++;
  ++running_;
  try {
    // mu_ is held until the thread is in threads_, so a task cannot report its id as finished
    // before the map knows it.
    threads_.emplace(id, std::thread([this, id, fn = std::move(fn)] {
                       try {
                         fn();
                       } catch (const std::exception& e) {
                         log::Error("фоновая задача выбросила исключение", {{"err", e.what()}});
                       } catch (...) {
                         log::Error("фоновая задача выбросила исключение", {{"err", "unknown"}});
                       }
                       std::lock_guard l(mu_);
                       finished_.push_back(id);
                       --running_;
                       cv_.notify_all();
                     }));
  } catch (const std::exception& e) {
    --running_;
    log::Error("фоновая задача не запущена", {{"err", e.what()}});
    return false;
  }
  return true;
}

// Joins the threads of tasks that have finished, so a long-lived group does
// not collect dead threads.
void TaskGroup::Reap(std::unique_lock<std::mutex>& lk) {
  if (finished_.empty()) return;
  std::vector<std::thread> done;
  for (uint64_t id : finished_) {
    auto it = threads_.find(id);
    // A Wait may have taken this thread already while its task was finishing.
    if (it == threads_.end()) continue;
    done.push_back(std::move(it->second));
    threads_.erase(it);
  }
  finished_.clear();
  lk.unlock();
  // A task calling Go cannot join itself here: its id enters finished_ only after its function
  // returns.
  for (auto& t : done) t.join();
  lk.lock();
}

void TaskGroup::Close() {
  std::lock_guard lk(mu_);
  closing_ = true;
}

bool TaskGroup::Closing() const {
  std::lock_guard lk(mu_);
  return closing_;
}

size_t TaskGroup::Running() const {
  std::lock_guard lk(mu_);
  return running_;
}

void TaskGroup::Wait() {
  std::unique_lock lk(mu_);
  for (;;) {
    if (!threads_.empty()) {
      std::vector<std::thread> all;
      for (auto& [id, t] : threads_) all.push_back(std::move(t));
      threads_.clear();
      finished_.clear();
      lk.unlock();
      for (auto& t : all) t.join();
      lk.lock();
      // Joined tasks may have started others in the meantime, so look again.
      continue;
    }
    if (running_ == 0) return;
    cv_.wait(lk);  // another Wait is joining the rest
  }
}

// ---- ChangeSignal ----

void ChangeSignal::Notify() {
  {
    std::lock_guard lk(mu_);
    ++gen_;
  }
  cv_.notify_all();
}

uint64_t ChangeSignal::Generation() const {
  std::lock_guard lk(mu_);
  return gen_;
}

uint64_t ChangeSignal::WaitChanged(uint64_t seen) {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return gen_ != seen; });
  return gen_;
}

uint64_t ChangeSignal::WaitChanged(const Context& ctx, uint64_t seen) {
  {
    std::lock_guard lk(mu_);
    if (gen_ != seen) return gen_;
  }
  // Registered before mu_ is taken, because an already ended ctx runs the callback on this thread
  // at once. The callback locks mu_ so its wakeup cannot fall between the waiter's test of Done
  // and its sleep.
  auto reg = ctx.AfterCancel([this] {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  });
  // Declared after reg and so released first; reg's destructor may wait for the callback, which
  // needs mu_.
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return gen_ != seen || ctx.Done(); });
  return gen_;
}

}  // namespace vox
