// The client's three send queues, shared by all its connections: normal
// (4096 frames), bulk (4096, frames with the bulk marker) and authorisation
// (8), each also bounded by bytes, since one sealed sync answer may reach
// 4 MiB (a frame larger than the byte bound still goes into an empty
// queue). Producers wait at most 5 s, measured on the client's clock, for
// room, and no longer than the connection: Interrupt, called when one
// ends, sends every waiting producer away. The connection's writer takes
// frames without ever waiting, and leaves a wake-up that the next push
// calls.
//
// Until a connection's authorisation completes its writer takes authorisation
// frames only; then the normal and authorisation queues come first and the
// bulk queue is served only when both are empty.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"
#include "transport/clock.h"

namespace vox::transport {

class Outbox {
 public:
  enum Which { kNormal, kBulk, kAuth };
  static constexpr size_t kNormalCap = 4096, kBulkCap = 4096, kAuthCap = 8;
  static constexpr size_t kNormalBytes = size_t{32} << 20, kBulkBytes = size_t{32} << 20,
                          kAuthBytes = size_t{1} << 20;
  static constexpr std::chrono::seconds kPushWait{5};

  explicit Outbox(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}

  // Waits for room at most kPushWait; false when there was none.
  bool Push(Which q, std::string frame);
  // Never waits; false when the queue is full.
  bool Offer(Which q, std::string frame);
  // Sends every producer waiting for room away without queueing its frame.
  void Interrupt();
  // Drops what the queue holds.
  void Clear(Which q);

  // The next frame for a writer, or none; with none, wake is kept and called
  // (once, on the pushing thread) when a frame arrives.
  std::optional<std::string> Take(bool authorised, std::function<void()> wake);

  size_t Depth(Which q) const;
  size_t Bytes(Which q) const;

 private:
  std::deque<std::string>& queue(Which q) { return q == kNormal ? normal_ : q == kBulk ? bulk_ : auth_; }
  static size_t capOf(Which q) { return q == kNormal ? kNormalCap : q == kBulk ? kBulkCap : kAuthCap; }
  static size_t bytesCapOf(Which q) {
    return q == kNormal ? kNormalBytes : q == kBulk ? kBulkBytes : kAuthBytes;
  }
  size_t& bytesOf(Which q) { return q == kNormal ? normalBytes_ : q == kBulk ? bulkBytes_ : authBytes_; }
  // Under mu_: whether a frame of n bytes fits now.
  bool roomLocked(Which q, size_t n) {
    auto& d = queue(q);
    return d.size() < capOf(q) && (d.empty() || bytesOf(q) + n <= bytesCapOf(q));
  }
  // Under mu_: appends and hands back the writer's wake-up to call.
  std::function<void()> appendLocked(Which q, std::string frame);

  std::shared_ptr<Clock> clock_;
  mutable std::mutex mu_;
  std::condition_variable room_;
  std::deque<std::string> normal_, bulk_, auth_;
  size_t normalBytes_ = 0, bulkBytes_ = 0, authBytes_ = 0;
  uint64_t interrupts_ = 0;
  std::function<void()> wake_;
};

}  // namespace vox::transport
