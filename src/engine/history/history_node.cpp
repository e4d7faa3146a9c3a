// The node's side of history sync: its adapter for the reconciler, the
// paced asks and chases, chat aging and hearing, and the relay tail, wired
// to the node's store, pipeline, lanes and transport.
#include <chrono>

#include "base/log.h"
#include "engine/core/node.h"

namespace vox::engine {

// Forwards the sync code's calls to the node, its ports and the transport binding. It holds plain
// references to the node and the binding, so both must outlive it; only the key source is shared.
// Ports are looked up through the node on each call, not kept here.
class nodeSyncHost final : public syncHost {
 public:
  nodeSyncHost(Node& n, transportBinding& bind, std::shared_ptr<KeySource> keys)
      : n_(n), bind_(bind), keys_(std::move(keys)) {}

  storage::Store& store() override { return *n_.store(); }
  Engine& engine() override { return n_.engine(); }
  void notifyEvent(const std::string& chat, const std::string& type) override {
    n_.notifyEvent(chat, type);
  }
  void notifyEvents(const std::string& chat, const std::vector<std::string>& types) override {
    n_.notifyEvents(chat, types);
  }
  std::shared_ptr<KeySource> keySource() override { return keys_; }
  std::string selfDID() override { return n_.DID(); }
  std::string device() override { return n_.Device(); }
  Participation participation(const std::string& chat) override { return n_.Participation(chat); }
  Result<protocol::BuildParams> envelopeArgs(const std::string& chat,
                                             const json::Value& fields) override {
    return n_.envelopeArgs(chat, fields, 0);
  }
  void publish(const std::string& chat, const std::string& text) override {
    bind_.publish(chat, text);
  }
  bool quietUnderGuard(const std::string& chat) override {
    return n_.ports().safety->quietUnderGuard(chat);
  }
  Result<int> sweep(const std::string& chat) override { return n_.Sweep(chat); }
  void noteMissingHistory(const std::string& chat, const std::string& date) override {
    n_.ports().timeline->noteMissingHistory(chat, date);
  }
  void afterMembershipChange(const std::string& chat, const std::string& type) override {
    n_.afterMembershipChange(chat, type);
  }
  void forwardFromHistory(const std::vector<storage::RawEnvelope>& envs,
                          const std::map<std::string, bool>& rejected) override {
    n_.ports().safety->forwardFromHistory(envs, rejected);
  }
  // history_ and tail_ are built after this host in initHistory, so this call and
  // deferUntilDelivered may be used only once initHistory has finished.
  bool reconcileBudget() override { return n_.history().reconcileBudget(); }
  std::string sessionTag(const std::string& chat) override { return n_.SessionTag(chat); }
  bool deferUntilDelivered(const std::string& chat) override {
    return n_.tail().deferUntilDelivered(chat);
  }
  std::map<std::string, std::string> stateAnnounce(const std::string& chat) override {
    return n_.ports().collections->stateAnnounce(chat);
  }
  std::vector<std::string> stateEnvelopes(const std::string& chat,
                                          const std::vector<std::string>& ids) override {
    return n_.ports().collections->stateEnvelopes(chat, ids);
  }
  std::map<int, std::vector<std::string>> statePartitions(const std::string& chat,
                                                          const std::string& chunk) override {
    return n_.ports().collections->statePartitions(chat, chunk);
  }
  // Feeds every text to Receive inside one batch and counts those that end as kEndStateValue:
  // three texts of which two end so give 2. The count is returned right after receiveStateBatch,
  // so the callback has to run before that call returns.
  size_t receiveState(const std::string& chat, const std::vector<std::string>& texts) override {
    size_t taken = 0;
    n_.ports().collections->receiveStateBatch([&](stateBatch* batch) {
      const ReceiveOrigin origin = ReceiveOrigin::StateAnswer(chat, batch);
      for (const auto& t : texts) {
        if (n_.Receive(t, origin) == kEndStateValue) ++taken;
      }
    });
    return taken;
  }
  bool isPersonBlocked(const std::string& did) override {
    return n_.ports().safety->isPersonBlocked(did);
  }
  std::string chatMode(const std::string& chat) override { return n_.ChatMode(chat); }
  std::string chatInviteMode(const std::string& chat) override { return n_.ChatInviteMode(chat); }
  int64_t wallMS() override { return n_.nowMS(); }

