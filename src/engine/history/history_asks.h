// History asks and chases: the node's reconciler, the paced ask path and one
// chase per chat that repeats the ask until a peer confirms the chat in
// sync, says it has nothing more, or progress stops.
//
// Pacing: at most three asks between the gate and their request at once, a
// token bucket whose rate follows the receive load window, a wait while the
// receive lanes are deep, and per-chat spacing of repeat asks of quiet
// chats. Chases and their sleeps are continuations on the history executor:
// a sleeping chase holds a timer, not a thread.
//
// Locks: historyMu_, chaseMu_ and reconcilerMu_ are narrow, never nested and
// never held while calling the reconciler, the network, the store or the
// executor's work.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "base/error.h"
#include "engine/history/history_aging.h"
#include "engine/history/history_executor.h"
#include "engine/history/loadwindow.h"
#include "engine/history/reconciler.h"
#include "engine/history/relay_tail.h"
#include "storage/records.h"
#include "storage/store.h"

namespace vox::engine {

struct historyAsksDeps {
  historyExecutor* exec = nullptr;
  // Builds the reconciler on first use; without it no ask is made.
  ReconcilerFactory makeReconciler;
  Peer* peer = nullptr;
  std::function<int64_t(const std::string& chat)> horizonMS;
  // Account-state sync is off and the chat is the storage chat.
  std::function<bool(const std::string& chat)> syncPullBlocked;
  // A keeper listens for the chat (the guard's silence).
  std::function<bool(const std::string& chat)> guardSilenced;
  std::function<bool(const std::string& chat)> quietUnderGuard;
  // Frames waiting in the network's receive lanes; nullopt when the
  // network offers no such count.
  std::function<std::optional<int64_t>()> queueDepth;
  loadWindow* load = nullptr;
  historyAging* aging = nullptr;
  relayTail* tail = nullptr;
  // The event log, to tell whether a live envelope reached it.
  storage::EventLog* log = nullptr;
};

class historyAsks {
 public:
  static constexpr int64_t kMaxFrameBytes = 3145728;
  static constexpr int kGateCapacity = 3;
  static constexpr int64_t kDepthMark = 1024;
  static constexpr auto kDrainPoll = std::chrono::milliseconds(200);
  static constexpr double kBaseRate = 2;
  static constexpr double kBucketSize = 8;
  static constexpr double kFastFactor = 4;
  static constexpr double kOverloadFactor = 0.25;
  static constexpr double kFastOn = 0.1;
  static constexpr double kFastOff = 0.3;
  static constexpr auto kRetryUnit = std::chrono::seconds(2);
  static constexpr int kPassLimit = 5;
  static constexpr int kDelayFactorCap = 30;

  // Outcome codes of askHistory.
  static constexpr int kAsked = 0;
  static constexpr int kNoToken = 1;
  static constexpr int kSkipped = 2;

  explicit historyAsks(historyAsksDeps deps) : d_(std::move(deps)) {}
  historyAsks(const historyAsks&) = delete;
  historyAsks& operator=(const historyAsks&) = delete;

  // Made on first call; null when the node has no reconciler factory.
  Reconciler* reconciler();
  // The explicit ask (announce, then request); errors go to the caller.
  Error RequestHistory(const std::string& chat);
  void requestHistoryAsync(const std::string& chat);
  void requestHistoryAfter(const std::string& chat, std::chrono::nanoseconds delay);
  void announceStateAsync(const std::string& chat);
  bool reconcileBudget();
  void wakeChase(const std::string& chat);
  // The user opened the chat.
  void WakeChat(const std::string& chat);
  // The live path handled an envelope: its tombstone closes once it is in
  // the log (or refused for good), not while it only waits in quarantine.
  void noteLiveHandled(const storage::RawEnvelope& raw, const Error& handled);
  // The node is closing: nothing new starts, gate waiters are dropped.
  void close();

  int64_t deferredAsks();
  int asksHoldingGate();
  bool chasing(const std::string& chat);

  // The paced ask; done gets the outcome code and RequestHistory's error.
  // done may run on another thread and is dropped when the node closes.
  void askHistory(const std::string& chat, std::function<void(int, Error)> done);
  double reconcileRateNow();
  bool takeReconcileToken();

 private:
  struct chaseRun {
    std::string chat;
    int i = 0;
    int n = 0;
    std::optional<historyExecutor::Clock::time_point> holdStart;
    int64_t brought = 0;
    std::chrono::system_clock::time_point start;
    bool ended = false;
  };
  using runPtr = std::shared_ptr<chaseRun>;
  using sleepDone = std::function<void(bool woke)>;
  struct chaseEntry {
    bool wakePending = false;
    uint64_t sleepID = 0;
    sleepDone sleeper;
    historyExecutor::Cancel cancel;
  };

  // Ends the run when a step of it leaves by an exception, so that the
  // chat's chase is not taken for good.
  class runGuard;
  // A place in the ask gate, left when the holder goes unless handed on.
  class gatePlace;

  bool closing();
  void beginRun(const std::string& chat);
  void pass(const runPtr& r);
  void askPass(const runPtr& r, const std::string& label, std::chrono::seconds d);
  void afterAsk(const runPtr& r, int code);
  void endRun(const runPtr& r, bool caughtUp);
  void chaseSleep(const std::string& chat, std::chrono::nanoseconds d, sleepDone cont);

  bool beginChase(const std::string& chat);
  bool takeChaseWanted(const std::string& chat);
  bool chaseAgain(const std::string& chat);

  void gateEnter(std::function<void()> cont);
  void gateLeave();
  void drainThenAsk(gatePlace place, const std::string& chat,
                    std::function<void(int, Error)> done);

  historyAsksDeps d_;

  std::mutex reconcilerMu_;
  std::unique_ptr<Reconciler> reconciler_;
  bool reconcilerMade_ = false;

  std::mutex historyMu_;
  int inGate_ = 0;
  std::deque<std::function<void()>> gateWaiters_;
  int64_t historyDeferred_ = 0;
  bool bucketStarted_ = false;
  double tokens_ = 0;
  historyExecutor::Clock::time_point refillAt_{};
  bool fast_ = false;
  bool closing_ = false;

  std::mutex chaseMu_;
  std::set<std::string> chasing_;
  std::set<std::string> chaseWanted_;
  std::map<std::string, chaseEntry> chaseWake_;
};

}  // namespace vox::engine
