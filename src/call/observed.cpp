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
    noteObserved(chat, h.cid, h.sender, own(), false, st > 0 ? st : now, now);
  } else if (t == kPresence) {
    onPresence(chat, h, fields);
  } else if (t == kSignal) {
    onSignal(chat, h, fields);
  } else if (t == kDecline || t == kLeave || t == kLeft) {
    onGone(chat, h);
  } else if (t == kEnd) {
    {
      // Only someone of the call ends it here: any member could name
      // another's call id and silence its ringing.
      std::lock_guard lk(mu_);
      auto it = observed_.find(chat);
      if (it == observed_.end() || it->second.cid != h.cid) return;
      const auto& seen = it->second.seen;
      if (it->second.from != h.sender &&
          std::find(seen.begin(), seen.end(), h.sender) == seen.end()) {
        return;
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
  noteObserved(chat, h.cid, h.sender, own, true, st != 0 ? st : now, now);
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
        active_->peers.erase(it);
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
    if (gone && active_->hadCompany) {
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
                          const std::string& from, bool own, bool live, int64_t start,
                          int64_t now) {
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
      if (o.seen.size() < kMaxPeers &&
          std::find(o.seen.begin(), o.seen.end(), from) == o.seen.end()) {
        o.seen.push_back(from);
      }
      bool turned = false;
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
      observedCall o;
      o.chatID = chat;
      o.cid = cid;
      o.from = from;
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
