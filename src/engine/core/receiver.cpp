#include "engine/core/receiver.h"

#include <algorithm>
#include <set>
#include <utility>

#include "base/log.h"
#include "engine/chatkeys/keysource.h"
#include "engine/core/origin.h"
#include "engine/membership/late_given_up.h"
#include "engine/membership/rebuild_writes.h"
#include "engine/pipeline/decoder.h"
#include "engine/pipeline/quarantine.h"
#include "engine/pipeline/settings.h"
#include "protocol/envelope.h"
#include "sync/participation.h"

namespace vox::engine {
namespace {

// The route of a knock frame addressed to a mailbox chat.
constexpr std::string_view kKnockRoute = "knock";

bool isSyncFrame(const std::string& t) { return FrameKindOf(t) == frameKind::syncFrame; }

bool isFileFrame(const std::string& t) { return FrameKindOf(t) == frameKind::fileFrame; }

bool isCallFrame(const std::string& t) {
  static const std::set<std::string> k{"CD", "CE", "CJ", "CL", "CN",
                                       "CO", "CQ", "CR", "CS", "CX"};
  return k.count(t) > 0;
}

frameKind kindOf(const std::string& type) { return FrameKindOf(type); }

// The metadata fields of an event with its type and sender put back; the
// file lane's exchange frames carry nothing else.
json::Value fieldsOf(const Event& ev) {
  json::Value f = ev.Meta.IsObject() ? ev.Meta : json::Value::MakeObject();
  f.Set("T", ev.Type);
  f.Set("S", ev.Sender);
  return f;
}

// The same, taking the event's metadata: a chunk frame's runs to megabytes.
json::Value takeFields(Event& ev) {
  json::Value f = ev.Meta.IsObject() ? std::move(ev.Meta) : json::Value::MakeObject();
  ev.Meta = json::Value();
  f.Set("T", ev.Type);
  f.Set("S", ev.Sender);
  return f;
}

// The JSON text of a received envelope, as it came or written back from the
// parsed envelope on first use and only then: a chunk frame's runs to
// megabytes, and the file lane needs none of it.
class envelopeText {
 public:
  envelopeText(const protocol::Envelope& env, const std::string* given)
      : env_(env), text_(given) {}
  const std::string& get() {
    if (text_ == nullptr) text_ = &built_.emplace(protocol::MarshalEnvelope(env_));
    return *text_;
  }
  int64_t size() { return static_cast<int64_t>(get().size()); }

