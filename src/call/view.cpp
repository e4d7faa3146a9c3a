// The call view of one chat: the first matching row wins.
#include "call/engine.h"
#include "call/records.h"

namespace vox::call {

// A flag is written only when true, so a reader takes a missing key as false.
json::Value ToJSON(const Participant& p) {
  json::Value v = json::Value::MakeObject();
  v.Set("spot", p.Spot);
  v.Set("id", p.ID);
  v.Set("state", p.State);
  if (p.Self) v.Set("self", true);
  if (p.Muted) v.Set("muted", true);
  if (p.ListenOnly) v.Set("listenOnly", true);
  return v;
}

json::Value ToJSON(const Answering& a) {
  json::Value v = json::Value::MakeObject();
  v.Set("since", a.Since);
  v.Set("waitingFor", a.WaitingFor);
  return v;
}

CallView Engine::View(const std::string& chat) {
  const std::string self = deps_.SelfDID();
  const std::string spot = selfSpot();
  const bool nodeListens = receiveOnlyNode();
  // Held for the whole choice of row. Only the active branch lets go early, once it has copied
  // what it still needs.
  std::unique_lock lk(mu_);
  CallView v;
  v.ChatID = chat;
  if (dialing_ && dialing_->chatID == chat) {
    v.Phase = "ringing_out";
    v.Start = dialing_->since;
    v.CallID = dialing_->cid;
    v.ListenOnly = dialing_->listenOnly;
    v.AnsweringProgress = Answering{dialing_->since, "mic"};
    return v;
  }
  if (answering_ && answering_->chatID == chat) {
    v.Phase = "answering";
    v.Start = answering_->startedAt;
    v.CallID = answering_->cid;
    v.Caller = answering_->from;
    v.ListenOnly = answering_->listenOnly || nodeListens;
    v.AnsweringProgress = Answering{answering_->since, answering_->waitingFor};
    return v;
  }
  if (active_ && active_->chatID == chat) {
    // A reference into the engine's own state, good only while mu_ is held; nothing below may read
    // c after the unlock.
    const activeCall& c = *active_;
    // An answered call waits for the caller's peer, never rings out.
    if (c.hadCompany && !c.peers.empty()) {
      v.Phase = "active";
    } else if (c.initiator) {
      v.Phase = "ringing_out";
    } else {
      v.Phase = "answering";
      v.Caller = c.caller;
      v.AnsweringProgress = Answering{c.answeredAt, "mesh"};
    }
    v.Start = c.startedAt;
    v.CallID = c.cid;
    v.Muted = c.muted;
    v.ListenOnly = c.receiveOnly || nodeListens;
    v.Live = true;
    // This node goes first, which fixes the numbering below: the peer at index i of pcs is
    // participant i + 1.
    v.Participants.push_back({spot, self, "connected", true, c.muted, v.ListenOnly});
    std::vector<std::shared_ptr<PeerConnection>> pcs;
    for (const auto& [s, p] : c.peers) {
      // "new" is a placeholder. It stays for a peer that has no connection yet, since the loop
      // after the unlock skips null pointers. The null is still pushed, to keep both lists in
      // step.
      v.Participants.push_back({s, p->did, "new", false, p->muted, p->listenOnly});
      pcs.push_back(p->pc);
    }
    // The connections' states are the stack's to answer, outside the lock.
    lk.unlock();
    // The shared pointers in pcs keep the connections alive even if the engine drops a peer
    // meanwhile, so the answer may describe one that has just left.
    for (size_t i = 0; i < pcs.size(); ++i) {
      if (pcs[i]) v.Participants[i + 1].State = pcs[i]->ConnectionState();
    }
    return v;
  }
  if (auto it = observed_.find(chat); it != observed_.end()) {
    const observedCall& o = it->second;
    // A call of this identity's own shows as "elsewhere" and names no caller.
    v.Phase = o.own ? "elsewhere" : "ringing_in";
    v.Start = o.startedAt;
    v.CallID = o.cid;
    v.Joinable = o.ongoing;
    v.Live = o.live;
    if (!o.own) v.Caller = o.from;
    return v;
  }
  v.Phase = "idle";
  v.Unavailable = unavailable_;
  return v;
}

}  // namespace vox::call
