// The engine's side of the peer mesh: one peer connection per remote spot
// of the held call, negotiated through CS frames, with the capture pump
// feeding every local track and one playback pump per remote track.
#include <algorithm>
#include <utility>

#include "base/log.h"
#include "call/engine.h"
#include "call/records.h"
#include "codec/codec.h"

namespace vox::call {

const Error kErrRefusedDescription = Error::New("звонок: описание собеседника отвергнуто");
const Error kErrNewICESession = Error::New("звонок: собеседник начал новый сеанс ICE");

namespace {

const char* stateWord(Direction d) {
  switch (d) {
    case Direction::kSendRecv: return "sendrecv";
    case Direction::kSendOnly: return "sendonly";
    case Direction::kRecvOnly: return "recvonly";
    case Direction::kInactive: return "inactive";
  }
  return "";
}

}  // namespace

std::shared_ptr<Engine::peer> Engine::ensurePeer(const std::shared_ptr<activeCall>& call,
                                                 const std::string& spot) {
  const std::string own = selfSpot();
  const int64_t now = nowMS();
  std::shared_ptr<peer> p;
  {
    std::lock_guard lk(mu_);
    if (active_ != call) return nullptr;
    if (auto it = call->peers.find(spot); it != call->peers.end()) return it->second;
    if (call->peers.size() >= kMaxPeers) {
      if (!call->peersFull) {
        call->peersFull = true;
        log::Warn("звонок: участников слишком много — новые не принимаются",
                  {{"chat", call->chatID}, {"spot", spot}, {"limit", static_cast<int64_t>(kMaxPeers)}});
      }
      return nullptr;
    }
    p = std::make_shared<peer>();
    p->spot = spot;
    std::tie(p->did, p->device) = splitSpot(spot);
    size_t same = 0;
    for (const auto& [s, q] : call->peers) same += q->did == p->did ? 1 : 0;
    if (same >= kMaxSpotsPerDID) {
      if (std::find(call->crowded.begin(), call->crowded.end(), p->did) == call->crowded.end()) {
        call->crowded.push_back(p->did);
        log::Warn("звонок: у участника слишком много устройств — новые не принимаются",
                  {{"chat", call->chatID},
                   {"sender", p->did},
                   {"limit", static_cast<int64_t>(kMaxSpotsPerDID)}});
      }
      return nullptr;
    }
    p->since = now;
    p->lastPresence = now;
    p->playStream = call->nextStream++;
    p->polite = own >= spot;
    call->peers[spot] = p;
    // Any member can name a spot: only the caller's own is company before
    // a connection comes up.
    if (!call->initiator && p->did == call->caller) call->hadCompany = true;
    call->addEveryone(p->did);
    // An answered call's caller has the whole connect deadline from when
    // its spot appears, however late its presence or offer came.
    if (!call->initiator && p->did == call->caller && !call->callerAppeared &&
        !call->connectedOnce) {
      call->callerAppeared = true;
      call->waitingSince = now;
    }
  }
  if (Error err = buildPeer(call, p); !err.ok()) {
    log::Error("звонок: пара не поднялась", {{"spot", spot}, {"err", err}});
    bool mine = false;
    {
      std::lock_guard lk(mu_);
      auto it = call->peers.find(spot);
      if (it != call->peers.end() && it->second == p) {
        takePeerLocked(*call, it);
        mine = true;
      }
    }
    // Whatever part of the connection was made goes with it; a peer
    // teardown took first is closed there.
    if (mine) closePeer(*call, p, /*playingOnly=*/true);
    return nullptr;
  }
  notifyChanged();
  return p;
}

Error Engine::buildPeer(const std::shared_ptr<activeCall>& call, const std::shared_ptr<peer>& p) {
  if (!deps_.WebRTC) return Errorf("звонок: стека WebRTC нет");
  Configuration cfg;
  if (deps_.ICEServers) cfg.ICEServers = deps_.ICEServers(call->chatID);
  cfg.ICENetworks = deps_.ICENetworks;
  cfg.ICELoopback = deps_.ICELoopback;
  auto pc = deps_.WebRTC->NewPeerConnection(cfg);
  if (!pc.ok()) return pc.error();
  {
    std::unique_lock lk(mu_);
    // Teardown may have taken the peer out meanwhile: then the connection
    // is this build's to close.
    if (call->peers.count(p->spot) == 0 || call->peers.at(p->spot) != p) {
      lk.unlock();
      (*pc)->Close();
      return Errorf("звонок: пару %s убрали до сборки", p->spot);
    }
    p->pc = *pc;
  }
  const std::shared_ptr<PeerConnection>& conn = *pc;
  if (call->receiveOnly || receiveOnlyNode()) {
    VOX_RETURN_IF_ERROR(conn->AddReceiveOnlyTransceiver());
  } else {
    auto track = conn->AddTrack(TrackOptions{std::string(kCodecMIME), kCodecRate, kCodecChannels,
                                          std::string(kTrackID), std::string(kStreamID)});
    if (!track.ok()) return track.error();
    std::lock_guard lk(mu_);
    p->track = *track;
  }
  const std::string device = deps_.PlaybackDevice ? deps_.PlaybackDevice(p->spot) : "null";
  if (Error err = call->host->OpenPlayback(p->playStream, device); !err.ok()) {
    return Errorf("воспроизведение для %s не открылось: %w", p->spot, err);
  }
  {
    std::lock_guard lk(mu_);
    p->playing = true;
  }
  std::weak_ptr<activeCall> weakCall = call;
  std::weak_ptr<peer> weakPeer = p;
  conn->OnTrack([this, host = call->host, weakPeer](std::shared_ptr<RemoteTrack> track) {
    if (auto pp = weakPeer.lock()) pumpPlayback(host, pp, std::move(track));
  });
  conn->OnICECandidate([this, weakCall, weakPeer](std::optional<Candidate> c) {
    if (!c) return;  // the end of gathering sends nothing
    auto cc = weakCall.lock();
    auto pp = weakPeer.lock();
    if (cc && pp) sendSignal(*cc, *pp, Signal{"candidate", "", std::move(c)});
  });
  conn->OnConnectionStateChange([this, weakCall, weakPeer,
                                  spot = p->spot](std::string_view state) {
    log::Debug("звонок: пара", {{"spot", spot}, {"state", std::string(state)}});
    if (state == "connected") {
      auto cc = weakCall.lock();
      auto pp = weakPeer.lock();
      std::lock_guard lk(mu_);
      if (pp) pp->connected = true;
      if (cc) {
        cc->hadCompany = true;
        cc->connectedOnce = true;
        cc->waitingSince = 0;
      }
    }
    notifyChanged();
  });
  if (!p->polite) {
    VOX_ASSIGN_OR_RETURN(Description offer, conn->CreateOffer());
    VOX_RETURN_IF_ERROR(conn->SetLocalDescription(offer));
    sendSignal(*call, *p, Signal{"offer", offer.SDP, std::nullopt});
  }
  return {};
}

void Engine::onSignal(const std::string& chat, const frameHead& h, const json::Value& f) {
  const json::Value* pd = f.Find("pd");
  if (pd != nullptr && readText(f, "pd") != deps_.SelfDID()) return;
  const json::Value* pv = f.Find("pv");
  if (pv != nullptr && readText(f, "pv") != deps_.DeviceID()) return;
  std::shared_ptr<activeCall> call;
  {
    std::lock_guard lk(mu_);
    if (!active_ || active_->chatID != chat || active_->cid != h.cid) return;
    call = active_;
  }
  auto sig = parseSignal(f);
  if (!sig.ok()) {
    log::Debug("звонок: кадр согласования не разобран",
               {{"chat", chat}, {"sender", h.sender}, {"err", sig.error()}});
    return;
  }
  // Refused before any peer is built or any parser reads it: the parser
  // complains aloud about an empty text, and each such frame would cost a
  // connection.
  if (blankDescription(*sig)) {
    if (noteOnce(call->blankNoted)) {
      log::Warn("звонок: пустое описание собеседника отвергнуто",
                {{"chat", chat}, {"sender", h.sender}, {"kind", sig->kind}});
    }
    return;
  }
  auto p = ensurePeer(call, spotOf(h.sender, h.device));
  if (!p) return;
  applySignal(call, p, *sig);
}

// Sets a call's once-only log mark under the engine's lock; true for the
// caller that set it, which then logs.
bool Engine::noteOnce(bool& mark) {
  std::lock_guard lk(mu_);
  return !std::exchange(mark, true);
}

void Engine::applySignal(const std::shared_ptr<activeCall>& call, const std::shared_ptr<peer>& p,
                         const Signal& s) {
  std::shared_ptr<PeerConnection> pc;
  {
    std::lock_guard lk(mu_);
    pc = p->pc;
  }
  if (!pc) return;
  // A description the stack will not apply is the sender's doing: its
  // spot gives up its place, and the call logs it once.
  auto refused = [&](const Error& err) {
    if (!Is(err, kErrRefusedDescription)) return false;
    if (noteOnce(call->refusedNoted)) {
      log::Warn("звонок: описание собеседника отвергнуто — его место освобождено",
                {{"chat", call->chatID}, {"spot", p->spot}, {"err", err}});
    }
    dropPeer(call, p);
    notifyChanged();
    return true;
  };
  if (s.kind == "offer") {
    // Each offer is answered into the chat: a peer that repeats them is
    // answered at most once per kRenegotiateMS.
    const int64_t now = nowMS();
    if (p->remote && p->lastOffer != 0 && now - p->lastOffer < kRenegotiateMS) {
      if (!p->offersNoted) {
        p->offersNoted = true;
        log::Debug("звонок: повторные предложения собеседника пропущены", {{"spot", p->spot}});
      }
      return;
    }
    p->lastOffer = now;
    if (Error err = pc->SetRemoteDescription({"offer", s.sdp}); !err.ok()) {
      if (refused(err)) return;
      if (Is(err, kErrNewICESession)) {
        // The far side's end is new (it restarted, or dropped and rebuilt
        // its pair): ours is replaced and the offer goes to the new one.
        // The replacement keeps the offer's time, so a member sending new
        // sessions gets at most one new pair per kRenegotiateMS.
        log::Info("звонок: собеседник пришёл с новой парой — наша заменена",
                  {{"chat", call->chatID}, {"spot", p->spot}});
        auto np = replacePeer(call, p);
        if (!np || !np->polite) return;
        applySignal(call, np, s);
        return;
      }
      log::Error("звонок: предложение не принято", {{"spot", p->spot}, {"err", err}});
      return;
    }
    p->remote = true;
    {
      std::lock_guard lk(mu_);
      p->described = true;
    }
    flushPending(p);
    if (call->receiveOnly || receiveOnlyNode()) silenceOutgoing(p);
    auto answer = pc->CreateAnswer();
    if (!answer.ok()) {
      log::Error("звонок: ответ не собрался", {{"spot", p->spot}, {"err", answer.error()}});
      return;
    }
    if (Error err = pc->SetLocalDescription(*answer); !err.ok()) {
      log::Error("звонок: ответ не применён", {{"spot", p->spot}, {"err", err}});
      return;
    }
    sendSignal(*call, *p, Signal{"answer", answer->SDP, std::nullopt});
  } else if (s.kind == "answer") {
    if (Error err = pc->SetRemoteDescription({"answer", s.sdp}); !err.ok()) {
      if (refused(err)) return;
      log::Error("звонок: ответ не принят", {{"spot", p->spot}, {"err", err}});
      return;
    }
    p->remote = true;
    {
      std::lock_guard lk(mu_);
      p->described = true;
    }
    flushPending(p);
  } else if (s.kind == "candidate" && s.candidate) {
    if (p->candidates >= kMaxPeerCandidates) {
      if (p->candidates++ == kMaxPeerCandidates) {
        log::Debug("звонок: кандидатов собеседника слишком много", {{"spot", p->spot}});
      }
      return;
    }
    ++p->candidates;
    if (!p->remote) {
      p->pending.push_back(*s.candidate);
      return;
    }
    if (Error err = pc->AddICECandidate(*s.candidate); !err.ok()) {
      log::Debug("звонок: кандидат не принят", {{"spot", p->spot}, {"err", err}});
    }
  }
}

void Engine::flushPending(const std::shared_ptr<peer>& p) {
  std::shared_ptr<PeerConnection> pc;
  {
    std::lock_guard lk(mu_);
    pc = p->pc;
  }
  for (const Candidate& c : p->pending) {
    if (Error err = pc->AddICECandidate(c); !err.ok()) {
      log::Debug("звонок: отложенный кандидат не принят", {{"spot", p->spot}, {"err", err}});
    }
  }
  p->pending.clear();
}

void Engine::silenceOutgoing(const std::shared_ptr<peer>& p) {
  std::shared_ptr<PeerConnection> pc;
  {
    std::lock_guard lk(mu_);
    pc = p->pc;
  }
  const auto ts = pc->Transceivers();
  for (size_t i = 0; i < ts.size(); ++i) {
    if (ts[i].Stopped || ts[i].Kind != "audio") continue;
    if (ts[i].Dir != Direction::kSendRecv && ts[i].Dir != Direction::kSendOnly) continue;
    if (Error err = pc->StopTransceiver(i); !err.ok()) {
      log::Error("звонок: исходящее место не заглушено",
                 {{"spot", p->spot}, {"direction", stateWord(ts[i].Dir)}, {"err", err}});
    }
  }
}

void Engine::sendSignal(const activeCall& call, const peer& p, const Signal& s) {
  {
    // A stack may still report a candidate after the engine closed.
    std::lock_guard lk(mu_);
    if (closed_) return;
  }
  if (Error err = deps_.Publish(call.chatID, kSignal,
                                signalFrame(call.cid, p.did, p.device, s, deps_.DeviceID()));
      !err.ok()) {
    log::Error("звонок: кадр согласования не ушёл", {{"spot", p.spot}, {"err", err}});
  }
}

void Engine::pumpCapture(std::shared_ptr<activeCall> call) {
  const codec::Codec* c = *codec::ByName("pcmu");
  const auto frame = std::chrono::nanoseconds(std::chrono::seconds(1)) * c->FrameSamples() /
                     c->SampleRate();
  media::Ring<media::Frame>& captured = call->host->Captured();
  // A muted node still sends one frame of silence a second: what its
  // peers hear of it on the media path while the chat is slow, and what
  // keeps its path's control reports going when nothing else flows.
  const std::string silence = c->Encode(std::vector<int16_t>(c->FrameSamples(), 0));
  int mutedFrames = 0;
  for (;;) {
    auto f = captured.Pop(stop_);
    if (!f) break;
    bool muted;
    std::vector<std::shared_ptr<LocalTrack>> tracks;
    {
      std::lock_guard lk(mu_);
      muted = call->muted;
      for (const auto& [spot, p] : call->peers) {
        if (p->track) tracks.push_back(p->track);
      }
    }
    std::string_view payload = f->Payload;
    if (muted) {
      if (++mutedFrames % kMutedKeepaliveFrames != 0) continue;
      payload = silence;
    } else {
      mutedFrames = 0;
    }
    for (const auto& t : tracks) {
      if (Error err = t->WriteSample(payload, frame); !err.ok()) {
        log::Debug("звонок: кадр не ушёл в пару", {{"chat", call->chatID}, {"err", err}});
      }
    }
  }
  if (stop_.Done() && !captured.Closed()) return;
  // The link ended: sound is gone, the call stays held.
  Error failure = call->host->Failure();
  bool held;
  {
    std::lock_guard lk(mu_);
    if (!failure.ok()) {
      const auto* u = As<media::Unavailable>(failure);
      unavailable_ = u != nullptr ? u->Why() : std::string(media::kCrashed);
    }
    held = active_ == call;
  }
  if (held) notifyChanged();
}

void Engine::pumpPlayback(std::shared_ptr<AudioHost> host, std::shared_ptr<peer> p,
                          std::shared_ptr<RemoteTrack> track) {
  for (;;) {
    auto payload = track->ReadPayload();
    if (!payload.ok()) break;
    p->lastSound.store(nowMS());
    if (p->heard.fetch_add(1) == 0) {
      log::Info("звонок: звук собеседника пошёл", {{"spot", p->spot}});
    }
    host->Play(p->playStream, *payload);
  }
  log::Info("звонок: звук собеседника кончился",
            {{"spot", p->spot}, {"кадров", static_cast<int64_t>(p->heard.load())}});
}

void Engine::takePeerLocked(activeCall& call,
                            std::map<std::string, std::shared_ptr<peer>>::iterator it) {
  call.peers.erase(it);
  ++call.closing;
}

void Engine::closePeer(activeCall& call, const std::shared_ptr<peer>& p, bool playingOnly) {
  std::shared_ptr<PeerConnection> pc;
  bool playing;
  {
    std::lock_guard lk(mu_);
    pc = p->pc;
    playing = p->playing;
  }
  if (pc) pc->Close();
  if (call.host && (playing || !playingOnly)) {
    if (Error err = call.host->ClosePlayback(p->playStream); !err.ok()) {
      log::Debug("звонок: воспроизведение не закрылось", {{"spot", p->spot}, {"err", err}});
    }
  }
  {
    std::lock_guard lk(mu_);
    --call.closing;
  }
  peersClosed_.notify_all();
}

void Engine::dropPeer(const std::shared_ptr<activeCall>& call, const std::shared_ptr<peer>& p) {
  {
    std::lock_guard lk(mu_);
    auto it = call->peers.find(p->spot);
    if (it == call->peers.end() || it->second != p) return;
    takePeerLocked(*call, it);
  }
  closePeer(*call, p);
}

std::shared_ptr<Engine::peer> Engine::replacePeer(const std::shared_ptr<activeCall>& call,
                                                  const std::shared_ptr<peer>& p) {
  {
    std::lock_guard lk(mu_);
    if (active_ != call) return nullptr;
    auto it = call->peers.find(p->spot);
    if (it == call->peers.end() || it->second != p) return nullptr;
    takePeerLocked(*call, it);
  }
  closePeer(*call, p);
  auto np = ensurePeer(call, p->spot);
  if (!np) return nullptr;
  std::lock_guard lk(mu_);
  np->muted = p->muted;
  np->listenOnly = p->listenOnly;
  np->lastOffer = p->lastOffer;
  return np;
}

void Engine::tellDropped(const activeCall& call, const peer& p) {
  publishLogged(call.chatID, kLeave, droppedFrame(call.cid, deps_.DeviceID(), p.did, p.device),
                "звонок: собеседнику не сказано, что пара закрыта", true);
}

void Engine::sweepPeers() {
  std::shared_ptr<activeCall> call;
  std::vector<std::pair<std::shared_ptr<peer>, std::shared_ptr<PeerConnection>>> pcs;
  {
    std::lock_guard lk(mu_);
    call = active_;
    if (call) {
      for (const auto& [spot, p] : call->peers) {
        if (p->pc) pcs.emplace_back(p, p->pc);
      }
    }
  }
  if (!call) return;
  // What each media path brought, asked of the stack outside the lock.
  std::vector<std::pair<std::shared_ptr<peer>, uint64_t>> media;
  for (const auto& [p, pc] : pcs) media.emplace_back(p, pc->MediaHeard());
  // Asked outside the lock: the member list is a store read. An empty
  // list is also what a failed read gives: it drops nobody, since a peer
  // dropped by mistake is not built again by the far side.
  std::optional<std::vector<std::string>> members;
  if (deps_.ChatPeers) {
    auto list = deps_.ChatPeers(call->chatID);
    if (!list.empty()) members = std::move(list);
  }
  const std::string self = deps_.SelfDID();
  const int64_t now = nowMS();
  std::vector<std::pair<std::shared_ptr<peer>, peerFate>> gone;
  std::vector<std::shared_ptr<peer>> waiting;  // polite, no offer for kOfferWaitMS
  bool company = false;  // a peer that was company went
  callFate fate = callFate::goesOn;
  {
    std::lock_guard lk(mu_);
    if (active_ != call) return;
    for (const auto& [p, count] : media) {
      if (count != p->mediaCount) {
        p->mediaCount = count;
        p->lastMedia = now;
      }
    }
    for (const auto& [spot, p] : call->peers) {
      peerFacts f;
      f.member = !members || p->did == self ||
                 std::find(members->begin(), members->end(), p->did) != members->end();
      f.connected = p->connected;
      f.since = p->since;
      f.lastHeard = std::max({p->lastPresence, p->lastSound.load(), p->lastMedia});
      if (const peerFate pf = judgePeer(f, now); pf != peerFate::kept) {
        gone.emplace_back(p, pf);
        company = company || call->isCompany(*p);
      } else if (p->polite && !p->described && !p->asked && p->pc &&
                 now - p->since > kOfferWaitMS) {
        p->asked = true;
        waiting.push_back(p);
      }
    }
    for (const auto& [p, pf] : gone) takePeerLocked(*call, call->peers.find(p->spot));
    if (!gone.empty()) {
      fate = judgeGone(company, call->peers.size(), call->anyConnected());
      if (fate == callFate::waits) call->wait(now);
    }
  }
  for (const auto& [p, pf] : gone) {
    const char* why = pf == peerFate::departed ? "звонок: собеседник больше не в чате — пара закрыта"
                      : pf == peerFate::late
                          ? "звонок: пара не соединилась вовремя — место освобождено"
                          : "звонок: собеседника не слышно — пара закрыта, как при выходе";
    log::Info(why, {{"chat", call->chatID}, {"spot", p->spot}});
    closePeer(*call, p);
    // The far side may still hold its end as up: it builds anew when told.
    if (pf != peerFate::departed && fate != callFate::leaves) tellDropped(*call, *p);
  }
  for (const auto& p : waiting) {
    log::Info("звонок: предложения собеседника нет — просим построить пару заново",
              {{"chat", call->chatID}, {"spot", p->spot}});
    tellDropped(*call, *p);
  }
  if (gone.empty()) return;
  notifyChanged();
  if (fate == callFate::leaves) leaveActive(call->chatID, call);
}

void Engine::teardown(const std::shared_ptr<activeCall>& call) {
  std::vector<std::shared_ptr<peer>> closing;
  {
    std::lock_guard lk(mu_);
    for (auto& [spot, p] : call->peers) closing.push_back(p);
    call->peers.clear();
    call->closing += static_cast<int>(closing.size());
  }
  for (const auto& p : closing) closePeer(*call, p);
  {
    // A peer another thread took out just before may still be closing:
    // its playback close must reach the audio program before the goodbye.
    std::unique_lock lk(mu_);
    if (!peersClosed_.wait_for(lk, std::chrono::milliseconds(kPeerCloseWaitMS),
                               [&] { return call->closing <= 0; })) {
      log::Warn("звонок: пары закрываются слишком долго — звук отпускаем без них",
                {{"chat", call->chatID}, {"пар", static_cast<int64_t>(call->closing)}});
    }
  }
  if (!call->host) return;
  if (Error err = call->host->CloseCapture(call->captureStream); !err.ok()) {
    log::Debug("звонок: захват не закрылся", {{"chat", call->chatID}, {"err", err}});
  }
  call->host->Close();
}

}  // namespace vox::call
