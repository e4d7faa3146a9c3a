#include "call/engine.h"

#include "base/log.h"
#include "call/records.h"
#include "wakebook/loops.h"
#include "wakebook/wakebook.h"

namespace vox::call {

std::unique_ptr<Engine> Engine::New(Changed changed, Deps deps) {
  std::unique_ptr<Engine> e(new Engine(std::move(changed), std::move(deps)));
  wakebook::Loop* beat =
      wakebook::Register(wakebook::kCallHeartbeatLoop, wakebook::kCallHeartbeatPeriod);
  wakebook::Loop* sweep = wakebook::Register(wakebook::kCallSweepLoop, wakebook::kCallSweepPeriod);
  Engine* self = e.get();
  e->heartbeatTicker_ = e->deps_.Clock->Every(wakebook::kCallHeartbeatPeriod, [self, beat] {
    wakebook::Wake(beat, wakebook::kReasonOnTimer);
    self->heartbeat();
  });
  e->sweepTicker_ = e->deps_.Clock->Every(wakebook::kCallSweepPeriod, [self, sweep] {
    wakebook::Wake(sweep, wakebook::kReasonOnTimer);
    self->sweep();
  });
  return e;
}

namespace {
Deps resolved(Deps d) {
  if (!d.Clock) d.Clock = WallClock();
  return d;
}
}  // namespace

Engine::Engine(Changed changed, Deps deps)
    : deps_(resolved(std::move(deps))), changed_(std::move(changed)) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  stop_ = ctx;
  stopCancel_ = cancel;
}

Engine::~Engine() { Close(); }

int64_t Engine::nowMS() { return unixMS(deps_.Clock->Now()); }

std::string Engine::selfSpot() { return spotOf(deps_.SelfDID(), deps_.DeviceID()); }

bool Engine::receiveOnlyNode() { return deps_.ReceiveOnly && deps_.ReceiveOnly(); }

void Engine::notifyChanged() {
  if (changed_) changed_();
}

// ---- Commands ----

Result<std::string> Engine::StartAs(const std::string& chat, JoinOptions opts) {
  VOX_ASSIGN_OR_RETURN(std::string cid, NewCallID());
  std::shared_ptr<dialingCall> rec;
  {
    std::lock_guard lk(mu_);
    if (dialing_ && dialing_->chatID == chat) return dialing_->cid;
    if (active_ && active_->chatID == chat) return active_->cid;
    // An answer under way in this very chat counts as a call under way too:
    // the engine never holds two own calls.
    if (dialing_) return Errorf("разговор уже идёт в чате %s", dialing_->chatID);
    if (answering_) return Errorf("разговор уже идёт в чате %s", answering_->chatID);
    if (active_) return Errorf("разговор уже идёт в чате %s", active_->chatID);
    if (closed_) return Errorf("звонок: движок закрыт");
    rec = std::make_shared<dialingCall>();
    rec->chatID = chat;
    rec->cid = cid;
    rec->since = nowMS();
    rec->listenOnly = opts.ReceiveOnly;
    dialing_ = rec;
  }
  notifyChanged();
  if (!tasks_.Go([this, rec] { placeTask(rec); })) {
    {
      std::lock_guard lk(mu_);
      if (dialing_ == rec) dialing_.reset();
    }
    notifyChanged();
    return Errorf("звонок: движок закрыт");
  }
  return cid;
}

