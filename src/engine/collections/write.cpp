// Own writes: the checks and stamp of a record, its local apply, and the
// write window that sends the last envelope of each key a few seconds
// later.
#include "base/log.h"
#include "engine/collections/node_collections.h"
#include "engine/core/node.h"
#include "protocol/build.h"
#include "protocol/envelope.h"

namespace vox::engine {

namespace c = collections;

const Error ErrCollectionForbidden = Error::New("коллекции: запись запрещена правилом");
const Error ErrCollectionUndeclared = Error::New("коллекции: описание ещё не известно");
const Error ErrOwnRecordNotApplied = Error::New("коллекции: своя запись не дошла до применения");
const Error ErrOwnRecordRefused = Error::New("коллекции: своя запись отклонена при применении");

Error StateRefusal(const c::Verdict& v, const std::string& name) {
  if (v.Kind == c::kReject) {
    const Error& base = v.Reason == "no_collection_at_ts" ? ErrCollectionUndeclared
                                                          : ErrCollectionForbidden;
    return Errorf("%w (%s, %s)", base, name, v.Reason);
  }
  if (v.Kind == c::kPending) return Errorf("%w: %s ещё не объявлена", ErrCollectionUndeclared, name);
  return {};
}

Result<std::string> nodeCollections::WriteState(const std::string& chat,
                                                const std::string& owner,
                                                const std::string& name, const std::string& key,
                                                const std::optional<c::Pointer>& pointer,
                                                const std::optional<json::Value>& state) {
  const chatSeats seats = collectionRoleAt(st_, chat);
  VOX_ASSIGN_OR_RETURN(auto fold, foldOf(chat, owner, name, seats));
  const int64_t now = nowMicros();
  const std::string& did = n_.DID();
  const c::Verdict v = c::CheckRecord(fold, did, now, seats.func());
  VOX_RETURN_IF_ERROR(seats.failure());
  if (Error err = StateRefusal(v, name); !err.ok()) return err;
  if (auto code = c::ValidateBody(pointer, state, *v.Governing); !code.empty()) {
    return Errorf("коллекции: %s", code);
  }
  VOX_ASSIGN_OR_RETURN(auto records, st_.CollectionKeyRecords(chat, owner, name, key));
  std::optional<int64_t> newest;
  for (const auto& r : records) {
    if (r.Chunk == -1) continue;
    if (!newest || r.TS > *newest) newest = r.TS;
  }
  const int64_t ts = c::NextWriteTS(now, newest, fold.DeclaredAt(now));
  // Every device refuses a stamp past the future bound, this one too: a
  // key whose newest record sits at the bound takes a write once the clock
  // has moved on.
  if (ts > now + kMaxRecordFutureMicros || ts >= kMaxRecordTS) {
    return Errorf("%w: %s/%s — отметка %d дальше допустимого будущего", ErrOwnRecordRefused, name,
                  key, ts);
  }

  json::Value fields = json::Value::MakeObject();
  fields.Set("T", "SV");
  fields.Set("S", did);
  fields.Set("cc", name);
  fields.Set("ck", key);
  if (owner != did) fields.Set("co", owner);
  if (pointer) fields.Set("vt", c::PointerJSON(*pointer));
  if (state) fields.Set("vs", *state);
  VOX_ASSIGN_OR_RETURN(auto params, n_.envelopeArgs(chat, std::move(fields), ts));
  auto env = protocol::BuildEnvelope(std::move(params));
  if (!env.ok()) return Errorf("коллекции: сборка SV: %w", env.error());
  const std::string text = protocol::MarshalEnvelope(*env);

  // A record this device failed to store is not sent: the caller learns
  // it, instead of a write that succeeds and never shows here.
  VOX_ASSIGN_OR_RETURN(std::string outcome, applyOwnRecord(n_, env->ID, text));
  // What this device refused (a stamp or a body the rules at the stamp do
  // not take) would be refused everywhere; under rule "m" a smaller value
  // than the key's is no failure, the key just keeps its value.
  const bool ruleM = fold.Description && fold.Description->R == "m";
  if (outcome != "applied" && outcome != "duplicate" && !(outcome == "stale" && ruleM)) {
    return Errorf("%w: %s (%s)", ErrOwnRecordRefused, env->ID, outcome);
  }
  queueCollectionSend(chat, owner, name, key, text);
  return env->ID;
}

Result<std::string> nodeCollections::WriteState(const std::string& chat,
                                                const std::string& owner,
                                                const std::string& collection,
                                                const std::string& key,
                                                const json::Value& pointer,
                                                const json::Value& fields) {
  std::optional<c::Pointer> p;
  if (!pointer.IsNull()) {
    c::Pointer decoded;
    if (Error err = remarshalAny(pointer, &decoded); !err.ok()) {
      return Errorf("коллекции: указатель: %w", err);
    }
    p = std::move(decoded);
  }
  std::optional<json::Value> s;
  if (!fields.IsNull()) s = fields;
  return WriteState(chat, owner, collection, key, p, s);
}

void nodeCollections::queueCollectionSend(const std::string& chat, const std::string& owner,
                                          const std::string& name, const std::string& key,
                                          const std::string& raw) {
  std::string windowKey = chat;
  for (const std::string* part : {&owner, &name, &key}) {
    windowKey += '\0';
    windowKey += *part;
  }
  std::lock_guard lk(sendMu_);
  pending_[windowKey] = pendingSend{chat, raw};
  if (!timer_) {
    timer_ = n_.executor().after(kCollectionWriteWindow, [this] { FlushCollectionWrites(); });
  }
}

void nodeCollections::FlushCollectionWrites() {
  std::unordered_map<std::string, pendingSend> taken;
  {
    std::lock_guard lk(sendMu_);
    if (timer_) {
      timer_();
      timer_ = nullptr;
    }
    taken.swap(pending_);
  }
  for (const auto& [_, send] : taken) n_.publishEnvelope(send.chatID, send.raw);
  if (!taken.empty()) {
    log::Debug("коллекции: окно отправки", {{"записей", static_cast<int64_t>(taken.size())}});
  }
}

size_t nodeCollections::TEST_windowSize() {
  std::lock_guard lk(sendMu_);
  return pending_.size();
}

}  // namespace vox::engine
