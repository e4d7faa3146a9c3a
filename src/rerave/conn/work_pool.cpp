#include "rerave/conn/work_pool.h"

#include <exception>
#include <system_error>

#include "base/log.h"

namespace vox::rerave {

struct workPool::job {
  bool running = true;   // guarded by the pool's lock
  bool released = false;
};

namespace {
thread_local std::shared_ptr<workPool::job> runningJob;
}  // namespace

workPool::workPool(limits l) : lim_(l) {}

workPool::~workPool() {
  Close();
  Wait();
}

std::shared_ptr<workPool::job> workPool::current() { return runningJob; }

bool workPool::post(std::function<void()> fn) {
  std::vector<std::thread> reaped;
  {
    std::lock_guard lk(mu_);
    if (closing_ || queue_.size() >= lim_.queued) return false;
    queue_.push_back(std::move(fn));
    reaped.swap(ended_);
    // Every queued job has an idle thread to wake, or it gets a new one
    // while there is room.
    if (idle_ >= queue_.size()) {
      cv_.notify_one();
    } else if (counted_ < lim_.workers) {
      startLocked();
    }
  }
  for (auto& t : reaped) t.join();
  return true;
}

void workPool::startLocked() {
  const uint64_t id = nextID_++;
  ++counted_;
  try {
    threads_.emplace(id, std::thread([this, id] { loop(id); }));
  } catch (const std::system_error& e) {
    // The job stays queued for a thread that runs already, if any.
    --counted_;
    log::Error("rerave: поток пула не запущен", {{"err", e.what()}});
  }
}

void workPool::loop(uint64_t id) {
  std::unique_lock lk(mu_);
  bool counted = true;
  for (;;) {
    ++idle_;
    cv_.wait_for(lk, lim_.linger, [&] { return !queue_.empty() || closing_; });
    --idle_;
    if (queue_.empty()) break;  // lingered long enough, or closing
    std::function<void()> fn = std::move(queue_.front());
    queue_.pop_front();
    auto j = std::make_shared<job>();
    lk.unlock();
    runningJob = j;
    try {
      fn();
    } catch (const std::exception& e) {
      log::Error("rerave: задача пула выбросила исключение", {{"err", e.what()}});
    } catch (...) {
      log::Error("rerave: задача пула выбросила исключение", {{"err", "unknown"}});
    }
    runningJob.reset();
    fn = nullptr;  // the job's captures go without the lock held
    lk.lock();
    j->running = false;
    if (j->released) {
      // Let go of while it ran: it takes a place among the workers again
      // only when there is one and work for it.
      --spent_;
      if (counted_ >= lim_.workers || queue_.empty()) {
        counted = false;
        break;
      }
      ++counted_;
    }
  }
  if (counted) --counted_;
  auto it = threads_.find(id);
  if (it != threads_.end()) {
    ended_.push_back(std::move(it->second));
    threads_.erase(it);
  }
  gone_.notify_all();
}

void workPool::overran(const std::shared_ptr<job>& j) {
  if (!j) return;
  std::lock_guard lk(mu_);
  if (!j->running || j->released || spent_ >= lim_.spares) return;
  j->released = true;
  --counted_;
  ++spent_;
  if (queue_.size() > idle_ && counted_ < lim_.workers) startLocked();
}

void workPool::Close() {
  std::lock_guard lk(mu_);
  closing_ = true;
  cv_.notify_all();
}

void workPool::Wait() {
  std::vector<std::thread> reaped;
  {
    std::unique_lock lk(mu_);
    gone_.wait(lk, [&] { return threads_.empty(); });
    reaped.swap(ended_);
  }
  for (auto& t : reaped) t.join();
}

size_t workPool::threads() const {
  std::lock_guard lk(mu_);
  return threads_.size();
}

size_t workPool::queued() const {
  std::lock_guard lk(mu_);
  return queue_.size();
}

}  // namespace vox::rerave