Error Engine::AcceptAs(const std::string& chat, JoinOptions opts) {
  std::shared_ptr<answeringCall> rec;
  {
    std::lock_guard lk(mu_);
    if (answering_ && answering_->chatID == chat) return {};
    if (active_ && active_->chatID == chat) return {};
    // Dialling in this very chat is refused as well: one own call at most.
    if (dialing_) return Errorf("разговор уже идёт в чате %s", dialing_->chatID);
    if (answering_) return Errorf("разговор уже идёт в чате %s", answering_->chatID);
    if (active_) return Errorf("разговор уже идёт в чате %s", active_->chatID);
    auto it = observed_.find(chat);
    if (it == observed_.end()) return Errorf("в чате %s звонка нет", chat);
    if (closed_) return Errorf("звонок: движок закрыт");
    rec = std::make_shared<answeringCall>();
    rec->chatID = chat;
    rec->cid = it->second.cid;
    rec->from = it->second.from;
    rec->startedAt = it->second.startedAt;
    rec->since = nowMS();
    rec->waitingFor = "mic";
    rec->listenOnly = opts.ReceiveOnly;
    answering_ = rec;
    observed_.erase(it);
  }
  notifyChanged();
  if (!tasks_.Go([this, rec] { answerTask(rec); })) {
    {
      std::lock_guard lk(mu_);
      if (answering_ == rec) answering_.reset();
    }
    notifyChanged();
    return Errorf("звонок: движок закрыт");
  }
  return {};
}

Error Engine::Decline(const std::string& chat) {
  std::string cid;
  {
    std::lock_guard lk(mu_);
    if (dialing_ && dialing_->chatID == chat) {
      dialing_->cancelled = true;
      dialing_.reset();
    } else if (answering_ && answering_->chatID == chat) {
      cid = answering_->cid;
      answering_.reset();
    } else if (auto it = observed_.find(chat); it != observed_.end()) {
      cid = it->second.cid;
      observed_.erase(it);
    } else {
      return Errorf("в чате %s звонка нет", chat);
    }
    if (!cid.empty()) declined_[chat] = cid;
  }
  if (!cid.empty()) publishDeclineAsync(chat, cid);
  notifyChanged();
  return {};
}

Error Engine::Leave(const std::string& chat) {
  bool dialing = false, answering = false;
  {
    std::lock_guard lk(mu_);
    dialing = dialing_ && dialing_->chatID == chat;
    answering = answering_ && answering_->chatID == chat;
  }
  if (dialing || answering) {
    // Decline finds the record again under the lock; one that ended
    // meanwhile leaves nothing to decline, which is no failure here.
    (void)Decline(chat);
    return {};
  }
  leaveActive(chat, nullptr);
  return {};
}

Error Engine::SetMuted(const std::string& chat, bool on) {
  {
    std::lock_guard lk(mu_);
    if (!active_ || active_->chatID != chat) return Errorf("в чате %s разговора нет", chat);
    active_->muted = on;
  }
  notifyChanged();
  return {};
}

std::string Engine::LiveChat() {
  std::lock_guard lk(mu_);
  if (dialing_) return dialing_->chatID;
  if (answering_) return answering_->chatID;
  if (active_) return active_->chatID;
  return "";
}

void Engine::Close() {
  std::call_once(stopOnce_, [this] {
    stopCancel_();
    heartbeatTicker_->Stop();
    sweepTicker_->Stop();
    {
      std::unique_lock lk(mu_);
      closed_ = true;
      // A frame being handled may still build a peer or publish.
      handled_.wait(lk, [&] { return handling_ == 0; });
    }
    // A start or answer task that ends now finds closed_ and tears its own
    // work down; one that went active before is the held call left below.
    tasks_.Close();
    tasks_.Wait();
    std::string chat;
    {
      std::lock_guard lk(mu_);
      if (active_) chat = active_->chatID;
    }
    if (!chat.empty()) leaveActive(chat, nullptr);
    {
      std::lock_guard lk(mu_);
      draining_ = true;
    }
    announce_.Close();
    announce_.Wait();
  });
}

// ---- Placing and answering ----

Result<std::shared_ptr<AudioHost>> Engine::openMedia() {
  auto host = deps_.StartMedia ? deps_.StartMedia()
                               : Result<std::shared_ptr<AudioHost>>(
                                     media::MakeUnavailable(media::kNoBinary, "звукового моста нет"));
  {
    std::lock_guard lk(mu_);
    if (!host.ok()) {
      const auto* u = As<media::Unavailable>(host.error());
      unavailable_ = u != nullptr ? u->Why() : std::string(media::kCrashed);
    } else {
      unavailable_.clear();
    }
  }
  if (!host.ok()) notifyChanged();
  return host;
}

