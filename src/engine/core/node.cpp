#include "engine/core/node.h"

#include <exception>

#include "base/log.h"
#include "engine/pipeline/feature_gate.h"

namespace vox::engine {

Node::Node(identity::Identity id, storage::Store* store)
    : id_(std::move(id)), did_(id_.DID), store_(store) {}

Result<std::unique_ptr<Node>> Node::New(identity::Identity id, storage::Store* store,
                                        NodeParts parts) {
  if (store == nullptr) return Errorf("узел: хранилища нет");
  if (!parts.keys) return Errorf("узел: источника ключей нет");
  if (!parts.quarantine) return Errorf("узел: карантина нет");

  std::unique_ptr<Node> n(new Node(std::move(id), store));
  std::tie(n->ctx_, n->cancel_) = WithCancel(Context::Background());
  n->exec_ = parts.executor ? parts.executor : std::make_shared<threadExecutor>();
  n->keys_ = parts.keys;
  n->quarantine_ = parts.quarantine;
  Node* self = n.get();
  n->sending_ = std::make_unique<SendingTracker>(
      [self] { self->notify(); },
      [self](std::chrono::nanoseconds d, std::function<void()> work) {
        return CancelTimer(self->exec_->after(d, std::move(work)));
      });

  // The pipeline and its hooks exist before any task starts, so that no
  // task ever sees a half-built node.
  std::vector<std::shared_ptr<Projection>> projections;
  for (auto* p : {&parts.membership, &parts.chatKeys, &parts.files, &parts.collections}) {
    if (*p) projections.push_back(*p);
  }
  projections.push_back(std::make_shared<featureGate>(store));
  if (parts.timeline) projections.push_back(parts.timeline);
  n->engine_ = Engine::New(store, NewStoreDecoder(parts.keys), std::move(projections));
  n->engine_->WithQuarantine(parts.quarantine);
  n->engine_->WithStopSignal(n->ctx_);
  n->engine_->WithEpochMissingHook(
      [self](const std::string& chat) { self->askChatKeyAsync(chat, "вопрос о ключе не задан"); });
  n->engine_->WithContentBlindHook([self](const std::string& chat) {
    if (self->keys_->ContentEpochs(chat).empty()) return;
    self->askChatKeyAsync(chat, "вопрос о ключе груза не задан");
  });
  n->parts_ = std::move(parts);
  n->initHistory();

  n->sampler_ = std::make_unique<loadSampler>(loadSamplerDeps{
      &n->load_, n->exec_.get(),
      [self]() -> std::optional<int64_t> {
        auto net = self->transport();
        auto* st = dynamic_cast<transportStats*>(net.get());
        if (st == nullptr) return std::nullopt;
        return st->QueueDepth();
      },
      nullptr, std::chrono::milliseconds(100)});

  for (auto* lane : {&n->callLane_, &n->ephemeralLane_, &n->fileLane_}) {
    n->bg_.Go([lane, ctx = n->ctx_] { lane->run(ctx); });
  }

  n->activity_ = std::make_unique<activityState>(*n->exec_, [self](const std::string& chat) {
    self->notifyScoped({ViewScope{"activity", chat, ""}});
  });
  if (!n->parts_.typing) {
    n->parts_.typing = [self](const std::string& chat, const Event& ev) {
      self->activity_->noteActivityFrame(chat, ev);
    };
  }
  n->assembly_ = std::make_unique<assemblyChase>(
      *n->exec_, n->periphery_, [self](const std::string& reason) {
        if (self->parts_.periphery.wakeLoop) self->parts_.periphery.wakeLoop(kAssemblyLoopName, reason);
      });
  n->startAssemblyChase();
  n->goTask([self] { self->repairChatTitles(); });

  auto fail = [&n](Error err) -> Result<std::unique_ptr<Node>> {
    n->cancel_();
    n->bg_.Close();
    n->bg_.Wait();
    n->exec_->stop();
    return err;
  };
  for (const auto& check : n->parts_.startupChecks) {
    if (auto err = check(); !err.ok()) return fail(std::move(err));
  }
  if (auto err = n->evaluateAllParticipation(); !err.ok()) return fail(std::move(err));
  return n;
}

Node::~Node() { Close(); }

void Node::Close() {
  std::call_once(closeOnce_, [this] {
    if (cancel_) cancel_();
    // The transport may go on calling its hooks, and may outlive the node.
    hooks_->close();
    std::shared_ptr<fileExchange> t;
    {
      std::lock_guard lk(filesMu_);
      t = transfer_;
    }
    if (t) t->Stop();
    bg_.Close();
    if (exec_) exec_->stop();
    bg_.Wait();
    notify();
  });
}

bool Node::goTask(std::function<void()> fn) {
  if (ctx_.Done()) return false;
  return bg_.Go(std::move(fn));
}

std::shared_ptr<Network> Node::transport() const {
  std::lock_guard lk(transportMu_);
  return transport_;
}

std::string Node::Name() const {
  std::shared_lock lk(langMu_);
  return id_.Name;
}

std::pair<std::string, std::string> Node::hotKey() const {
  std::shared_lock lk(langMu_);
  return {id_.HotKey.PrivatePKCS8B64, id_.HotKey.PublicSPKIB64};
}

bool Node::knowsHotKey(const std::string& pub) const {
  std::shared_lock lk(langMu_);
  return id_.KnowsHotKey(pub);
}

std::shared_ptr<fileExchange> Node::files() {
  std::lock_guard lk(filesMu_);
  if (!transfer_ && parts_.makeTransfer && !ctx_.Done()) transfer_ = parts_.makeTransfer();
  return transfer_;
}

void Node::SetCallSink(std::shared_ptr<CallSink> sink) {
  std::lock_guard lk(callMu_);
  callSink_ = std::move(sink);
}

void Node::askChatKeyAsync(const std::string& chat, const char* failMsg) {
  if (!parts_.askChatKey) return;
  goTask([this, chat, failMsg] {
    auto r = parts_.askChatKey(chat);
    if (!r.ok()) log::Info(failMsg, {{"чат", chat}, {"причина", r.error()}});
  });
}

// ---- Participation ----

Result<std::string> Node::participationOf(const std::string& chat) {
  auto p = store_->GetParticipation(chat);
  if (!p.ok()) return p.error();
  if (!p->has_value()) return std::string("gone");
  return (*p)->State;
}

std::string Node::Participation(const std::string& chat) {
  auto p = participationOf(chat);
  if (!p.ok()) {
    log::Warn("узел: участие не прочитано", {{"chat", chat}, {"err", p.error()}});
    return "unknown";
  }
  return *p;
}

std::string Node::evaluateParticipation(const std::string& chat) { return Participation(chat); }

Error Node::evaluateAllParticipation() {
  VOX_ASSIGN_OR_RETURN(auto chats, store_->ListChats());
  for (const auto& c : chats) evaluateParticipation(c.ID);
  return {};
}

void Node::afterMembershipChange(const std::string& chat, const std::string& type) {
  if (type != "I" && type != "J" && type != "K" && type != "L" && type != "R") return;
  evaluateParticipation(chat);
  flushPendingSends(chat);
}

}  // namespace vox::engine
