/*
 * Applies received frames on a shared thread pool, keeping each chat's frames in order. Each lane
 * is served by a chain: take a frame, post its handling to the pool, and ask for the next only
 * when that is done, so a waiting lane occupies no pool thread. workers_ counts the chains, and
 * Stop relies on it: it stops the queues, waits for zero, then shuts the pool down.
 */
#include "transport/receive_lanes.h"

#include <vector>

namespace vox::transport {

bool WorkerPool::Post(std::function<void()> fn) {
  bool spawn = false;
  {
    std::lock_guard lk(mu_);
    if (closing_) return false;
    tasks_.push_back(std::move(fn));
    // With one thread waiting, a first task wakes it (1 > 1 is false); a second posted before it
    // wakes adds a thread (2 > 1). Counting the thread under the lock keeps concurrent posts
    // within max_.
    spawn = tasks_.size() > waiting_ && threads_ < max_;
    if (spawn) ++threads_;
  }
  if (spawn) {
    if (!group_.Go([this] { work(); })) {
      std::lock_guard lk(mu_);
      --threads_;
    }
  } else {
    cv_.notify_one();
  }
  return true;
}

void WorkerPool::work() {
  std::unique_lock lk(mu_);
  for (;;) {
    if (!tasks_.empty()) {
      auto fn = std::move(tasks_.front());
      tasks_.pop_front();
      lk.unlock();
      fn();
      // Frees what the task captured while mu_ is still released.
      fn = nullptr;
      lk.lock();
      continue;
    }
    // Tested only once the queue is empty, so tasks accepted before Shutdown still run.
    if (closing_) break;
    ++waiting_;
    bool woke = cv_.wait_for(lk, idle_, [&] { return !tasks_.empty() || closing_; });
    --waiting_;
    // Nothing came within idle_, so the thread ends; a later Post starts another.
    if (!woke) break;
  }
  --threads_;
}

void WorkerPool::Shutdown() {
  {
    std::lock_guard lk(mu_);
    if (closing_ && threads_ == 0) return;
    closing_ = true;
  }
  cv_.notify_all();
  group_.Wait();
}

size_t WorkerPool::Threads() const {
  std::lock_guard lk(mu_);
  return threads_;
}

ReceiveLanes::ReceiveLanes(Apply apply, std::function<void()> throttle)
    : apply_(std::move(apply)), throttle_(std::move(throttle)) {}

void ReceiveLanes::Start() {
  {
    std::lock_guard lk(workersMu_);
    // One chain for misc and two for bulk, so two bulk frames may be applied at once, in no set
    // order.
    workers_ += 3;
  }
  pullOwned(&misc_, false, false);
  pullOwned(&bulk_, true, true);
  pullOwned(&bulk_, true, true);
}

// The shared lanes live as long as this object; chat lanes are held by the
// chain that serves them.
void ReceiveLanes::pullOwned(Q* q, bool bulk, bool envelope) {
  q->Out().Async([this, q, bulk, envelope](std::optional<std::string> item) {
    if (!item) return workerDone();
    bool posted = pool_.Post([this, q, bulk, envelope, f = std::move(*item)] {
      if (bulk) throttle_();
      apply_(f, envelope);
      pullOwned(q, bulk, envelope);
    });
    if (!posted) workerDone();
  });
}

void ReceiveLanes::pull(std::shared_ptr<Q> q, const std::string& chat, bool bulk) {
  q->Out().Async([this, q, chat, bulk](std::optional<std::string> item) {
    if (!item) return workerDone();
    bool posted = pool_.Post([this, q, chat, bulk, f = std::move(*item)] {
      apply_(f, true);
      if (dropIfIdle(chat, q)) return workerDone();
      pull(q, chat, bulk);
    });
    if (!posted) workerDone();
  });
}

bool ReceiveLanes::dropIfIdle(const std::string& chat, const std::shared_ptr<Q>& q) {
  std::lock_guard lk(lanesMu_);
  auto it = lanes_.find(chat);
  // Pushes happen under lanesMu_, so an empty lane stays empty until it is
  // gone from the map; the chat's next frame makes a new one.
  if (it == lanes_.end() || it->second != q || q->Depth() != 0) return false;
  lanes_.erase(it);
  return true;
}

void ReceiveLanes::workerDone() {
  std::lock_guard lk(workersMu_);
  if (--workers_ == 0) workersCv_.notify_all();
}

bool ReceiveLanes::PushChat(const std::string& chat, std::string frame) {
  std::lock_guard lk(lanesMu_);
  auto it = lanes_.find(chat);
  if (it == lanes_.end()) {
    if (closed_) return false;
    auto q = std::make_shared<Q>();
    it = lanes_.emplace(chat, q).first;
    {
      std::lock_guard wl(workersMu_);
      ++workers_;
    }
    pull(q, chat, false);
  }
  it->second->Push(std::move(frame));
  return true;
}

void ReceiveLanes::Stop() {
  std::map<std::string, std::shared_ptr<Q>> lanes;
  {
    std::lock_guard lk(lanesMu_);
    closed_ = true;
    lanes.swap(lanes_);
  }
  // lanesMu_ is free from here on, because running tasks need it in dropIfIdle before their chains
  // can end.
  for (auto& [chat, q] : lanes) q->Stop();
  bulk_.Stop();
  misc_.Stop();
  {
    std::unique_lock lk(workersMu_);
    workersCv_.wait(lk, [&] { return workers_ == 0; });
  }
  pool_.Shutdown();
}

int64_t ReceiveLanes::QueueDepth() const {
  int64_t n = bulk_.Depth() + misc_.Depth();
  std::lock_guard lk(lanesMu_);
  for (const auto& [chat, q] : lanes_) n += q->Depth();
  return n;
}

std::map<std::string, int64_t> ReceiveLanes::LaneDepths() const {
  std::map<std::string, int64_t> out;
  std::lock_guard lk(lanesMu_);
  for (const auto& [chat, q] : lanes_) {
    if (int64_t d = q->Depth(); d > 0) out[chat] = d;
  }
  return out;
}

size_t ReceiveLanes::ChatLanes() const {
  std::lock_guard lk(lanesMu_);
  return lanes_.size();
}

}  // namespace vox::transport