 private:
  Node& n_;
  transportBinding& bind_;
  std::shared_ptr<KeySource> keys_;
};

// Builds the parts in the order of their dependencies: the host, the peer over it, the tail, and
// last the asks, which take raw pointers to the peer and the tail. The executor, binding, keys,
// store and ports must be set before this runs, since their pointers are taken here.
void Node::initHistory() {
  Node* self = this;
  syncHost_ = std::make_unique<nodeSyncHost>(*this, *bind_, keys_);
  peer_ = std::make_unique<nodePeer>(*syncHost_);
  tail_ = std::make_unique<relayTail>(relayTailDeps{
      .exec = exec_.get(),
      .transport = [self] { return self->transport(); },
      .participation = [self](const std::string& chat) { return self->Participation(chat); },
      .requestHistoryAsync = [self](const std::string& chat) { self->requestHistoryAsync(chat); },
      .noteLost =
          [self](const std::string& chat, const std::vector<Lost>& lost, int64_t folded) {
            // Looked up when a loss is reported, because history_ does not exist yet while the
            // tail is being built. Without a reconciler the loss is not recorded.
            if (Reconciler* r = self->reconciler(); r != nullptr) r->NoteLost(chat, lost, folded);
          },
      .submitEphemeral =
          [self](std::function<void()> work) { self->ephemeralLane_.submit(std::move(work)); },
      .timeline = store_,
      .notifyOwnTimeline =
          [self](const std::string& chat) { self->notifyOwn({ViewScope{"timeline", chat, ""}}); },
  });
  // The callbacks below capture these raw pointers, so the port objects must live as long as
  // history_ uses them. A port replaced after this point would not be seen by the asks, unlike in
  // nodeSyncHost, which goes through ports() each time.
  HistorySyncPort* hp = ports_.history.get();
  SafetyPort* safety = ports_.safety.get();
  TimelinePort* timeline = ports_.timeline.get();
  history_ = std::make_unique<historyAsks>(historyAsksDeps{
      .exec = exec_.get(),
      .makeReconciler = [hp](const ReconcilerConfig& cfg) { return hp->makeReconciler(cfg); },
      .peer = peer_.get(),
      .horizonMS = [timeline](const std::string& chat) { return timeline->horizonMS(chat); },
      .syncPullBlocked = [self](const std::string& chat) { return self->syncPullBlocked(chat); },
      .guardSilenced = [safety](const std::string& chat) { return safety->guardSilenced(chat); },
      .quietUnderGuard = [safety](const std::string& chat) { return safety->quietUnderGuard(chat); },
      .queueDepth = [self]() -> std::optional<int64_t> {
        // Fetched on each call, so a transport attached later is picked up, and kept in a local
        // because st only points into it. No transport, or one without stats, gives nullopt, which
        // keeps an unknown depth apart from a depth of 0.
        auto net = self->transport();
        auto* st = dynamic_cast<transportStats*>(net.get());
        if (st == nullptr) return std::nullopt;
        return st->QueueDepth();
      },
      .load = &load_,
      .aging = &aging_,
      .tail = tail_.get(),
      .log = store_,
  });
}

void Node::listenHearing(Network* net, const std::shared_ptr<hookGate>& gate) {
  aging_.listenHearing(net, gate);
}

void Node::attachTail(Network* net, const std::shared_ptr<hookGate>& gate) {
  tail_->attach(net, gate);
}

// Takes the time from the executor and not from the system clock, so that under a manual executor
// hearing follows the test's clock.
void Node::noteAuthorisedHearing() { aging_.noteHearingFrom(transport().get(), exec_->wallNow()); }

// Activity is loaded first because the ordering works from what aging_ holds.
std::vector<std::string> Node::chatsByFreshness(const std::vector<std::string>& ids) {
  aging_.loadActivity(exec_->wallNow());
  return aging_.chatsByFreshness(ids);
}

void Node::noteLiveHandled(const storage::RawEnvelope& raw, const Error& handled) {
  history_->noteLiveHandled(raw, handled);
}

void Node::announceStateAsync(const std::string& chat) { history_->announceStateAsync(chat); }

void Node::releaseOpened(const std::vector<std::string>& chats) { tail_->releaseOpened(chats); }

// The first number is the asks holding the gate, the second the deferred ones. Both have the same
// type, so swapping them would still compile.
std::pair<int64_t, int64_t> Node::historyAskStats() {
  return {history_->asksHoldingGate(), history_->deferredAsks()};
}

// Turns a chat's quietness into a delay before its history is asked for. For example, a fully
// assembled chat that was quiet for two hours waits 2 min, while one equally quiet but without its
// genesis has the delay set back to zero. The assembly is looked up only when there is a delay to
// cancel.
void Node::resumeHistory(const std::string& chat) {
  auto delay = aging_.resumeAskDelay(chat, exec_->wallNow());
  // A chat still missing its genesis or its creator's join is unusable
  // until that arrives: it is asked at once, however quiet it was.
  if (delay.count() > 0 && !assemblyMissing(chat, chatCreatorFrom(store_, chat)).empty()) {
    delay = delay.zero();
  }
  if (delay.count() > 0) {
    history_->requestHistoryAfter(chat, delay);
  } else {
    history_->requestHistoryAsync(chat);
  }
}

// The answer may be null, so callers check it as the tail's noteLost callback does.
Reconciler* Node::reconciler() { return history_->reconciler(); }

Error Node::RequestHistory(const std::string& chat) { return history_->RequestHistory(chat); }

// Once the node's context is done, no new ask is started. The relay tail's requests come through
// here.
void Node::requestHistoryAsync(const std::string& chat) {
  if (ctx_.Done()) return;
  history_->requestHistoryAsync(chat);
}

void Node::WakeChat(const std::string& chat) { history_->WakeChat(chat); }

bool Node::historyCaughtUp(const std::string& chat) { return aging_.historyCaughtUp(chat); }

Peer& Node::syncPeer() { return *peer_; }

}  // namespace vox::engine
