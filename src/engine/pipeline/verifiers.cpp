#include "engine/pipeline/verifiers.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>

namespace vox::engine {

struct verifyGroup {
  verifyGroup(const std::function<void(size_t)>& f, size_t count) : fn(f), n(count) {}
  const std::function<void(size_t)>& fn;
  const size_t n;
  std::atomic<size_t> next{0};
  std::mutex mu;  // guards what follows
  std::condition_variable cv;
  size_t done = 0;
  std::exception_ptr err;

  // Helpers on the group now: while one is, a caller waiting in finish
  // leaves the indices to it.
  size_t active = 0;

  // Claims indices until none is left, or most of them; answers how many
  // it ran. fn is reached only for a claimed index, so only while the
  // caller waits.
  size_t work(bool helper, size_t most = SIZE_MAX) {
    if (helper) {
      std::lock_guard g(mu);
      ++active;
    }
    size_t count = 0;
    std::exception_ptr first;
    while (count < most) {
      const size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= n) break;
      try {
        fn(i);
      } catch (...) {
        if (!first) first = std::current_exception();
      }
      ++count;
    }
    if (count > 0 || helper) {
      std::lock_guard g(mu);
      done += count;
      if (first && !err) err = first;
      if (helper) --active;
      if (done == n || (helper && active == 0)) cv.notify_all();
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
  g.work(false);
  std::unique_lock l(g.mu);
  g.cv.wait(l, [&] { return g.done == g.n; });
  if (g.err) std::rethrow_exception(g.err);
}

// The caller takes an index only while no helper is on the group (none was
// free, or every one has left it), so a group never waits for a helper
// busy elsewhere, and while the helpers are on it the caller's thread is
// not one more opener.
void awaitGroup(verifyGroup& g) {
  std::unique_lock l(g.mu);
  while (g.done < g.n) {
    if (g.active == 0 && g.next.load(std::memory_order_relaxed) < g.n) {
      l.unlock();
      g.work(false, 1);
      l.lock();
      continue;
    }
    g.cv.wait(l);
  }
  if (g.err) std::rethrow_exception(g.err);
}

}  // namespace

void verifyPool::forEach(size_t n, const std::function<void(size_t)>& fn) {
  if (n == 0) return;
  auto g = std::make_shared<verifyGroup>(fn, n);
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
  awaitGroup(*g);
}

void verifyPool::loop() {
  std::unique_lock l(mu_);
  for (;;) {
    cv_.wait(l, [&] { return closing_ || !jobs_.empty(); });
    if (jobs_.empty()) return;
    std::shared_ptr<verifyGroup> g = std::move(jobs_.front());
    jobs_.pop_front();
    l.unlock();
    const size_t ran = g->work(true);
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
