// The node's side of history sync: its adapter for the reconciler, the
// paced asks and chases, chat aging and hearing, and the relay tail, wired
// to the node's store, pipeline, lanes and transport.
#include <chrono>

#include "base/log.h"
#include "engine/core/node.h"

namespace vox::engine {

namespace {

int64_t unixMicros(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

}  // namespace

class nodeSyncHost final : public syncHost {
 public:
  explicit nodeSyncHost(Node& n) : n_(n) {}

  storage::Store& store() override { return *n_.store_; }
  Engine& engine() override { return *n_.engine_; }
  void notifyEvent(const std::string& chat, const std::string& type) override {
    n_.notifyEvent(chat, type);
  }
  void notifyEvents(const std::string& chat, const std::vector<std::string>& types) override {
    n_.notifyEvents(chat, types);
  }
  std::shared_ptr<KeySource> keySource() override { return n_.keys_; }
  std::string selfDID() override { return n_.DID(); }
  std::string device() override { return n_.Device(); }
  Participation participation(const std::string& chat) override { return n_.Participation(chat); }
  Result<protocol::BuildParams> envelopeArgs(const std::string& chat,
                                             const json::Value& fields) override {
    return n_.envelopeArgs(chat, fields, 0);
  }
  void publish(const std::string& chat, const std::string& text) override {
    n_.publish(chat, text);
  }
  bool quietUnderGuard(const std::string& chat) override {
    return parts().quietUnderGuard && parts().quietUnderGuard(chat);
  }
  Result<int> sweep(const std::string& chat) override { return n_.Sweep(chat); }
  void noteMissingHistory(const std::string& chat, const std::string& date) override {
    if (parts().noteMissingHistory) parts().noteMissingHistory(chat, date);
  }
  void afterMembershipChange(const std::string& chat, const std::string& type) override {
    n_.afterMembershipChange(chat, type);
  }
  void forwardFromHistory(const std::vector<storage::RawEnvelope>& envs,
                          const std::map<std::string, bool>& rejected) override {
    if (parts().forwardFromHistory) parts().forwardFromHistory(envs, rejected);
  }
  bool reconcileBudget() override { return n_.history_->reconcileBudget(); }
  std::string sessionTag(const std::string& chat) override { return n_.SessionTag(chat); }
  bool deferUntilDelivered(const std::string& chat) override {
    return n_.tail_->deferUntilDelivered(chat);
  }
  std::map<std::string, std::string> stateAnnounce(const std::string& chat) override {
    if (!parts().stateAnnounce) return {};
    return parts().stateAnnounce(chat);
  }
  std::vector<std::string> stateEnvelopes(const std::string& chat,
                                          const std::vector<std::string>& ids) override {
    if (!parts().stateEnvelopes) return {};
    return parts().stateEnvelopes(chat, ids);
  }
  std::map<int, std::vector<std::string>> statePartitions(const std::string& chat,
                                                          const std::string& chunk) override {
    if (!parts().statePartitions) return {};
    return parts().statePartitions(chat, chunk);
  }
  void receive(const std::string& text) override { (void)n_.Receive(text); }
  bool isPersonBlocked(const std::string& did) override {
    return parts().isPersonBlocked && parts().isPersonBlocked(did);
  }
  std::string chatMode(const std::string& chat) override { return n_.ChatMode(chat); }
  std::string chatInviteMode(const std::string& chat) override { return n_.ChatInviteMode(chat); }

 private:
  const historyParts& parts() const { return n_.parts_.history; }
  Node& n_;
};

void Node::initHistory() {
  Node* self = this;
  syncHost_ = std::make_unique<nodeSyncHost>(*this);
  peer_ = std::make_unique<nodePeer>(*syncHost_);
  tail_ = std::make_unique<relayTail>(relayTailDeps{
      .exec = exec_.get(),
      .transport = [self] { return self->transport(); },
      .participation = [self](const std::string& chat) { return self->Participation(chat); },
      .requestHistoryAsync = [self](const std::string& chat) { self->requestHistoryAsync(chat); },
      .noteLost =
          [self](const std::string& chat, const std::vector<Lost>& lost, int64_t folded) {
            if (Reconciler* r = self->reconciler(); r != nullptr) r->NoteLost(chat, lost, folded);
          },
      .submitEphemeral =
          [self](std::function<void()> work) { self->ephemeralLane_.submit(std::move(work)); },
      .timeline = store_,
      .notifyOwnTimeline =
          [self](const std::string& chat) { self->notifyOwn({ViewScope{"timeline", chat, ""}}); },
  });
  const historyParts& hp = parts_.history;
  history_ = std::make_unique<historyAsks>(historyAsksDeps{
      .exec = exec_.get(),
      .makeReconciler = hp.makeReconciler,
      .peer = peer_.get(),
      .horizonMS = hp.horizonMS,
      .syncPullBlocked = [self](const std::string& chat) { return self->syncPullBlocked(chat); },
      .guardSilenced = hp.guardSilenced,
      .quietUnderGuard = hp.quietUnderGuard,
      .queueDepth = [self]() -> std::optional<int64_t> {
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

  engine_->WithChatJournalHook([self](const std::string& chat) {
    self->aging_.noteActivity(chat, unixMicros(self->exec_->wallNow()));
  });
  aging_.loadHeardUntil();

  if (!parts_.reconcile) {
    parts_.reconcile = [self](const std::string& chat, const json::Value& fields) -> Error {
      Reconciler* r = self->reconciler();
      return r == nullptr ? Error{} : r->Handle(chat, fields);
    };
  }
  auto& pp = parts_.periphery;
  if (!pp.requestHistoryAsync) {
    pp.requestHistoryAsync = [self](const std::string& chat) { self->requestHistoryAsync(chat); };
  }
  if (!pp.wakeChase) {
    pp.wakeChase = [self](const std::string& chat) { self->history_->wakeChase(chat); };
  }
  if (!pp.hasOpenRequest) {
    pp.hasOpenRequest = [self](const std::string& chat) {
      Reconciler* r = self->reconciler();
      return r != nullptr && r->HasOpenRequest(chat);
    };
  }
}

void Node::attachHistory(Network* net, const std::shared_ptr<hookGate>& gate) {
  tail_->attach(net, gate);
  aging_.listenHearing(net, gate);
}

void Node::noteAuthorisedHearing() { aging_.noteHearingFrom(transport().get(), exec_->wallNow()); }

void Node::beginResumeHistory() { aging_.loadActivity(exec_->wallNow()); }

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

Reconciler* Node::reconciler() { return history_->reconciler(); }

Error Node::RequestHistory(const std::string& chat) { return history_->RequestHistory(chat); }

void Node::requestHistoryAsync(const std::string& chat) {
  if (ctx_.Done()) return;
  history_->requestHistoryAsync(chat);
}

void Node::WakeChat(const std::string& chat) { history_->WakeChat(chat); }

bool Node::historyCaughtUp(const std::string& chat) { return aging_.historyCaughtUp(chat); }

Peer& Node::syncPeer() { return *peer_; }

}  // namespace vox::engine
