// Frames of others: the dispatch of Handle and the calls it notes.
#include <algorithm>

#include "base/log.h"
#include "call/engine.h"
#include "call/records.h"

namespace vox::call {

void Engine::Handle(const std::string& chat, const json::Value& fields) {
  auto head = readHead(fields);
  if (!head) return;
  const frameHead& h = *head;
  if (spotOf(h.sender, h.device) == selfSpot()) return;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    ++handling_;
  }
  struct done {
    Engine* e;
    ~done() {
      {
        std::lock_guard lk(e->mu_);
        --e->handling_;
      }
      e->handled_.notify_all();
    }
  } d{this};
  const int64_t now = nowMS();
  // Asked outside the lock: the member list is a store read.
  auto own = [&] {
    if (h.sender != deps_.SelfDID()) return false;
    return !(deps_.ChatPeers && deps_.ChatPeers(chat).empty());
  };
  const std::string& t = h.type;
  if (t == kOffer) {
    {
      std::lock_guard lk(mu_);
      if (active_ && active_->cid == h.cid) return;
    }
    const int64_t st = readInt(fields, "st");
    noteObserved(chat, h.cid, h.sender, own(), false, true, st > 0 ? st : now, now);
  } else if (t == kPresence) {
    onPresence(chat, h, fields);
  } else if (t == kSignal) {
    onSignal(chat, h, fields);
  } else if (t == kDecline || t == kLeave || t == kLeft) {
    // Addressed to one spot, it speaks of a pair, not of the call: nobody
    // else takes it as the sender's going.
    if (fields.Find("pd") != nullptr) {
      onPairDropped(chat, h, fields);
    } else {
      onGone(chat, h);
    }
  } else if (t == kEnd) {
    {
      // Any member can name a call id, and every leaver of a group call
      // sends its summary: while the caller is heard only the caller ends
      // the ringing; someone heard in the call ends it once the caller has
      // been silent for kSilentOngoingMS.
      std::lock_guard lk(mu_);
      auto it = observed_.find(chat);
      if (it == observed_.end() || it->second.cid != h.cid) return;
      const observedCall& o = it->second;
      if (o.from != h.sender) {
        if (std::find(o.seen.begin(), o.seen.end(), h.sender) == o.seen.end()) return;
        if (now - o.callerHeard <= kSilentOngoingMS) return;
      }
      observed_.erase(it);
    }
    notifyChanged();
  } else if (t == kQuery) {
    std::optional<activeCall> snap;
    {
      std::lock_guard lk(mu_);
      if (!active_ || active_->chatID != chat) return;
      // Queries are answered into the chat, at most once per kQueryAnswerMS.
      if (active_->lastQueryAnswer != 0 && now - active_->lastQueryAnswer < kQueryAnswerMS) return;
      active_->lastQueryAnswer = now;
      snap.emplace();
      snap->chatID = chat;
      snap->cid = active_->cid;
      snap->startedAt = active_->startedAt;
      snap->receiveOnly = active_->receiveOnly;
    }
    publishPresence(*snap);
  }
}

void Engine::onPresence(const std::string& chat, const frameHead& h, const json::Value& f) {
  std::shared_ptr<activeCall> call;
  {
    std::lock_guard lk(mu_);
    if (active_ && active_->chatID == chat) {
      if (active_->cid != h.cid) return;
      call = active_;
    }
  }
  if (call) {
    auto p = ensurePeer(call, spotOf(h.sender, h.device));
    if (!p) return;
    bool changed = false;
    const int64_t now = nowMS();
    {
      std::lock_guard lk(mu_);
      p->lastPresence = now;
      const bool mute = readBool(f, "mute");
      if (p->muted != mute) {
        p->muted = mute;
        changed = true;
      }
      if (readBool(f, "recv") && !p->listenOnly) {
        p->listenOnly = true;
        changed = true;
      }
    }
    if (changed) notifyChanged();
    return;
  }
  const bool own = h.sender == deps_.SelfDID() &&
                   !(deps_.ChatPeers && deps_.ChatPeers(chat).empty());
  const int64_t now = nowMS();
  const int64_t st = readInt(f, "st");
  noteObserved(chat, h.cid, h.sender, own, true, false, st != 0 ? st : now, now);
}

