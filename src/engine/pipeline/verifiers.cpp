/*
 * Shares the calls of one group between the caller and pool helpers through a common index
 * counter. offer queues the same group several times, each queued copy lets one helper claim
 * indices in loop, and finishGroup has the caller claim too, then wait until the finished count
 * reaches n. Group state has its own mutex, apart from the pool's.
 */
#include "engine/pipeline/verifiers.h"

#include <algorithm>
#include <atomic>
#include <exception>

namespace vox::engine {

// Held by shared_ptr because a queued job may be taken after the caller has returned; fn is a
// reference and may dangle by then, but such a late job finds next at n or above and never calls
// it.
struct verifyGroup {
  verifyGroup(const std::function<void(size_t)>& f, size_t count) : fn(f), n(count) {}
  const std::function<void(size_t)>& fn;
  const size_t n;
  std::atomic<size_t> next{0};
  std::mutex mu;  // guards what follows
  std::condition_variable cv;
  size_t done = 0;
  std::exception_ptr err;

  // Claims indices until none is left; answers how many it ran. fn is
  // reached only for a claimed index, so only while the caller waits.
  size_t work() {
    size_t count = 0;
    std::exception_ptr first;
    for (;;) {
      // Relaxed order is enough: the atomic add gives each index to one worker, and what fn wrote
      // reaches the caller through mu.
      const size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= n) break;
      try {
        fn(i);
      } catch (...) {
        // A throwing call still counts as done, otherwise the caller would wait forever.
        if (!first) first = std::current_exception();
      }
      ++count;
    }
    if (count > 0) {
      std::lock_guard g(mu);
      done += count;
      if (first && !err) err = first;
      if (done == n) cv.notify_all();
    }
    return count;
  }
};

void verifyPool::offer(const std::shared_ptr<verifyGroup>& g, size_t want) {
  if (want == 0) return;
  std::lock_guard l(mu_);
  if (closing_) return;
  while (threads_.size() < kThreads) threads_.emplace_back([this] { loop(); });
  for (size_t k = 0; k < want && jobs_.size() < kQueued; ++k) jobs_.push_back(g);
  cv_.notify_all();
}

namespace {

void finishGroup(verifyGroup& g) {
  g.work();
  std::unique_lock l(g.mu);
  g.cv.wait(l, [&] { return g.done == g.n; });
  if (g.err) std::rethrow_exception(g.err);
}

}  // namespace

void verifyPool::forEach(size_t n, const std::function<void(size_t)>& fn) {
  if (n == 0) return;
  auto g = std::make_shared<verifyGroup>(fn, n);
  // The caller takes a share itself, so n = 1 queues no job and n = 2 queues at most one.
  offer(g, std::min(kThreads, n - 1));
  finishGroup(*g);
}

verifyPool::ahead verifyPool::begin(size_t n, const std::function<void(size_t)>& fn) {
  auto g = std::make_shared<verifyGroup>(fn, n);
  offer(g, std::min(kThreads, n));
  return ahead(std::move(g));
}

void verifyPool::ahead::finish() {
  std::shared_ptr<verifyGroup> g = std::move(g_);
  if (!g || g->n == 0) return;
  finishGroup(*g);
}

void verifyPool::loop() {
  std::unique_lock l(mu_);
  for (;;) {
    cv_.wait(l, [&] { return closing_ || !jobs_.empty(); });
    // Closing with jobs still queued drains them first; the helper leaves only on an empty queue.
    if (jobs_.empty()) return;
    std::shared_ptr<verifyGroup> g = std::move(jobs_.front());
    jobs_.pop_front();
    l.unlock();
    const size_t ran = g->work();
    // This may be the last reference, so the group is freed before the pool's lock is taken again.
    g.reset();
    l.lock();
    helped_ += ran;
  }
}

void verifyPool::close() {
  std::vector<std::thread> threads;
  {
    std::lock_guard l(mu_);
    closing_ = true;
    // Swapped out so that the joins run without mu_, which the helpers need in order to finish.
    threads.swap(threads_);
  }
  cv_.notify_all();
  for (auto& t : threads) t.join();
}

size_t verifyPool::threads() {
  std::lock_guard l(mu_);
  return threads_.size();
}

size_t verifyPool::queued() {
  std::lock_guard l(mu_);
  return jobs_.size();
}

size_t verifyPool::helped() {
  std::lock_guard l(mu_);
  return helped_;
}

}  // namespace vox::engine
