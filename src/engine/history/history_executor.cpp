/*
 * Runs delayed work either on real threads or on a clock the caller moves by hand. Both forms keep
 * pending work in a map ordered by deadline and then by a rising id. In the threaded form work
 * passes from due_ through the timer thread to ready_ and a worker; in the manual form advance
 * runs it directly.
 */
#include "engine/history/history_executor.h"

#include <exception>

#include "base/log.h"

namespace vox::engine {

namespace {

// An exception leaving a thread's function would end the process, so it is logged here and the
// caller goes on to its next work.
void runGuarded(const historyExecutor::Work& work) {
  try {
    work();
  } catch (const std::exception& e) {
    log::Error("узел: задача истории упала", {{"err", e.what()}});
  } catch (...) {
    log::Error("узел: задача истории упала");
  }
}

}  // namespace

// ---- threadExecutor

threadExecutor::threadExecutor(int workers) : workers_(workers < 1 ? 1 : workers) {}

historyExecutor::Cancel threadExecutor::after(std::chrono::nanoseconds delay, Work work) {
  uint64_t id = 0;
  {
    std::lock_guard lk(mu_);
    if (stopped_) return [] {};
    if (!started_) {
      started_ = true;
      threads_.emplace_back([this] { timerLoop(); });
      for (int i = 0; i < workers_; ++i) threads_.emplace_back([this] { workerLoop(); });
    }
    id = ++next_;
    const auto at = Clock::now() + delay;
    due_.emplace(std::make_pair(at, id), std::move(work));
    byID_.emplace(id, at);
  }
  timerCv_.notify_one();
  return [this, id] { cancel(id); };
}

// byID_ supplies the deadline needed to rebuild the due_ key. Work already moved to ready_ has
// left byID_, so a late cancel does not hold it back.
void threadExecutor::cancel(uint64_t id) {
  std::lock_guard lk(mu_);
  auto it = byID_.find(id);
  if (it == byID_.end()) return;
  due_.erase({it->second, id});
  byID_.erase(it);
}

bool threadExecutor::stopped() {
  std::lock_guard lk(mu_);
  return stopped_;
}

// Joins without the lock, because both loops need mu_ to see stopped_ and leave. A second call
// finds no threads left to join.
void threadExecutor::stop() {
  std::vector<std::thread> threads;
  std::map<std::pair<Clock::time_point, uint64_t>, Work> dropped;
  std::deque<Work> droppedReady;
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
    dropped.swap(due_);
    droppedReady.swap(ready_);
    byID_.clear();
    threads.swap(threads_);
  }
  timerCv_.notify_all();
  workCv_.notify_all();
  for (auto& t : threads) t.join();
}

void threadExecutor::timerLoop() {
  std::unique_lock lk(mu_);
  while (!stopped_) {
    if (due_.empty()) {
      timerCv_.wait(lk);
      continue;
    }
    auto first = due_.begin();
    // Copied, because the wait below releases the lock and a cancel may then erase the entry.
    const auto at = first->first.first;
    if (Clock::now() < at) {
      timerCv_.wait_until(lk, at);
      continue;
    }
    byID_.erase(first->first.second);
    ready_.push_back(std::move(first->second));
    due_.erase(first);
    workCv_.notify_one();
  }
}

void threadExecutor::workerLoop() {
  std::unique_lock lk(mu_);
  while (true) {
    workCv_.wait(lk, [this] { return stopped_ || !ready_.empty(); });
    if (stopped_) return;
    Work work = std::move(ready_.front());
    ready_.pop_front();
    lk.unlock();
    runGuarded(work);
    // Destroys the captures while the lock is free, so a destructor that calls the executor cannot
    // deadlock.
    work = nullptr;
    lk.lock();
  }
}

// ---- manualExecutor

manualExecutor::manualExecutor(std::chrono::system_clock::time_point wallStart)
    : now_(Clock::time_point(std::chrono::hours(1))), wallStart_(wallStart), start_(now_) {}

historyExecutor::Clock::time_point manualExecutor::now() {
  std::lock_guard lk(mu_);
  return now_;
}

std::chrono::system_clock::time_point manualExecutor::wallNow() {
  std::lock_guard lk(mu_);
  return wallStart_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(now_ - start_);
}

historyExecutor::Cancel manualExecutor::after(std::chrono::nanoseconds delay, Work work) {
  std::lock_guard lk(mu_);
  if (stopped_) return [] {};
  const uint64_t id = ++next_;
  const auto key = std::make_pair(now_ + delay, id);
  due_.emplace(key, std::move(work));
  return [this, key] {
    std::lock_guard g(mu_);
    due_.erase(key);
  };
}

void manualExecutor::stop() {
  // Declared before the lock so that the dropped work is destroyed after mu_ is released.
  std::map<std::pair<Clock::time_point, uint64_t>, Work> dropped;
  std::lock_guard lk(mu_);
  stopped_ = true;
  dropped.swap(due_);
}

bool manualExecutor::stopped() {
  std::lock_guard lk(mu_);
  return stopped_;
}

size_t manualExecutor::pending() {
  std::lock_guard lk(mu_);
  return due_.size();
}

// Work scheduled during the run counts too if it falls within target: under advance(10s), work at
// 3s that asks for 5s more runs at 8s, and the clock ends at 10s.
void manualExecutor::advance(std::chrono::nanoseconds d) {
  std::unique_lock lk(mu_);
  const auto target = now_ + d;
  while (!stopped_ && !due_.empty() && due_.begin()->first.first <= target) {
    auto first = due_.begin();
    if (first->first.first > now_) now_ = first->first.first;
    Work work = std::move(first->second);
    due_.erase(first);
    lk.unlock();
    runGuarded(work);
    work = nullptr;
    lk.lock();
  }
  if (target > now_) now_ = target;
}

}  // namespace vox::engine
