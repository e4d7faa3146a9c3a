// Collection state in history sync: the chunk summary of a chat, the
// record ids of one chunk in buckets, and the stored envelopes of records.
// Waiting records never take part; failures answer empty.
#include <charconv>

#include "base/log.h"
#include "engine/collections/node_collections.h"

namespace vox::engine {

namespace c = collections;

std::map<std::string, std::string> nodeCollections::StateAnnounce(const std::string& chat) {
  auto records = st_.ChatCollectionRecordHeads(chat);
  if (!records.ok()) {
    log::Error("коллекции: анонс", {{"chat", chat}, {"err", records.error()}});
    return {};
  }
  const int64_t now = nowMicros();
  // Declarations and seats are read once per call, folds once per
  // collection.
  declList decls;
  const chatSeats seats = collectionRoleAt(st_, chat);
  const c::SeatFunc seat = seats.func();
  std::map<std::pair<std::string, std::string>, c::Fold> folds;
  auto foldOf = [&](const std::string& owner, const std::string& name) -> const c::Fold* {
    auto it = folds.find({owner, name});
    if (it != folds.end()) return &it->second;
    if (!decls) {
      auto d = declarationsOf(chat);
      if (!d.ok()) return nullptr;
      decls = std::move(*d);
    }
    return &folds.emplace(std::make_pair(owner, name), c::FoldDeclarations(owner, name, *decls, seat))
                .first->second;
  };

  std::map<std::string, std::vector<std::string>> chunks;
  storage::StringList expired;
  for (const auto& r : *records) {
    if (r.Chunk == -1) continue;
    const c::Fold* f = foldOf(r.Owner, r.Name);
    if (f == nullptr || !f->Description) continue;
    if (!c::ChunkInHorizon(r.Chunk, *f->Description, now)) {
      expired.push_back(r.ID);
      continue;
    }
    std::string chunkKey = r.Owner;
    chunkKey += '\0';
    chunkKey += r.Name;
    chunkKey += '\0';
    chunkKey += std::to_string(r.Chunk);
    chunks[chunkKey].push_back(r.ID);
  }
  // A seat that could not be read may have cost a collection its shape:
  // nothing is expired or announced on such a verdict.
  if (Error err = seats.failure(); !err.ok()) {
    log::Error("коллекции: анонс", {{"chat", chat}, {"err", err}});
    return {};
  }
  if (!expired.empty()) {
    if (Error err = st_.DeleteCollectionRecords(chat, expired); !err.ok()) {
      log::Error("коллекции: ротация", {{"chat", chat}, {"err", err}});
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
  auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), chunk);
  if (num.empty() || ec != std::errc() || end != num.data() + num.size()) return {};
  if (chunk == -1) return {};  // waiting records are never listed
  auto records = st_.CollectionChunkRecords(chat, parts[0], parts[1], chunk);
  if (!records.ok()) return {};
  std::map<int, std::vector<std::string>> out;
  for (const auto& r : *records) out[c::PartitionOf(r.Key)].push_back(r.ID);
  return out;
}

std::vector<std::string> nodeCollections::StateEnvelopes(const std::string& chat,
                                                         const std::vector<std::string>& ids) {
  if (ids.empty()) return {};
  auto records = st_.CollectionRecordsByIDs(chat, ids);
  if (!records.ok()) return {};
  std::vector<std::string> out;
  for (const auto& r : *records) {
    if (r.Chunk != -1) out.push_back(r.Envelope);
  }
  return out;
}

}  // namespace vox::engine
