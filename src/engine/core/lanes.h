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

class receiveLane {
 public:
  using Item = std::function<void()>;

  explicit receiveLane(std::string name) : name_(std::move(name)) {}
  receiveLane(const receiveLane&) = delete;
  receiveLane& operator=(const receiveLane&) = delete;

  const std::string& name() const { return name_; }

  // Never waits and never drops while the lane runs; items submitted after
  // the lane stopped are dropped. A depth that reaches a multiple of 1000 is
  // logged.
  void submit(Item item);
  // The worker: runs items until ctx ends, then closes the lane (items still
  // queued are not run).
  void run(const Context& ctx);
  // Items queued plus the one running.
  int64_t depth() const;
  int64_t peak() const;

 private:
  const std::string name_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Item> items_;
  bool running_ = false;  // an item is in flight
  bool closed_ = false;
  int64_t peak_ = 0;
};

}  // namespace vox::engine