Error Engine::openCapture(const activeCall& call) {
  if (call.receiveOnly || receiveOnlyNode()) return {};
  const std::string device = deps_.CaptureDevice ? deps_.CaptureDevice() : "null";
  return call.host->OpenCapture(call.captureStream, device);
}

void Engine::placeTask(std::shared_ptr<dialingCall> rec) {
  const std::string chat = rec->chatID;
  auto fail = [&](const Error& err) {
    log::Warn("звонок: набор не состоялся", {{"chat", chat}, {"err", err}});
    {
      std::lock_guard lk(mu_);
      if (dialing_ == rec) dialing_.reset();
    }
    notifyChanged();
  };
  auto host = openMedia();
  if (!host.ok()) return fail(host.error());
  {
    std::unique_lock lk(mu_);
    if (dialing_ != rec || rec->cancelled) {
      lk.unlock();
      (*host)->Close();
      return;
    }
  }
  auto call = std::make_shared<activeCall>();
  call->chatID = chat;
  call->cid = rec->cid;
  call->startedAt = rec->since;
  call->initiator = true;
  call->caller = deps_.SelfDID();
  call->host = *host;
  call->everyone = {deps_.SelfDID()};
  call->receiveOnly = rec->listenOnly;
  if (Error err = openCapture(*call); !err.ok()) {
    call->host->Close();
    return fail(err);
  }
  {
    std::unique_lock lk(mu_);
    if (dialing_ != rec || rec->cancelled || closed_) {
      lk.unlock();
      teardown(call);
      return;
    }
    dialing_.reset();
    active_ = call;
    observed_.erase(chat);
  }
  if (Error err = deps_.Publish(chat, kOffer, offerFrame(call->cid)); !err.ok()) {
    {
      std::lock_guard lk(mu_);
      if (active_ == call) active_.reset();
    }
    teardown(call);
    notifyChanged();
    return fail(err);
  }
  publishLogged(chat, kJoined, deviceFrame(call->cid, deps_.DeviceID()),
                "звонок: участие не записано");
  publishPresence(*call);
  startPump(call);
  notifyChanged();
}

void Engine::answerTask(std::shared_ptr<answeringCall> rec) {
  const std::string chat = rec->chatID;
  auto fail = [&](const Error& err) {
    log::Warn("звонок: поднятие трубки не состоялось", {{"chat", chat}, {"err", err}});
    {
      std::lock_guard lk(mu_);
      if (answering_ == rec) answering_.reset();
    }
    notifyChanged();
  };
  auto host = openMedia();
  if (!host.ok()) return fail(host.error());
  auto call = std::make_shared<activeCall>();
  {
    std::unique_lock lk(mu_);
    if (answering_ != rec) {
      lk.unlock();
      (*host)->Close();
      return;
    }
    rec->waitingFor = "mesh";
    call->chatID = chat;
    call->cid = rec->cid;
    call->startedAt = rec->startedAt;
    call->caller = rec->from;
    call->answeredAt = rec->since;
    call->receiveOnly = rec->listenOnly;
  }
  notifyChanged();
  call->host = *host;
  call->everyone = {deps_.SelfDID()};
  call->addEveryone(rec->from);
  if (Error err = openCapture(*call); !err.ok()) {
    call->host->Close();
    return fail(err);
  }
  {
    std::unique_lock lk(mu_);
    if (answering_ != rec || closed_) {
      lk.unlock();
      teardown(call);
      return;
    }
    answering_.reset();
    // The caller has one connect deadline to come up, like any spot.
    call->wait(nowMS());
    active_ = call;
  }
  publishLogged(chat, kJoined, deviceFrame(call->cid, deps_.DeviceID()),
                "звонок: участие не записано");
  publishPresence(*call);
  startPump(call);
  notifyChanged();
}

void Engine::startPump(std::shared_ptr<activeCall> call) {
  tasks_.Go([this, call] { pumpCapture(call); });
}

