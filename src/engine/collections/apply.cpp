// Declarations and state records as they arrive: the seat function, folds,
// the "SC" projection, the "SV" intake and the record apply with its
// projection into values.
#include <algorithm>
#include <cmath>
#include <functional>
#include <set>

#include "base/log.h"
#include "engine/collections/node_collections.h"
#include "engine/core/node.h"
#include "engine/membership/chatclass.h"
#include "engine/pipeline/services.h"
#include "engine/readmodels/periods.h"

namespace vox::engine {

namespace c = collections;

namespace {

// The outcome of the own write's local apply, handed back to WriteState on
// the thread that runs it (the receive path reports only its word).
struct localApply {
  std::string id;
  bool seen = false;
  Error err;
};
thread_local localApply* tlLocalApply = nullptr;

std::string metaString(const json::Value& meta, std::string_view key) {
  const json::Value* v = meta.IsObject() ? meta.Find(key) : nullptr;
  return v != nullptr && v->IsString() ? v->str() : std::string();
}

// "tb" is bound when it is a number equal to the envelope's time: an
// integer as it stands, a double only when it is a whole number.
bool boundTime(const json::Value& tb, int64_t ts) {
  if (!c::IsNumber(tb)) return false;
  if (tb.IsIntegerLiteral()) {
    auto i = tb.AsInt64();
    return i && *i == ts;
  }
  double d = *tb.AsDouble();
  if (d != std::floor(d) || d < -9.2233720368547758e18 || d >= 9.2233720368547758e18) return false;
  return static_cast<int64_t>(d) == ts;
}

std::optional<int64_t> bindingOf(const Event& ev) {
  if (!ev.Meta.IsObject()) return std::nullopt;
  const json::Value* tb = ev.Meta.Find("tb");
  if (tb == nullptr || !boundTime(*tb, ev.TS)) return std::nullopt;
  if (metaString(ev.Meta, "cb") != ev.ChatID || metaString(ev.Meta, "ib") != ev.ID) {
    return std::nullopt;
  }
  return ev.TS;
}

std::string shortID(const std::string& id) {
  if (id.size() <= 12) return id;
  return id.substr(0, 12) + "…";
}

std::once_flag defaultHooksOnce;

}  // namespace

// ---- Seats and folds

Result<c::SeatFunc> collectionRoleAt(storage::Store& st, const std::string& chat) {
  VOX_ASSIGN_OR_RETURN(auto events, st.ListMembershipEvents(chat));
  auto periods = std::make_shared<Periods>(FoldPeriods(events));
  auto evs = std::make_shared<std::vector<storage::MembershipEvent>>(std::move(events));
  storage::Store* store = &st;
  return c::SeatFunc([store, chat, periods, evs](const std::string& did,
                                                 int64_t ts) -> std::pair<int, bool> {
    RoleLevelFound f = RoleLevelAt(*periods, *evs, did, ts);
    if (f.Found) return {f.Level, true};
    auto seat = store->GetIntroduction(chat, did);
    if (!seat.ok() || !seat->has_value() || !(*seat)->IsActive) return {0, false};
    return {RoleLevel(rolesOrDefault((*seat)->Roles)), true};
  });
}

Result<std::vector<c::Declaration>> chatDeclarations(storage::Store& st, const std::string& chat) {
  VOX_ASSIGN_OR_RETURN(auto rows, st.CollectionDeclarations(chat));
  std::vector<c::Declaration> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    auto d = c::ParseDeclaration(r.Declaration);
    if (d.ok()) out.push_back(std::move(*d));
  }
  return out;
}

Result<c::Fold> collectionFold(storage::Store& st, const std::string& chat,
                               const std::string& owner, const std::string& name) {
  VOX_ASSIGN_OR_RETURN(auto decls, chatDeclarations(st, chat));
  VOX_ASSIGN_OR_RETURN(auto seat, collectionRoleAt(st, chat));
  return c::FoldDeclarations(owner, name, decls, seat);
}

Error remarshalAny(const json::Value& v, c::Description* out) {
  auto text = json::Marshal(v);
  if (!text.ok()) return Errorf("коллекции: %w", text.error());
  auto back = json::Parse(*text);
  if (!back.ok()) return back.error();
  auto d = c::DescriptionFrom(*back);
  if (!d.ok()) return d.error();
  *out = std::move(*d);
  return {};
}

