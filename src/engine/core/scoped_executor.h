// A view of an executor that the node may stop without stopping the
// executor itself: the caller may share its executor with others, so the
// node cancels only its own timers and waits only for its own work.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "engine/history/history_executor.h"

namespace vox::engine {

class scopedExecutor final : public historyExecutor {
 public:
  explicit scopedExecutor(std::shared_ptr<historyExecutor> base);
  ~scopedExecutor() override { stop(); }

  Clock::time_point now() override { return base_->now(); }
  std::chrono::system_clock::time_point wallNow() override { return base_->wallNow(); }
  Cancel after(std::chrono::nanoseconds delay, Work work) override;
  // Cancels every pending work handed through this view and waits for the
  // running ones; the base executor goes on.
  void stop() override;
  bool stopped() override;

 private:
  struct state {
    std::mutex mu;
    std::condition_variable cv;
    bool stopped = false;
    int running = 0;
    uint64_t next = 0;
    std::map<uint64_t, Cancel> pending;  // a null Cancel: being scheduled
  };

  std::shared_ptr<historyExecutor> base_;
  std::shared_ptr<state> st_ = std::make_shared<state>();
};

}  // namespace vox::engine
