// Collection state in history sync: the chunk summary of a chat, the
// record ids of one chunk in buckets, and the stored envelopes of records.
// Waiting records never take part; failures answer empty.
#include <algorithm>
#include <charconv>

#include "base/log.h"
#include "engine/collections/node_collections.h"

namespace vox::engine {

namespace c = collections;

// Serves history sync from the stored collection records: a hash per chunk of a chat, then the
// record ids of one chunk by bucket, then the envelopes behind given ids. The chunk keys of the
// summary are owner, name and chunk number joined by zero bytes, and StatePartitions takes them
// apart again. Building a summary also deletes records that left the horizon. Summaries are kept
// per chat under summaryMu_ and reused while the store's stamp is the same and they are fresh by
// the node's clock.
std::map<std::string, std::string> nodeCollections::StateAnnounce(const std::string& chat) {
  auto* stamps = storage::Port<storage::CollectionStamps>(&st_);
  // The stamp is taken before the records are read. If the store changes during the read, the
  // summary is kept under the older stamp and the next call reads again. Without a stamp nothing
  // is kept.
  const std::optional<uint64_t> stamped =
      stamps != nullptr ? stamps->CollectionStateStamp() : std::nullopt;
  const bool keep = stamped.has_value();
  const uint64_t stamp = stamped.value_or(0);
  // The node's clock: the horizon moves with it.
  const int64_t t = nowMicros();
  if (keep) {
    std::lock_guard lk(summaryMu_);
    // A clock that went back makes t smaller than the kept time; without that check the negative
    // difference would pass as fresh.
    auto it = summaries_.find(chat);
    if (it != summaries_.end() && it->second.stamp == stamp && t >= it->second.at &&
        t - it->second.at < std::chrono::microseconds(kStateSummaryFresh).count()) {
      return it->second.summary;
    }
  }
  auto summary = readStateSummary(chat);
  if (!summary.ok()) {
    log::Error("коллекции: анонс", {{"chat", chat}, {"err", summary.error()}});
    return {};
  }
  // Expired records leave the store in the read, which moves the stamp:
  // such a summary is kept from the next read on.
  if (keep && summary->size() <= kStateSummaryKeys) {
    std::lock_guard lk(summaryMu_);
    // The chat's old entry goes first, so that it isn't counted against the limits its replacement
    // must fit. summaryKeys_ is the sum of the kept sizes, so each erase and insert has to adjust
    // it.
    if (auto it = summaries_.find(chat); it != summaries_.end()) {
      summaryKeys_ -= it->second.summary.size();
      summaries_.erase(it);
    }
    // Drops the oldest summaries until one more fits both limits. Were the chat limit 3 with 3
    // kept, one would go, leaving 2 and the new one.
    while (!summaries_.empty() && (summaries_.size() >= kStateSummaryChats ||
                                   summaryKeys_ + summary->size() > kStateSummaryKeys)) {
      auto oldest = summaries_.begin();
      for (auto it = summaries_.begin(); it != summaries_.end(); ++it) {
        if (it->second.at < oldest->second.at) oldest = it;
      }
      summaryKeys_ -= oldest->second.summary.size();
      summaries_.erase(oldest);
    }
    summaryKeys_ += summary->size();
    summaries_[chat] = keptSummary{stamp, t, *summary};
  }
  return std::move(*summary);
}

std::pair<size_t, size_t> nodeCollections::TEST_summariesKept() {
  std::lock_guard lk(summaryMu_);
  return {summaries_.size(), summaryKeys_};
}

Result<std::map<std::string, std::string>> nodeCollections::readStateSummary(
    const std::string& chat) {
  VOX_ASSIGN_OR_RETURN(auto records, st_.ChatCollectionRecordHeads(chat));
  const int64_t now = nowMicros();
  // Declarations and seats are read once per call, folds once per
  // collection.
  std::optional<std::map<collectionName, declList>> decls;
  Error declsErr;
  const chatSeats seats = collectionRoleAt(st_, chat);
  const c::SeatFunc seat = seats.func();
  std::map<std::pair<std::string, std::string>, c::Fold> folds;
  // The returned pointer stays valid while more folds are added, as std::map doesn't move its
  // nodes. Null means the declarations could not be read; declsErr then stays set and fails the
  // call after the loop, even if a later try succeeds.
  auto foldOf = [&](const std::string& owner, const std::string& name) -> const c::Fold* {
    auto it = folds.find({owner, name});
    if (it != folds.end()) return &it->second;
    if (!decls) {
      auto d = chatCollectionDeclarations(chat);
      if (!d.ok()) {
        declsErr = d.error();
        return nullptr;
      }
      decls = std::move(*d);
    }
    static const std::vector<c::Declaration> none;
    auto listed = decls->find({owner, name});
    const std::vector<c::Declaration>& of = listed == decls->end() ? none : *listed->second;
    return &folds.emplace(std::make_pair(owner, name), c::FoldDeclarations(owner, name, of, seat))
                .first->second;
  };

  std::map<std::string, std::vector<std::string>> chunks;
  storage::StringList expired;
  std::map<collectionName, int64_t> expiredBefore;
  for (const auto& r : records) {
    if (r.Chunk == -1) continue;
    const c::Fold* f = foldOf(r.Owner, r.Name);
    // Without a description there is no chunk period to measure by, so such records are neither
    // announced nor expired.
    if (f == nullptr || !f->Description) continue;
    if (!c::ChunkInHorizon(r.Chunk, *f->Description, now)) {
      expired.push_back(r.ID);
      // Set aside in this chunk or an earlier one: as far beyond.
      const __int128 end = (static_cast<__int128>(r.Chunk) + 1) * f->Description->P * c::kDay;
      const int64_t before = end > INT64_MAX ? INT64_MAX : static_cast<int64_t>(end);
      int64_t& upTo = expiredBefore[{r.Owner, r.Name}];
      upTo = std::max(upTo, before);
      continue;
    }
    std::string chunkKey = r.Owner;
    chunkKey += '\0';
    chunkKey += r.Name;
    chunkKey += '\0';
    chunkKey += std::to_string(r.Chunk);
    chunks[chunkKey].push_back(r.ID);
  }
  // A seat or declarations that could not be read may have cost a
  // collection its shape: nothing is expired or announced on such a verdict.
  VOX_RETURN_IF_ERROR(seats.failure());
  VOX_RETURN_IF_ERROR(declsErr);
  if (!expired.empty()) {
    // A failed delete is only logged. The expired ids were never added to chunks, so the summary
    // is right either way.
    if (Error err = st_.DeleteCollectionRecords(chat, expired); !err.ok()) {
      log::Error("коллекции: ротация", {{"chat", chat}, {"err", err}});
    }
  }
  if (auto* aside = storage::Port<storage::SupersededCollectionRecords>(&st_)) {
    for (const auto& [coll, before] : expiredBefore) {
      if (Error err = aside->DeleteSetAsideCollectionRecordsBefore(chat, coll.first, coll.second,
                                                                   before);
          !err.ok()) {
        log::Error("коллекции: ротация", {{"chat", chat}, {"err", err}});
      }
    }
  }
  std::map<std::string, std::string> out;
  for (auto& [k, ids] : chunks) out[k] = c::ChunkHash(std::move(ids));
  return out;
}

std::map<int, std::vector<std::string>> nodeCollections::StatePartitions(
    const std::string& chat, const std::string& chunkKey) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t z = chunkKey.find('\0', start);
    parts.push_back(chunkKey.substr(start, z == std::string::npos ? std::string::npos : z - start));
    if (z == std::string::npos) break;
    start = z + 1;
  }
  if (parts.size() != 3) return {};
  const std::string& num = parts[2];
  int64_t chunk = 0;
  // from_chars takes no leading plus and stops at the first character that is no digit, so +3
  // fails, 3x leaves end short of the text, and a number too large for int64_t sets ec.
  auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), chunk);
  if (num.empty() || ec != std::errc() || end != num.data() + num.size()) return {};
  if (chunk == -1) return {};  // waiting records are never listed
  auto records = st_.CollectionChunkRecords(chat, parts[0], parts[1], chunk);
  if (!records.ok()) return {};
  std::map<int, std::vector<std::string>> out;
  // Buckets without records are absent from the map.
  for (const auto& r : *records) out[c::PartitionOf(r.Key)].push_back(r.ID);
  return out;
}

std::vector<std::string> nodeCollections::StateEnvelopes(const std::string& chat,
                                                         const std::vector<std::string>& ids) {
  if (ids.empty()) return {};
  auto records = st_.CollectionRecordsByIDs(chat, ids);
  if (!records.ok()) return {};
  std::vector<std::string> out;
  // Unknown ids are simply missing from the answer, and the order is the store's, so results can't
  // be matched to ids by position.
  for (const auto& r : *records) {
    if (r.Chunk != -1) out.push_back(r.Envelope);
  }
  return out;
}

}  // namespace vox::engine
