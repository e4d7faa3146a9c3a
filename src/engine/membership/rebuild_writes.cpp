#include "engine/membership/rebuild_writes.h"

#include <algorithm>
#include <set>

#include "base/log.h"
#include "engine/chatkeys/keysource.h"
#include "engine/collections/node_collections.h"
#include "engine/core/node.h"
#include "engine/files/refused_events.h"
#include "engine/membership/membership.h"
#include "engine/pipeline/decoder.h"
#include "engine/pipeline/feature_gate.h"
#include "engine/pipeline/pipeline.h"
#include "protocol/parse.h"

namespace vox::engine {

std::optional<int64_t> DueSince(const std::map<std::string, int64_t>& due, const std::string& did) {
  auto it = due.find(did);
  if (it == due.end()) return std::nullopt;
  return it->second;
}

Result<Event> ReopenOld(Decoder& dec, const storage::RawEnvelope& raw) {
  OpenedEpochs opened;
  return dec.DecodeNotingLater(raw, opened);
}

namespace {

const storage::StringList kRebuiltFileTypes = {"FA", "FD", "FI"};

// The chat's logged envelopes of the types that a due person sent after
// their time and that no longer open for the given-up key.
Result<std::vector<storage::RawEnvelope>> refusedOfTypes(Node& n, const std::string& chat,
                                                         const std::map<std::string, int64_t>& due,
                                                         const storage::StringList& types) {
  auto listed = n.store()->ListRawEnvelopesOfTypes(chat, types);
  if (!listed.ok()) return Errorf("membership: события чата: %w", listed.error());
  Decoder& dec = n.engine().decoder();
  std::vector<storage::RawEnvelope> out;
  for (auto& raw : *listed) {
    auto from = DueSince(due, raw.Sender);
    if (raw.Origin == "sent" || !from || raw.TS <= *from) continue;
    auto ev = ReopenOld(dec, raw);
    if (!ev.ok() && RefusedAsGivenUp(due, raw, ev.error())) out.push_back(std::move(raw));
  }
  return out;
}

Error undoCollectionDeclarations(Node& n, const std::string& chat,
                                 const std::map<std::string, int64_t>& due) {
  auto* coll = dynamic_cast<nodeCollections*>(n.ports().collections.get());
  if (coll == nullptr) return {};
  VOX_ASSIGN_OR_RETURN(auto refused, refusedOfTypes(n, chat, due, {"SC"}));
  storage::StringList ids;
  for (const auto& raw : refused) ids.push_back(raw.EnvelopeID);
  return coll->forgetDeclarations(chat, ids);
}

Error undoCollectionRecords(Node& n, const std::string& chat,
                            const std::map<std::string, int64_t>& due) {
  auto* coll = dynamic_cast<nodeCollections*>(n.ports().collections.get());
  if (coll == nullptr) return {};
  storage::Store& st = *n.store();
  auto heads = st.ChatCollectionRecordHeads(chat);
  if (!heads.ok()) return Errorf("membership: записи коллекций: %w", heads.error());
  storage::StringList late;
  for (const auto& r : *heads) {
    auto from = DueSince(due, r.Author);
    if (from && r.TS > *from) late.push_back(r.ID);
  }
  if (late.empty()) return {};
  auto full = st.CollectionRecordsByIDs(chat, late);
  if (!full.ok()) return Errorf("membership: записи коллекций: %w", full.error());
  Decoder& dec = n.engine().decoder();
  storage::StringList refused;
  for (const auto& r : *full) {
    const storage::RawEnvelope raw{r.ID, chat, r.TS, r.Envelope, "recv", "SV", r.Author, 0};
    auto ev = ReopenOld(dec, raw);
    if (!ev.ok() && RefusedAsGivenUp(due, raw, ev.error())) refused.push_back(r.ID);
  }
  VOX_RETURN_IF_ERROR(coll->forgetRecords(chat, refused));
  // A record the forgotten one superseded in its chunk came back from the
  // side rows, unless more of the forgotten ones pushed it out there; a
  // device that never took them still holds it.
  if (!refused.empty()) n.requestHistoryAsync(chat);
  return {};
}

Error undoFileEvents(Node& n, const std::string& chat, const std::map<std::string, int64_t>& due) {
  storage::Store& st = *n.store();
  auto listed = st.ListRawEnvelopesOfTypes(chat, kRebuiltFileTypes);
  if (!listed.ok()) return Errorf("membership: файловые события: %w", listed.error());
  // Nothing is opened in a chat where no file event came late from a due
  // person.
  const bool any = std::any_of(listed->begin(), listed->end(), [&](const storage::RawEnvelope& raw) {
    auto from = DueSince(due, raw.Sender);
    return raw.Origin != "sent" && from && raw.TS > *from;
  });
  if (!any) return {};
  Decoder& dec = n.engine().decoder();
  chatFileEvents events;
  for (auto& raw : *listed) {
    auto ev = ReopenOld(dec, raw);
    if (ev.ok()) {
      events.accepted.push_back(std::move(*ev));
    } else if (RefusedAsGivenUp(due, raw, ev.error())) {
      events.refused.push_back(std::move(raw));
    }
  }
  return RestoreChatFiles(n, chat, events);
}

// The records of authors the chat knows no seat of.
Result<storage::StringList> unseatedRecords(storage::Store& st, const std::string& chat,
                                            const std::vector<storage::CollectionRecord>& heads) {
  std::map<std::string, bool> seated;  // author → whether the chat knows a seat of theirs
  storage::StringList out;
  for (const auto& r : heads) {
    auto it = seated.find(r.Author);
    if (it == seated.end()) {
      auto seat = st.GetIntroduction(chat, r.Author);
      if (!seat.ok()) return Errorf("membership: место автора записи: %w", seat.error());
      it = seated.emplace(r.Author, seat->has_value()).first;
    }
    if (!it->second) out.push_back(r.ID);
  }
  return out;
}

}  // namespace

bool RefusedAsGivenUp(const std::map<std::string, int64_t>& due, const storage::RawEnvelope& raw,
                      const Error& err) {
  if (raw.Origin == "sent") return false;
  auto from = DueSince(due, raw.Sender);
  if (!from || raw.TS <= *from) return false;
  return IsPermanentReject(err) || Is(err, protocol::ErrSenderSignature);
}

Result<int> RefuseGivenUpWaits(storage::Store& st, KeySource& keys, Decoder& dec,
                               const std::string& chat) {
  auto waiting = st.ListUndelivered(chat, {});
  if (!waiting.ok()) return Errorf("membership: ждущие события: %w", waiting.error());
  std::map<std::string, int64_t> due;
  std::set<std::string> asked;
  int refused = 0;
  for (const auto& listed : *waiting) {
    if (listed.Origin == "sent") continue;
    storage::RawEnvelope raw = listed;
    std::optional<Result<Event>> opened;
    if (raw.Sender.empty()) {
      // Logged unread from a history answer: its metadata, once an epoch
      // opens it, names the sender the wait is judged by.
      Result<Event> ev = ReopenOld(dec, raw);
      const auto* w = ev.ok() ? nullptr : As<decodeWait>(ev.error());
      if (w == nullptr || w->sender().empty()) continue;
      raw.Sender = w->sender();
      raw.EventType = w->type();
      opened = std::move(ev);
    }
    if (asked.insert(raw.Sender).second) {
      for (const auto& k : keys.GivenUpKeys(raw.Sender)) {
        auto [it, fresh] = due.emplace(raw.Sender, k.At);
        if (!fresh) it->second = std::min(it->second, k.At);
      }
    }
    auto from = DueSince(due, raw.Sender);
    if (!from || raw.TS <= *from) continue;
    Result<Event> ev = opened ? std::move(*opened) : ReopenOld(dec, raw);
    if (ev.ok() || !RefusedAsGivenUp(due, raw, ev.error())) continue;
    if (raw.EventType == "CK") {
      // What it names is withdrawn, as when the live road refuses it.
      (void)ReopenOld(*NewNotingDecoder(BorrowedKeys(keys)), raw);
    }
    if (listed.Sender.empty()) {
      if (Error err = st.SaveRawEnvelope(raw)) {
        return Errorf("membership: дописать тип и автора %s: %w", raw.EnvelopeID, err);
      }
    }
    if (Error err = st.MarkEnvelopeRejected(
            raw.ChatID, raw.EnvelopeID,
            Sprintf("membership: %s от %s подписано ключом, от которого человек отказался: %s",
                    raw.EventType, raw.Sender, ev.error().text()))) {
      return Errorf("membership: отметить отказ %s: %w", raw.EnvelopeID, err);
    }
    ++refused;
  }
  return refused;
}

Result<bool> ChatHoldsLateWrites(Node& n, const std::string& chat,
                                 const std::map<std::string, int64_t>& due) {
  storage::Store& st = *n.store();
  // Collection records live outside the log: the due persons' late ones
  // that do not open now under a key that spoke for their author at their
  // time (the honest person's, signed with the new key, do), and any whose
  // author a rebuild cut short left without a seat.
  auto heads = st.ChatCollectionRecordHeads(chat);
  if (!heads.ok()) return Errorf("membership: записи коллекций: %w", heads.error());
  storage::StringList late;
  for (const auto& r : *heads) {
    auto from = DueSince(due, r.Author);
    if (from && r.TS > *from) late.push_back(r.ID);
  }
  if (!late.empty()) {
    auto full = st.CollectionRecordsByIDs(chat, late);
    if (!full.ok()) return Errorf("membership: записи коллекций: %w", full.error());
    Decoder& dec = n.engine().decoder();
    for (const auto& r : *full) {
      const storage::RawEnvelope raw{r.ID, chat, r.TS, r.Envelope, "recv", "SV", r.Author, 0};
      auto ev = ReopenOld(dec, raw);
      if (!ev.ok()) return true;
      const json::Value* verified = ev->Meta.Find("verified");
      if (verified == nullptr || verified->AsBool() != true) return true;
    }
  }
  VOX_ASSIGN_OR_RETURN(auto unseated, unseatedRecords(st, chat, *heads));
  return !unseated.empty();
}

Error UndoRefusedWrites(Node& n, const std::string& chat,
                        const std::map<std::string, int64_t>& due) {
  VOX_RETURN_IF_ERROR(undoCollectionDeclarations(n, chat, due));
  VOX_RETURN_IF_ERROR(undoCollectionRecords(n, chat, due));
  return undoFileEvents(n, chat, due);
}

Error UndoUnseatedWrites(Node& n, const std::string& chat) {
  auto* coll = dynamic_cast<nodeCollections*>(n.ports().collections.get());
  if (coll == nullptr) return {};
  auto heads = n.store()->ChatCollectionRecordHeads(chat);
  if (!heads.ok()) return Errorf("membership: записи коллекций: %w", heads.error());
  VOX_ASSIGN_OR_RETURN(auto unseated, unseatedRecords(*n.store(), chat, *heads));
  return coll->forgetRecords(chat, unseated);
}

Result<bool> ForgetRefusedGenesis(Node& n, const std::string& chat,
                                  const std::map<std::string, int64_t>& due) {
  storage::Store& st = *n.store();
  auto geneses = st.ListRawEnvelopesOfTypes(chat, {"G"});
  if (!geneses.ok()) return Errorf("membership: genesis чата: %w", geneses.error());
  Decoder& dec = n.engine().decoder();
  bool refused = false, accepted = false;
  for (const auto& raw : *geneses) {
    auto ev = ReopenOld(dec, raw);
    if (ev.ok()) {
      accepted = true;
    } else if (RefusedAsGivenUp(due, raw, ev.error())) {
      refused = true;
    }
  }
  if (!refused || accepted) return false;
  // What only the genesis sets. The class pinned for the chat stays: the
  // link that brought the chat may have given it, and it only tells how
  // the chat's envelopes open, not whom they seat.
  for (const std::string& key : {genesisAppliedKey(chat), creatorKey(chat), genesisFieldsKey(chat),
                                 genesisTargetKey(chat), strictBindingKey(chat),
                                 featuresConfigKey(chat)}) {
    if (Error err = st.SetConfig(key, "")) return Errorf("membership: забыть genesis: %w", err);
  }
  log::Warn("genesis чата подписан ключом, от которого человек отказался: чат стоит без genesis",
            {{"chat", chat}});
  return true;
}

}  // namespace vox::engine
