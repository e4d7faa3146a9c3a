#include "engine/core/node.h"

#include "engine/search/node_search.h"

#include "base/log.h"
#include "engine/account/account_state.h"
#include "engine/chatkeys/chatkeys.h"
#include "engine/chats/membership_port.h"
#include "engine/membership/late_given_up.h"
#include "engine/membership/membership.h"
#include "engine/membership/rebuild.h"
#include "engine/core/scoped_executor.h"
#include "engine/files/file_port.h"
#include "engine/files/node_files.h"
#include "engine/files/node_runtimes.h"
#include "engine/pipeline/event_types.h"
#include "engine/pipeline/feature_gate.h"
#include "engine/pipeline/services.h"
#include "engine/safety/safety_port.h"

namespace vox::engine {

namespace {

int64_t unixMicros(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

}  // namespace

// The node's identity as the chat-key models see it: it holds only the
// node and reads the identity at each question, so a hot-key change is seen
// at once.
class Node::nodeIdentity final : public ChatKeyIdentity {
 public:
  explicit nodeIdentity(Node* n) : n_(n) {}
  std::string DID() override { return n_->did_; }
  std::vector<std::string> HotPrivateKeys() override {
    std::shared_lock lk(n_->langMu_);
    return n_->id_.HotPrivateKeys();
  }
  std::string HotPubSPKIB64() override { return n_->hotKey().second; }

 private:
  Node* n_;
};

Node::Node(identity::Identity id, storage::Store* store)
    : id_(std::move(id)), did_(id_.DID), store_(store) {}

Result<std::unique_ptr<Node>> Node::New(identity::Identity id, storage::Store* store,
                                        NodeParts parts) {
  if (store == nullptr) return Errorf("узел: хранилища нет");

  // 1–3: the node record with its context, signals and caches.
  std::unique_ptr<Node> n(new Node(std::move(id), store));
  Node* self = n.get();
  std::tie(n->ctx_, n->cancel_) = WithCancel(Context::Background());
  std::shared_ptr<historyExecutor> base = parts.executor;
  if (!base) base = n->ownedExec_ = std::make_shared<threadExecutor>();
  n->exec_ = std::make_shared<scopedExecutor>(std::move(base));
  n->nowMS_ = std::move(parts.nowMS);
  if (!n->nowMS_) {
    n->nowMS_ = [exec = n->exec_.get()] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(
                 exec->wallNow().time_since_epoch())
          .count();
    };
  }
  n->ports_ = std::move(parts.ports);
  if (!n->ports_.membership) n->ports_.membership = NewNodeMembershipPort(*self);
  if (!n->ports_.timeline) n->ports_.timeline = newNodeTimelinePort(self);
  if (!n->ports_.safety) n->ports_.safety = NewNodeSafetyPort();
  // The node's own collections are its port and its "SC" projection at
  // once; a given port (a test's fake) leaves the projection to the parts.
  if (!n->ports_.collections) {
    auto own = NewNodeCollections(*self);
    n->ports_.collections = own;
    if (!parts.collections) parts.collections = own;
  }
  // The node's own transfer port answers from the node's one transfer, and
  // its file projection comes with it; a given port leaves the projection
  // to the parts.
  if (!n->ports_.transfer) {
    n->ports_.transfer = newNodeTransferPort(*self);
    if (!parts.files) parts.files = std::make_shared<fileProjection>(*self);
  }
  // The node's own file port reads and fetches through the node's
  // transfer, and carries its power state, stall book and automatic
  // downloads.
  if (!n->ports_.files) n->ports_.files = newNodeFilesPort(*self);
  if (auto* own = dynamic_cast<nodeFilesPort*>(n->ports_.files.get())) own->bind(*self);
  n->ports_.resolveDefaults();
  n->account_ = std::make_shared<accountState>(*self);
  if (auto* own = dynamic_cast<nodeCollections*>(n->ports_.collections.get())) {
    own->setHooks(n->account_);
  }
  n->coldKeys_ = std::make_unique<coldKeyBook>(
      store, n->did_, n->id_.ColdKey.PublicSPKIB64, n->ports_.collections.get(),
      [self] { return self->storageChat(); });
  n->keyExchange_ = std::make_unique<chatKeyExchange>(*self);
  n->hotKeys_ = std::make_unique<hotKeys>(*self);
  n->chainKeys_ = parts.chainKeys;
  n->self_ = std::make_shared<nodeIdentity>(self);