Error remarshalAny(const json::Value& v, c::Pointer* out) {
  auto text = json::Marshal(v);
  if (!text.ok()) return Errorf("коллекции: %w", text.error());
  auto back = json::Parse(*text);
  if (!back.ok()) return back.error();
  auto p = c::PointerFrom(*back);
  if (!p.ok()) return p.error();
  *out = std::move(*p);
  return {};
}

// ---- Hooks

void collectionHooks::applyChatMembership(const std::string&, const std::optional<c::Pointer>&,
                                          const std::optional<json::Value>&) {}
void collectionHooks::rememberContact(const std::string&, const std::optional<json::Value>&) {}
void collectionHooks::scheduleAvatarImageAdopt() {}
void collectionHooks::scheduleHotKeyFollow() {}
void collectionHooks::readMarkArrived(const std::string&, const std::string&, const std::string&,
                                      const std::string&) {}
void collectionHooks::poolRecordArrived(const std::string&, const std::string&,
                                        const std::string&, const std::string&,
                                        const std::optional<json::Value>&, bool) {}

// ---- The node's object

nodeCollections::nodeCollections(Node& n) : n_(n), st_(*n.store()) {}

// The window's timer is the node's: closing the node drops it.
nodeCollections::~nodeCollections() = default;

std::shared_ptr<nodeCollections> NewNodeCollections(Node& n) {
  return std::make_shared<nodeCollections>(n);
}

void nodeCollections::setHooks(std::shared_ptr<collectionHooks> hooks) {
  std::lock_guard lk(hooksMu_);
  hooks_ = std::move(hooks);
}

std::shared_ptr<collectionHooks> nodeCollections::hooks() {
  std::lock_guard lk(hooksMu_);
  if (!hooks_) {
    std::call_once(defaultHooksOnce, [] {
      log::Info("коллекции: учётные крючки по умолчанию — состояние учётки не применяется");
    });
    hooks_ = std::make_shared<collectionHooks>();
  }
  return hooks_;
}

int64_t nodeCollections::nowMicros() const {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             n_.executor().wallNow().time_since_epoch())
      .count();
}

std::mutex& nodeCollections::lockFor(const std::string& chat) {
  return chatLocks_[std::hash<std::string>{}(chat) % chatLocks_.size()];
}

// ---- "SC"

Result<bool> nodeCollections::declarationOverCap(const std::string& chat, const std::string& id,
                                                 const std::string& sender) {
  VOX_ASSIGN_OR_RETURN(auto rows, st_.CollectionDeclarations(chat));
  size_t bySender = 0;
  for (const auto& r : rows) {
    if (r.ID == id) return false;  // stored already: storing again changes nothing
    auto d = c::ParseDeclaration(r.Declaration);
    if (d.ok() && d->Sender == sender) ++bySender;
  }
  return bySender >= kMaxDeclarationsPerSender;
}

Error nodeCollections::applyCollectionDeclaration(const Event& ev) {
  const std::string owner = metaString(ev.Meta, "co");
  const std::string name = metaString(ev.Meta, "cc");
  if (owner.empty() || name.empty()) {
    return PermanentReject("коллекции: SC без владельца или имени");
  }
  c::Declaration d;
  d.ID = ev.ID;
  d.Sender = ev.Sender;
  d.O = owner;
  d.C = name;
  d.Sat = bindingOf(ev);
  if (const json::Value* del = ev.Meta.Find("del"); del != nullptr && del->IsBool() &&
                                                     del->AsBool().value_or(false)) {
    d.Del = true;
  } else if (const json::Value* cd = ev.Meta.Find("cd"); cd != nullptr) {
    c::Description desc;
    if (remarshalAny(*cd, &desc).ok()) d.D = std::move(desc);
  }
  if (ev.Content && ev.Content->IsObject()) {
    if (const json::Value* t = ev.Content->Find("ctt"); t != nullptr && t->IsString()) {
      d.N = t->str();
    }
  }
  auto text = c::MarshalDeclaration(d);
  if (!text.ok()) return Errorf("коллекции: сборка объявления: %w", text.error());

  {
    std::lock_guard lk(lockFor(ev.ChatID));
    VOX_ASSIGN_OR_RETURN(bool over, declarationOverCap(ev.ChatID, ev.ID, ev.Sender));
    if (over) {
      log::Warn("коллекции: объявлений отправителя слишком много — новое отклонено",
                {{"chat", ev.ChatID}, {"sender", shortID(ev.Sender)}, {"id", ev.ID}});
      return PermanentReject("коллекции: объявлений от %s больше %d", shortID(ev.Sender),
                             static_cast<int64_t>(kMaxDeclarationsPerSender));
    }
    VOX_ASSIGN_OR_RETURN(auto before, collectionFold(st_, ev.ChatID, owner, name));
    VOX_RETURN_IF_ERROR(st_.PutCollectionDeclaration(
        storage::CollectionDeclaration{ev.ChatID, ev.ID, owner, name, *text}));
    VOX_ASSIGN_OR_RETURN(auto after, collectionFold(st_, ev.ChatID, owner, name));
    VOX_RETURN_IF_ERROR(reconcileCollection(ev.ChatID, owner, name, before, after));
  }
  return retryPendingRecords(ev.ChatID, owner, name);
}