void Engine::onPairDropped(const std::string& chat, const frameHead& h, const json::Value& f) {
  if (readText(f, "pd") != deps_.SelfDID()) return;
  if (f.Find("pv") != nullptr && readText(f, "pv") != deps_.DeviceID()) return;
  const std::string spot = spotOf(h.sender, h.device);
  const int64_t now = nowMS();
  std::shared_ptr<activeCall> call;
  std::shared_ptr<peer> old;
  {
    std::lock_guard lk(mu_);
    if (!active_ || active_->chatID != chat || active_->cid != h.cid) return;
    call = active_;
    if (auto it = call->peers.find(spot); it != call->peers.end()) {
      // A pair built within kRenegotiateMS is already the new one: a
      // member repeating the frame builds no pipeline per frame.
      if (now - it->second->since < kRenegotiateMS) return;
      old = it->second;
    }
  }
  log::Info("звонок: собеседник закрыл свою пару — строим её заново",
            {{"chat", chat}, {"spot", spot}});
  if (old) {
    replacePeer(call, old);
  } else {
    ensurePeer(call, spot);
  }
}

void Engine::onGone(const std::string& chat, const frameHead& h) {
  std::shared_ptr<activeCall> call, lonely;
  std::shared_ptr<peer> gone;
  const int64_t now = nowMS();
  {
    std::lock_guard lk(mu_);
    if (active_ && active_->chatID == chat && active_->cid == h.cid) {
      auto it = active_->peers.find(spotOf(h.sender, h.device));
      if (it != active_->peers.end()) {
        call = active_;
        gone = it->second;
        takePeerLocked(*active_, it);
      }
    }
    if (auto it = observed_.find(chat);
        it != observed_.end() && it->second.cid == h.cid && it->second.from == h.sender) {
      observed_.erase(it);
    }
    // Only a frame that took the last peer away ends the call: a member
    // declining while this node answers another leaves no peer either.
    // And only a peer that was company: a spot that never connected,
    // leaving before the caller's peer appears, starts the sweep's grace
    // instead. Spots that never connected do not hold it past that grace.
    if (gone) {
      switch (judgeGone(active_->isCompany(*gone), active_->peers.size(),
                        active_->anyConnected())) {
        case callFate::leaves: lonely = active_; break;
        case callFate::waits: active_->wait(now); break;
        case callFate::goesOn: break;
      }
    }
  }
  if (gone) closePeer(*call, gone);
  notifyChanged();
  if (lonely) leaveActive(chat, lonely);
}

void Engine::noteObserved(const std::string& chat, const std::string& cid,
                          const std::string& from, bool own, bool live, bool offer,
                          int64_t start, int64_t now) {
  // A start beyond the skew window either way is taken as now: the sweep
  // subtracts it from now.
  if (start > now + kStartSkewMS || start < now - kMaxCallAgeMS) start = now;
  {
    std::lock_guard lk(mu_);
    if (active_ && active_->cid == cid) return;
    if (answering_ && answering_->chatID == chat && answering_->cid == cid) return;
    if (auto it = declined_.find(chat); it != declined_.end()) {
      if (it->second == cid) return;
      declined_.erase(it);
    }
    bool rejoining = false;
    if (auto it = left_.find(chat); it != left_.end()) {
      if (it->second == cid) {
        rejoining = true;
      } else {
        left_.erase(it);
      }
    }
    auto it = observed_.find(chat);
    if (it != observed_.end() && it->second.cid == cid) {
      observedCall& o = it->second;
      o.lastSeen = now;
      bool turned = false;
      // The caller is who offered it: a presence noted first gives way to
      // the offer's sender, once, while the call still rings, when an
      // offer can still be on its way. Past that it is a replay or any
      // member's making (a node that restarted hears an ongoing call from
      // presence alone), and would hand the call's end to its sender.
      if (offer && !o.fromOffer && !o.ongoing && now - o.startedAt <= kRingingMS) {
        o.fromOffer = true;
        turned = o.from != from;
        o.from = from;
      }
      if (o.from == from) o.callerHeard = now;
      if (o.seen.size() < kMaxPeers &&
          std::find(o.seen.begin(), o.seen.end(), from) == o.seen.end()) {
        o.seen.push_back(from);
      }
      if (own && !o.own) {
        o.own = true;
        o.ongoing = true;
        turned = true;
      }
      if (live && !o.live) {
        o.live = true;
        turned = true;
      }
      if (!turned) return;
    } else {
      // Another call id takes the chat's place only from the caller of the
      // call there, or once that caller has gone silent: any member could
      // otherwise put a call of its own over a call ringing here.
      if (it != observed_.end() && it->second.from != from &&
          now - it->second.callerHeard <= kSilentOngoingMS) {
        return;
      }
      observedCall o;
      o.chatID = chat;
      o.cid = cid;
      o.from = from;
      o.fromOffer = offer;
      o.callerHeard = now;
      o.seen = {from};
      o.startedAt = start;
      o.lastSeen = now;
      o.live = live;
      o.own = own;
      o.ongoing = own || rejoining || now - start >= kRingingMS;
      observed_[chat] = std::move(o);
    }
  }
  notifyChanged();
}

}  // namespace vox::call
