// What the relays tell the node beyond the frames: acknowledgements of own
// events (the timeline row becomes relayed), the bytes still queued for the
// node (history asks wait while the tail is not empty, since what they
// would fetch may still be on its way), evictions (lost envelopes become
// tombstones and the chats are asked at once) and the receive clock (are
// frames still arriving).
//
// The transport calls the hooks installed here (acknowledgement, backlog
// clear, eviction) with none of its own locks held: they read the backlog
// and start asks, which call back into the transport.
#pragma once

#include "sync/limits.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/history/history_executor.h"
#include "engine/core/hook_gate.h"
#include "engine/core/network.h"
#include "engine/history/reconciler.h"
#include "storage/store.h"

namespace vox::engine {

struct relayTailDeps {
  historyExecutor* exec = nullptr;
  // The transport attached now, or none. Its abilities (tail reporter,
  // receive clock) are looked up at each use, so that a transport attached
  // later replaces them and a released one is never called.
  std::function<std::shared_ptr<Network>()> transport;
  std::function<Participation(const std::string& chat)> participation;
  std::function<void(const std::string& chat)> requestHistoryAsync;
  // Hands lost envelopes to the reconciler as tombstones.
  std::function<void(const std::string& chat, const std::vector<Lost>& lost, int64_t folded)>
      noteLost;
  // Queues work on the ephemeral work lane; empty runs it on the executor.
  std::function<void(std::function<void()>)> submitEphemeral;
  storage::TimelineStore* timeline = nullptr;
  // The own-action notice for the timeline view of the chat.
  std::function<void(const std::string& chat)> notifyOwnTimeline;
};

class relayTail {
 public:
  static constexpr auto kReceiveQuiet = std::chrono::seconds(2);
  // Equal to the reconciler's open-request window.
  static constexpr auto kReceiveHoldLimit = sync::kAnswerWindow;

  explicit relayTail(relayTailDeps deps) : d_(std::move(deps)) {}
  relayTail(const relayTail&) = delete;
  relayTail& operator=(const relayTail&) = delete;

  // Installs every hook the network offers: acknowledgements, evictions
  // and the tail reporter's backlog clear. The hooks go through gate, so
  // that none runs once the owner closed it.
  void attach(Network* net, std::shared_ptr<hookGate> gate = nullptr);

  void noteRelayAck(const std::string& chat, const std::string& eventID, int64_t atMicros);
  void applyRelayAck(const std::string& chat, const std::string& eventID, int64_t atMicros);

  // Bytes the relays hold for the node; -1 without a reporter.
  int64_t relayTailBytes();
  bool relayTailDue();
  // (hold, limit): hold while a frame arrived less than 2 s before now.
  std::pair<bool, std::chrono::seconds> receivePolicy(std::chrono::system_clock::time_point now);

  bool deferUntilDelivered(const std::string& chat);
  void tailDrained();
  void releaseOpened(const std::vector<std::string>& chats);
  void noteEvicted(const Evicted& report);

  // Diagnostics and tests.
  std::vector<std::string> deferredChats();

 private:
  void tailHoldExpired(const std::string& chat, uint64_t token);
  bool takesPart(const std::string& chat);

  // A deferral's hold timer: its cancel and the token its work checks, so
  // that a timer that fired too late to be cancelled leaves a later
  // deferral of the chat alone.
  struct holdTimer {
    uint64_t token = 0;
    historyExecutor::Cancel cancel;
  };

  relayTailDeps d_;
  // Guards the fields below. Never held while calling the reporter, the
  // store, the reconciler or the log.
  std::mutex tailMu_;
  std::set<std::string> tailDeferred_;
  std::map<std::string, holdTimer> holdTimers_;
  uint64_t holdSeq_ = 0;
  std::set<std::string> opened_;
};

}  // namespace vox::engine
