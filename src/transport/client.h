// One relay connection of the node: a Client keeps a WebSocket link to one
// relay URL for its whole run, proves the pools that relay serves for the
// node, keeps the node's chats subscribed there, writes outgoing frames from
// three send queues (authorisation, normal, bulk) and sorts incoming frames
// onto receive lanes that call the envelope hook; it also measures the
// relay's clock.
//
//   auto c = transport::NewClient("wss://relay.example/", {pool});
//   c->SetHooks(onEnvelope, onStateChange, onAuthorised);
//   std::thread t([&] { c->Run(ctx).Ignore(); });
//   ... c->Subscribe(chat); c->Send(envelopeJSON); ...
//   c->Stop(); t.join();
//
// Threads: Run is the reader (it dials, then reads and handles every control
// frame in arrival order); the socket work runs on an I/O thread; timers on
// the clock's thread; lane workers on a pool of their own; each authorised
// hook in a task of its own. Every other operation may be called from any
// thread. Hooks are read under the client's lock and called with no lock of
// the client held; no lock of the client is held while another is taken.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "clock/clock.h"
#include "engine/core/network.h"
#include "transport/clock.h"
#include "transport/outbox.h"
#include "transport/receive_lanes.h"
#include "transport/sent.h"
#include "transport/slot.h"
#include "transport/wire.h"

namespace vox::transport {

using engine::PoolCreds;
class IOThread;

// Errors callers may compare with Is.
extern const Error kErrAlreadyRunning;  // "already running"
extern const Error kErrWriteTimeout;    // "write timeout (channel full)"
extern const Error kErrAuthWriteTimeout;  // "auth write timeout"

struct ClientOptions {
  // Every timer of the client runs on it; the system clock when empty.
  std::shared_ptr<Clock> clock;
  // Called with each connection error; frames that are not envelopes.
  std::function<void(const Error&)> onError;
  std::function<void(const std::string& frame)> onRaw;

