// Answers of a few small reads kept between operations: a configuration
// value, a seat, a chat's participation and the membership events bearing
// on one DID. Every received envelope asks several of them (the decoder,
// the participation verdict, a collection record's seat), and they change
// seldom.
//
// A kept answer holds while its table has not changed since it was read.
// Each watched table has a generation, moved when a transaction that
// changed a row of it ends: once its commit can be seen by every other
// connection (the log's commit hook, called after the write lock is let
// go), or at its rollback. Which tables a transaction changed, SQLite's
// update hook tells, so every statement and trigger that writes one counts,
// whichever operation runs it. An answer is kept under the generation taken
// before it was read, and only while that generation stands: a read that
// met the old rows while a commit was on its way is dropped when the commit
// is seen.
//
// A connection inside a transaction that changed a table reads that table
// past the cache both ways (Conn::changed): its own rows are nobody else's
// yet, and what others kept does not hold them.
//
// Only the connections of one pool are seen: the pool is the one way the
// process writes its database file, and no other process writes it while
// the node holds its data directory.
//
// The collection tables keep no answers here: their generations only stamp
// what the node makes of them (a chat's collection summary, read from
// records, declarations and seats), which holds while no stamp moved.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/error.h"

namespace vox::sqlitestore {

enum class Watched : uint8_t {
  kConfig,
  kIntroductions,
  kParticipation,
  kMembershipEvents,
  kCollectionRecords,
  kCollectionDeclarations,
};
inline constexpr size_t kWatchedTables = 6;

// The watched table a table name names; none for the others.
std::optional<Watched> WatchedTable(const char* name);

class ReadCache {
 public:
  // Per table. Keys come from outside (chat ids, sender DIDs): past a bound
  // the oldest answers go. An answer larger than kMaxEntryBytes (a DID
  // with a long membership history) is read every time.
  static constexpr size_t kMaxEntries = 4096;
  static constexpr size_t kMaxBytes = 4 << 20;
  static constexpr size_t kMaxEntryBytes = 64 << 10;

  // The table's generation now; taken before a read whose answer is kept.
  uint64_t Stamp(Watched t) const { return tables_[index(t)].gen.load(); }
  // A transaction that changed t ended.
  void Moved(Watched t) { tables_[index(t)].gen.fetch_add(1); }

  // The answer kept for key, while t has not moved since it was read.
  template <class V>
  std::optional<V> Get(Watched t, const std::string& key) const {
    const table& tb = tables_[index(t)];
    std::lock_guard lk(tb.mu);
    auto it = tb.map.find(key);
    if (it == tb.map.end() || it->second.stamp != tb.gen.load()) return std::nullopt;
    return *std::static_pointer_cast<const V>(it->second.value);
  }
  // Keeps value, read under stamp, unless t moved since; bytes is its
  // estimated size.
  template <class V>
  void Put(Watched t, const std::string& key, const V& value, size_t bytes, uint64_t stamp) {
    put(t, key, std::make_shared<const V>(value), bytes + key.size(), stamp);
  }

  size_t TEST_entries(Watched t) const;
  size_t TEST_bytes(Watched t) const;

 private:
  struct entry {
    uint64_t stamp = 0;
    size_t bytes = 0;
    std::shared_ptr<const void> value;
  };
  struct table {
    std::atomic<uint64_t> gen{0};
    mutable std::mutex mu;
    std::unordered_map<std::string, entry> map;  // guarded by mu
    std::deque<std::string> order;               // keys, oldest first; guarded by mu
    size_t bytes = 0;                            // guarded by mu
  };
  static size_t index(Watched t) { return static_cast<size_t>(t); }
  void put(Watched t, const std::string& key, std::shared_ptr<const void> value, size_t bytes,
           uint64_t stamp);

  std::array<table, kWatchedTables> tables_;
};

// A read through the cache: the kept answer of key, else read() kept under
// the generation taken before it. No cache reads every time.
template <class V, class Read, class Size>
Result<V> ReadThrough(ReadCache* cache, Watched t, const std::string& key, Read read, Size size) {
  if (cache == nullptr) return read();
  if (auto hit = cache->Get<V>(t, key)) return std::move(*hit);
  const uint64_t stamp = cache->Stamp(t);
  Result<V> v = read();
  if (v.ok()) cache->Put<V>(t, key, *v, size(*v), stamp);
  return v;
}

}  // namespace vox::sqlitestore