Error nodeCollections::reconcileCollection(const std::string& chat, const std::string& owner,
                                           const std::string& name, const c::Fold& before,
                                           const c::Fold& after) {
  VOX_ASSIGN_OR_RETURN(auto records, st_.CollectionRecords(chat, owner, name));
  if (after.Cutoff > before.Cutoff) {
    storage::StringList old;
    for (const auto& r : records) {
      if (r.TS < after.Cutoff) old.push_back(r.ID);
    }
    VOX_RETURN_IF_ERROR(st_.DeleteCollectionRecords(chat, old));
    VOX_RETURN_IF_ERROR(st_.DeleteCollectionValuesBefore(chat, owner, name, after.Cutoff));
  }
  if (!after.Description) return {};
  if (before.Description && before.Description->P == after.Description->P) return {};
  // Re-chunk under the new partition, one record per key and new chunk.
  const int64_t p = after.Description->P;
  std::map<std::pair<int64_t, std::string>, storage::CollectionRecord> kept;
  storage::StringList taken;
  for (const auto& r : records) {
    if (r.Chunk == -1 || r.TS < after.Cutoff) continue;
    taken.push_back(r.ID);
    storage::CollectionRecord moved = r;
    moved.Chunk = c::ChunkNumber(r.TS, p);
    auto [it, fresh] = kept.try_emplace({moved.Chunk, r.Key}, moved);
    if (!fresh && c::CompareRecords(moved.TS, moved.ID, it->second.TS, it->second.ID) > 0) {
      it->second = std::move(moved);
    }
  }
  if (taken.empty()) return {};
  VOX_RETURN_IF_ERROR(st_.DeleteCollectionRecords(chat, taken));
  for (const auto& [_, r] : kept) VOX_RETURN_IF_ERROR(st_.PutCollectionRecord(r));
  return {};
}

Error nodeCollections::retryPendingRecords(const std::string& chat, const std::string& owner,
                                           const std::string& name) {
  VOX_ASSIGN_OR_RETURN(auto records, st_.CollectionRecords(chat, owner, name));
  for (const auto& r : records) {
    if (r.Chunk != -1) continue;
    VOX_RETURN_IF_ERROR(st_.DeleteCollectionRecords(chat, {r.ID}));
    (void)n_.Receive(r.Envelope);
  }
  return {};
}

// ---- "SV"

void nodeCollections::receiveStateValue(const Event& ev, const storage::RawEnvelope& raw) {
  auto bound = bindingOf(ev);
  const std::string name = metaString(ev.Meta, "cc");
  const std::string key = metaString(ev.Meta, "ck");
  if (!bound || name.empty() || key.empty() || !c::ValidName(name)) {
    log::Warn("коллекции: запись отклонена: без привязки, имени или ключа", {{"id", ev.ID}});
    return;
  }
  std::string owner = metaString(ev.Meta, "co");
  if (owner.empty()) owner = ev.Sender;
  std::optional<c::Pointer> pointer;
  std::optional<json::Value> state;
  if (ev.Content && ev.Content->IsObject()) {
    if (const json::Value* vt = ev.Content->Find("vt"); vt != nullptr) {
      c::Pointer p;
      if (remarshalAny(*vt, &p).ok()) pointer = std::move(p);
    }
    if (const json::Value* vs = ev.Content->Find("vs"); vs != nullptr && vs->IsObject()) {
      state = *vs;
    }
  }
  auto outcome = applyStateRecord(raw.ChatID, owner, name, !ev.ContentBlind, ev.ID, key, *bound,
                                  ev.Sender, pointer, state, raw.JSON);
  if (tlLocalApply != nullptr && tlLocalApply->id == ev.ID) {
    tlLocalApply->seen = true;
    if (!outcome.ok()) tlLocalApply->err = outcome.error();
  }
  if (!outcome.ok()) {
    log::Error("коллекции: запись не легла", {{"id", ev.ID}, {"err", outcome.error()}});
    return;
  }
  if (log::Enabled(log::Level::kDebug)) {
    log::Debug("коллекции: запись", {{"id", ev.ID}, {"name", name}, {"outcome", *outcome}});
  }
}