  std::chrono::nanoseconds BackoffMin = std::chrono::seconds(1);
  std::chrono::nanoseconds BackoffMax = std::chrono::seconds(30);
  std::chrono::nanoseconds RefusalRetryMin = std::chrono::seconds(1);
  std::chrono::nanoseconds RefusalRetryMax = std::chrono::seconds(60);
  std::chrono::nanoseconds RefusalRetryUnknownPoolMax = std::chrono::minutes(30);
  std::chrono::nanoseconds SilenceLimit{0};  // 0: 75 s
  std::chrono::nanoseconds PingPeriod{0};    // 0: 25 s
  std::chrono::nanoseconds bgPause = std::chrono::milliseconds(2);
  std::chrono::nanoseconds dialLimit = std::chrono::seconds(10);
};

class Client final : public engine::Network,
                     public engine::relayAcker,
                     public engine::evictedNotifier,
                     public engine::tailReporter,
                     public engine::presenceWatcher,
                     public engine::KnockNetwork,
                     public engine::heardHooker,
                     public engine::hearingReporter,
                     public engine::receiveClock,
                     public engine::receivePriority,
                     public engine::transportStats {
 public:
  Client(std::string url, std::vector<PoolCreds> pools, ClientOptions options);
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string URL;

  // Keeps the link up until ctx ends (its error) or Stop (no error). A client
  // runs once: a second call answers kErrAlreadyRunning.
  Error Run(const Context& ctx);
  // Stops refusal retries and closes the open connection; Run returns once
  // the current attempt has ended, at once during a back-off wait.
  void Stop();

  // Network.
  std::vector<PoolCreds> KnownPools() override;
  std::optional<int64_t> OffsetFor(int64_t ts) override;
  // Queues an outgoing frame (the bulk queue when it carries the bulk
  // marker), waiting at most 5 s for room; frames queued while disconnected
  // go out once a connection's authorisation completes.
  Error Send(const std::string& frame) override;
  void SetHooks(engine::EnvelopeHook onEnvelope, std::function<void()> onStateChange,
                std::function<void()> onAuthorised) override;
  void SetSelfDID(const std::string& did) override;
  std::vector<engine::Status> Statuses() override { return {Status()}; }
  Error Subscribe(const std::string& chat) override;
  Error Unsubscribe(const std::string& chat) override;

  engine::Status Status();

  // Pools: adding authorises the pool on the live connection when it has
  // completed authorisation, else reconnects; removing reconnects.
  void AddPool(const PoolCreds& pool);
  void RemovePool(const std::string& poolID);

  // Hearing: the arrival time of every frame, and of the last frame heard
  // before the last connection ended (zero before any).
  void SetHeardHook(std::function<void(std::chrono::system_clock::time_point)> hook) override;
  std::chrono::system_clock::time_point HeardUntil() override;

  // The latest incoming chat frame (zero before any).
  std::chrono::system_clock::time_point LastReceiveAt() override;

  // Receive priority: while a call is live every blob frame waits bgPause.
  void SetCallLive(bool live) override;
  void SetForegroundChats(const std::vector<std::string>& chats) override;

  // Lane figures.
  std::pair<int64_t, int64_t> BlobStats() override { return lanes_.BlobStats(); }
  std::map<std::string, int64_t> LaneDepths() override { return lanes_.LaneDepths(); }
  int64_t MiscDepth() override { return lanes_.MiscDepth(); }
  int64_t QueueDepth() override { return lanes_.QueueDepth(); }

  // Acknowledgements, eviction reports and the relay's backlog for the node.
  void SetAckHook(std::function<void(const std::string& chat, const std::string& eventID,
                                     int64_t atMicros)>
                      hook) override;
  void SetEvictedHook(std::function<void(const engine::Evicted&)> hook) override;
  int64_t Backlog() override;
  // Called when the backlog drops from positive to zero.
  void SetBacklogClearHook(std::function<void()> hook) override;

  // Presence: the provider's DIDs go out hashed with the pings whenever the
  // list changes (setting a provider makes the next ping carry it in full);
  // the hashes the relay reports online come back as DIDs.
  void SetPresenceWatch(std::function<std::vector<std::string>()> provider) override;
  void OnPresenceSeen(std::function<void(const engine::PresenceSeen&)> hook) override;

  // Knocks: terms are remembered until they lapse; a verdict settles once.
  Result<engine::KnockTerms> AskKnockPrice(const Context& ctx, const std::string& mailbox) override;
  Result<engine::KnockVerdict> SendKnockAwaitingVerdict(const Context& ctx,
                                                        const std::string& frameID,
                                                        const std::string& mailbox,
                                                        const std::string& frame) override;

  // STUN/TURN servers: cached for 90% of their lifetime; every call that
  // finds the cache stale sends its own request, and every waiter present
  // when an answer (or any relay error) arrives gets it.
  Result<std::vector<ICEServer>> ICEServers(const Context& ctx);
  // Makes sure a fresh list is cached; true on success.
  bool WarmICE(const Context& ctx);

  // Tests: a frame handled as if the relay sent it; frames waiting in the
  // normal send queue.
  void TEST_Receive(std::string frame) { handleFrame(std::move(frame)); }
  // As if an authorisation request had gone out on a connection.
  void TEST_AwaitAuth() {
    std::lock_guard lk(mu_);
    authAsked_ = true;
  }
  size_t TEST_Queued() const { return outbox_.Depth(Outbox::kNormal); }
  std::vector<std::string> TEST_WatchList(const std::string& key) { return watchList(key); }

  // Chat lanes that exist now (an idle, empty lane is dropped), lane
  // workers, and chat frames dropped for chats the client does not follow.
  size_t TEST_ChatLanes() const { return lanes_.ChatLanes(); }
  size_t TEST_LaneThreads() const { return lanes_.Threads(); }
  int64_t TEST_StrayFrames() const {
    std::lock_guard lk(mu_);
    return strayFrames_;
  }
  // Refusals for chats the client does not follow, and authorisation
  // frames no request asked for: both ignored.
  int64_t TEST_StrayRefusals() const {
    std::lock_guard lk(mu_);
    return strayRefusals_;
  }
  int64_t TEST_UnaskedAuthFrames() const {
    std::lock_guard lk(mu_);
    return unaskedAuthFrames_;
  }
  size_t TEST_KnockTermsKept() const {
    std::lock_guard lk(mu_);
    return knockTermsSeen_.size();
  }

 private:
  struct connState;
  struct refusal {
    int attempts = 0;
    bool pending = false;
    uint64_t id = 0;
    std::unique_ptr<Timer> timer;
  };

  // Connection cycle (client.cpp).
  Error runOnce(const Context& ctx);
  Error readLoop(const std::shared_ptr<connState>& st, const Context& ctx);
  void handleFrame(std::string text);
  void routeData(std::string text, const Scanned& scanned);
  void applyFrame(const std::string& frame, bool envelope);
  void throttleBackground();
  void noteFrameArrived();
  bool dropIfSilent(TimePoint now);
  void stateChanged();
  Error sendAuth(std::string frame);
  std::chrono::nanoseconds silenceLimit() const;
  std::chrono::nanoseconds pingPeriod() const;

  // Authorisation (client_auth.cpp).
  Error sendPoolAuthRequest(const std::shared_ptr<connState>& st);
  void fireAuthDone(const std::shared_ptr<connState>& st);
  void handleChallenge(const std::string& payload);
  void handleAuthorized(const std::string& payload);
  void completeAuth();
  void runAuthorisedHook();
  void noteUnaskedAuth(const char* type);
  bool slugHeldLocked(const std::string& chat) const;
  void reauth();
  bool allPoolsAuthedLocked() const;
  bool ownsPoolLocked(const std::string& id) const;
  void handleServerError(const std::string& payload, const std::string& frame);
  void scheduleKnockLocked(const std::string& chat);
  void knock(const std::string& chat, uint64_t id);
  std::chrono::nanoseconds refusalCapLocked(const std::string& chat) const;
  bool firstTimeUnknownPoolLocked(const std::string& chat);
  void clearRefusal(const std::string& chat);
  void resetRefusalsLocked();
  std::vector<std::string> refusedPoolsLocked() const;

  // Subscriptions (client_subs.cpp).
  void resubscribeAll();
  void markConfirmed(const std::string& chat);
  void dropConfirmed(const std::string& chat);

  // Relay clock (client_clock.cpp).
  void startClockLoop(const std::shared_ptr<connState>& st);
  void clockTick(const std::shared_ptr<connState>& st);
  void sendClockPing();
  void noteClockPong(const std::string& payload);
  void resetClock();
  void noteReceive();

  // Acknowledgements, evictions, backlog and presence (client_news.cpp).
  void handleAck(const std::string& payload);
  void handleEvicted(const std::string& payload);
  void noteBacklog(int64_t q);
  void expireBacklog(uint64_t gen);
  void notePresenceSeen(const std::vector<std::string>& hashes, TimePoint at);
  std::vector<std::string> watchList(const std::string& poolKey);

  // Knocks and STUN/TURN (client_knock.cpp).
  struct knockWaiter {
    std::string mailbox;
    Slot<engine::KnockVerdict> answer;  // its first offer is the only settlement
  };
  struct iceReply {
    std::vector<ICEServer> servers;
    Error err;
  };
  void handleKnockTerms(const std::string& payload);
  void noteKnockAck(const std::string& eventID);
  void noteKnockRefusal(const std::string& code, const std::string& frameID,
                        const std::string& chat);
  void handleICEServers(const std::string& payload);
  void failICE(const std::string& reason);
  std::optional<std::vector<ICEServer>> freshICELocked() const;

  const ClientOptions opt_;
  const std::shared_ptr<Clock> clock_;
  Outbox outbox_;
  sentEnvelopes sent_;
  ReceiveLanes lanes_;
  TaskGroup tasks_;  // authorised hooks and refusal retries
  std::unique_ptr<IOThread> io_;  // made by Run, ended with the client

  mutable std::mutex mu_;
  std::condition_variable wake_;  // on mu_: stop, context end, back-off
  std::vector<PoolCreds> pools_;
  std::string selfDID_;
  engine::EnvelopeHook onEnvelope_;
  std::function<void()> onState_, onAuthorized_;
  std::function<void(std::chrono::system_clock::time_point)> onHeard_;
  std::shared_ptr<connState> conn_;
  std::set<std::string> authedPools_, decidedPools_;
  std::optional<std::set<std::string>> challengedPools_;
  std::set<std::string> subs_, confirmed_;
  // Chats unsubscribed and not subscribed again: a late refusal for one of
  // them must not bring it back.
  std::set<std::string> unsubscribed_;
  std::optional<TimePoint> lastFrameAt_;
  TimePoint heardUntil_{};
  TimePoint redialUntil_{};
  bool redialQuiet_ = false;
  bool stopped_ = false;
  bool running_ = false;
  Context stopCtx_;
  CancelFunc stopCancel_;
  std::map<std::string, refusal> refusals_;
  uint64_t refusalSeq_ = 0;
  std::set<std::string> unknownPools_;
  bool reauthPending_ = false;
  bool connAuthed_ = false;
  std::string lastError_;
  int64_t strayFrames_ = 0;
  std::atomic<bool> strayLogged_{false};
  // Authorisation: a request is out on this connection and its completion
  // has not come; frames of it that nothing asked for, per connection.
  bool authAsked_ = false;
  int64_t unaskedAuthFrames_ = 0;
  bool unaskedLogged_ = false;
  bool hookRunning_ = false, hookAgain_ = false;
  int64_t strayRefusals_ = 0;
  bool strayRefusalLogged_ = false;

  // Knock terms (kept across connections) and STUN/TURN, under mu_.
  std::map<std::string, std::shared_ptr<Slot<engine::KnockTerms>>> knockTermsWaiters_;
  std::map<std::string, engine::KnockTerms> knockTermsSeen_;
  std::vector<ICEServer> iceServers_;
  TimePoint iceUntil_{};  // zero: not fresh
  std::vector<std::shared_ptr<Slot<iceReply>>> iceWaiters_;

  std::mutex knockVerdictMu_;
  std::map<std::string, std::shared_ptr<knockWaiter>> knockVerdicts_;

  std::mutex presenceMu_;
  std::function<std::vector<std::string>()> presenceProvider_;
  std::map<std::string, std::string> presenceByHash_;
  std::string presenceSent_;  // the hashes last sent, concatenated
  std::function<void(const engine::PresenceSeen&)> onPresenceSeen_;

  std::mutex ackMu_;
  std::function<void(const std::string&, const std::string&, int64_t)> onAck_;
  std::mutex evictedMu_;
  std::function<void(const engine::Evicted&)> onEvicted_;

  std::mutex backlogMu_;
  int64_t backlog_ = 0;
  uint64_t backlogGen_ = 0;
  std::unique_ptr<Timer> backlogStale_;
  std::function<void()> onBacklogClear_;

  std::mutex clockMu_;
  clock::Offset clockOffset_;
  clock::Stamp clockStamp_;
  std::atomic<int64_t> lastReceive_{0};  // Unix nanoseconds

  std::shared_mutex prioMu_;
  std::set<std::string> foreground_;
  bool callLive_ = false;
};

std::shared_ptr<Client> NewClient(std::string url, std::vector<PoolCreds> pools,
                                  ClientOptions options = {});

}  // namespace vox::transport
