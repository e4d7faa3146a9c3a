/*
 * Timers of a real and a hand-moved clock go through one shared list: After files a function under
 * its deadline, the clock's own thread calls RunDue, and the returned handle cancels by id.
 * Functions run with neither the list's nor the clock's mutex held, so they may add or cancel
 * timers. The real clock's thread wakes on a new timer or the next deadline, the manual one's on a
 * requested run. Handles share the list and may outlive the clock.
 */
#include "transport/clock.h"

#include <vector>

namespace vox::transport {

int64_t Clock::NowMicros() const {
  return std::chrono::duration_cast<std::chrono::microseconds>(Now().time_since_epoch()).count();
}

namespace internal {

uint64_t TimerList::Add(TimePoint due, std::function<void()> fn) {
  std::lock_guard lk(mu_);
  // Ids start at 1, which leaves 0 to mean no timer in running_ and in listTimer.
  uint64_t id = ++next_;
  byDue_.emplace(due, std::make_pair(id, std::move(fn)));
  return id;
}

void TimerList::Cancel(uint64_t id) {
  std::unique_lock lk(mu_);
  for (auto it = byDue_.begin(); it != byDue_.end(); ++it) {
    if (it->second.first == id) {
      byDue_.erase(it);
      return;
    }
  }
  // A function cancelling its own timer must not wait for itself.
  if (runner_ == std::this_thread::get_id()) return;
  // Waits only if this timer is running now. Comparing with id rather than 0 lets it return even
  // when RunDue has already moved on to the next timer.
  ran_.wait(lk, [&] { return running_ != id; });
}

bool TimerList::RunDue(TimePoint now) {
  bool any = false;
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lk(mu_);
      if (byDue_.empty() || byDue_.begin()->first > now) break;
      auto it = byDue_.begin();
      // Set in the same locked step that removes the entry, so Cancel finds a started timer here
      // once it has left the list.
      running_ = it->second.first;
      runner_ = std::this_thread::get_id();
      fn = std::move(it->second.second);
      byDue_.erase(it);
    }
    fn();
    // Destroys the captured objects before running_ is cleared; otherwise Cancel could return
    // while they still exist.
    fn = nullptr;
    any = true;
    {
      std::lock_guard lk(mu_);
      running_ = 0;
      runner_ = {};
    }
    ran_.notify_all();
  }
  return any;
}

bool TimerList::Earliest(TimePoint* due) const {
  std::lock_guard lk(mu_);
  if (byDue_.empty()) return false;
  *due = byDue_.begin()->first;
  return true;
}

size_t TimerList::Size() const {
  std::lock_guard lk(mu_);
  return byDue_.size();
}

bool TimerList::HasDue(TimePoint due) const {
  std::lock_guard lk(mu_);
  return byDue_.count(due) > 0;
}

}  // namespace internal

namespace {

class listTimer : public Timer {
 public:
  listTimer(std::shared_ptr<internal::TimerList> list, uint64_t id)
      : list_(std::move(list)), id_(id) {}
  ~listTimer() override { Cancel(); }
  void Cancel() override {
    if (id_ == 0) return;
    list_->Cancel(id_);
    id_ = 0;
  }

 private:
  std::shared_ptr<internal::TimerList> list_;
  uint64_t id_;
};

class systemClock : public Clock {
 public:
  systemClock() : timers_(std::make_shared<internal::TimerList>()) {}
  ~systemClock() override {
    {
      std::lock_guard lk(mu_);
      closing_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  TimePoint Now() const override { return std::chrono::system_clock::now(); }

  std::unique_ptr<Timer> After(Duration d, std::function<void()> fn) override {
    // The timer is listed before changes_ moves, so a loop that sees the new count also finds the
    // timer.
    uint64_t id = timers_->Add(Now() + d, std::move(fn));
    {
      std::lock_guard lk(mu_);
      if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
      ++changes_;
    }
    cv_.notify_all();
    return std::make_unique<listTimer>(timers_, id);
  }

 private:
  void loop() {
    std::unique_lock lk(mu_);
    while (!closing_) {
      // Taken before the list is read: if it is 4 and After makes it 5 during RunDue or Earliest,
      // the loop goes round again instead of sleeping past the new timer.
      uint64_t seen = changes_;
      lk.unlock();
      timers_->RunDue(Now());
      TimePoint due;
      bool has = timers_->Earliest(&due);
      lk.lock();
      if (closing_) break;
      if (changes_ != seen) continue;
      if (has) {
        cv_.wait_until(lk, due, [&] { return closing_ || changes_ != seen; });
      } else {
        cv_.wait(lk, [&] { return closing_ || changes_ != seen; });
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool closing_ = false;
  uint64_t changes_ = 0;
  std::shared_ptr<internal::TimerList> timers_;
  std::thread thread_;
};

}  // namespace

std::shared_ptr<Clock> NewSystemClock() { return std::make_shared<systemClock>(); }

ManualClock::ManualClock(TimePoint start)
    : now_(start), timers_(std::make_shared<internal::TimerList>()) {
  helper_ = std::thread([this] { loop(); });
}

ManualClock::~ManualClock() {
  {
    std::lock_guard lk(mu_);
    closing_ = true;
  }
  cv_.notify_all();
  helper_.join();
}

TimePoint ManualClock::Now() const {
  std::lock_guard lk(mu_);
  return now_;
}

std::unique_ptr<Timer> ManualClock::After(Duration d, std::function<void()> fn) {
  uint64_t id = timers_->Add(Now() + d, std::move(fn));
  // No Advance may follow, so the helper is woken here; After does not wait for the function.
  if (d <= Duration::zero()) kick();
  return std::make_unique<listTimer>(timers_, id);
}

void ManualClock::kick() {
  {
    std::lock_guard lk(mu_);
    ++wanted_;
  }
  cv_.notify_all();
}

void ManualClock::Advance(Duration d) {
  uint64_t want;
  {
    std::lock_guard lk(mu_);
    now_ += d;
    want = ++wanted_;
  }
  cv_.notify_all();
  // Waits for the helper, so a timer function must not call Advance or Set.
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return done_ >= want || closing_; });
}

void ManualClock::Set(TimePoint t) {
  {
    std::lock_guard lk(mu_);
    now_ = t;
  }
  Advance(Duration::zero());
}

bool ManualClock::WaitTimerAt(TimePoint due, std::chrono::milliseconds bound) const {
  auto until = std::chrono::steady_clock::now() + bound;
  while (!timers_->HasDue(due)) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

size_t ManualClock::PendingTimers() const { return timers_->Size(); }

void ManualClock::loop() {
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait(lk, [&] { return closing_ || wanted_ > done_; });
    if (closing_) return;
    // One pass serves all requests made so far: with wanted_ 3 and done_ 1 it runs once and sets
    // done_ to 3. A request arriving during the pass stays above done_ and gets another.
    uint64_t want = wanted_;
    TimePoint now = now_;
    lk.unlock();
    timers_->RunDue(now);
    lk.lock();
    done_ = want;
    cv_.notify_all();
  }
}

}  // namespace vox::transport
