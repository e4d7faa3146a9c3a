// The receive lanes of one relay client: one lane per chat (frames of a chat
// applied one at a time, in arrival order; chats in parallel), one bulk lane
// for blob frames served by two workers, and one miscellaneous lane. Pushing
// never blocks.
//
// Lanes are serial executors over a worker pool that adds a thread whenever
// every worker is busy, up to kMaxLaneWorkers, and lets a worker go after a
// while without work, so a few slow chats never hold the frames of the
// others, and neither a quiet client nor a relay naming thousands of busy
// chats holds a thread per chat: past the cap, ready lanes wait their turn.
// A chat lane that is empty and idle is dropped and made again on the
// chat's next frame.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/context.h"
#include "internal/lanes/queue.h"

namespace vox::transport {

// Threads one client's lanes run on at most.
inline constexpr size_t kMaxLaneWorkers = 16;

class WorkerPool {
 public:
  explicit WorkerPool(std::chrono::milliseconds idle = std::chrono::seconds(10),
                      size_t maxThreads = kMaxLaneWorkers)
      : idle_(idle), max_(maxThreads > 0 ? maxThreads : 1) {}
  ~WorkerPool() { Shutdown(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs fn on a waiting worker, or on a new one when none waits and the
  // cap allows, else as soon as a worker is free; false once the pool is
  // shut down.
  bool Post(std::function<void()> fn);
  // Runs what is queued, then ends every worker and joins them.
  void Shutdown();
  size_t Threads() const;

 private:
  void work();

  const std::chrono::milliseconds idle_;
  const size_t max_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  size_t waiting_ = 0;
  size_t threads_ = 0;
  bool closing_ = false;
  TaskGroup group_;
};

class ReceiveLanes {
 public:
  // envelope: the frame came on a chat or the bulk lane, which carry
  // envelopes only; the misc lane carries the rest.
  using Apply = std::function<void(const std::string& frame, bool envelope)>;
  // apply gets every frame; throttle runs before each blob frame.
  ReceiveLanes(Apply apply, std::function<void()> throttle);
  ~ReceiveLanes() { Stop(); }

  // Starts the workers of the miscellaneous and bulk lanes.
  void Start();
  // False when the lanes have stopped and no lane can be made.
  bool PushChat(const std::string& chat, std::string frame);
  void PushBulk(std::string frame) { bulk_.Push(std::move(frame)); }
  void PushMisc(std::string frame) { misc_.Push(std::move(frame)); }
  // Drops what is queued and waits for every worker to finish its frame.
  void Stop();

  int64_t QueueDepth() const;
  std::map<std::string, int64_t> LaneDepths() const;
  std::pair<int64_t, int64_t> BlobStats() const { return {bulk_.Depth(), bulk_.Peak()}; }
  int64_t MiscDepth() const { return misc_.Depth(); }
  // Chat lanes that exist now; worker threads now.
  size_t ChatLanes() const;
  size_t Threads() const { return pool_.Threads(); }

 private:
  using Q = lanes::Queue<std::string>;
  void pull(std::shared_ptr<Q> q, const std::string& chat, bool bulk);
  void pullOwned(Q* q, bool bulk, bool envelope);
  bool dropIfIdle(const std::string& chat, const std::shared_ptr<Q>& q);
  void workerDone();

  Apply apply_;
  std::function<void()> throttle_;
  WorkerPool pool_;
  Q bulk_, misc_;

  mutable std::mutex lanesMu_;
  std::map<std::string, std::shared_ptr<Q>> lanes_;
  bool closed_ = false;

  std::mutex workersMu_;
  std::condition_variable workersCv_;
  int64_t workers_ = 0;
};

}  // namespace vox::transport
