/*
 * Maps SQLite table names to the watched tables and does the bookkeeping of kept answers. An
 * answer enters through put under its table's mutex, carrying the generation its reader took
 * beforehand. Map, insertion queue and byte total describe the same entries, so they change
 * together under that lock.
 */
#include "sqlitestore/read_cache.h"

#include <cstring>

namespace vox::sqlitestore {

std::optional<Watched> WatchedTable(const char* name) {
  if (name == nullptr) return std::nullopt;
  // Called for every row any statement writes: one character rules most
  // tables out.
  switch (name[0]) {
    case 'c':
      if (std::strcmp(name, "config") == 0) return Watched::kConfig;
      if (std::strcmp(name, "chat_participation") == 0) return Watched::kParticipation;
      if (std::strcmp(name, "collection_records") == 0) return Watched::kCollectionRecords;
      if (std::strcmp(name, "collection_declarations") == 0) {
        return Watched::kCollectionDeclarations;
      }
      return std::nullopt;
    case 'i':
      if (std::strcmp(name, "introductions") == 0) return Watched::kIntroductions;
      return std::nullopt;
    case 'm':
      if (std::strcmp(name, "membership_events") == 0) return Watched::kMembershipEvents;
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

void ReadCache::put(Watched t, const std::string& key, std::shared_ptr<const void> value,
                    size_t bytes, uint64_t stamp) {
  if (bytes > kMaxEntryBytes) return;
  table& tb = tables_[index(t)];
  std::lock_guard lk(tb.mu);
  // Moved takes no lock, so the generation may still move right after this check; Get compares the
  // stamp again and refuses such an entry.
  if (tb.gen.load() != stamp) return;
  auto [it, fresh] = tb.map.try_emplace(key);
  if (fresh) {
    tb.order.push_back(key);
  } else {
    // A replaced key keeps its old place in order, so the queue names each key once and eviction
    // follows first insertion.
    tb.bytes -= it->second.bytes;
  }
  it->second = entry{stamp, bytes, std::move(value)};
  tb.bytes += bytes;
  while (tb.map.size() > kMaxEntries || tb.bytes > kMaxBytes) {
    auto old = tb.map.find(tb.order.front());
    tb.bytes -= old->second.bytes;
    tb.map.erase(old);
    tb.order.pop_front();
  }
}

size_t ReadCache::TEST_entries(Watched t) const {
  const table& tb = tables_[index(t)];
  std::lock_guard lk(tb.mu);
  return tb.map.size();
}

size_t ReadCache::TEST_bytes(Watched t) const {
  const table& tb = tables_[index(t)];
  std::lock_guard lk(tb.mu);
  return tb.bytes;
}

}  // namespace vox::sqlitestore