Result<std::string> nodeCollections::applyStateRecord(
    const std::string& chat, const std::string& owner, const std::string& name, bool readable,
    const std::string& id, const std::string& key, int64_t ts, const std::string& author,
    const std::optional<c::Pointer>& pointer, const std::optional<json::Value>& state,
    const std::string& envelope) {
  appliedRecord rec;
  bool projected = false;
  Result<std::string> outcome = std::string();
  {
    std::lock_guard lk(lockFor(chat));
    outcome = applyLocked(chat, owner, name, readable, id, key, ts, author, pointer, state,
                          envelope, rec, projected);
  }
  if (!outcome.ok()) return outcome;
  if (*outcome == "pending") {
    if (Error err = capPending(chat, author); !err.ok()) return err;
  }
  if (*outcome != "applied") return outcome;
  // Account state speaks only for what the account wrote: a member that
  // widened a collection's write right cannot plant records in our name.
  if (projected && author == n_.DID()) {
    runAccountHooks(chat, owner, name, rec);
    auto h = hooks();
    h->readMarkArrived(chat, owner, name, key);
    h->poolRecordArrived(chat, owner, name, key, state, c::IsTombstone(pointer, state));
  }
  n_.notifyScoped({ViewScope{"collection", chat, ""}, ViewScope{"collections", chat, ""},
                   ViewScope{"playlists", "", ""}, ViewScope{"chats", "", ""}});
  return outcome;
}

Result<std::string> nodeCollections::applyLocked(
    const std::string& chat, const std::string& owner, const std::string& name, bool readable,
    const std::string& id, const std::string& key, int64_t ts, const std::string& author,
    const std::optional<c::Pointer>& pointer, const std::optional<json::Value>& state,
    const std::string& envelope, appliedRecord& rec, bool& projected) {
  VOX_ASSIGN_OR_RETURN(auto decls, chatDeclarations(st_, chat));
  VOX_ASSIGN_OR_RETURN(auto seat, collectionRoleAt(st_, chat));
  const c::Fold fold = c::FoldDeclarations(owner, name, decls, seat);
  const c::Verdict v = c::CheckRecord(fold, author, ts, seat);
  if (v.Kind == c::kReject) {
    log::Warn("коллекции: запись отклонена", {{"id", id}, {"name", name}, {"reason", v.Reason}});
    return std::string("rejected");
  }
  if (v.Kind == c::kPending) {
    VOX_RETURN_IF_ERROR(st_.PutCollectionRecord(
        storage::CollectionRecord{chat, id, owner, name, key, -1, ts, author, envelope}));
    return std::string("pending");
  }
  if (readable) {
    if (auto code = c::ValidateBody(pointer, state, *v.Governing); !code.empty()) {
      log::Warn("коллекции: запись отклонена", {{"id", id}, {"name", name}, {"reason", code}});
      return std::string("rejected");
    }
  }
  if (!fold.Description) return std::string("rejected");
  const c::Description& desc = *fold.Description;
  const int64_t chunk = c::ChunkNumber(ts, desc.P);
  if (!c::ChunkInHorizon(chunk, desc, nowMicros())) return std::string("beyond_horizon");

  VOX_ASSIGN_OR_RETURN(auto records, st_.CollectionRecords(chat, owner, name));
  std::vector<std::string> superseded;
  for (const auto& r : records) {
    if (r.Key != key || r.Chunk != chunk) continue;
    if (r.ID == id) return std::string("duplicate");
    if (c::CompareRecords(ts, id, r.TS, r.ID) != 1) return std::string("stale");
    superseded.push_back(r.ID);
  }
  VOX_RETURN_IF_ERROR(st_.PutCollectionRecord(
      storage::CollectionRecord{chat, id, owner, name, key, chunk, ts, author, envelope}));
  if (!superseded.empty()) VOX_RETURN_IF_ERROR(st_.DeleteCollectionRecords(chat, superseded));

  if (readable && keyWinner(records, superseded, id, key, ts)) {
    rec = appliedRecord{desc, id, key, ts, author, pointer, state};
    VOX_RETURN_IF_ERROR(project(chat, owner, name, rec));
    projected = true;
  }
  return std::string("applied");
}