  // A failed start leaves nothing running and flushes nothing.
  auto fail = [&n](Error err) -> Result<std::unique_ptr<Node>> {
    n->shutdown(false);
    return err;
  };

  // 4 and 6: the load sampler and the sending tracker.
  n->sampler_ = std::make_unique<loadSampler>(loadSamplerDeps{
      &n->load_, n->exec_.get(),
      [self]() -> std::optional<int64_t> {
        auto net = self->transport();
        auto* st = dynamic_cast<transportStats*>(net.get());
        if (st == nullptr) return std::nullopt;
        return st->QueueDepth();
      },
      [self](const std::string& loop, std::chrono::nanoseconds period, const std::string& reason) {
        self->ports_.relay->wakeLoop(loop, period, reason);
      },
      std::chrono::milliseconds(100)});
  n->sending_ = std::make_unique<SendingTracker>(
      [self] { self->notify(); },
      [self](std::chrono::nanoseconds d, std::function<void()> work) {
        return CancelTimer(self->exec_->after(d, std::move(work)));
      });

  // 7: the models, made over the store with the node's identity.
  if (auto err = n->makeModels(parts); !err.ok()) return fail(std::move(err));
  if (auto* own = dynamic_cast<nodeSafetyPort*>(n->ports_.safety.get())) {
    own->bind(*self, n->quarantine_);
  }
  n->timeline_ = std::make_unique<timelineBook>(timelineDeps{
      n->did_, store, n->keys_, &n->marks_, n->ports_.timeline.get(),
      [self](const std::string& chat) { return self->engine_->lock(chat); }});
  n->search_ = std::make_unique<nodeSearch>(*n);
  n->filler_ = std::make_unique<timelineFiller>(*self);
  n->filler_->setSearchIndexHooks(
      [self](const std::string& chat) { return self->termIndex().buildSearchIndex(chat); },
      [self](const std::string& chat) { return self->searchIndexMissing(chat); });
  n->edges_ = std::make_unique<timelineEdges>(*self, *n->filler_);
  n->retention_ = std::make_unique<retentionBook>(*self, *n->edges_);
  n->chatList_ = std::make_unique<chatListBook>(*self);
  n->notices_.setRowCache(&n->chatList_->rows());

  // 12, built before any task starts so that no task ever sees a
  // half-built node: the pipeline with its projections and hooks, and the
  // parts that publish, receive and bind the transport.
  std::vector<std::shared_ptr<Projection>> projections;
  for (const auto* p : {&n->membership_, &n->chatKeys_, &parts.files, &parts.collections}) {
    if (*p) projections.push_back(*p);
  }
  projections.push_back(std::make_shared<featureGate>(store));
  if (!parts.timeline) parts.timeline = std::make_shared<timelineProjection>(n->timeline_.get());
  projections.push_back(parts.timeline);
  n->engine_ = Engine::New(store, NewStoreDecoder(n->keys_), std::move(projections));
  // Said once at start: the live commit queue, shared commits, group and
  // sweep batches, the verify pool and the fill's and search index's
  // batches run only on a store that writes batches.
  log::Info("движок: путь записи",
            {{"путь", n->engine_->writesBatches() ? "партиями" : "по одному конверту"}});
  n->engine_->WithQuarantine(n->quarantine_);
  n->engine_->WithStopSignal(n->ctx_);
  n->installPipelineHooks();
  n->pub_ = std::make_unique<publisher>(
      static_cast<publishHost&>(*self), publisherDeps{n->did_, store, n->keys_.get(), n->engine_.get(), &n->notices_,
                           &n->ports_});
  n->recv_ = std::make_unique<receiver>(
      static_cast<receiveHost&>(*self), receiverDeps{store, n->keys_, n->quarantine_.get(), n->engine_.get(),
                          n->chainKeys_.get(), &n->notices_, &n->ports_, &n->callLane_,
                          &n->ephemeralLane_, &n->fileLane_});
  n->bind_ = std::make_unique<transportBinding>(
      static_cast<bindingHost&>(*self), bindingDeps{n->did_, store, &n->ports_, n->ctx_});
  n->periphery_ = std::make_unique<nodePeriphery>(*self, *n->bind_);
  n->activity_ = std::make_unique<activityState>(*n->exec_, [self](const std::string& chat) {
    self->notifyScoped({ViewScope{"activity", chat, ""}});
  });
  n->assembly_ = std::make_unique<assemblyChase>(
      *n->exec_, *n->periphery_,
      [self](const std::string& reason) { self->ports_.relay->wakeLoop(kAssemblyLoopName, kAssemblyChasePeriod, reason); });
  n->initHistory();
  // Before any worker, task or repair below may sign (a watched folder's
  // share, a channel seat's claim) and before the program gets the node:
  // an own rotation killed between logging its "K" and applying it would
  // leave the node signing with the key that "K" gives up.
  n->hotKeys_->applyOwnLoggedRotations();