 private:
  const protocol::Envelope& env_;
  const std::string* text_;
  std::optional<std::string> built_;
};

}  // namespace

bool isSeatType(const std::string& t) {
  return t == "I" || t == "J" || t == "K" || t == "L" || t == "R";
}

receiver::receiver(receiveHost& host, receiverDeps d)
    : host_(host), d_(std::move(d)), callSink_(d_.ports->calls) {}

ReceiveEnd receiver::Receive(const std::string& envelopeJSON, const ReceiveOrigin& origin) {
  auto parsed = protocol::UnmarshalEnvelope(envelopeJSON);
  if (!parsed.ok()) {
    host_.wakeLoad();
    return kEndBrokenFrame;
  }
  return receive(*parsed, &envelopeJSON, false, origin);
}

ReceiveEnd receiver::ReceiveAhead(const protocol::Envelope& env) {
  return receive(env, nullptr, true, ReceiveOrigin::Live());
}

ReceiveEnd receiver::receive(const protocol::Envelope& env, const std::string* given,
                             bool ahead, const ReceiveOrigin& origin) {
  envelopeText envelopeJSON(env, given);
  const receiveRoad road = origin.road;
  host_.wakeLoad();
  if (env.ID.empty() || env.C.empty()) return kEndNamelessFrame;
  const std::string& chat = env.C;
  const std::string cls = env.Class();
  std::string type, sender;

  auto end = [&](const ReceiveEnd& word) {
    if (log::Enabled(log::Level::kDebug)) {
      log::Debug("приём: кадр", {{"исход", word},
                                 {"тип", type},
                                 {"класс", cls},
                                 {"от", sender},
                                 {"чат", chat},
                                 {"путь", roadName(road)}});
    }
    return word;
  };
  // What the road may carry, before anything acts on the envelope.
  auto carries = [&](frameKind kind) { return roadCarries(origin, kind, chat); };
  if (!roadAdmitsChat(origin, chat)) return end(refusedEnd(road));
  if (env.Route == kKnockRoute && !carries(frameKind::knock)) return end(refusedEnd(road));
  if (!cls.empty() && !carries(frameKind::syncFrame)) return end(refusedEnd(road));
  if (host_.dropsSyncFrame(chat, cls, env.Rt)) return end(kEndSyncDropped);

  // Knocks come to mailbox chats, which are no chats of the node's.
  if (env.Route == kKnockRoute) {
    SafetyPort& safety = *d_.ports->safety;
    if (const std::string box = safety.MailboxChatID(); !box.empty() && box == chat) {
      safety.handleKnock(envelopeJSON.get());
      return end(kEndKnock);
    }
    if (auto hook = safety.heldMailbox(chat)) {
      hook(envelopeJSON.get());
      return end(kEndKnockHeld);
    }
  }

  // Past the knocks, which hold their ids to a bound of their own.
  if (env.ID.size() > protocol::kMaxEnvelopeIDBytes) return end(kEndOversizedID);

  // A participation that cannot be read now is not a departure: such an
  // envelope goes on through the pipeline, which decides on stored facts.
  auto verdictRes = host_.verdictOf(chat);
  if (!verdictRes.ok()) {
    log::Warn("узел: участие не прочитано", {{"chat", chat}, {"err", verdictRes.error()}});
  } else if (*verdictRes == sync::kGone) {
    return end(kEndChatGone);
  }
  const bool notMember = verdictRes.ok() && !sync::AcceptsNew(*verdictRes);

  // A repeat of an envelope still on its way to the log is known too.
  if (d_.engine->handedOnAhead(chat, env.ID)) return end(kEndKnown);
  // Known only as itself: another envelope under its id (of another chat,
  // or a member's under an id it saw) keeps nothing out. This one is then
  // judged as itself: a kind the log keeps is refused at its write, and a
  // collection record, never logged, reaches its store.
  if (auto known = LogHoldsSame(*d_.store, chat, env.ID, envelopeJSON.get()); !known.ok()) {
    log::Warn("приём: не спросить лог о конверте", {{"id", env.ID}, {"err", known.error()}});
  } else if (*known) {
    return end(kEndKnown);
  }

  // The text joins the record only on the way to the log: the exchange
  // frames that end on a lane (a chunk frame runs to megabytes) never need
  // a copy of it.
  storage::RawEnvelope raw{env.ID, chat, env.TS, "", "recv", "", "", 0};
  // Decoded once: the pipeline takes this event as it is.
  auto decoder = NewNotingDecoder(d_.keys);
  auto decoded = decoder->DecodeParsed(raw, env);
  // A chat's frames are taken in the order they came: one that does not go
  // ahead itself (a sync exchange, a file frame, a membership event) reads
  // the log only once the chat's messages handed on ahead committed.
  if (!ahead || !decoded.ok() || !d_.engine->goesAhead(decoded->Type)) {
    d_.engine->waitForAhead(chat);
  }

  if (decoded.ok()) {
    Event& ev = *decoded;
    type = ev.Type;
    sender = ev.Sender;
    // Refused before the quarantine lets a held copy go: a member must not
    // free a held envelope by naming it on a road that may not carry it.
    if (!carries(kindOf(type))) return end(refusedEnd(road));
    if (refusedLateBefore(env) || refusesLate(ev, env, origin)) return end(kEndGivenUpLate);
    // A held copy goes from the quarantine now only when this frame ends
    // here, short of the log; one on its way to the log stays held until
    // the envelope committed (afterIntake), so that a stop in between
    // leaves it where it was.
    const bool logged = kindOf(type) == frameKind::chatEvent &&
                        !(notMember && ClassifyEventType(type) != kCategoryMembership) &&
                        cls.empty();
    // Only the held envelope itself: any member can send a frame that is
    // never logged (typing, presence) under another's held id.
    if (!logged && d_.quarantine->Has(raw.ChatID, env.ID)) {
      raw.JSON = envelopeJSON.get();
      releaseHeld(raw);
    }
    if (isSyncFrame(type)) {
      json::Value f = fieldsOf(ev);
      if (type == "CRQ") {
        if (const std::string route(f.GetString("mt")); !route.empty()) {
          const EpochPair pair = EpochPairFor(*d_.keys, chat, env);
          if (pair.Found) host_.noteAskerEpoch(chat, route, pair.Meta, pair.Content);
        }
      }
      if (!env.Rt.empty()) f.Set("rt", env.Rt);
      if (auto err = d_.ports->history->reconcile(host_.reconciler(), chat, f); !err.ok()) {
        log::Error("узел: переговоры", {{"type", type}, {"err", err}});
      }
      return end(kEndReconcile);
    }
    if (notMember && ClassifyEventType(type) != kCategoryMembership) return end(kEndLeftChat);
    if (isFileFrame(type)) {
      // Requests and beacons are repeated by their senders: they go first
      // when a flood passes the lane's byte bound. The frame's fields weigh
      // what it holds on the lane (the fields taken from its metadata come
      // out of them) without writing its text back.
      const bool droppable = type == "BRQ" || type == "BRA";
      d_.fileLane->submit([this, chat, type, f = takeFields(ev), b = env.B] {
        if (auto t = files()) {
          // The frame running is counted in the depth.
          const bool more = d_.fileLane->depth() > 1;
          if (auto err = t->Handle(chat, f, b, more); !err.ok()) {
            log::Error("узел: обмен файлами", {{"type", type}, {"err", err}});
          }
        }
        d_.ports->files->wakeStalledOnExchange(chat, f);
      }, static_cast<int64_t>(protocol::EnvelopeFieldBytes(env)), droppable);
      return end(kEndFileSync);
    }
    raw.JSON = envelopeJSON.get();
    if (type == "SV") {
      d_.ports->collections->stateValue(ev, raw, origin);
      return end(kEndStateValue);
    }
    const int64_t frameBytes = envelopeJSON.size();
    if (type == "PR") {
      d_.ephemeralLane->submit([this, ev] { d_.ports->safety->presence(ev); }, frameBytes, true);
      return end(kEndPresence);
    }
    if (type == "FW") {
      d_.ephemeralLane->submit([this, ev] { d_.ports->safety->forward(ev); }, frameBytes, false);
      return end(kEndForward);
    }
    if (isCallFrame(type)) {
      d_.callLane->submit([this, ev] { receiveCallFrame(ev); });
      if (isNeverLogged(type)) return end(kEndCallFrame);
    } else if (isNeverLogged(type)) {
      if (type == "TY") {
        d_.ephemeralLane->submit([this, chat, ev] { host_.noteTyping(chat, ev); }, frameBytes,
                                 true);
      }
      return end(kEndEphemeral);
    }
  }

  if (!decoded.ok() && !carries(frameKind::undecoded)) return end(refusedEnd(road));
  if (!cls.empty()) {
    log::Debug("приём: кадр переговоров не разобран — в карантин ему нельзя",
               {{"chat", chat}, {"class", cls}, {"id", env.ID}});
    if (!decoded.ok() && Is(decoded.error(), ErrNoEpoch)) {
      host_.askChatKeyAsync(chat, "вопрос о ключе не задан");
    }
    return end(kEndSyncUnparsed);
  }
  if (notMember && !decoded.ok()) return end(kEndLeftChatUnparsed);

  if (!decoded.ok()) raw.JSON = envelopeJSON.get();
  raw.EventType = type;
  raw.Sender = sender;
  if (!ahead) {
    afterIntake(raw, d_.engine->HandleLive(raw, decoded), road == receiveRoad::live);
    return end(kEndIntake);
  }
  // The lane goes on with its next frame while an envelope handed on ahead
  // commits; what follows its outcome runs once it is known, after the
  // commit.
  d_.engine->HandleLiveAhead(raw, std::move(decoded), [this, raw](const Error& handled) {
    afterIntake(raw, handled, true);
  });
  return end(kEndIntake);
}

void receiver::afterIntake(const storage::RawEnvelope& raw, const Error& handled, bool live) {
  const std::string& chat = raw.ChatID;
  const std::string& type = raw.EventType;
  // A tombstone closes once the envelope is in the log, not while it only
  // waits in quarantine (which may still evict it).
  host_.noteLiveHandled(raw, handled);
  // Committed: a copy held before goes now, not before. Only a copy of
  // this very envelope: whatever another envelope under the same id came
  // to says nothing of the held one.
  if (handled.ok()) releaseHeld(raw);
  if (const Error& err = handled; !err.ok()) {
    if (!Is(err, ErrQuarantined) && IsPermanentReject(err)) {
      if (auto qerr = d_.quarantine->RejectSame(chat, raw.EnvelopeID, raw.JSON, "rule");
          !qerr.ok()) {
        log::Error("карантин: не записать отказ", {{"id", raw.EnvelopeID}, {"err", qerr}});
      }
      log::Warn("узел: событие отвергнуто окончательно",
                {{"chat", chat}, {"id", raw.EnvelopeID}, {"type", type}, {"err", err}});
    }
  }

  if (type.empty()) {
    d_.changes->notify();
  } else {
    d_.changes->notifyEvent(chat, type);
  }
  host_.afterMembershipChange(chat, type);
  // The guard forwards only what the log holds (held and dropped envelopes
  // never reach it), and only while on duty; only what came live, so that
  // two nodes of one account never hand one envelope back and forth.
  if (live) d_.ports->safety->forwardToVault(chat, raw.JSON);
  if (isSeatType(type)) host_.announceStateAsync(chat);
}

bool receiver::refusesLate(const Event& ev, const protocol::Envelope& env,
                           const ReceiveOrigin& origin) {
  // A state answer is a member's copy of records as history is of the
  // log: it carries the person's past to a node that came later, and is
  // judged only where this node could have taken the record live. The
  // local apply runs this node's own writes and its waiting records again,
  // each judged on the road that first brought it.
  const bool history =
      origin.road == receiveRoad::historyAnswer || origin.road == receiveRoad::stateAnswer;
  if (origin.road != receiveRoad::live && origin.road != receiveRoad::forwarded && !history) {
    return false;
  }
  const int64_t at = origin.arrivedAt != 0 ? origin.arrivedAt : host_.wallMS() * 1000;
  Error err = history ? RefuseLateGivenUpKeyFromHistory(*d_.keys, ev, at,
                                                        ChatPresentSince(*d_.store, ev.ChatID),
                                                        d_.store)
                      : RefuseLateGivenUpKey(*d_.keys, ev, at, d_.store);
  if (err.ok()) return false;
  log::Warn("приём: событие отвергнуто окончательно",
            {{"chat", ev.ChatID}, {"id", ev.ID}, {"type", ev.Type}, {"err", err}});
  if (ev.Type == "CK") d_.keys->NoteRefusedCK(ev);
  // Remembered, so that the same envelope brought by history later is
  // refused too; the live roads judge it by arrival again anyway.
  if (Error nerr = noteRefusedLate(*d_.store, ev.ChatID, env.ID, lateRefusalMark(env));
      !nerr.ok()) {
    log::Error("приём: отказ по приходу не запомнен", {{"id", env.ID}, {"err", nerr}});
  }
  return true;
}

// The decoder asks the same of what comes with its text (the history
// answers' roads); this road decodes before its text joins the record.
bool receiver::refusedLateBefore(const protocol::Envelope& env) {
  std::optional<std::string> mark = d_.keys->RefusedLate(env.C, env.ID);
  return mark && *mark == lateRefusalMark(env);
}

void receiver::releaseHeld(const storage::RawEnvelope& raw) {
  if (!d_.quarantine->Has(raw.ChatID, raw.EnvelopeID)) return;
  if (auto err = d_.quarantine->ReleaseSame(raw.ChatID, raw.EnvelopeID, raw.JSON); !err.ok()) {
    log::Error("карантин: не снять запись", {{"id", raw.EnvelopeID}, {"err", err}});
  }
}

void receiver::receiveCallFrame(const Event& ev) {
  auto seat = d_.store->GetIntroduction(ev.ChatID, ev.Sender);
  if (!seat.ok() || !seat->has_value() || !(*seat)->IsActive) {
    log::Debug("звонок: отправитель без места",
               {{"chat", ev.ChatID}, {"sender", ev.Sender}, {"type", ev.Type}});
    return;
  }
  std::shared_ptr<CallSink> sink;
  {
    std::lock_guard lk(callMu_);
    sink = callSink_;
  }
  if (!sink) return declineUnsupported(ev);
  sink->Handle(ev.ChatID, callFrameFrom(ev));
}

json::Value callFrameFrom(const Event& ev) {
  json::Value f = json::Value::MakeObject();
  for (const json::Value* part : {&ev.Meta, ev.Content ? &*ev.Content : nullptr}) {
    if (part == nullptr || !part->IsObject()) continue;
    for (const auto& [k, v] : part->object()) f.Set(k, v);
  }
  f.Set("T", ev.Type);
  f.Set("S", ev.Sender);
  if (f.Find("st") == nullptr && ev.TS > 0) f.Set("st", ev.TS / 1000);
  return f;
}

std::optional<std::string> receiver::offerNeedingDecline(const Event& ev, const std::string& self,
                                                         int64_t nowMS) const {
  if (ev.Type != "CO" || ev.Sender == self) return std::nullopt;
  // The metadata's id and the envelope's time: content fields are the
  // sender's to set, so a stale offer could otherwise pass for a fresh one.
  const std::string cid(ev.Meta.IsObject() ? ev.Meta.GetString("cid") : "");
  if (cid.empty()) return std::nullopt;
  const int64_t at = ev.TS / 1000;
  if (at < nowMS - kUnsupportedDeclineWindowMS || at > nowMS + kUnsupportedDeclineWindowMS) {
    return std::nullopt;
  }
  return cid;
}

bool declinedOffers::mark(const std::string& cid, int64_t nowMS) {
  if (at_.count(cid) > 0) return false;
  std::erase_if(at_, [&](const auto& e) { return nowMS - e.second > kUnsupportedDeclineWindowMS; });
  if (at_.size() >= kMaxDeclinedOffers) {
    if (!fullLogged_) {
      fullLogged_ = true;
      log::Warn("звонок: отказов слишком много — новые предложения без ответа",
                {{"limit", static_cast<int64_t>(kMaxDeclinedOffers)}});
    }
    return false;
  }
  fullLogged_ = false;
  at_.emplace(cid, nowMS);
  return true;
}

bool receiver::markDeclined(const std::string& cid, int64_t nowMS) {
  std::lock_guard lk(callMu_);
  return declined_.mark(cid, nowMS);
}

void receiver::declineUnsupported(const Event& ev) {
  const int64_t now = host_.wallMS();
  auto cid = offerNeedingDecline(ev, host_.ownDID(), now);
  if (!cid || !markDeclined(*cid, now)) return;
  json::Value f = json::Value::MakeObject();
  f.Set("cid", *cid);
  f.Set("dr", "unsupported");
  f.Set("D", host_.ownDevice());
  if (auto err = host_.publishCallFrame(ev.ChatID, "CD", f); !err.ok()) {
    log::Warn("звонок: отказ не ушёл", {{"chat", ev.ChatID}, {"cid", *cid}, {"err", err}});
  }
  if (auto err = host_.publishCallFrame(ev.ChatID, "CR", f); !err.ok()) {
    log::Warn("звонок: запись отказа не ушла", {{"chat", ev.ChatID}, {"cid", *cid}, {"err", err}});
  }
}

void receiver::SetCallSink(std::shared_ptr<CallSink> sink) {
  std::lock_guard lk(callMu_);
  callSink_ = sink ? std::move(sink) : d_.ports->calls;
}

bool receiver::callLive() {
  std::lock_guard lk(busyMu_);
  return callLive_;
}

std::shared_ptr<fileExchange> receiver::files() {
  std::lock_guard lk(filesMu_);
  if (!transfer_ && !filesStopped_) transfer_ = d_.ports->transfer->makeTransfer();
  return transfer_;
}

void receiver::stopFiles() {
  std::shared_ptr<fileExchange> t;
  {
    std::lock_guard lk(filesMu_);
    filesStopped_ = true;
    t = transfer_;
  }
  if (t) t->Stop();
}

std::array<int64_t, 6> receiver::ReceiveLanes() const {
  return {d_.callLane->depth(),      d_.callLane->peak(), d_.ephemeralLane->depth(),
          d_.ephemeralLane->peak(), d_.fileLane->depth(), d_.fileLane->peak()};
}

void receiver::SetReceivePriority(const std::vector<std::string>& onScreen, bool callLive) {
  {
    std::lock_guard lk(busyMu_);
    callLive_ = callLive;
  }
  host_.releaseOpened(onScreen);
  d_.ports->transfer->SetOpen(onScreen);
  // Held for the calls: the transport may be detached meanwhile.
  const auto net = host_.transport();
  if (auto* p = dynamic_cast<receivePriority*>(net.get())) {
    p->SetForegroundChats(onScreen);
    p->SetCallLive(callLive);
  }
}

ReceiveStatsRecord receiver::ReceiveStats() {
  ReceiveStatsRecord r;
  auto net = host_.transport();
  if (auto* st = dynamic_cast<transportStats*>(net.get())) {
    r.TransportQueue = st->QueueDepth();
    r.Backlogged = r.TransportQueue > 1024;
    for (const auto& [chat, n] : st->LaneDepths()) r.ChatLanes.push_back({chat, n});
    std::sort(r.ChatLanes.begin(), r.ChatLanes.end(),
              [](const ChatLaneDepth& a, const ChatLaneDepth& b) {
                if (a.Queued != b.Queued) return a.Queued > b.Queued;
                return a.ChatID < b.ChatID;
              });
    std::tie(r.BlobQueued, r.BlobPeak) = st->BlobStats();
    r.MiscQueued = st->MiscDepth();
  }
  std::tie(r.HistoryInFlight, r.HistoryDeferred) = host_.historyAskStats();
  auto lanes = ReceiveLanes();
  r.CallQueued = lanes[0];
  r.CallPeak = lanes[1];
  r.EphemeralQueued = lanes[2];
  r.EphemeralPeak = lanes[3];
  r.FileQueued = lanes[4];
  r.FilePeak = lanes[5];
  std::tie(r.Overloaded, r.LoadShare) = host_.ReceiveLoad();
  const liveCommits::Stats commits = d_.engine->commits().stats();
  r.LiveCommits = commits.transactions;
  r.LiveCommitted = commits.works;
  r.LiveWidest = commits.widest;
  std::tie(r.HistoryBatches, r.HistoryBatched) = d_.engine->groupBatches();
  return r;
}

Result<int> receiver::Sweep(const std::string& chat) {
  VOX_ASSIGN_OR_RETURN(int restored, RestoreKeyEpochs(d_.store, d_.chainKeys, chat, d_.store));
  if (restored > 0) {
    if (auto err = d_.store->ResetDelivered(chat); !err.ok()) {
      return Errorf("node: reset delivered after key restore: %w", err);
    }
  }
  auto swept = d_.engine->Sweep(chat);
  if (swept.ok()) {
    auto held = d_.engine->lock(chat);
    auto refused = RefuseGivenUpWaits(*d_.store, *d_.keys, d_.engine->decoder(), chat);
    if (!refused.ok()) {
      log::Warn("узел: ждущие под отданным ключом не отвергнуты",
                {{"chat", chat}, {"err", refused.error()}});
    }
  }
  if (swept.ok() && *swept > 0) {
    d_.changes->notify();
    host_.evaluateParticipation(chat);
    d_.ports->membership->claimChannelSeat(chat);
  }
  return swept;
}

}  // namespace vox::engine
