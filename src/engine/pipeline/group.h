// Sizing the storage batches of groups and sweeps. While a single writer
// waits for a chat's lock, batches are sized to take about 40 ms each, so
// that an own event of a busy chat waits for about one batch; otherwise
// they are as long as 200 envelopes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

namespace vox::engine {

class batchSizer {
 public:
  static constexpr int kMax = 200;
  static constexpr int kUnmeasured = 32;
  static constexpr std::chrono::nanoseconds kTarget = std::chrono::milliseconds(40);

  // The length of the next batch: kMax when no writer waits, else sized by
  // the measured cost.
  int next();
  // The length of the next portion by cost alone, capped by the ceiling.
  int within();
  // One batch of items took elapsed.
  void observe(int64_t items, std::chrono::nanoseconds elapsed);
  // An upper bound for within when above zero.
  void setCeiling(int ceiling);

  void noteWriteWait() { waiting_.fetch_add(1, std::memory_order_relaxed); }
  void doneWriteWait() { waiting_.fetch_sub(1, std::memory_order_relaxed); }
  int64_t waiting() const { return waiting_.load(std::memory_order_relaxed); }

 private:
  int byCostLocked() const;

  std::mutex mu_;
  std::chrono::nanoseconds cost_{0};
  bool known_ = false;
  int ceiling_ = 0;
  std::atomic<int64_t> waiting_{0};
};

}  // namespace vox::engine
