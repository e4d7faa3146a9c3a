#include "engine/history/sync_adapter.h"

#include <algorithm>

#include "base/log.h"
#include "engine/chatkeys/keysource.h"
#include "engine/core/origin.h"
#include "engine/membership/late_given_up.h"
#include "engine/pipeline/decoder.h"
#include "engine/pipeline/event_types.h"
#include "protocol/envelope.h"
#include "sync/participation.h"

namespace vox::engine {

namespace {

bool isSyncFrameType(const std::string& t) { return t == "CRQ" || t == "CRS" || t == "CSA"; }

// A failure that left the envelope out of the log: the store failed before
// (or while) writing it. Waits of the decoder or of a projection leave the
// row logged for a later sweep.
bool missedTheLog(storage::EventLog& log, const std::string& chat, const std::string& id) {
  auto logged = log.HasRawEnvelope(chat, id);
  return !logged.ok() || !*logged;
}

// A node on its way out of a chat takes only its membership journal from
// history. The type an answer names per envelope is the responder's word:
// an envelope that opens is judged by its own type, and one that does not
// yet by the claim (it is logged unread, and counts nowhere until read).
bool keptWhileLeaving(Decoder& dec, const storage::RawEnvelope& raw,
                      const std::string& claimed) {
  auto ev = dec.Decode(raw);
  const std::string& type = ev.ok() ? ev->Type : claimed;
  return ClassifyEventType(type) == kCategoryMembership;
}

// The type an envelope of a history answer opens to, read from its
// metadata without checking its signature: what the road may carry
// depends on the kind alone, and the pipeline checks the rest. "" while
// it does not open.
// Its sender too, as the metadata names it (unchecked as well).
std::string typeWithin(KeySource& keys, Decoder& dec, const storage::RawEnvelope& raw,
                       const protocol::Envelope& env, std::string* sender) {
  const std::string enc = keys.ChatEncryption(raw.ChatID);
  if (enc == "basic" || enc == "enhanced") {
    EpochPair pair = EpochPairFor(keys, raw.ChatID, env);
    if (!pair.Found) return "";
    auto meta = json::Parse(pair.MetaPlain);
    if (!meta.ok()) return "";
    *sender = std::string(meta->GetString("S"));
    return std::string(meta->GetString("T"));
  }
  auto ev = dec.Decode(raw);
  if (ev.ok()) {
    *sender = ev->Sender;
    return ev->Type;
  }
  if (const auto* w = As<decodeWait>(ev.error()); w != nullptr) return w->type();
  return "";
}

// Whether the history road may carry the envelope, by the one table every
// road into the node answers to: a member's answer must not log a
// collection record, a sync or file frame, a knock or a never-logged frame
// under its id, which would make the real one "known" here and on every
// device that catches up from this node.
bool historyCarries(KeySource& keys, Decoder& dec, const storage::RawEnvelope& raw,
                    const protocol::Envelope& env, std::string* type, std::string* sender) {
  *type = env.Route == "knock" || !env.Class().empty() ? ""
                                                       : typeWithin(keys, dec, raw, env, sender);
  return roadCarries(ReceiveOrigin::HistoryAnswer(), EnvelopeKindOf(env.Route, env.Class(), *type),
                     raw.ChatID);
}

// An envelope under a key given up that this node could have taken live,
// judged by its arrival now as the live roads judge it, and remembered
// as they remember it. Opened in full only when the given-up keys may
// speak in it: its sender gave one up, or it is a join or an invite,
// which may name another's.
Error refusedLateFromHistory(KeySource& keys, Decoder& dec, storage::Store& st,
                             const storage::RawEnvelope& raw, const std::string& type,
                             const std::string& sender, int64_t nowMicros,
                             std::optional<std::optional<int64_t>>& present) {
  if (type != "J" && type != "I" && (sender.empty() || keys.GivenUpKeys(sender).empty())) return {};
  auto ev = dec.Decode(raw);
  if (!ev.ok()) return {};
  if (!present) present = ChatPresentSince(st, raw.ChatID);
  Error err = RefuseLateGivenUpKeyFromHistory(keys, *ev, nowMicros, *present, &st);
  if (err.ok()) return {};
  // What a refused "CK" named is withdrawn, as on the live road.
  if (ev->Type == "CK") keys.NoteRefusedCK(*ev);
  if (Error nerr = noteRefusedLate(st, raw.ChatID, raw.EnvelopeID, lateRefusalMarkOf(raw.JSON));
      !nerr.ok()) {
    log::Error("реконсиляция: отказ по приходу не запомнен", {{"id", raw.EnvelopeID}, {"err", nerr}});
  }
  return err;
}

// What a brought envelope turned out to be, as the log holds it after the
// pipeline: its own type once it opened; "" while unread, refused or not
// logged. The notices and membership work follow this, never the type the
// answer named.
std::string openedType(storage::EventLog& log, const std::string& chat, const std::string& id) {
  auto row = log.RawEnvelopeByID(chat, id);
  if (!row.ok() || !row->has_value()) return "";
  return (*row)->EventType;
}

// The envelopes the log holds unread after an answer brought them (types
// as openedType read them), noted as arrived at: each is judged by then
// once it opens.
void noteLoggedUnread(storage::Store& st, const std::string& chat,
                      const std::vector<storage::RawEnvelope>& raws,
                      const std::vector<std::string>& types, int64_t at) {
  std::vector<std::string> unread;
  for (size_t i = 0; i < raws.size() && i < types.size(); ++i) {
    if (!types[i].empty()) continue;
    auto logged = st.HasRawEnvelope(chat, raws[i].EnvelopeID);
    if (logged.ok() && *logged) unread.push_back(raws[i].EnvelopeID);
  }
  if (Error err = NoteUnreadArrivals(st, chat, unread, at); !err.ok()) {
    log::Error("реконсиляция: приход непрочитанных не записан", {{"chat", chat}, {"err", err}});
  }
}

}  // namespace

std::string syncFrameClass(const std::string& kind) {
  if (kind == "csa") return "a";
  if (kind == "crq") return "q";
  if (kind == "crs") return "r";
  return "";
}

std::string historyClaimOf(syncHost& node, const std::string& chat, const std::string& requester,
                           bool verified) {
  if (!requester.empty() && node.isPersonBlocked(requester)) return "person_blocked";
  const std::string mode = node.chatMode(chat);
  if (mode.empty()) return "chat_class_unknown";
  if (mode == "none" || (mode == "basic" && node.chatInviteMode(chat) == "open")) return "serve";
  if (requester.empty() || !verified) return "signature_unverified";
  if (requester == node.selfDID()) return "serve";
  auto seat = node.store().GetIntroduction(chat, requester);
  if (!seat.ok()) {
    log::Warn("узел: гейт истории не смог прочитать членство",
              {{"chat", chat}, {"requester", requester}, {"err", seat.error()}});
    return "membership_unreadable";
  }
  if (!seat->has_value()) return "seat_unknown";
  const storage::Introduction& s = **seat;
  if (s.HotPub.empty()) return "seat_without_key";
  if (s.IsActive) return "serve";
  if (s.LeftReason == "left") return "serve";
  if (s.LeftReason == "removed") return "excluded";
  return "exit_reason_unnamed";
}

std::string nodePeer::DID() { return node_.selfDID(); }

std::string nodePeer::Device() { return node_.device(); }

Result<std::vector<std::shared_ptr<EventForChunking>>> nodePeer::Events(const std::string& chat) {
  auto raws = node_.store().ListRawEnvelopes(chat);
  if (!raws.ok()) return raws.error();
  std::vector<std::shared_ptr<EventForChunking>> out;
  out.reserve(raws->size());
  std::unique_ptr<StoreDecoder> dec;
  std::shared_ptr<KeySource> keys;
  for (auto& raw : *raws) {
    std::string type = raw.EventType;
    if (type.empty()) {
      if (!keys) {
        keys = node_.keySource();
        dec = std::make_unique<StoreDecoder>(keys);
      }
      auto ev = dec->Decode(raw);
      // A row never read is no part of the history this node holds: its
      // type is unknown, and it is neither announced nor handed out.
      if (!ev.ok() || ev->Type.empty()) continue;
      // One that opens now is handed out only as its first read will keep
      // it: a kind the log never keeps leaves the log then, and an
      // envelope under a key its sender gave up, brought long after this
      // node learnt of it, is refused then. Served before, a newcomer
      // would take it as the person's past.
      if (FrameKindOf(ev->Type) != frameKind::chatEvent) continue;
      if (!JudgeLateGivenUpKeyAtFirstRead(*keys, node_.store(), raw, *ev, node_.wallMS() * 1000)
               .ok()) {
        continue;
      }
      type = ev->Type;
    }
    if (isSyncFrameType(type)) continue;
    auto e = std::make_shared<SimpleEvent>();
    e->ID = std::move(raw.EnvelopeID);
    e->TSMicros = raw.TS;
    e->Envelope = std::move(raw.JSON);
    e->EventType = std::move(type);
    out.push_back(std::move(e));
  }
  return out;
}

Result<engine::HistoryMark> nodePeer::HistoryMark(const std::string& chat) {
  auto m = node_.store().ChatLogMark(chat);
  if (!m.ok()) return m.error();
  return engine::HistoryMark{m->Events, m->LatestTS};
}

Error nodePeer::Ingest(const std::string& chat, const std::string& envelopeJSON,
                       const std::string& eventType) {
  auto env = protocol::UnmarshalEnvelope(envelopeJSON);
  if (!env.ok()) return Errorf("node: конверт из CRS не разобран: %w", env.error());
  if (env->ID.empty() || env->C.empty()) return Errorf("node: конверт из CRS без id или чата");
  if (env->ID.size() > protocol::kMaxEnvelopeIDBytes) {
    return Errorf("node: конверт из CRS с id длиннее %d байт", protocol::kMaxEnvelopeIDBytes);
  }
  // An answer about one chat carries only that chat's envelopes: filing a
  // foreign one would let a member of this chat plant ids that later make
  // genuine envelopes of the other chat look known.
  if (env->C != chat) {
    log::Warn("реконсиляция: конверт из CRS из чужого чата",
              {{"chat", chat}, {"конверт", env->C}, {"id", env->ID}});
    return Errorf("node: конверт из CRS из чужого чата %q", env->C);
  }
  storage::RawEnvelope raw;
  raw.EnvelopeID = env->ID;
  raw.ChatID = env->C;
  raw.TS = env->TS;
  raw.JSON = envelopeJSON;
  // A hint for the engine only: the logged row takes the envelope's own.
  raw.EventType = eventType;
  raw.Origin = "recv";
  std::string openedCK;
  {
    std::string opened, sender;
    const std::shared_ptr<KeySource> held = node_.keySource();
    KeySource& keys = *held;
    Decoder& dec = node_.engine().decoder();
    if (!historyCarries(keys, dec, raw, *env, &opened, &sender)) {
      log::Warn("реконсиляция: ответ истории несёт кадр, которого журнал не хранит — не берём",
                {{"chat", chat}, {"id", raw.EnvelopeID}, {"type", opened}});
      return PermanentReject("node: конверт %s (%s) не ходит ответом истории", raw.EnvelopeID,
                             opened);
    }
    openedCK = opened;
    std::optional<std::optional<int64_t>> present;
    if (Error late = refusedLateFromHistory(keys, dec, node_.store(), raw, opened, sender,
                                            node_.wallMS() * 1000, present);
        !late.ok()) {
      log::Warn("реконсиляция: событие отвергнуто", {{"id", raw.EnvelopeID}, {"err", late}});
      return late;
    }
  }
  if (!sync::AcceptsNew(node_.participation(chat))) {
    if (!keptWhileLeaving(node_.engine().decoder(), raw, eventType)) {
      return Errorf("node: покинутый чат берёт из истории только членство (%s)", raw.EnvelopeID);
    }
  }
  const int64_t arrived = node_.wallMS() * 1000;
  Error err = node_.engine().Handle(raw);
  const std::string type = openedType(node_.store(), chat, raw.EnvelopeID);
  noteLoggedUnread(node_.store(), chat, {raw}, {type}, arrived);
  if (protocol::IsCallEnvelopeType(type)) {
    log::Debug("кадр звонка приехал историей: движку не отдаётся, ложится в ленту",
               {{"chat", raw.ChatID}, {"type", type}});
  }
  node_.notifyEvent(raw.ChatID, type);
  if (!type.empty()) node_.afterMembershipChange(raw.ChatID, type);
  const bool rejected = IsPermanentReject(err);
  if (err) noteRefusedCKs({raw}, {openedCK});
  node_.forwardFromHistory({raw}, {{raw.EnvelopeID, rejected}});
  if (!err || rejected) return err;
  if (missedTheLog(node_.store(), chat, raw.EnvelopeID)) return err;
  return {};
}

// The pipeline's outcomes stand committed by now: a "CK" among the
// envelopes refused for a key its signer gave up, or waiting because only
// such a key holds its signature, has what it named withdrawn, as on the
// live road, by a decoder that notes it. Opened without noting its epochs
// live: an answer's old "CK" says nothing of the epoch the chat lives in.
void nodePeer::noteRefusedCKs(const std::vector<storage::RawEnvelope>& raws,
                              const std::vector<std::string>& openedTypes) {
  std::shared_ptr<StoreDecoder> noting;
  for (size_t i = 0; i < raws.size() && i < openedTypes.size(); ++i) {
    if (openedTypes[i] != "CK") continue;
    if (!noting) noting = NewNotingDecoder(node_.keySource());
    OpenedEpochs ignored;
    (void)noting->DecodeNotingLater(raws[i], ignored);
  }
}

Error nodePeer::IngestGroup(const std::string& chat, const std::vector<IngestItem>& items) {
  std::vector<storage::RawEnvelope> raws;
  std::vector<std::string> types;
  raws.reserve(items.size());
  // One batch's answers about the chat's keys serve every item.
  std::shared_ptr<KeySource> keys = NewPassKeys(node_.keySource());
  Decoder& dec = node_.engine().decoder();
  int refused = 0;
  std::string refusedID, refusedType;
  const int64_t now = node_.wallMS() * 1000;
  std::optional<std::optional<int64_t>> present;
  // The type each kept envelope's metadata names.
  std::vector<std::string> within;
  for (const auto& it : items) {
    auto env = protocol::UnmarshalEnvelope(it.EnvelopeJSON);
    if (!env.ok()) {
      log::Warn("реконсиляция: конверт из CRS не разобран", {{"err", env.error()}});
      continue;
    }
    if (env->ID.empty() || env->C.empty()) {
      log::Warn("реконсиляция: конверт из CRS без id или чата");
      continue;
    }
    // Counted with the answer's other refusals: one line per answer.
    if (env->ID.size() > protocol::kMaxEnvelopeIDBytes) {
      if (refused++ == 0) {
        refusedID = env->ID.substr(0, 32);
        refusedType.clear();
      }
      continue;
    }
    if (env->C != chat) {
      log::Warn("реконсиляция: конверт из CRS из чужого чата",
                {{"chat", chat}, {"конверт", env->C}, {"id", env->ID}});
      continue;
    }
    storage::RawEnvelope raw;
    raw.EnvelopeID = env->ID;
    raw.ChatID = chat;
    raw.TS = env->TS;
    raw.JSON = it.EnvelopeJSON;
    raw.EventType = it.EventType;
    raw.Origin = "recv";
    std::string opened, sender;
    if (!historyCarries(*keys, dec, raw, *env, &opened, &sender)) {
      if (refused++ == 0) {
        refusedID = raw.EnvelopeID;
        refusedType = opened;
      }
      continue;
    }
    if (Error late = refusedLateFromHistory(*keys, dec, node_.store(), raw, opened, sender, now,
                                            present);
        !late.ok()) {
      log::Warn("реконсиляция: событие отвергнуто", {{"id", raw.EnvelopeID}, {"err", late}});
      continue;
    }
    raws.push_back(std::move(raw));
    types.push_back(it.EventType);
    within.push_back(opened);
  }
  if (refused > 0) {
    log::Warn("реконсиляция: ответ истории несёт кадры, которых журнал не хранит — не берём",
              {{"chat", chat}, {"кадров", refused}, {"первый", refusedID}, {"type", refusedType}});
  }
  if (!raws.empty() && !sync::AcceptsNew(node_.participation(chat))) {
    std::vector<storage::RawEnvelope> kept;
    std::vector<std::string> keptTypes, keptWithin;
    for (size_t i = 0; i < raws.size(); ++i) {
      if (!keptWhileLeaving(dec, raws[i], types[i])) continue;
      kept.push_back(std::move(raws[i]));
      keptTypes.push_back(std::move(types[i]));
      keptWithin.push_back(std::move(within[i]));
    }
    if (kept.size() < raws.size()) {
      log::Info("реконсиляция: покинутый чат берёт только членство",
                {{"chat", chat}, {"было", raws.size()}, {"взято", kept.size()}});
    }
    raws.swap(kept);
    types.swap(keptTypes);
    within.swap(keptWithin);
  }
  if (raws.empty()) return {};

  std::map<std::string, bool> rejected;
  std::vector<std::pair<std::string, Error>> waits;
  Error chatErr = node_.engine().HandleGroup(chat, raws, [&](const Error& err, const storage::RawEnvelope& raw) {
    if (IsPermanentReject(err)) {
      rejected[raw.EnvelopeID] = true;
      log::Warn("реконсиляция: событие отвергнуто", {{"id", raw.EnvelopeID}, {"err", err}});
      return;
    }
    log::Debug("реконсиляция: событие ждёт добивки", {{"id", raw.EnvelopeID}, {"err", err}});
    waits.emplace_back(raw.EnvelopeID, err);
  });
  // The envelopes are logged: a failed sweep after them is retried later
  // and does not make the batch count as not taken.
  if (chatErr) log::Warn("реконсиляция: добивка чата после партии", {{"chat", chat}, {"err", chatErr}});
  noteRefusedCKs(raws, within);
  node_.forwardFromHistory(raws, rejected);
  std::vector<std::string> opened;
  opened.reserve(raws.size());
  for (const auto& raw : raws) opened.push_back(openedType(node_.store(), chat, raw.EnvelopeID));
  noteLoggedUnread(node_.store(), chat, raws, opened, now);
  node_.notifyEvents(chat, opened);
  int calls = 0;
  for (const auto& t : opened) {
    if (t.empty()) continue;
    node_.afterMembershipChange(chat, t);
    if (protocol::IsCallEnvelopeType(t)) ++calls;
  }
  if (calls > 0) {
    log::Debug("кадры звонка приехали историей: движку не отдаются, ложатся в ленту",
               {{"chat", chat}, {"кадров", calls}});
  }
  // Waits are fine: the rows are logged and a sweep retries them. An
  // envelope the store failed to log did not arrive, and must not be
  // counted as taken.
  int missed = 0;
  Error first;
  for (const auto& [id, err] : waits) {
    if (!missedTheLog(node_.store(), chat, id)) continue;
    if (missed++ == 0) first = err;
  }
  if (missed > 0) return Errorf("node: конверты из CRS не легли в журнал (%d): %w", missed, first);
  return {};
}

int64_t nodePeer::LatestForeignTSMicros(const std::string& chat) {
  // Pages newest first: the first received envelope met is the latest, and
  // a chat's own envelopes are seldom more than a page above it, so the
  // whole log is no longer read for every request.
  constexpr int kPage = 64;
  std::string anchor;
  while (true) {
    auto page = node_.store().ListRawEnvelopesBefore(chat, anchor, kPage);
    if (!page.ok()) return 0;
    if (!page->Found) break;  // the anchor went meanwhile: read it all
    for (const auto& r : page->Envelopes) {
      if (r.Origin == "recv") return r.TS;
    }
    if (page->Envelopes.size() < static_cast<size_t>(kPage)) return 0;
    anchor = page->Envelopes.back().EnvelopeID;
  }
  auto raws = node_.store().ListRawEnvelopes(chat);
  if (!raws.ok()) return 0;
  int64_t latest = 0;
  for (const auto& r : *raws) {
    if (r.Origin == "recv") latest = std::max(latest, r.TS);
  }
  return latest;
}

bool nodePeer::MayServeHistory(const std::string& chat, const std::string& requester,
                               bool verified) {
  const std::string claim = historyClaimOf(node_, chat, requester, verified);
  if (claim == "serve") return true;
  log::Debug("узел: гейт истории отказал",
             {{"chat", chat}, {"requester", requester}, {"claim", claim}});
  return false;
}

void nodePeer::NoteMissingHistory(const std::string& chat, const std::string& date) {
  node_.noteMissingHistory(chat, date);
}

engine::Participation nodePeer::Participation(const std::string& chat) {
  return node_.participation(chat);
}

Error nodePeer::Publish(const std::string& chat, json::Value fields, const std::string& kind) {
  std::string rt;
  if (fields.IsObject()) {
    if (const json::Value* v = fields.Find("rt"); v != nullptr && v->IsString()) rt = v->str();
    fields.Erase("rt");
  }
  auto args = node_.envelopeArgs(chat, fields);
  if (!args.ok()) return Errorf("node: сборка %s: %w", kind, args.error());
  protocol::BuildParams p = std::move(*args);
  if (!rt.empty()) sealForAsker(chat, rt, p);
  p.Class = syncFrameClass(kind);
  p.ReplyRoute = rt;
  auto env = protocol::BuildEnvelope(std::move(p));
  if (!env.ok()) return Errorf("node: сборка %s: %w", kind, env.error());
  std::string text = protocol::MarshalEnvelope(*env);
  if (text.size() > kLargeSyncFrame) {
    log::Warn("узел: крупный кадр переговоров",
              {{"chat", chat}, {"kind", kind}, {"bytes", static_cast<int64_t>(text.size())}});
  }
  node_.publish(chat, text);
  return {};
}

void nodePeer::sealForAsker(const std::string& chat, const std::string& route,
                            protocol::BuildParams& p) {
  const auto asked = askers_.of(chat, route);
  if (!asked) return;
  std::shared_ptr<KeySource> keys = node_.keySource();
  const auto& [meta, content] = *asked;
  if (!askerEpochSeals(node_.store(), chat, keys->MetaEpochs(chat), keys->ContentEpochs(chat), meta,
                       content)) {
    return;
  }
  p.MetaKey = meta.Key;
  p.ContentKey = content.Key;
}

bool nodePeer::QuietUnderGuard(const std::string& chat) { return node_.quietUnderGuard(chat); }

Result<int> nodePeer::Sweep(const std::string& chat) { return node_.sweep(chat); }

Result<std::map<std::string, bool>> nodePeer::KnownEnvelopes(const std::string& chat,
                                                             const std::vector<std::string>& ids) {
  std::map<std::string, bool> known;
  for (const auto& id : ids) {
    auto has = node_.store().HasRawEnvelope(chat, id);
    if (!has.ok()) return has.error();
    if (*has) known[id] = true;
  }
  return known;
}

bool nodePeer::ReconcileBudget() { return node_.reconcileBudget(); }

std::string nodePeer::SessionTag(const std::string& chat) { return node_.sessionTag(chat); }

bool nodePeer::DeferUntilDelivered(const std::string& chat) {
  return node_.deferUntilDelivered(chat);
}

std::map<std::string, std::string> nodePeer::StateAnnounce(const std::string& chat) {
  return node_.stateAnnounce(chat);
}

std::vector<std::string> nodePeer::StateEnvelopes(const std::string& chat,
                                                  const std::vector<std::string>& ids) {
  return node_.stateEnvelopes(chat, ids);
}

std::map<int, std::vector<std::string>> nodePeer::StatePartitions(const std::string& chat,
                                                                  const std::string& chunk) {
  return node_.statePartitions(chat, chunk);
}

size_t nodePeer::StateReceive(const std::string& chat, const std::vector<std::string>& records) {
  return node_.receiveState(chat, records);
}

namespace {

// History rows as events: sync frames are never history.
std::vector<std::shared_ptr<EventForChunking>> asEvents(std::vector<storage::RawEnvelope> raws) {
  std::vector<std::shared_ptr<EventForChunking>> out;
  out.reserve(raws.size());
  for (auto& raw : raws) {
    if (isSyncFrameType(raw.EventType)) continue;
    auto e = std::make_shared<SimpleEvent>();
    e->ID = std::move(raw.EnvelopeID);
    e->TSMicros = raw.TS;
    e->Envelope = std::move(raw.JSON);
    e->EventType = std::move(raw.EventType);
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace

Result<std::vector<DaySummary>> nodePeer::HistoryDays(const std::string& chat) {
  auto days = node_.store().HistoryDays(chat);
  if (!days.ok()) return days.error();
  std::vector<DaySummary> out;
  out.reserve(days->size());
  for (auto& d : *days) out.push_back(DaySummary{d.Day, d.Gen, d.SummaryGen, std::move(d.Summary)});
  return out;
}

void nodePeer::KeepDaySummary(const std::string& chat, int64_t day, int64_t gen,
                              const std::string& summary) {
  if (Error err = node_.store().KeepHistoryDaySummary(chat, day, gen, summary)) {
    log::Debug("реконсиляция: сводка дня не сохранена",
               {{"chat", chat}, {"day", day}, {"err", err}});
  }
}

Result<std::vector<std::shared_ptr<EventForChunking>>> nodePeer::DayEvents(const std::string& chat,
                                                                           int64_t day) {
  auto raws = node_.store().HistoryOfDay(chat, day, false);
  if (!raws.ok()) return raws.error();
  return asEvents(std::move(*raws));
}

Result<std::vector<std::shared_ptr<EventForChunking>>> nodePeer::EventsFrom(const std::string& chat,
                                                                            int64_t fromMicros,
                                                                            int limit) {
  auto raws = node_.store().HistoryFrom(chat, fromMicros, limit);
  if (!raws.ok()) return raws.error();
  return asEvents(std::move(*raws));
}

Result<std::map<std::string, std::string>> nodePeer::EnvelopeTexts(
    const std::string& chat, const std::vector<std::string>& ids) {
  std::map<std::string, std::string> out;
  for (const auto& id : ids) {
    auto row = node_.store().RawEnvelopeByID(chat, id);
    if (!row.ok()) return row.error();
    if (!row->has_value()) continue;
    out[id] = std::move((*row)->JSON);
  }
  return out;
}

}  // namespace vox::engine