  // 5: the lane workers.
  n->fileLane_.setByteBound(kFileLaneBytes);
  n->ephemeralLane_.setByteBound(kEphemeralLaneBytes);
  for (auto* lane : {&n->callLane_, &n->ephemeralLane_, &n->fileLane_}) {
    n->bg_.Go([lane, ctx = n->ctx_] { lane->run(ctx); });
  }
  // 8: last-seen times, the read-model workers and the assembly chase.
  TimelinePort& timeline = *n->ports_.timeline;
  FilesPort& files = *n->ports_.files;
  n->ports_.safety->loadLastSeen();
  n->startWorker(timeline.chatStatesWorker());
  n->startWorker(timeline.timelineFillWorker());
  n->startAssemblyChase();
  // 9: one-shot repairs.
  n->goTask([self] { self->repairChatTitles(); });
  n->startWorker(timeline.fillPastNames());
  n->startWorker(timeline.backfillBlindRows());
  // 10: how long the relays were last heard.
  n->aging_.loadHeardUntil();
  // 11: the loops.
  n->startWorker(files.folderLoop());
  n->startWorker(files.downloadLoop());
  n->startWorker(timeline.retentionLoop());

  // 13 and 14.
  if (auto err = n->runStartupChecks(); !err.ok()) return fail(std::move(err));
  n->runStartupRepairs();
  return n;
}

Error Node::makeModels(NodeParts& parts) {
  auto make = [this](const auto& given, const auto& factory, const auto& fallback) {
    if (given) return given;
    return factory ? factory(store_, self_) : fallback(store_, self_);
  };
  keys_ = make(parts.keys, parts.makeKeys, NewDefaultKeySource);
  if (!keys_) keys_ = NewDefaultKeySource(store_, self_);
  membership_ = make(parts.membership, parts.makeMembership, NewDefaultMembership);
  chatKeys_ = make(parts.chatKeys, parts.makeChatKeys, NewDefaultChatKeys);
  // The chat-key model restores older epochs unless a restorer was given.
  if (!chainKeys_) chainKeys_ = std::dynamic_pointer_cast<ChainRestorer>(chatKeys_);
  // Its material limit gives way to material that opens an envelope held
  // blind, in the quarantine or among the fill's blind rows.
  if (auto ck = std::dynamic_pointer_cast<ChatKeys>(chatKeys_)) {
    ck->setBlindTest([this](const std::string& chat, const givenEpoch& g) {
      return materialOpensBlind(*store_, *store_, chat, g, ports_.timeline->blindOf(chat));
    });
    // One made here keeps the node's clock; a given one keeps its own.
    if (!parts.chatKeys) ck->setClock([this] { return nowMS(); });
  }
  quarantine_ = parts.quarantine;
  if (!quarantine_) {
    // The default quarantine over the store's rows.
    // The store outlives the node and its quarantine.
    auto seated = [st = store_](const std::string& chat, const std::string& did) {
      auto seat = st->GetIntroduction(chat, did);
      return seat.ok() && seat->has_value() && (*seat)->IsActive;
    };
    VOX_ASSIGN_OR_RETURN(quarantine_,
                         NewDefaultQuarantine(store_, [] { return std::chrono::system_clock::now(); },
                                              std::move(seated)));
  }
  return {};
}

void Node::installPipelineHooks() {
  Node* self = this;
  engine_->WithChatJournalHook([self](const std::string& chat) {
    self->aging_.noteActivity(chat, unixMicros(self->exec_->wallNow()));
    TimelinePort& tl = *self->ports_.timeline;
    tl.pushChatState(chat);
    if (!self->timelineReady(chat)) tl.pushTimelineFill(chat, 0);
  });
  engine_->WithIncomingDrop([self](const storage::RawEnvelope& raw, const Event* opened) {
    return self->ports_.safety->dropsBlockedContent(raw, opened) ||
           self->ports_.timeline->dropsOlderThanHorizon(raw);
  });
  // Only history answers log what does not open yet; opened later, it
  // meets their rule for given-up keys by when it arrived.
  engine_->WithFirstReadRefusal([self](const storage::RawEnvelope& raw, const Event& ev) {
    // Taken unread from history on the answer's word while the node was
    // leaving the chat: it keeps only the chat's membership journal then,
    // whatever the answer named.
    if (ClassifyEventType(ev.Type) != kCategoryMembership) {
      if (auto stored = self->participationOf(raw.ChatID);
          stored.ok() && !sync::AcceptsNew(*stored)) {
        return PermanentReject("узел: покинутый чат берёт только членство (%s)", raw.EnvelopeID);
      }
    }
    return RefuseLateGivenUpKeyAtFirstRead(*self->keys_, *self->store_, raw, ev,
                                           self->wallMS() * 1000);
  });
  engine_->WithEpochMissingHook(
      [self](const std::string& chat) { self->askChatKeyAsync(chat, "вопрос о ключе не задан"); });
  engine_->WithWallClock([self] { return self->exec_->wallNow(); });
  engine_->WithUnreadRowWaitHook([self](const std::string& chat, std::chrono::nanoseconds left) {
    self->recheckQuarantineIn(chat, left);
  });
  engine_->WithContentBlindHook([self](const std::string& chat) {
    if (self->keys_->ContentEpochs(chat).empty()) return;
    self->askChatKeyAsync(chat, "вопрос о ключе груза не задан");
  });
  auto* model = dynamic_cast<Membership*>(membership_.get());
  auto* epochs = dynamic_cast<ChatKeys*>(chatKeys_.get());
  engine_->WithAppliedHook([self, model, epochs](const std::string& chat) {
    self->ports_.timeline->pushChatState(chat);
    // A key learnt given up after its holder's events were taken in, on
    // whatever road the rotation came.
    if (model != nullptr && model->TakeRebuildNoted()) self->scheduleMembershipRebuilds();
    // The own seat may have moved to a key of the account's: the follow
    // pass moves the node to it and finishes a rotation cut off here.
    if (model != nullptr && model->TakeSeatKeyMoved()) self->hotRotation().scheduleHotKeyFollow();
    // What the log holds unread for want of that epoch is read now, and
    // judged as it would have been had it opened on arrival.
    if (epochs != nullptr && epochs->TakeEpochStored(chat)) self->sweepWaitingAsync(chat);
  });
}

Error Node::runStartupChecks() {
  VOX_RETURN_IF_ERROR(ports_.safety->ensureProfileVersion());
  VOX_RETURN_IF_ERROR(ports_.timeline->ensureTimelineSetVersion());
  VOX_RETURN_IF_ERROR(ports_.timeline->ensureSearchTermsVersion());
  return evaluateAllParticipation();
}

void Node::runStartupRepairs() {
  ports_.safety->recheckQuarantineAll();
  ports_.membership->claimChannelSeats();
  ports_.timeline->queueAllChatStates();
  ports_.safety->stampMaterializationProfile();
  if (auto r = ports_.safety->RecheckAfterRulesChange(); !r.ok()) {
    log::Warn("пересмотр вердиктов не прошёл", {{"err", r.error()}});
  }
  ports_.membership->FlushDueKeyRotations();
  ports_.membership->ReplayGrownRights();
  // A rebuild cut short by a stop runs again whole.
  if (auto r = rebuildDueMemberships(); !r.ok()) {
    log::Warn("перестройка участия при запуске не прошла", {{"err", r.error()}});
  }
}

void Node::startWorker(std::unique_ptr<Worker> w) {
  if (!w) return;
  std::shared_ptr<Worker> sw = std::move(w);
  {
    std::lock_guard lk(workersMu_);
    workers_.push_back(sw);
  }
  bg_.Go([sw, ctx = ctx_] { sw->Run(ctx); });
}

Node::~Node() { Close(); }

void Node::Close() { shutdown(true); }

void Node::shutdown(bool flush) {
  std::call_once(closeOnce_, [this, flush] {
    if (flush) ports_.collections->FlushCollectionWrites();
    if (cancel_) cancel_();
    // The transport may go on calling its hooks, and may outlive the node.
    if (bind_) bind_->closeHooks();
    // Live envelopes handed on ahead commit now, and their outcomes run
    // while everything they reach (the receiver, the background group) is
    // still open.
    if (engine_) engine_->commits().close();
    std::vector<std::shared_ptr<Worker>> workers;
    {
      std::lock_guard lk(workersMu_);
      workers = workers_;
    }
    for (auto it = workers.rbegin(); it != workers.rend(); ++it) (*it)->Stop();
    if (recv_) recv_->stopFiles();
    stopTransfer();
    bg_.Close();
    // Only the node's own timers are dropped: a given executor goes on.
    if (exec_) exec_->stop();
    bg_.Wait();
    if (ownedExec_) ownedExec_->stop();
    notify();
  });
}

bool Node::goTask(std::function<void()> fn) {
  if (ctx_.Done()) return false;
  return bg_.Go(std::move(fn));
}

std::string Node::Name() const {
  std::shared_lock lk(langMu_);
  return id_.Name;
}

std::string Node::Language() const {
  std::shared_lock lk(langMu_);
  return id_.Lang;
}

std::pair<std::string, std::string> Node::hotKey() const {
  std::shared_lock lk(langMu_);
  return {id_.HotKey.PrivatePKCS8B64, id_.HotKey.PublicSPKIB64};
}

std::pair<std::string, std::string> Node::hotKeyFor(const std::string& seatKey) const {
  std::shared_lock lk(langMu_);
  if (!seatKey.empty() && seatKey != id_.HotKey.PublicSPKIB64) {
    for (const auto& k : id_.HotHistory) {
      if (k.PublicSPKIB64 == seatKey) return {k.PrivatePKCS8B64, k.PublicSPKIB64};
    }
  }
  return {id_.HotKey.PrivatePKCS8B64, id_.HotKey.PublicSPKIB64};
}

bool Node::hotKeyPending(const std::string& chat) {
  return vox::engine::hotKeyPending(*store_, did_, chat,
                                    [this](const std::string& k) { return knowsHotKey(k); });
}

bool Node::knowsHotKey(const std::string& pub) const {
  std::shared_lock lk(langMu_);
  return id_.KnowsHotKey(pub);
}

void Node::updateIdentity(const std::function<void(identity::Identity&)>& change) {
  std::unique_lock lk(langMu_);
  change(id_);
}

identity::Identity Node::IdentitySnapshot() const {
  std::shared_lock lk(langMu_);
  return id_;
}

bool Node::ChatClassKnown(const std::string& chat) {
  return !ChatMode(chat).empty() && !ChatForm(chat).empty() && !ChatInviteMode(chat).empty();
}

void Node::noteAskerEpoch(const std::string& chat, const std::string& route, const EpochKey& meta,
                          const EpochKey& content) {
  if (peer_) peer_->noteAskerEpoch(chat, route, meta, content);
}

void Node::askChatKeyAsync(const std::string& chat, const char* failMsg) {
  {
    std::lock_guard lk(askingMu_);
    if (!asking_.insert(chat).second) return;
  }
  const bool started = goTask([this, chat, failMsg] {
    auto r = ports_.membership->askChatKey(chat);
    if (!r.ok()) log::Info(failMsg, {{"чат", chat}, {"причина", r.error()}});
    std::lock_guard lk(askingMu_);
    asking_.erase(chat);
  });
  if (!started) {
    std::lock_guard lk(askingMu_);
    asking_.erase(chat);
  }
}

void Node::sweepWaitingAsync(const std::string& chat) {
  {
    std::lock_guard lk(sweepingMu_);
    if (!sweeping_.insert(chat).second) return;
  }
  const bool started = goTask([this, chat] {
    {
      std::lock_guard lk(sweepingMu_);
      sweeping_.erase(chat);
    }
    if (auto r = Sweep(chat); !r.ok()) {
      log::Info("ждущие события после новой эпохи не прочитаны", {{"чат", chat}, {"причина", r.error()}});
    }
  });
  if (!started) {
    std::lock_guard lk(sweepingMu_);
    sweeping_.erase(chat);
  }
}

void Node::recheckQuarantineIn(const std::string& chat, std::chrono::nanoseconds left) {
  const auto due = exec_->now() + left;
  {
    std::lock_guard lk(unreadWaitMu_);
    auto it = unreadWaits_.find(chat);
    if (it != unreadWaits_.end() && it->second <= due) return;
    unreadWaits_[chat] = due;
  }
  exec_->after(left, [this, chat, due] {
    {
      std::lock_guard lk(unreadWaitMu_);
      auto it = unreadWaits_.find(chat);
      if (it != unreadWaits_.end() && it->second == due) unreadWaits_.erase(it);
    }
    goTask([this, chat] { ports_.safety->recheckQuarantine(chat); });
  });
}

std::optional<int64_t> Node::relayOffset(int64_t ts) {
  auto net = transport();
  if (!net) return std::nullopt;
  return net->OffsetFor(ts);
}

void Node::wakeLoad() { sampler_->wake(); }

void Node::noteTyping(const std::string& chat, const Event& ev) {
  activity_->noteActivityFrame(chat, ev);
}

std::pair<bool, double> Node::ReceiveLoad() const { return receiveLoad(&load_); }

// ---- Participation ----

Result<std::string> Node::participationOf(const std::string& chat) {
  auto p = store_->GetParticipation(chat);
  if (!p.ok()) return p.error();
  if (!p->has_value() || (*p)->State.empty()) return std::string("gone");
  return (*p)->State;
}

std::string Node::Participation(const std::string& chat) {
  auto p = participationOf(chat);
  if (!p.ok()) {
    log::Warn("узел: запись участия не прочитана — прав не даю", {{"chat", chat}, {"err", p.error()}});
    return "unknown";
  }
  return *p;
}

std::string Node::evaluateParticipation(const std::string& chat) {
  return ports_.membership->evaluateParticipation(chat, Participation(chat));
}

Result<std::string> Node::verdictOf(const std::string& chat) {
  VOX_ASSIGN_OR_RETURN(std::string stored, participationOf(chat));
  return ports_.membership->evaluateParticipation(chat, stored);
}

Error Node::evaluateAllParticipation() {
  auto chats = store_->ListChats();
  if (!chats.ok()) return Errorf("node: список чатов для участия: %w", chats.error());
  for (const auto& c : *chats) evaluateParticipation(c.ID);
  return {};
}

Error Node::unsubscribe(const std::string& chat) {
  bind_->forgetSubscription(chat);
  Error err;
  if (bind_->unsubscribeAttached(chat, &err) && !err.ok()) {
    log::Debug("узел: отписка от чата не прошла", {{"chat", chat}, {"err", err}});
    return err;
  }
  return {};
}

void Node::scheduleMembershipRebuilds() {
  if (rebuildScheduled_.exchange(true)) return;
  // A short delay gathers a burst of rotations (a history answer, a
  // flood) into one pass.
  std::chrono::nanoseconds delay;
  {
    std::lock_guard g(rebuildPaceMu_);
    const auto now = exec_->now();
    delay = rebuildPace_.earliest(now) - now;
  }
  exec_->after(delay, [this] {
    rebuildScheduled_.store(false);
    goTask([this] {
      if (auto r = rebuildDueMemberships(); !r.ok()) {
        log::Error("перестройка участия не прошла", {{"err", r.error()}});
      }
    });
  });
}

Result<int> Node::rebuildDueMemberships() {
  std::lock_guard run(rebuildRunMu_);
  auto rebuilt = RebuildDueMemberships(*this);
  if (rebuilt.ok()) membershipRebuilds_.fetch_add(*rebuilt);
  if (rebuilt.ok() && *rebuilt > 0) {
    std::lock_guard g(rebuildPaceMu_);
    rebuildPace_.rebuilt(exec_->now());
  }
  return rebuilt;
}

void Node::afterMembershipChange(const std::string& chat, const std::string& type) {
  MembershipPort& membership = *ports_.membership;
  if (type == "K") {
    membership.followHotKey(chat);
    scheduleMembershipRebuilds();
  }
  if (!isSeatType(type)) return;
  evaluateParticipation(chat);
  if (type == "J" || type == "K") membership.restateOwnSeat(chat);
  flushPendingSends(chat);
  ports_.safety->recheckQuarantine(chat);
  membership.claimChannelSeat(chat);
  membership.settleRotationDebt(chat);
  ports_.safety->silenceIfGuarded(chat);
}

void Node::noteJoinWithoutMailbox(const std::string& chat) {
  std::lock_guard lk(mailboxLessMu_);
  mailboxLessJoins_.insert(chat);
}

bool Node::takeJoinWithoutMailbox(const std::string& chat) {
  std::lock_guard lk(mailboxLessMu_);
  return mailboxLessJoins_.erase(chat) > 0;
}

}  // namespace vox::engine
