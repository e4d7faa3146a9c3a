// Records a chat no longer takes, once the node learnt that their author
// had given the key they were signed with up before signing them: the
// records go, and each key whose value one of them gave is valued again
// from the records left, so that the collection reads as if they never
// came.
//
// Only the key's own records are read again: those of its chunks, and, in
// a chunk the forgotten record leaves empty, the records it superseded
// there, kept aside since (the best one the chat still takes goes back into
// the chunk, and so into the state this device serves).
#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include "base/log.h"
#include "engine/collections/node_collections.h"
#include "engine/core/node.h"
#include "storage/one_transaction.h"

namespace vox::engine {

namespace c = collections;

Result<std::optional<stateRecord>> nodeCollections::bestOpenRecord(
    const std::string& chat, const std::string& owner, const std::string& name,
    const std::string& key, const c::Description& desc) {
  VOX_ASSIGN_OR_RETURN(auto records, st_.CollectionKeyRecords(chat, owner, name, key));
  std::erase_if(records, [](const storage::CollectionRecord& r) { return r.Chunk == -1; });
  VOX_ASSIGN_OR_RETURN(auto ranks, ranksOf(chat, desc, records));
  std::vector<size_t> order(records.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  auto ranked = [&](size_t i) {
    return c::RankedRecord{records[i].TS, records[i].ID, ranks[i] ? &*ranks[i] : nullptr};
  };
  std::sort(order.begin(), order.end(),
            [&](size_t a, size_t b) { return c::CompareRanked(desc, ranked(a), ranked(b)) > 0; });
  Decoder& dec = n_.engine().decoder();
  for (size_t i : order) {
    const storage::CollectionRecord& head = records[i];
    VOX_ASSIGN_OR_RETURN(auto full, st_.CollectionRecordsByIDs(chat, {head.ID}));
    if (full.empty()) continue;
    // Opened as its apply opened it; the epochs it opens with are old ones,
    // not to be noted as the chat's live ones.
    OpenedEpochs opened;
    auto ev = dec.DecodeNotingLater(
        storage::RawEnvelope{head.ID, chat, head.TS, full.front().Envelope, "recv", "SV",
                             head.Author, 0},
        opened);
    // A record that no longer opens, or opens blind, never gave a value.
    if (!ev.ok() || ev->ContentBlind) continue;
    auto [pointer, state] = stateBodyOf(*ev);
    return std::optional<stateRecord>(stateRecord{chat, owner, name, true, head.ID, key, head.TS,
                                                  head.Author, std::move(pointer),
                                                  std::move(state), ""});
  }
  return std::optional<stateRecord>();
}

Error nodeCollections::forgetRecords(const std::string& chat, const storage::StringList& ids) {
  if (ids.empty()) return {};
  std::vector<stateRecord> valued;
  size_t forgotten = 0;
  {
    std::lock_guard lk(lockFor(chat));
    VOX_ASSIGN_OR_RETURN(auto kept, loadDeclarations(chat));
    Error err = storage::InOneTransaction(st_, [&]() -> Error {
      valued.clear();
      VOX_ASSIGN_OR_RETURN(auto gone, st_.CollectionRecordsByIDs(chat, ids));
      forgotten = gone.size();
      if (gone.empty()) return {};
      VOX_RETURN_IF_ERROR(st_.DeleteCollectionRecords(chat, ids));
      const std::set<std::string> goneIDs(ids.begin(), ids.end());
      std::map<std::tuple<std::string, std::string, std::string>, std::set<int64_t>> keys;
      for (const auto& r : gone) {
        if (r.Chunk != -1) keys[{r.Owner, r.Name, r.Key}].insert(r.Chunk);
      }
      const chatSeats seats = collectionRoleAt(st_, chat);
      for (const auto& [k, chunks] : keys) {
        const auto& [owner, name, key] = k;
        VOX_RETURN_IF_ERROR(takeBackSetAside(chat, owner, name, key, chunks, kept, seats));
        VOX_ASSIGN_OR_RETURN(auto value, st_.GetCollectionValue(chat, owner, name, key));
        // A value another record gave stands: the forgotten one never won.
        // A key without one may have lost it to a forgotten tombstone.
        if (value && goneIDs.count(value->RecordID) == 0) continue;
        const c::Fold fold = foldKept(*kept, owner, name, seats);
        VOX_RETURN_IF_ERROR(seats.failure());
        std::optional<stateRecord> best;
        if (fold.Description) {
          VOX_ASSIGN_OR_RETURN(best, bestOpenRecord(chat, owner, name, key, *fold.Description));
        }
        if (!best) {
          VOX_RETURN_IF_ERROR(st_.DeleteCollectionValue(chat, owner, name, key));
          continue;
        }
        VOX_RETURN_IF_ERROR(project(*best));
        valued.push_back(std::move(*best));
      }
      return {};
    });
    if (err) return Errorf("коллекции: забыть записи чата %s: %w", chat, err);
  }
  if (forgotten == 0) return {};
  log::Info("коллекции: записи, которых чат больше не принимает, забыты",
            {{"chat", chat},
             {"записей", static_cast<int64_t>(forgotten)},
             {"ключей_заново", static_cast<int64_t>(valued.size())}});
  // The account's own state follows its restored values, as after an apply.
  for (const stateRecord& r : valued) {
    if (r.Author != n_.DID()) continue;
    runAccountHooks(r);
    auto h = hooks();
    h->readMarkArrived(chat, r.Owner, r.Name, r.Key);
    h->poolRecordArrived(chat, r.Owner, r.Name, r.Key, r.State, c::IsTombstone(r.Pointer, r.State));
  }
  n_.notifyScoped({ViewScope{"collection", chat, ""}, ViewScope{"collections", chat, ""},
                   ViewScope{"playlists", "", ""}, ViewScope{"chats", "", ""}});
  return {};
}

Error nodeCollections::forgetDeclarations(const std::string& chat,
                                          const storage::StringList& ids) {
  if (ids.empty()) return {};
  auto* reset = storage::Port<storage::CollectionDeclarationReset>(&st_);
  if (reset == nullptr) {
    log::Warn("коллекции: хранилище не снимает объявлений — отвергнутые объявления остаются",
              {{"chat", chat}, {"объявлений", static_cast<int64_t>(ids.size())}});
    return {};
  }
  storage::StringList refused;
  size_t forgotten = 0;
  {
    std::lock_guard lk(lockFor(chat));
    VOX_ASSIGN_OR_RETURN(auto rows, st_.CollectionDeclarations(chat));
    const std::set<std::string> gone(ids.begin(), ids.end());
    std::set<collectionName> touched;
    for (const auto& r : rows) {
      if (gone.count(r.ID) > 0) touched.emplace(r.Owner, r.Name);
    }
    if (touched.empty()) return {};
    forgotten = gone.size();
    const chatSeats seats = collectionRoleAt(st_, chat);
    // A partition the forgotten ones set is undone: the records go back
    // into the chunks the declarations left give them.
    std::map<collectionName, c::Fold> before;
    for (const auto& coll : touched) {
      VOX_ASSIGN_OR_RETURN(c::Fold fold, foldOf(chat, coll.first, coll.second, seats));
      before.emplace(coll, std::move(fold));
    }
    auto readAgain = [&] {
      // Kept ones only grow by joining: these are read again.
      std::lock_guard dl(declsMu_);
      decls_.erase(chat);
    };
    Error err = storage::InOneTransaction(st_, [&]() -> Error {
      VOX_RETURN_IF_ERROR(reset->DeleteCollectionDeclarations(chat, ids));
      readAgain();
      auto* aside = storage::Port<storage::SupersededCollectionRecords>(&st_);
      for (const auto& [owner, name] : touched) {
        VOX_ASSIGN_OR_RETURN(c::Fold after, foldOf(chat, owner, name, seats));
        const c::Fold& was = before.at({owner, name});
        VOX_RETURN_IF_ERROR(reconcileCollection(chat, owner, name, was, after));
        const bool rechunked = after.Description && was.Description &&
                               after.Description->P != was.Description->P;
        if (!rechunked || aside == nullptr) continue;
        // What the refused partition superseded (records of a key it
        // merged into one chunk) comes back where its own chunk is empty.
        VOX_ASSIGN_OR_RETURN(auto kept, loadDeclarations(chat));
        VOX_ASSIGN_OR_RETURN(auto live, st_.CollectionRecords(chat, owner, name));
        std::set<std::string> keys;
        for (const auto& r : live) keys.insert(r.Key);
        for (const auto& key : keys) {
          VOX_ASSIGN_OR_RETURN(auto rows, aside->SetAsideCollectionKeyRecords(chat, owner, name, key));
          std::set<int64_t> chunks;
          for (const auto& r : rows) chunks.insert(r.Chunk);
          VOX_RETURN_IF_ERROR(takeBackSetAside(chat, owner, name, key, chunks, kept, seats));
        }
      }
      return {};
    });
    // Also when the transaction rolled back: what was read inside it went.
    readAgain();
    if (err) return Errorf("коллекции: снять объявления чата %s: %w", chat, err);
    for (const auto& [owner, name] : touched) {
      VOX_ASSIGN_OR_RETURN(c::Fold fold, foldOf(chat, owner, name, seats));
      VOX_ASSIGN_OR_RETURN(auto records, st_.CollectionRecords(chat, owner, name));
      for (const auto& r : records) {
        if (r.Chunk == -1) continue;
        const c::Verdict v = c::CheckRecord(fold, r.Author, r.TS, seats.func());
        VOX_RETURN_IF_ERROR(seats.failure());
        if (v.Kind != c::kApply) refused.push_back(r.ID);
      }
    }
  }
  log::Info("коллекции: объявления, подписанные ключом, от которого автор отказался, сняты",
            {{"chat", chat},
             {"объявлений", static_cast<int64_t>(forgotten)},
             {"записей_не_по_правилам", static_cast<int64_t>(refused.size())}});
  if (refused.empty()) {
    n_.notifyScoped({ViewScope{"collections", chat, ""}, ViewScope{"playlists", "", ""}});
    return {};
  }
  return forgetRecords(chat, refused);
}

}  // namespace vox::engine
