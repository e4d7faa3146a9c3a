// A bounded cache of parsed keys, found by a digest of their text. Internal
// to crypto.
//
// Importing a key costs more than using it, so parsed keys are kept; but a
// private key's text is a secret, so the cache holds no copy of any text,
// only its SHA-256 (with a domain that keeps apart readers that accept
// different texts), and wipes an entry's digest when the entry leaves. The
// key objects wipe their own secrets when the last copy goes.
//
// The cache is split into shards, each with its own lock and its own least
// recently used order: every signature check looks its key up here, and
// threads checking with different keys do not queue on one lock.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <list>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/thread_annotations.h"
#include "crypto/primitives.h"

namespace vox::crypto {

using KeyDigest = std::array<unsigned char, 32>;

// SHA-256 over domain, one zero byte and text; none when the digest could
// not be made (the caller then goes without the cache).
std::optional<KeyDigest> DigestKeyText(std::string_view domain, std::string_view text);

struct WipeDigest {
  void operator()(KeyDigest& d) const { WipeBytes(d.data(), d.size()); }
};

template <class V, class Wipe = WipeDigest>
class KeyCache {
 public:
  // capacity is split evenly over the shards (at least one entry each).
  KeyCache(size_t capacity, size_t shards, Wipe wipe = Wipe())
      : per_shard_(std::max<size_t>(1, (capacity + shards - 1) / std::max<size_t>(1, shards))),
        shards_(std::max<size_t>(1, shards)),
        wipe_(std::move(wipe)) {}

  KeyCache(const KeyCache&) = delete;
  KeyCache& operator=(const KeyCache&) = delete;

  ~KeyCache() {
    for (Shard& s : shards_) {
      MutexLock lock(s.mu);
      while (!s.order.empty()) DropOldest(s);
    }
  }

  std::optional<V> Get(const KeyDigest& d) {
    Shard& s = ShardFor(d);
    MutexLock lock(s.mu);
    auto it = s.map.find(d);
    if (it == s.map.end()) return std::nullopt;
    s.order.splice(s.order.begin(), s.order, it->second.second);
    hits_.fetch_add(1, std::memory_order_relaxed);
    return it->second.first;
  }

  void Put(const KeyDigest& d, V value) {
    Shard& s = ShardFor(d);
    MutexLock lock(s.mu);
    auto it = s.map.find(d);
    if (it != s.map.end()) {
      it->second.first = std::move(value);
      s.order.splice(s.order.begin(), s.order, it->second.second);
      return;
    }
    s.order.push_front(d);
    s.map.emplace(d, std::make_pair(std::move(value), s.order.begin()));
    while (s.map.size() > per_shard_) DropOldest(s);
  }

  size_t ShardOf(const KeyDigest& d) const { return d[0] % shards_.size(); }
  // Lookups that found their key, since the cache was made.
  uint64_t hits() const { return hits_.load(std::memory_order_relaxed); }

 private:
  struct DigestHash {
    size_t operator()(const KeyDigest& d) const {
      size_t h;
      std::memcpy(&h, d.data() + 8, sizeof h);
      return h;
    }
  };
  struct Shard {
    Mutex mu;
    std::list<KeyDigest> order VOX_GUARDED_BY(mu);  // most recent first
    std::unordered_map<KeyDigest, std::pair<V, typename std::list<KeyDigest>::iterator>,
                       DigestHash>
        map VOX_GUARDED_BY(mu);
  };

  Shard& ShardFor(const KeyDigest& d) { return shards_[ShardOf(d)]; }

  void DropOldest(Shard& s) VOX_REQUIRES(s.mu) {
    auto node = s.map.extract(s.order.back());
    if (!node.empty()) wipe_(node.key());
    wipe_(s.order.back());
    s.order.pop_back();
  }

  const size_t per_shard_;
  std::vector<Shard> shards_;
  Wipe wipe_;
  std::atomic<uint64_t> hits_{0};
};

}  // namespace vox::crypto
