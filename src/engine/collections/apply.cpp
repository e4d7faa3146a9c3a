// Declarations and state records as they arrive: the seat function, folds,
// the "SC" projection, the "SV" intake and the record apply with its
// projection into values.
#include <algorithm>
#include <cmath>
#include <functional>
#include <set>
#include <unordered_map>

#include "base/log.h"
#include "engine/collections/node_collections.h"
#include "engine/core/node.h"
#include "engine/membership/chatclass.h"
#include "engine/pipeline/decoder.h"
#include "engine/pipeline/services.h"
#include "engine/readmodels/periods.h"
#include "storage/one_transaction.h"

namespace vox::engine {

namespace c = collections;

namespace {

// The outcome of a local apply (an own write, a retried waiting record):
// the receive path reports only its word, and may drop the envelope before
// the apply.
using localApply = localApplyOutcome;

// Runs an envelope through the node's receive path on the local-apply road
// and answers what its apply made of it.
localApply runLocal(Node& n, const std::string& id, const std::string& envelope) {
  localApply capture{id, false, {}, {}};
  (void)n.Receive(envelope, ReceiveOrigin::LocalApply(&capture));
  return capture;
}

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

struct chatSeats::state {
  struct seatOf {
    std::vector<storage::MembershipEvent> events;
    Periods periods;
    std::optional<std::pair<int, bool>> stored;  // the seat row's answer, once read
  };
  storage::Store* st;
  std::string chat;
  std::unordered_map<std::string, seatOf> dids;
  Error failure;

