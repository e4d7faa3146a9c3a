// Opening and verifying the envelopes of a history group on a few threads
// at once. A group's envelopes are opened before any of them is written,
// and the signature check is most of a group's cost; opened in parallel,
// they leave the group's time to its writes, which still run in the
// group's order on the caller's thread.
//
// The pool is small and fixed: kThreads helpers, started by the first
// group that asks, beside the caller, which always works too. A helper
// job only claims the next index of its group; when every helper is busy
// with other groups (or kQueued jobs already wait) the caller opens its
// envelopes alone, as it did without the pool, so a flood of groups costs
// no thread and no queue beyond the bounds.
//
// Any thread may call forEach; close (also at destruction) joins the
// helpers, after which forEach runs on the caller alone. The pool's lock
// is a leaf: work runs without it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vox::engine {

// One forEach or begin: its indices, claimed by whoever works on it.
struct verifyGroup;

class verifyPool {
 public:
  // Helpers beside the caller: a group is opened on up to three cores.
  static constexpr size_t kThreads = 2;
  // Helper jobs waiting for a helper; past it a group asks for no more.
  static constexpr size_t kQueued = 2 * kThreads;

  verifyPool() = default;
  ~verifyPool() { close(); }
  verifyPool(const verifyPool&) = delete;
  verifyPool& operator=(const verifyPool&) = delete;

  // Calls fn(i) once for every i below n, on the caller and any free
  // helpers, and answers once every call returned. fn must be safe to call
  // from several threads at once for different i. An exception from fn is
  // thrown again here, once every call ended.
  void forEach(size_t n, const std::function<void(size_t)>& fn);

  // forEach in two steps, for a caller with other work meanwhile (a group
  // writes one run while the next is opened): free helpers start on the
  // indices at once, and finish has the caller claim what is left and wait
  // for the rest. fn must outlive the call to finish; an unfinished one
  // finishes when it goes. Bounded as forEach is: with no helper free,
  // nothing runs before finish.
  class ahead {
   public:
    ahead(ahead&&) noexcept = default;
    ahead& operator=(ahead&&) = delete;
    // Finishes an unfinished one; an exception of fn then goes unseen.
    ~ahead() {
      if (!g_) return;
      try {
        finish();
      } catch (...) {
      }
    }
    // Rethrows an exception of fn, once every call ended.
    void finish();

   private:
    friend class verifyPool;
    explicit ahead(std::shared_ptr<verifyGroup> g) : g_(std::move(g)) {}
    std::shared_ptr<verifyGroup> g_;
  };
  ahead begin(size_t n, const std::function<void(size_t)>& fn);
  void close();

  // For tests and bounds: helpers started, jobs waiting, calls made by
  // helpers so far.
  size_t threads();
  size_t queued();
  size_t helped();

 private:
  // Queues helper jobs for g, at most want of them, within the bounds.
  void offer(const std::shared_ptr<verifyGroup>& g, size_t want);
  void loop();

  std::mutex mu_;
  std::condition_variable cv_;  // a job arrived, or closing
  std::deque<std::shared_ptr<verifyGroup>> jobs_;
  std::vector<std::thread> threads_;
  bool closing_ = false;
  size_t helped_ = 0;
};

}  // namespace vox::engine
