// Receive work lanes: named first-in first-out queues, each served by one
// worker, so that slow or bursty signal handling never holds a transport's
// receive thread. Items of one lane run one at a time in queue order.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "base/context.h"

namespace vox::engine {

// Presence questions and answers, typing and forwards waiting for the
// ephemeral lane may hold at most this many envelope bytes: past it the
// oldest presence and typing frames go first (their senders repeat them),
// then the oldest forwards.
inline constexpr int64_t kEphemeralLaneBytes = 16 << 20;
// Exchange frames waiting for the file lane may hold at most this many
// envelope bytes: a member sending requests faster than they are served
// loses its oldest requests first.
inline constexpr int64_t kFileLaneBytes = 64 << 20;

class receiveLane {
 public:
  using Item = std::function<void()>;

  explicit receiveLane(std::string name) : name_(std::move(name)) {}
  receiveLane(const receiveLane&) = delete;
  receiveLane& operator=(const receiveLane&) = delete;

  const std::string& name() const { return name_; }

  // Never waits and never drops while the lane runs (unless the lane has a
  // byte bound); items submitted after the lane stopped are dropped. A
  // depth that reaches a multiple of 1000 is logged.
  void submit(Item item) { submit(std::move(item), 0, false); }
  // An item that holds bytes of outside data. On a lane with a byte bound,
  // queued items past the bound go, the oldest droppable ones first, then
  // the oldest of any kind (never the one just submitted); the first drop
  // of an overflow is logged.
  void submit(Item item, int64_t bytes, bool droppable);
  // 0: no bound. Set before the lane runs.
  void setByteBound(int64_t bound) {
    std::lock_guard lk(mu_);
    byteBound_ = bound;
  }
  // The worker: runs items until ctx ends, then closes the lane (items still
  // queued are not run).
  void run(const Context& ctx);
  // Items queued plus the one running.
  int64_t depth() const;
  int64_t peak() const;
  // Bytes queued, and items dropped by the byte bound so far.
  int64_t queuedBytes() const;
  int64_t dropped() const;

 private:
  struct queued {
    Item run;
    int64_t bytes = 0;
    bool droppable = false;
  };
  const std::string name_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<queued> items_;
  int64_t byteBound_ = 0;
  int64_t bytes_ = 0;
  int64_t dropped_ = 0;
  bool overflowSaid_ = false;
  bool running_ = false;  // an item is in flight
  bool closed_ = false;
  int64_t peak_ = 0;
};

}  // namespace vox::engine