  std::pair<int, bool> ask(const std::string& did, int64_t ts) {
    auto it = dids.find(did);
    if (it == dids.end()) {
      auto events = st->MembershipEventsOf(chat, did);
      if (!events.ok()) {
        if (failure.ok()) failure = events.error();
        return {0, false};
      }
      it = dids.emplace(did, seatOf{}).first;
      it->second.periods = FoldPeriods(*events);
      it->second.events = std::move(*events);
    }
    seatOf& d = it->second;
    RoleLevelFound f = RoleLevelAt(d.periods, d.events, did, ts);
    if (f.Found) return {f.Level, true};
    if (!d.stored) {
      auto seat = st->GetIntroduction(chat, did);
      if (!seat.ok() || !seat->has_value() || !(*seat)->IsActive) {
        d.stored = std::pair{0, false};
      } else {
        d.stored = std::pair{RoleLevel(rolesOrDefault((*seat)->Roles)), true};
      }
    }
    return *d.stored;
  }
};

chatSeats::chatSeats(storage::Store& st, const std::string& chat)
    : s_(std::make_shared<state>(state{&st, chat, {}, {}})) {}

c::SeatFunc chatSeats::func() const {
  return [s = s_](const std::string& did, int64_t ts) { return s->ask(did, ts); };
}

Error chatSeats::failure() const {
  return s_->failure.ok() ? Error() : Errorf("коллекции: места в чате: %w", s_->failure);
}

chatSeats collectionRoleAt(storage::Store& st, const std::string& chat) {
  return chatSeats(st, chat);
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
  chatSeats seats = collectionRoleAt(st, chat);
  c::Fold fold = c::FoldDeclarations(owner, name, decls, seats.func());
  VOX_RETURN_IF_ERROR(seats.failure());
  return fold;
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

int64_t nodeCollections::nowMicros() const { return n_.executor().wallNowMicros(); }

std::mutex& nodeCollections::lockFor(const std::string& chat) {
  return chatLocks_[std::hash<std::string>{}(chat) % chatLocks_.size()];
}

// ---- Cached declarations

nodeCollections::chatDecls nodeCollections::indexDeclarations(
    std::pair<int64_t, std::string> mark, std::vector<c::Declaration> decls) {
  chatDecls index;
  index.mark = std::move(mark);
  std::map<collectionName, std::vector<c::Declaration>> grouped;
  for (auto& d : decls) {
    index.ids.emplace(d.ID, declSeal{d.O, d.C, d.Sender, d.Sat});
    ++index.bySender[d.Sender];
    grouped[{d.O, d.C}].push_back(std::move(d));
  }
  for (auto& [name, list] : grouped) {
    index.byCollection.emplace(name, std::make_shared<const std::vector<c::Declaration>>(std::move(list)));
  }
  return index;
}

Result<std::shared_ptr<nodeCollections::chatDecls>> nodeCollections::loadDeclarations(
    const std::string& chat) {
  // While no declaration was written anywhere since the kept ones were
  // checked, they stand without asking the store (counting a chat's rows
  // walks them all).
  auto* stamps = storage::Port<storage::CollectionStamps>(&st_);
  const std::optional<uint64_t> stamp =
      stamps != nullptr ? stamps->CollectionDeclarationsStamp() : std::nullopt;
  if (stamp) {
    std::lock_guard lk(declsMu_);
    auto it = decls_.find(chat);
    if (it != decls_.end() && it->second->stamp == stamp) return it->second;
  }
  VOX_ASSIGN_OR_RETURN(auto mark, st_.CollectionDeclarationsMark(chat));
  {
    std::lock_guard lk(declsMu_);
    auto it = decls_.find(chat);
    if (it != decls_.end() && it->second->mark == mark) {
      it->second->stamp = stamp;
      return it->second;
    }
  }
  VOX_ASSIGN_OR_RETURN(auto decls, chatDeclarations(st_, chat));
  auto index = std::make_shared<chatDecls>(indexDeclarations(std::move(mark), std::move(decls)));
  index->stamp = stamp;
  std::lock_guard lk(declsMu_);
  if (decls_.size() >= kDeclarationCacheChats && !decls_.contains(chat)) decls_.erase(decls_.begin());
  decls_[chat] = index;
  return index;
}

Result<nodeCollections::declList> nodeCollections::collectionDeclarations(
    const std::string& chat, const std::string& owner, const std::string& name) {
  VOX_ASSIGN_OR_RETURN(auto index, loadDeclarations(chat));
  static const declList none = std::make_shared<const std::vector<c::Declaration>>();
  std::lock_guard lk(declsMu_);
  auto found = index->byCollection.find({owner, name});
  return found == index->byCollection.end() ? none : found->second;
}

Result<std::map<nodeCollections::collectionName, nodeCollections::declList>>
nodeCollections::chatCollectionDeclarations(const std::string& chat) {
  VOX_ASSIGN_OR_RETURN(auto index, loadDeclarations(chat));
  std::lock_guard lk(declsMu_);
  return index->byCollection;
}

void nodeCollections::noteDeclaration(chatDecls& kept, const c::Declaration& d) {
  // Read at the claim under the chat's lock, which every declaration of
  // the chat takes: the stored rows are those plus this one. The stamp
  // moves once per transaction that wrote declarations: one step past the
  // kept one is this write alone; more, and another road wrote too (a
  // purge, say), so the next use counts the chat's rows again.
  auto* stamps = storage::Port<storage::CollectionStamps>(&st_);
  const std::optional<uint64_t> stamp =
      stamps != nullptr ? stamps->CollectionDeclarationsStamp() : std::nullopt;
  std::lock_guard lk(declsMu_);
  if (kept.ids.contains(d.ID)) return;
  kept.stamp = stamp && kept.stamp && *stamp == *kept.stamp + 1 ? stamp : std::nullopt;
  kept.mark = {kept.mark.first + 1, std::max(kept.mark.second, d.ID)};
  kept.ids.emplace(d.ID, declSeal{d.O, d.C, d.Sender, d.Sat});
  ++kept.bySender[d.Sender];
  declList& list = kept.byCollection[{d.O, d.C}];
  list = withDeclaration(list.get(), d);
}

nodeCollections::declList nodeCollections::withDeclaration(
    const std::vector<c::Declaration>* list, const c::Declaration& d) {
  auto grown = list != nullptr ? std::make_shared<std::vector<c::Declaration>>(*list)
                               : std::make_shared<std::vector<c::Declaration>>();
  // In id order, as the store lists them.
  auto at = std::upper_bound(grown->begin(), grown->end(), d.ID,
                             [](const std::string& id, const c::Declaration& e) { return id < e.ID; });
  grown->insert(at, d);
  return grown;
}

c::Fold nodeCollections::foldKept(const chatDecls& kept, const std::string& owner,
                                  const std::string& name, const chatSeats& seats,
                                  const c::Declaration* joining) {
  static const declList none = std::make_shared<const std::vector<c::Declaration>>();
  declList decls = none;
  {
    std::lock_guard lk(declsMu_);
    if (auto found = kept.byCollection.find({owner, name}); found != kept.byCollection.end()) {
      decls = found->second;
    }
  }
  if (joining != nullptr) decls = withDeclaration(decls.get(), *joining);
  return c::FoldDeclarations(owner, name, *decls, seats.func());
}

Result<c::Fold> nodeCollections::foldOf(const std::string& chat, const std::string& owner,
                                        const std::string& name, const chatSeats& seats) {
  VOX_ASSIGN_OR_RETURN(declList decls, collectionDeclarations(chat, owner, name));
  c::Fold fold = c::FoldDeclarations(owner, name, *decls, seats.func());
  VOX_RETURN_IF_ERROR(seats.failure());
  return fold;
}

// ---- "SC"

nodeCollections::declClaim nodeCollections::declarationClaim(const c::Declaration& d,
                                                             const chatDecls& kept) {
  std::lock_guard lk(declsMu_);
  if (auto stored = kept.ids.find(d.ID); stored != kept.ids.end()) {
    // The same declaration again changes nothing; another under its id
    // is somebody else's, never taken for it.
    const declSeal& s = stored->second;
    const bool same = s.O == d.O && s.C == d.C && s.Sender == d.Sender && s.Sat == d.Sat;
    return same ? declClaim::stored : declClaim::taken;
  }
  auto sent = kept.bySender.find(d.Sender);
  const size_t bySender = sent == kept.bySender.end() ? 0 : sent->second;
  return bySender >= kMaxDeclarationsPerSender ? declClaim::overCap : declClaim::fresh;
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
  size_t otCount = 0;
  if (const json::Value* del = ev.Meta.Find("del"); del != nullptr && del->IsBool() &&
                                                     del->AsBool().value_or(false)) {
    d.Del = true;
  } else if (const json::Value* cd = ev.Meta.Find("cd"); cd != nullptr) {
    // The list is counted before it is copied anywhere.
    if (const json::Value* ot = cd->IsObject() ? cd->Find("ot") : nullptr;
        ot != nullptr && ot->IsArray()) {
      otCount = ot->size();
    }
    c::Description desc;
    if (otCount <= kMaxDeclarationObjectTypes && remarshalAny(*cd, &desc).ok()) {
      d.D = std::move(desc);
    }
  }
  if (ev.Content && ev.Content->IsObject()) {
    if (const json::Value* t = ev.Content->Find("ctt"); t != nullptr && t->IsString()) {
      d.N = t->str();
    }
  }
  auto text = c::MarshalDeclaration(d);
  if (!text.ok()) return Errorf("коллекции: сборка объявления: %w", text.error());
  if (text->size() > kMaxDeclarationBytes || (d.N && d.N->size() > kMaxDeclarationTitleBytes) ||
      otCount > kMaxDeclarationObjectTypes) {
    log::Warn("коллекции: объявление отклонено: слишком велико",
              {{"chat", ev.ChatID}, {"sender", shortID(ev.Sender)}, {"id", ev.ID},
               {"bytes", static_cast<int64_t>(text->size())}});
    return PermanentReject("коллекции: объявление %s больше %d байт", ev.ID,
                           static_cast<int64_t>(kMaxDeclarationBytes));
  }

  bool changed = false;
  {
    std::lock_guard lk(lockFor(ev.ChatID));
    // The chat's declarations as stored now; they stay so while this lock
    // is held.
    VOX_ASSIGN_OR_RETURN(auto kept, loadDeclarations(ev.ChatID));
    const declClaim claim = declarationClaim(d, *kept);
    if (claim == declClaim::taken) {
      log::Warn("коллекции: объявление отклонено: id уже занят",
                {{"chat", ev.ChatID}, {"sender", shortID(ev.Sender)}, {"id", ev.ID}});
      return PermanentReject("коллекции: id объявления %s уже занят", ev.ID);
    }
    if (claim == declClaim::overCap) {
      log::Warn("коллекции: объявлений отправителя слишком много — новое отклонено",
                {{"chat", ev.ChatID}, {"sender", shortID(ev.Sender)}, {"id", ev.ID}});
      return PermanentReject("коллекции: объявлений от %s больше %d", shortID(ev.Sender),
                             static_cast<int64_t>(kMaxDeclarationsPerSender));
    }
    // The declaration and what it does to the records (a cutoff, a
    // re-chunk) commit together or not at all: stored alone, a retry of
    // its envelope would take it for a repeat and leave the records half
    // moved, a superseded one live beside its better in a merged chunk.
    // The transaction also holds the database's write lock from the
    // start, so no other writer comes between the re-chunk's reads and
    // its writes.
    c::Fold before, after;
    VOX_RETURN_IF_ERROR(storage::InOneTransaction(st_, [&]() -> Error {
      const chatSeats seats = collectionRoleAt(st_, ev.ChatID);
      before = foldKept(*kept, owner, name, seats);
      VOX_RETURN_IF_ERROR(seats.failure());
      VOX_RETURN_IF_ERROR(st_.PutCollectionDeclaration(
          storage::CollectionDeclaration{ev.ChatID, ev.ID, owner, name, *text}));
      after = foldKept(*kept, owner, name, seats, claim == declClaim::fresh ? &d : nullptr);
      VOX_RETURN_IF_ERROR(seats.failure());
      return reconcileCollection(ev.ChatID, owner, name, before, after);
    }));
    // The chat's other declarations stay as parsed: this one joins them
    // once it is stored for good.
    if (claim == declClaim::fresh) noteDeclaration(*kept, d);
    // A declaration the fold refused (or one that changed nothing) gives
    // the waiting records no new verdict: re-running them all would be
    // work any member could buy with one event.
    changed = before.Exists != after.Exists || before.Description != after.Description ||
              before.Cutoff != after.Cutoff ||
              before.HasOwnerDeclaration != after.HasOwnerDeclaration ||
              before.steps.size() != after.steps.size();
  }
  if (!changed) return {};
  return retryPendingRecords(ev.ChatID, owner, name);
}

Error nodeCollections::reconcileCollection(const std::string& chat, const std::string& owner,
                                           const std::string& name, const c::Fold& before,
                                           const c::Fold& after) {
  const bool cut = after.Cutoff > before.Cutoff;
  const bool rechunk = after.Description &&
                       (!before.Description || before.Description->P != after.Description->P);
  // Most declarations move neither: the records are not read for them.
  if (!cut && !rechunk) return {};
  VOX_ASSIGN_OR_RETURN(auto records, st_.CollectionRecords(chat, owner, name));
  if (cut) {
    storage::StringList old;
    for (const auto& r : records) {
      if (r.TS < after.Cutoff) old.push_back(r.ID);
    }
    VOX_RETURN_IF_ERROR(st_.DeleteCollectionRecords(chat, old));
    VOX_RETURN_IF_ERROR(st_.DeleteCollectionValuesBefore(chat, owner, name, after.Cutoff));
  }
  // What was set aside before the cutoff would never be taken back; what
  // was set aside under the old partition moves with the records into the
  // new one, so that a re-chunk later refused (and re-chunked back) finds
  // the records it superseded.
  auto* aside = storage::Port<storage::SupersededCollectionRecords>(&st_);
  if (aside != nullptr) {
    VOX_RETURN_IF_ERROR(
        aside->DeleteSetAsideCollectionRecordsBefore(chat, owner, name, after.Cutoff));
  }
  if (!rechunk) return {};
  const c::Description& desc = *after.Description;
  const int64_t p = desc.P;
  if (aside != nullptr) {
    VOX_RETURN_IF_ERROR(aside->RechunkSetAsideCollectionRecords(
        chat, owner, name, [p](int64_t ts) { return c::ChunkNumber(ts, p); }));
  }
  // Re-chunk under the new partition, one record per key and new chunk:
  // the one the conflict rule ranks first; the others it supersedes there
  // are kept aside as any superseded record is.
  VOX_ASSIGN_OR_RETURN(auto ranks, ranksOf(chat, desc, records));
  std::map<std::string, size_t> at;  // id -> index into records
  for (size_t i = 0; i < records.size(); ++i) at[records[i].ID] = i;
  auto ranked = [&](const storage::CollectionRecord& r) {
    const auto& v = ranks[at[r.ID]];
    return c::RankedRecord{r.TS, r.ID, v ? &*v : nullptr};
  };
  std::map<std::pair<int64_t, std::string>, storage::CollectionRecord> kept;
  storage::StringList taken;
  for (const auto& r : records) {
    if (r.Chunk == -1 || r.TS < after.Cutoff) continue;
    taken.push_back(r.ID);
    storage::CollectionRecord moved = r;
    moved.Chunk = c::ChunkNumber(r.TS, p);
    auto [it, fresh] = kept.try_emplace({moved.Chunk, r.Key}, moved);
    if (!fresh && c::CompareRanked(desc, ranked(moved), ranked(it->second)) > 0) {
      it->second = std::move(moved);
    }
  }
  if (taken.empty()) return {};
  std::set<std::string> winners;
  for (const auto& [_, r] : kept) {
    VOX_RETURN_IF_ERROR(st_.PutCollectionRecord(r));
    winners.insert(r.ID);
  }
  storage::StringList superseded;
  for (const auto& r : records) {
    if (r.Chunk == -1 || r.TS < after.Cutoff || winners.count(r.ID) > 0) continue;
    // Moved into its new chunk first: it is kept aside there.
    storage::CollectionRecord moved = r;
    moved.Chunk = c::ChunkNumber(r.TS, p);
    VOX_RETURN_IF_ERROR(st_.PutCollectionRecord(moved));
    superseded.push_back(r.ID);
  }
  if (!superseded.empty()) VOX_RETURN_IF_ERROR(setAside(chat, superseded));
  return {};
}

Error nodeCollections::retryPendingRecords(const std::string& chat, const std::string& owner,
                                           const std::string& name) {
  VOX_ASSIGN_OR_RETURN(auto records, st_.CollectionRecords(chat, owner, name));
  for (const auto& r : records) {
    if (r.Chunk != -1) continue;
    // The waiting row stays until the re-run has settled it: an apply
    // moves it out of waiting in place, a refusal lets it go; a re-run that
    // never reached the apply, or failed, leaves it waiting for the next.
    localApply done = runLocal(n_, r.ID, r.Envelope);
    if (!done.seen || !done.err.ok()) continue;
    if (done.outcome == "rejected" || done.outcome == "stale" ||
        done.outcome == "beyond_horizon") {
      VOX_RETURN_IF_ERROR(st_.DeleteCollectionRecords(chat, {r.ID}));
    }
  }
  return {};
}

// ---- "SV"

std::pair<std::optional<c::Pointer>, std::optional<json::Value>> stateBodyOf(const Event& ev) {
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
  return {std::move(pointer), std::move(state)};
}

void nodeCollections::receiveStateValue(const Event& ev, const storage::RawEnvelope& raw,
                                        const ReceiveOrigin& origin) {
  auto bound = bindingOf(ev);
  const std::string name = metaString(ev.Meta, "cc");
  const std::string key = metaString(ev.Meta, "ck");
  if (!bound || name.empty() || key.empty() || !c::ValidName(name)) {
    log::Warn("коллекции: запись отклонена: без привязки, имени или ключа", {{"id", ev.ID}});
    return;
  }
  std::string owner = metaString(ev.Meta, "co");
  if (owner.empty()) owner = ev.Sender;
  auto [pointer, state] = stateBodyOf(ev);
  std::vector<stateRecord> one;
  one.push_back(stateRecord{raw.ChatID, owner, name, !ev.ContentBlind, ev.ID, key, *bound,
                            ev.Sender, std::move(pointer), std::move(state), raw.JSON});
  // A batch's records wait for the batch; a local apply waits for its own
  // outcome.
  if (origin.batch != nullptr && origin.batch->node == this) {
    origin.batch->records.push_back(std::move(one.front()));
    if (origin.batch->records.size() >= kStateBatchRecords) flushStateBatch(*origin.batch);
    return;
  }
  auto outcome = std::move(applyRecords(one).front().outcome);
  if (localApply* local = origin.outcome; local != nullptr && local->id == ev.ID) {
    local->seen = true;
    if (outcome.ok()) {
      local->outcome = *outcome;
    } else {
      local->err = outcome.error();
    }
  }
  logOutcome(one.front(), outcome);
}

void nodeCollections::receiveStateBatch(const std::function<void(stateBatch*)>& receive) {
  stateBatch batch{this, {}};
  receive(&batch);
  flushStateBatch(batch);
}

void nodeCollections::flushStateBatch(stateBatch& batch) {
  // What the applies set off (hooks that write own records, a retry) comes
  // by roads of its own and applies at once, not into this batch.
  std::vector<stateRecord> records = std::move(batch.records);
  batch.records.clear();
  // Each chat's records in their order of arrival.
  std::map<std::string, std::vector<stateRecord>> byChat;
  for (auto& r : records) byChat[r.Chat].push_back(std::move(r));
  for (const auto& [chat, rs] : byChat) {
    std::vector<applyDone> done = applyRecords(rs);
    for (size_t i = 0; i < rs.size(); ++i) logOutcome(rs[i], done[i].outcome);
  }
}

Result<std::string> nodeCollections::applyStateRecord(
    const std::string& chat, const std::string& owner, const std::string& name, bool readable,
    const std::string& id, const std::string& key, int64_t ts, const std::string& author,
    const std::optional<c::Pointer>& pointer, const std::optional<json::Value>& state,
    const std::string& envelope) {
  return std::move(applyRecords({stateRecord{chat, owner, name, readable, id, key, ts, author,
                                             pointer, state, envelope}})
                       .front()
                       .outcome);
}

struct nodeCollections::applyShared {
  chatSeats seats;
  std::map<std::pair<std::string, std::string>, c::Fold> folds;
  std::shared_ptr<chatDecls> decls;
};

std::vector<nodeCollections::applyDone> nodeCollections::applyRecords(
    const std::vector<stateRecord>& records) {
  std::vector<applyDone> done(records.size());
  if (records.empty()) return done;
  const std::string& chat = records.front().Chat;
  std::shared_ptr<chatDecls> decls;
  auto run = [&](size_t from, size_t to) -> Error {
    return storage::InOneTransaction(st_, [&]() -> Error {
      applyShared shared{collectionRoleAt(st_, chat), {}, decls};
      for (size_t i = from; i < to; ++i) {
        done[i] = applyDone{};
        done[i].outcome = applyLocked(records[i], shared, done[i]);
        if (!done[i].outcome.ok()) return done[i].outcome.error();
      }
      return {};
    });
  };
  {
    std::lock_guard lk(lockFor(chat));
    // The chat's declarations are checked before the transaction, where
    // the store's stamp of them can be read; they hold through it, as no
    // apply writes one and every declaration of the chat takes this lock.
    auto kept = loadDeclarations(chat);
    if (!kept.ok()) {
      for (auto& d : done) d.outcome = kept.error();
      return done;
    }
    decls = std::move(kept).value();
    // A commit that failed undid what the applies wrote: one record that
    // fails must not take the others with it, so each runs again alone.
    if (Error err = run(0, records.size()); !err.ok()) {
      if (records.size() == 1) {
        done[0] = applyDone{};
        done[0].outcome = err;
      } else {
        for (size_t i = 0; i < records.size(); ++i) {
          if (Error one = run(i, i + 1); !one.ok()) {
            done[i] = applyDone{};
            done[i].outcome = one;
          }
        }
      }
    }
  }
  bool applied = false;
  for (size_t i = 0; i < records.size(); ++i) {
    const stateRecord& r = records[i];
    applyDone& d = done[i];
    if (!d.outcome.ok()) continue;
    if (*d.outcome == "pending") {
      const auto bytes = static_cast<int64_t>(r.Envelope.size());
      if (Error err = capPending(chat, r.Author, bytes); !err.ok()) d.outcome = err;
    }
    if (!d.outcome.ok() || *d.outcome != "applied") continue;
    applied = true;
    // Account state speaks only for what the account wrote: a member that
    // widened a collection's write right cannot plant records in our name.
    if (d.projected && r.Author == n_.DID()) {
      runAccountHooks(r);
      auto h = hooks();
      h->readMarkArrived(chat, r.Owner, r.Name, r.Key);
      h->poolRecordArrived(chat, r.Owner, r.Name, r.Key, r.State,
                           c::IsTombstone(r.Pointer, r.State));
    }
  }
  if (applied) {
    n_.notifyScoped({ViewScope{"collection", chat, ""}, ViewScope{"collections", chat, ""},
                     ViewScope{"playlists", "", ""}, ViewScope{"chats", "", ""}});
  }
  return done;
}

void nodeCollections::logOutcome(const stateRecord& r, const Result<std::string>& outcome) {
  if (!outcome.ok()) {
    log::Error("коллекции: запись не легла", {{"id", r.ID}, {"err", outcome.error()}});
    return;
  }
  if (log::Enabled(log::Level::kDebug)) {
    log::Debug("коллекции: запись", {{"id", r.ID}, {"name", r.Name}, {"outcome", *outcome}});
  }
}

Result<std::string> nodeCollections::applyLocked(const stateRecord& in, applyShared& shared,
                                                 applyDone& done) {
  const std::string& chat = in.Chat;
  const std::string& owner = in.Owner;
  const std::string& name = in.Name;
  const bool readable = in.Readable;
  const std::string& id = in.ID;
  const std::string& key = in.Key;
  const int64_t ts = in.TS;
  const std::string& author = in.Author;
  const std::optional<c::Pointer>& pointer = in.Pointer;
  const std::optional<json::Value>& state = in.State;
  const std::string& envelope = in.Envelope;
  // Canonical signing keeps integers exact only below 2^53, and a stamp far
  // ahead would push every later write of its key after it: a member
  // could freeze a key its owner can never change again.
  if (ts >= kMaxRecordTS || ts > nowMicros() + kMaxRecordFutureMicros) {
    log::Warn("коллекции: запись отклонена",
              {{"id", id}, {"name", name}, {"reason", "future_ts"}});
    return std::string("rejected");
  }
  // Senders choose their ids: an id stored for another collection, key,
  // author or time is somebody else's record, never written over.
  // An id kept aside holds it too: the record there comes back into its
  // chunk if what superseded it is refused, as on a node that never took
  // that, where this one was refused for its id.
  VOX_ASSIGN_OR_RETURN(auto same, st_.CollectionRecordsByIDs(chat, {id}));
  if (auto* aside = storage::Port<storage::SupersededCollectionRecords>(&st_)) {
    VOX_ASSIGN_OR_RETURN(auto held, aside->SetAsideCollectionRecordsByIDs(chat, {id}));
    same.insert(same.end(), held.begin(), held.end());
  }
  for (const auto& r : same) {
    if (r.Owner != owner || r.Name != name || r.Key != key || r.Author != author || r.TS != ts) {
      log::Warn("коллекции: запись отклонена",
                {{"id", id}, {"name", name}, {"reason", "id_taken"}});
      return std::string("rejected");
    }
  }
  const chatSeats& seats = shared.seats;
  auto folded = shared.folds.find({owner, name});
  if (folded == shared.folds.end()) {
    c::Fold f = foldKept(*shared.decls, owner, name, seats);
    VOX_RETURN_IF_ERROR(seats.failure());
    folded = shared.folds.emplace(std::make_pair(owner, name), std::move(f)).first;
  }
  const c::Fold& fold = folded->second;
  const c::Verdict v = c::CheckRecord(fold, author, ts, seats.func());
  VOX_RETURN_IF_ERROR(seats.failure());
  if (v.Kind == c::kReject) {
    log::Warn("коллекции: запись отклонена", {{"id", id}, {"name", name}, {"reason", v.Reason}});
    return std::string("rejected");
  }
  if (v.Kind == c::kPending) {
    VOX_RETURN_IF_ERROR(st_.PutCollectionRecord(
        storage::CollectionRecord{chat, id, owner, name, key, -1, ts, author, envelope, ""}));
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

  // Only the records of this key take part: the cost of an apply does not
  // grow with the collection.
  VOX_ASSIGN_OR_RETURN(auto records, st_.CollectionKeyRecords(chat, owner, name, key));
  std::optional<json::Value> rank;
  if (readable && desc.R == "m" && state) rank = c::Comparable(desc.SK, *state);
  std::string rankText(storage::kNoRecordRank);
  if (rank) {
    auto text = json::Marshal(*rank);
    if (!text.ok()) return Errorf("коллекции: сборка ранга: %w", text.error());
    rankText = std::move(*text);
  }
  VOX_ASSIGN_OR_RETURN(auto ranks, ranksOf(chat, desc, records));
  const c::RankedRecord incoming{ts, id, rank ? &*rank : nullptr};
  auto ranked = [&](size_t i) {
    return c::RankedRecord{records[i].TS, records[i].ID, ranks[i] ? &*ranks[i] : nullptr};
  };
  std::vector<std::string> superseded;
  for (size_t i = 0; i < records.size(); ++i) {
    const auto& r = records[i];
    if (r.Chunk != chunk) continue;
    if (r.ID == id) return std::string("duplicate");
    if (c::CompareRanked(desc, incoming, ranked(i)) != 1) return std::string("stale");
    superseded.push_back(r.ID);
  }
  VOX_RETURN_IF_ERROR(st_.PutCollectionRecord(storage::CollectionRecord{
      chat, id, owner, name, key, chunk, ts, author, envelope, rankText}));
  if (!superseded.empty()) VOX_RETURN_IF_ERROR(setAside(chat, superseded));

  bool winner = readable;
  for (size_t i = 0; winner && i < records.size(); ++i) {
    const auto& r = records[i];
    if (r.ID == id || r.Chunk == -1) continue;
    if (std::find(superseded.begin(), superseded.end(), r.ID) != superseded.end()) continue;
    if (c::CompareRanked(desc, ranked(i), incoming) >= 0) winner = false;
  }
  if (winner) {
    VOX_RETURN_IF_ERROR(project(in));
    done.projected = true;
  }
  return std::string("applied");
}

Result<std::vector<std::optional<json::Value>>> nodeCollections::ranksOf(
    const std::string& chat, const c::Description& desc,
    std::vector<storage::CollectionRecord>& records) {
  std::vector<std::optional<json::Value>> out(records.size());
  if (desc.R != "m") return out;
  for (size_t i = 0; i < records.size(); ++i) {
    auto& r = records[i];
    if (r.Chunk == -1 || r.Rank == storage::kNoRecordRank) continue;
    if (!r.Rank.empty()) {
      auto v = json::Parse(r.Rank);
      if (v.ok() && c::IsNumber(*v)) out[i] = std::move(*v);
      continue;
    }
    // A row from before ranks were kept: its state is read once from its
    // envelope and its rank stored with it.
    VOX_ASSIGN_OR_RETURN(auto full, st_.CollectionRecordsByIDs(chat, {r.ID}));
    if (full.empty()) continue;
    storage::CollectionRecord row = std::move(full.front());
    auto ev = NewStoreDecoder(BorrowedKeys(n_.keys()))
                  ->Decode(storage::RawEnvelope{r.ID, chat, r.TS, row.Envelope, "recv", "", "", 0});
    std::string rank(storage::kNoRecordRank);
    if (ev.ok() && !ev->ContentBlind && ev->Content && ev->Content->IsObject()) {
      if (const json::Value* vs = ev->Content->Find("vs"); vs != nullptr && vs->IsObject()) {
        if (auto cmp = c::Comparable(desc.SK, *vs)) {
          if (auto text = json::Marshal(*cmp); text.ok()) {
            rank = std::move(*text);
            out[i] = std::move(*cmp);
          }
        }
      }
    }
    row.Rank = rank;
    VOX_RETURN_IF_ERROR(st_.PutCollectionRecord(row));
    r.Rank = std::move(rank);
  }
  return out;
}

// The record won its key under the conflict rule's order: its state is
// the key's value, whatever arrived before it.
Error nodeCollections::project(const stateRecord& rec) {
  const std::string& chat = rec.Chat;
  const std::string& owner = rec.Owner;
  const std::string& name = rec.Name;
  if (!rec.State) return st_.DeleteCollectionValue(chat, owner, name, rec.Key);
  auto stateText = json::Marshal(*rec.State);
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

void nodeCollections::runAccountHooks(const stateRecord& rec) {
  const std::string& chat = rec.Chat;
  const std::string& owner = rec.Owner;
  const std::string& name = rec.Name;
  // The names first: the storage chat is read from the store, and most
  // records (read marks) take no hook.
  if (owner != n_.DID()) return;
  if (name != "chats" && name != "contacts" && name != "settings" && name != "hotkeys") return;
  const std::string storage = n_.storageChat();
  if (storage.empty() || chat != storage) return;
  auto h = hooks();
  if (name == "chats") h->applyChatMembership(rec.Key, rec.Pointer, rec.State);
  if (name == "contacts") h->rememberContact(rec.Key, rec.State);
  if (name == "settings" && rec.Key == "avatar:image") h->scheduleAvatarImageAdopt();
  if (name == "hotkeys") h->scheduleHotKeyFollow();
}

Error nodeCollections::capPending(const std::string& chat, const std::string& author,
                                  int64_t bytes) {
  std::string tally = chat;
  tally += '\0';
  tally += author;
  {
    std::lock_guard lk(pendingMu_);
    if (auto it = pendingBytes_.find(tally); it != pendingBytes_.end()) {
      it->second += bytes;
      if (it->second <= kMaxPendingBytesPerAuthor) return {};
    }
  }
  // Not counted yet, or past the bound by the count: the store counts the
  // author's waiting rows through its index and trims them.
  VOX_ASSIGN_OR_RETURN(auto trimmed, st_.TrimWaitingCollectionRecords(
                                         chat, author, kMaxPendingBytesPerAuthor,
                                         kPendingBytesAfterTrim));
  const auto [dropped, left] = trimmed;
  {
    std::lock_guard lk(pendingMu_);
    if (pendingBytes_.size() >= kPendingTallies && !pendingBytes_.contains(tally)) {
      pendingBytes_.erase(pendingBytes_.begin());
    }
    pendingBytes_[tally] = left;
  }
  if (dropped > 0) {
    log::Warn("коллекции: ожидающих записей автора слишком много — старейшие отброшены",
              {{"chat", chat}, {"author", shortID(author)}, {"dropped", dropped}});
  }
  return {};
}

// ---- Superseded records set aside

Error nodeCollections::setAside(const std::string& chat, const storage::StringList& ids) {
  auto* aside = storage::Port<storage::SupersededCollectionRecords>(&st_);
  if (aside == nullptr) return st_.DeleteCollectionRecords(chat, ids);
  VOX_ASSIGN_OR_RETURN(int64_t trimmed, aside->SetAsideCollectionRecords(chat, ids, kSetAsidePerKey));
  if (trimmed > 0) {
    static std::once_flag once;
    std::call_once(once, [] {
      log::Info("коллекции: записей в стороне у ключа больше предела — старейшие уходят",
                {{"предел", kSetAsidePerKey}});
    });
  }
  return {};
}

Error nodeCollections::takeBackSetAside(const std::string& chat, const std::string& owner,
                                        const std::string& name, const std::string& key,
                                        const std::set<int64_t>& chunks,
                                        const std::shared_ptr<chatDecls>& kept,
                                        const chatSeats& seats) {
  auto* aside = storage::Port<storage::SupersededCollectionRecords>(&st_);
  if (aside == nullptr || chunks.empty()) return {};
  // A chunk another record of the key still holds keeps it.
  std::set<int64_t> empty = chunks;
  VOX_ASSIGN_OR_RETURN(auto live, st_.CollectionKeyRecords(chat, owner, name, key));
  for (const auto& r : live) empty.erase(r.Chunk);
  if (empty.empty()) return {};
  VOX_ASSIGN_OR_RETURN(auto rows, aside->SetAsideCollectionKeyRecords(chat, owner, name, key));
  const c::Fold fold = foldKept(*kept, owner, name, seats);
  VOX_RETURN_IF_ERROR(seats.failure());
  if (!fold.Description) return {};
  const c::Description& desc = *fold.Description;
  struct candidate {
    stateRecord rec;
    std::optional<json::Value> rank;
  };
  std::map<int64_t, std::vector<candidate>> byChunk;
  Decoder& dec = n_.engine().decoder();
  for (const auto& row : rows) {
    if (empty.count(row.Chunk) == 0) continue;
    // Opened as its apply opened it, under the keys known now: one signed
    // with a key its author had given up no longer opens, and stays out.
    OpenedEpochs opened;
    auto ev = dec.DecodeNotingLater(
        storage::RawEnvelope{row.ID, chat, row.TS, row.Envelope, "recv", "SV", row.Author, 0},
        opened);
    if (!ev.ok()) continue;
    auto [pointer, state] = stateBodyOf(*ev);
    std::optional<json::Value> rank;
    if (!ev->ContentBlind && desc.R == "m" && state) rank = c::Comparable(desc.SK, *state);
    byChunk[row.Chunk].push_back(
        candidate{stateRecord{chat, owner, name, !ev->ContentBlind, row.ID, key, row.TS,
                              row.Author, std::move(pointer), std::move(state), row.Envelope},
                  std::move(rank)});
  }
  applyShared shared{seats, {}, kept};
  storage::StringList settled;
  for (auto& [chunk, list] : byChunk) {
    auto ranked = [&](const candidate& x) {
      return c::RankedRecord{x.rec.TS, x.rec.ID, x.rank ? &*x.rank : nullptr};
    };
    std::sort(list.begin(), list.end(), [&](const candidate& a, const candidate& b) {
      return c::CompareRanked(desc, ranked(a), ranked(b)) > 0;
    });
    for (const candidate& x : list) {
      applyDone done;
      VOX_ASSIGN_OR_RETURN(std::string outcome, applyLocked(x.rec, shared, done));
      // Taken back, or refused by the rules as they stand now: it leaves
      // the side either way. One the chunk already holds better stays.
      if (outcome == "stale" || outcome == "duplicate") continue;
      settled.push_back(x.rec.ID);
      if (outcome == "applied" || outcome == "pending") break;
    }
  }
  return aside->DeleteSetAsideCollectionRecords(chat, settled);
}

// ---- The own write's local apply

Result<std::string> applyOwnRecord(Node& n, const std::string& id, const std::string& envelope) {
  localApply done = runLocal(n, id, envelope);
  // The receive path may hold or drop an envelope before the apply (a
  // quarantine, a chat the node no longer takes part in): the write then
  // never took place here.
  if (!done.seen) return Errorf("%w: %s", ErrOwnRecordNotApplied, id);
  if (!done.err.ok()) return done.err;
  return done.outcome;
}

}  // namespace vox::engine
