// For tests of the history pieces: a network that offers the relay
// abilities the history code uses, driven by the test.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "engine/core/network.h"

namespace vox::engine::testing {

// The relay abilities are separate base classes, so code that looks for them with dynamic_cast on
// a Network pointer, as relayTail::attach does, finds them here. The hook setters only store their
// callbacks in public fields, and a test plays the relay by calling ack, evicted or cleared
// itself.
class fakeRelayNet final : public Network,
                           public relayAcker,
                           public evictedNotifier,
                           public tailReporter,
                           public receiveClock,
                           public transportStats {
 public:
  std::vector<PoolCreds> KnownPools() override { return {}; }
  std::optional<int64_t> OffsetFor(int64_t) override { return std::nullopt; }
  Error Send(const std::string&) override { return {}; }
  void SetHooks(EnvelopeHook, std::function<void()>, std::function<void()>) override {}
  void SetSelfDID(const std::string&) override {}
  std::vector<Status> Statuses() override { return {}; }
  Error Subscribe(const std::string& chat) override {
    std::lock_guard lk(mu);
    subscribes.push_back(chat);
    return {};
  }
  Error Unsubscribe(const std::string&) override { return {}; }

  void SetAckHook(std::function<void(const std::string&, const std::string&, int64_t)> h) override {
    ack = std::move(h);
  }
  void SetEvictedHook(std::function<void(const Evicted&)> h) override { evicted = std::move(h); }
  // onBacklog runs before the value is loaded, so a change it makes shows in this same read: with
  // backlog 5 and a hook that stores 0, the call returns 0. mu is not held, so the hook may call
  // setLastReceive or Subscribe.
  int64_t Backlog() override {
    ++backlogReads;
    if (onBacklog) onBacklog();
    return backlog.load();
  }
  void SetBacklogClearHook(std::function<void()> h) override { cleared = std::move(h); }
  std::chrono::system_clock::time_point LastReceiveAt() override {
    std::lock_guard lk(mu);
    return lastReceive;
  }
  std::pair<int64_t, int64_t> BlobStats() override { return {0, 0}; }
  std::map<std::string, int64_t> LaneDepths() override { return {}; }
  int64_t MiscDepth() override { return 0; }
  int64_t QueueDepth() override { return depth.load(); }

  void setLastReceive(std::chrono::system_clock::time_point t) {
    std::lock_guard lk(mu);
    lastReceive = t;
  }

  std::function<void(const std::string&, const std::string&, int64_t)> ack;
  std::function<void(const Evicted&)> evicted;
  std::function<void()> cleared;
  // Runs inside Backlog.
  std::function<void()> onBacklog;
  std::atomic<int64_t> backlog{0};
  std::atomic<int64_t> depth{0};
  std::atomic<int> backlogReads{0};
  // Taken here for lastReceive and subscribes. The hooks are stored without it, so set them before
  // another thread can call them.
  std::mutex mu;
  // The default is the epoch, which relayTail::receivePolicy reads as nothing received yet.
  std::chrono::system_clock::time_point lastReceive{};
  std::vector<std::string> subscribes;
};

}  // namespace vox::engine::testing
