// Receiving: one received envelope is sorted, in a fixed order, into knocks,
// chats the node left, envelopes already logged, history-sync frames, the
// file, ephemeral and call lanes, and the pipeline.
#include <algorithm>
#include <set>

#include "base/log.h"
#include "engine/core/node.h"
#include "protocol/envelope.h"

namespace vox::engine {
namespace {

bool isSyncFrame(const std::string& t) { return t == "CRQ" || t == "CRS" || t == "CSA"; }

bool isFileFrame(const std::string& t) {
  static const std::set<std::string> k{"BRA", "BRC", "BSC", "BRN", "BRQ", "BRS"};
  return k.count(t) > 0;
}

bool isCallFrame(const std::string& t) {
  static const std::set<std::string> k{"CD", "CE", "CJ", "CL", "CN",
                                       "CO", "CQ", "CR", "CS", "CX"};
  return k.count(t) > 0;
}

// The metadata fields of an event with its type and sender put back.
json::Value fieldsOf(const Event& ev) {
  // Meta that is not an object is replaced by an empty one, so a handler still gets an object,
  // holding just T and S.
  json::Value f = ev.Meta.IsObject() ? ev.Meta : json::Value::MakeObject();
  f.Set("T", ev.Type);
  f.Set("S", ev.Sender);
  return f;
}

}  // namespace

// Returns a word naming where the envelope ended up. The first check or lane that claims it
// returns, and whatever returns before HandleLive is neither handled by the engine nor announced
// through notify here.
ReceiveEnd Node::Receive(const std::string& envelopeJSON) {
  if (sampler_) sampler_->wake();

  auto parsed = protocol::UnmarshalEnvelope(envelopeJSON);
  if (!parsed.ok()) return kEndBrokenFrame;
  const protocol::Envelope& env = *parsed;
  if (env.ID.empty() || env.C.empty()) return kEndNamelessFrame;
  const std::string& chat = env.C;
  const std::string cls = env.Class();
  std::string type, sender;

  // Captures type and sender by reference, so the debug line shows them as they stand at the
  // return: both empty until decoding has succeeded.
  auto end = [&](const ReceiveEnd& word) {
    if (log::Enabled(log::Level::kDebug)) {
      log::Debug("приём: кадр",
                 {{"исход", word}, {"тип", type}, {"класс", cls}, {"от", sender}, {"чат", chat}});
    }
    return word;
  };
  if (dropsSyncFrame(chat, cls, env.Rt)) return end(kEndSyncDropped);

  // A participation that cannot be read now is not a departure: such an
  // envelope goes on through the pipeline, which decides on stored facts.
  auto verdictRes = participationOf(chat);
  if (!verdictRes.ok()) {
    log::Warn("узел: участие не прочитано", {{"chat", chat}, {"err", verdictRes.error()}});
  } else if (*verdictRes == "gone") {
    return end(kEndChatGone);
  }
  // Stays false when the participation could not be read, so a failed read never drops an envelope
  // as belonging to a left chat.
  const bool notMember = verdictRes.ok() && *verdictRes != "member";

  // Asked before decoding, so an envelope already in the log is neither decoded nor dispatched to
  // a lane again. A failed lookup does not stop the intake; the envelope goes on as if new.
  if (auto known = store_->HasRawEnvelope(env.ID); !known.ok()) {
    log::Warn("приём: не спросить лог о конверте", {{"id", env.ID}, {"err", known.error()}});
  } else if (*known) {
    return end(kEndKnown);
  }

  // Type and sender are blank because they are known only after decoding; they are filled in just
  // before the engine gets the envelope.
  storage::RawEnvelope raw{env.ID, chat, env.TS, envelopeJSON, "recv", "", "", 0};
  auto decoded = NewStoreDecoder(keys_)->Decode(raw);

  if (decoded.ok()) {
    const Event& ev = *decoded;
    type = ev.Type;
    sender = ev.Sender;
    // The envelope can be read now, so its quarantine entry is released before routing: several
    // branches below return without reaching the engine.
    if (auto err = quarantine_->Release(env.ID); !err.ok()) {
      log::Error("карантин: не снять запись", {{"id", env.ID}, {"err", err}});
    }
    if (isSyncFrame(type)) {
      if (parts_.reconcile) {
        json::Value f = fieldsOf(ev);
        // The rt value travels on the envelope, not among the event's fields, so it is copied in
        // for the handler.
        if (!env.Rt.empty()) f.Set("rt", env.Rt);
        if (auto err = parts_.reconcile(chat, f); !err.ok()) {
          log::Error("узел: переговоры", {{"type", type}, {"err", err}});
        }
      }
      return end(kEndReconcile);
    }
    // Membership events pass even for a non-member, since they may be what changes the
    // participation. Sync frames have already returned above, so this check does not hold them
    // back.
    if (notMember && ClassifyEventType(type) != kCategoryMembership) return end(kEndLeftChat);
    if (isFileFrame(type)) {
      // The job runs after this call may have returned, so it captures copies of the chat, fields
      // and body. files() is asked when the job runs and may give nothing by then.
      fileLane_.submit([this, chat, type, f = fieldsOf(ev), b = env.B] {
        auto t = files();
        if (!t) return;
        if (auto err = t->Handle(chat, f, b); !err.ok()) {
          log::Error("узел: обмен файлами", {{"type", type}, {"err", err}});
        }
      });
      return end(kEndFileSync);
    }
    if (type == "SV") {
      if (parts_.stateValue) parts_.stateValue(ev, raw);
      return end(kEndStateValue);
    }
    if (type == "PR") {
      ephemeralLane_.submit([this, ev] {
        if (parts_.presence) parts_.presence(ev);
      });
      return end(kEndPresence);
    }
    if (type == "FW") {
      ephemeralLane_.submit([this, ev] {
        if (parts_.forward) parts_.forward(ev);
      });
      return end(kEndForward);
    }
    if (isCallFrame(type)) {
      // A call frame of a logged type takes both ways: it is queued for the call sink here and
      // then falls through to the pipeline. A never-logged one ends here.
      callLane_.submit([this, ev] { receiveCallFrame(ev); });
      if (isNeverLogged(type)) return end(kEndCallFrame);
    } else if (isNeverLogged(type)) {
      if (type == "TY") {
        ephemeralLane_.submit([this, chat, ev] {
          if (parts_.typing) parts_.typing(chat, ev);
        });
      }
      return end(kEndEphemeral);
    }
  }

  // An envelope with a class that no branch above claimed stops here, before the engine could
  // quarantine it. If decoding failed for want of a key epoch, the chat key is asked for.
  if (!cls.empty()) {
    log::Debug("приём: кадр переговоров не разобран — в карантин ему нельзя",
               {{"chat", chat}, {"class", cls}, {"id", env.ID}});
    if (!decoded.ok() && Is(decoded.error(), ErrNoEpoch)) {
      askChatKeyAsync(chat, "вопрос о ключе не задан");
    }
    return end(kEndSyncUnparsed);
  }
  // Without a decoded type it cannot be told whether this is a membership event, so for a
  // non-member it is dropped.
  if (notMember && !decoded.ok()) return end(kEndLeftChatUnparsed);

  raw.EventType = type;
  raw.Sender = sender;
  Error handled = engine_->HandleLive(raw);
  // A tombstone closes once the envelope is in the log, not while it only
  // waits in quarantine (which may still evict it).
  history_->noteLiveHandled(raw, handled);
  if (const Error& err = handled; !err.ok()) {
    // A quarantined envelope is still waiting, so it is not marked as refused; only a permanent
    // reject is recorded under the rule reason.
    if (!Is(err, ErrQuarantined) && IsPermanentReject(err)) {
      if (auto qerr = quarantine_->RejectByID(chat, env.ID, "rule"); !qerr.ok()) {
        log::Error("карантин: не записать отказ", {{"id", env.ID}, {"err", qerr}});
      }
      log::Warn("узел: событие отвергнуто окончательно",
                {{"chat", chat}, {"id", env.ID}, {"type", type}, {"err", err}});
    }
  }

  // An envelope that could not be decoded has no type to announce, so listeners get the general
  // notice instead.
  if (type.empty()) {
    notify();
  } else {
    notifyEvent(chat, type);
  }
  afterMembershipChange(chat, type);
  if (type == "I" || type == "J" || type == "K" || type == "L" || type == "R") {
    history_->announceStateAsync(chat);
  }
  // Says that the envelope was handed to the pipeline, not that it was applied: quarantined and
  // rejected ones end with the same word.
  return end(kEndIntake);
}

void Node::receiveCallFrame(const Event& ev) {
  // Checked on the call lane when the job runs, so the seat counts as it stands then, not as it
  // stood on arrival.
  if (!keys_->Seat(ev.ChatID, ev.Sender).Seated) {
    log::Debug("звонок: отправитель без места",
               {{"chat", ev.ChatID}, {"sender", ev.Sender}, {"type", ev.Type}});
    return;
  }
  std::shared_ptr<CallSink> sink;
  {
    // The pointer is copied under the lock and used after it is released: the sink stays alive if
    // it is replaced meanwhile, and Handle does not run with callMu_ held.
    std::lock_guard lk(callMu_);
    sink = callSink_;
  }
  if (!sink) {
    log::Debug("звонок: не поддержан — приёмника нет", {{"chat", ev.ChatID}, {"type", ev.Type}});
    return;
  }
  sink->Handle(ev.ChatID, fieldsOf(ev));
}

std::array<int64_t, 6> Node::ReceiveLanes() const {
  // ReceiveStats reads these by index: 0 and 1 are the call lane's depth and peak, 2 and 3 the
  // ephemeral lane's, 4 and 5 the file lane's. Keep both in step.
  return {callLane_.depth(),      callLane_.peak(), ephemeralLane_.depth(),
          ephemeralLane_.peak(), fileLane_.depth(), fileLane_.peak()};
}

void Node::SetReceivePriority(const std::vector<std::string>& onScreen, bool callLive) {
  {
    std::lock_guard lk(busyMu_);
    callLive_ = callLive;
  }
  tail_->releaseOpened(onScreen);
  // Held for the calls: the transport may be detached meanwhile.
  const auto net = transport();
  // The cast gives null both with no transport attached and with one lacking this interface;
  // callLive_ has been stored either way.
  if (auto* p = dynamic_cast<receivePriority*>(net.get())) {
    p->SetForegroundChats(onScreen);
    p->SetCallLive(callLive);
  }
}

std::pair<bool, double> Node::ReceiveLoad() const { return receiveLoad(&load_); }

ReceiveStatsRecord Node::ReceiveStats() {
  ReceiveStatsRecord r;
  auto net = transport();
  if (auto* st = dynamic_cast<transportStats*>(net.get())) {
    r.TransportQueue = st->QueueDepth();
    // Strictly above the limit: a depth of 1024 is not backlogged, 1025 is.
    r.Backlogged = r.TransportQueue > 1024;
    for (const auto& [chat, n] : st->LaneDepths()) r.ChatLanes.push_back({chat, n});
    std::sort(r.ChatLanes.begin(), r.ChatLanes.end(),
              [](const ChatLaneDepth& a, const ChatLaneDepth& b) {
                // Longest queue first, ties by chat ID: a with 3, b with 3 and c with 5 come out
                // as c, a, b.
                if (a.Queued != b.Queued) return a.Queued > b.Queued;
                return a.ChatID < b.ChatID;
              });
    std::tie(r.BlobQueued, r.BlobPeak) = st->BlobStats();
    r.MiscQueued = st->MiscDepth();
  }
  r.HistoryInFlight = history_->asksHoldingGate();
  r.HistoryDeferred = history_->deferredAsks();
  auto lanes = ReceiveLanes();
  r.CallQueued = lanes[0];
  r.CallPeak = lanes[1];
  r.EphemeralQueued = lanes[2];
  r.EphemeralPeak = lanes[3];
  r.FileQueued = lanes[4];
  r.FilePeak = lanes[5];
  std::tie(r.Overloaded, r.LoadShare) = ReceiveLoad();
  return r;
}

Result<int> Node::Sweep(const std::string& chat) {
  // Key epochs are restored before the sweep so that it can use them. If any came back, the chat's
  // delivered marks are reset first, and a failed reset ends the call without sweeping.
  VOX_ASSIGN_OR_RETURN(int restored, RestoreKeyEpochs(store_, parts_.chainKeys.get(), chat));
  if (restored > 0) {
    if (auto err = store_->ResetDelivered(chat); !err.ok()) {
      return Errorf("node: reset delivered after key restore: %w", err);
    }
  }
  auto swept = engine_->Sweep(chat);
  // The result is the sweep's own count, not the number of restored epochs. Zero or an error is
  // returned without a notice or a new look at the participation.
  if (swept.ok() && *swept > 0) {
    notify();
    evaluateParticipation(chat);
  }
  return swept;
}

}  // namespace vox::engine