bool nodeCollections::keyWinner(const std::vector<storage::CollectionRecord>& records,
                                const std::vector<std::string>& superseded, const std::string& id,
                                const std::string& key, int64_t ts) {
  for (const auto& r : records) {
    if (r.Key != key || r.ID == id || r.Chunk == -1) continue;
    if (std::find(superseded.begin(), superseded.end(), r.ID) != superseded.end()) continue;
    if (c::CompareRecords(r.TS, r.ID, ts, id) >= 0) return false;
  }
  return true;
}

Error nodeCollections::project(const std::string& chat, const std::string& owner,
                               const std::string& name, const appliedRecord& rec) {
  VOX_ASSIGN_OR_RETURN(auto values, st_.CollectionValues(chat, owner, name));
  std::optional<json::Value> current;
  for (const auto& v : values) {
    if (v.Key != rec.Key || v.State.empty()) continue;
    auto parsed = json::Parse(v.State);
    if (!parsed.ok()) return Errorf("коллекции: разбор проекции: %w", parsed.error());
    if (!parsed->IsNull()) current = std::move(*parsed);
    break;
  }
  auto next = c::ApplyRule(current, rec.State, rec.Description);
  if (!next) return st_.DeleteCollectionValue(chat, owner, name, rec.Key);
  auto stateText = json::Marshal(*next);
  if (!stateText.ok()) return Errorf("коллекции: сборка проекции: %w", stateText.error());
  std::string pointerText = "null";
  if (rec.Pointer) {
    auto p = json::Marshal(c::PointerJSON(*rec.Pointer));
    if (!p.ok()) return Errorf("коллекции: сборка указателя: %w", p.error());
    pointerText = std::move(*p);
  }
  return st_.PutCollectionValue(storage::CollectionValue{chat, owner, name, rec.Key, pointerText,
                                                         *stateText, rec.TS, rec.Author, rec.ID});
}

void nodeCollections::runAccountHooks(const std::string& chat, const std::string& owner,
                                      const std::string& name, const appliedRecord& rec) {
  if (owner != n_.DID()) return;
  const std::string storage = n_.storageChat();
  if (storage.empty() || chat != storage) return;
  auto h = hooks();
  if (name == "chats") h->applyChatMembership(rec.Key, rec.Pointer, rec.State);
  if (name == "contacts") h->rememberContact(rec.Key, rec.State);
  if (name == "settings" && rec.Key == "avatar:image") h->scheduleAvatarImageAdopt();
  if (name == "hotkeys") h->scheduleHotKeyFollow();
}

Error nodeCollections::capPending(const std::string& chat, const std::string& author) {
  VOX_ASSIGN_OR_RETURN(auto records, st_.ChatCollectionRecords(chat));
  std::vector<const storage::CollectionRecord*> mine;
  for (const auto& r : records) {
    if (r.Chunk == -1 && r.Author == author) mine.push_back(&r);
  }
  if (mine.size() <= kMaxPendingPerAuthor) return {};
  // The store orders by time, then id: the oldest come first.
  storage::StringList drop;
  for (size_t i = 0; i + kMaxPendingPerAuthor < mine.size(); ++i) drop.push_back(mine[i]->ID);
  log::Warn("коллекции: ожидающих записей автора слишком много — старейшие отброшены",
            {{"chat", chat}, {"author", shortID(author)}, {"dropped", static_cast<int64_t>(drop.size())}});
  return st_.DeleteCollectionRecords(chat, drop);
}

// ---- The own write's local apply

Error applyOwnRecord(Node& n, const std::string& id, const std::string& envelope) {
  localApply capture{id, false, {}};
  localApply* outer = tlLocalApply;
  tlLocalApply = &capture;
  (void)n.Receive(envelope);
  tlLocalApply = outer;
  return capture.err;
}

}  // namespace vox::engine