void Engine::publishLogged(const std::string& chat, std::string_view type, const json::Value& f,
                           const char* failMsg, bool debug) {
  if (Error err = deps_.Publish(chat, type, f); !err.ok()) {
    if (debug) {
      log::Debug(failMsg, {{"chat", chat}, {"err", err}});
    } else {
      log::Error(failMsg, {{"chat", chat}, {"err", err}});
    }
  }
}

void Engine::publishPresence(const activeCall& call) {
  publishLogged(call.chatID, kPresence,
                presenceFrame(call.cid, call.startedAt, deps_.DeviceID(),
                              call.receiveOnly || receiveOnlyNode()),
                "звонок: присутствие не ушло", true);
}

void Engine::publishDeclineAsync(const std::string& chat, const std::string& cid) {
  tasks_.Go([this, chat, cid] {
    publishLogged(chat, kDecline, deviceFrame(cid, deps_.DeviceID()), "звонок: отказ не ушёл");
  });
}

// ---- Leaving ----

void Engine::leaveActive(const std::string& chat, const std::shared_ptr<activeCall>& expect) {
  std::shared_ptr<activeCall> call;
  std::vector<std::string> everyone;
  {
    std::lock_guard lk(mu_);
    if (!active_ || active_->chatID != chat || (expect && active_ != expect)) return;
    call = std::move(active_);
    left_[chat] = call->cid;
    everyone = call->everyone;
  }
  const int64_t durMS = nowMS() - call->startedAt;
  const int64_t durS = durMS > 0 ? durMS / 1000 : 0;
  teardown(call);
  notifyChanged();
  startAnnounce(chat, call->cid, call->startedAt, durS, std::move(everyone));
}

void Engine::startAnnounce(const std::string& chat, const std::string& cid, int64_t startMS,
                           int64_t durS, std::vector<std::string> everyone) {
  bool draining;
  {
    std::lock_guard lk(mu_);
    draining = draining_;
  }
  auto announce = [this, chat, cid, startMS, durS, everyone = std::move(everyone)] {
    const std::string device = deps_.DeviceID();
    publishLogged(chat, kLeave, deviceFrame(cid, device), "звонок: выход не отправлен");
    publishLogged(chat, kLeft, deviceFrame(cid, device), "звонок: выход не записан в историю");
    publishLogged(chat, kEnd, endFrame(cid, startMS, durS, everyone), "звонок: итог не записан");
  };
  if (draining || !announce_.Go(std::move(announce))) {
    log::Info("звонок: движок закрывается — объявление о выходе не отправлено",
              {{"chat", chat}, {"cid", cid}});
  }
}

// ---- Loops ----

void Engine::heartbeat() {
  std::optional<activeCall> snap;
  {
    std::lock_guard lk(mu_);
    if (!active_) return;
    snap.emplace();
    snap->chatID = active_->chatID;
    snap->cid = active_->cid;
    snap->startedAt = active_->startedAt;
    snap->receiveOnly = active_->receiveOnly;
  }
  publishPresence(*snap);
}

void Engine::sweep() {
  sweepPeers();
  std::shared_ptr<activeCall> lonely;
  bool changed = false;
  {
    std::lock_guard lk(mu_);
    const int64_t now = nowMS();
    for (auto it = observed_.begin(); it != observed_.end();) {
      observedCall& o = it->second;
      if (o.ongoing && now - o.lastSeen > kSilentOngoingMS) {
        it = observed_.erase(it);
        changed = true;
        continue;
      }
      if (!o.ongoing && now - o.startedAt > kRingingMS) {
        o.ongoing = true;
        changed = true;
      }
      ++it;
    }
    if (active_) {
      switch (judgeCall(active_->facts(), now)) {
        case callFate::leaves:
          log::Info("звонок: собеседников не осталось — выходим",
                    {{"chat", active_->chatID},
                     {"spots", static_cast<int64_t>(active_->peers.size())}});
          lonely = active_;
          break;
        case callFate::waits: active_->wait(now); break;
        case callFate::goesOn: break;
      }
    }
  }
  if (lonely) {
    leaveActive(lonely->chatID, lonely);
  } else if (changed) {
    notifyChanged();
  }
}

}  // namespace vox::call
