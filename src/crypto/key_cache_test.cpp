#include "crypto/key_cache.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/test_ok.h"
#include "crypto/crypto.h"

namespace vox::crypto {
namespace VOX_FILE_LOCAL {

using namespace std::chrono_literals;

KeyDigest Digest(std::string_view text) { return *DigestKeyText("test", text); }

// Records the digests it wipes, then wipes them.
struct RecordingWipe {
  std::shared_ptr<std::vector<KeyDigest>> seen = std::make_shared<std::vector<KeyDigest>>();
  void operator()(KeyDigest& d) const {
    seen->push_back(d);
    WipeBytes(d.data(), d.size());
  }
};

// The cache is found by digests only, and the digest of an entry that
// leaves (pushed out, or with the cache) is wiped.
TEST(KeyCacheTest, HoldsDigestsAndWipesThemWhenEntriesLeave) {
  EXPECT_NE(Digest("a"), *DigestKeyText("other", "a"));  // domains keep apart
  RecordingWipe wipe;
  {
    KeyCache<int, RecordingWipe> cache(2, 1, wipe);
    cache.Put(Digest("a"), 1);
    cache.Put(Digest("b"), 2);
    EXPECT_EQ(cache.Get(Digest("a")), 1);  // "b" is now the oldest
    cache.Put(Digest("c"), 3);
    EXPECT_EQ(cache.Get(Digest("b")), std::nullopt);
    EXPECT_EQ(cache.Get(Digest("a")), 1);
    EXPECT_EQ(cache.Get(Digest("c")), 3);
    EXPECT_EQ(cache.hits(), 3u);
    // The map's copy and the order's copy of "b".
    EXPECT_EQ(*wipe.seen, (std::vector<KeyDigest>{Digest("b"), Digest("b")}));
  }
  std::set<KeyDigest> all(wipe.seen->begin(), wipe.seen->end());
  EXPECT_EQ(all, (std::set<KeyDigest>{Digest("a"), Digest("b"), Digest("c")}));
  EXPECT_EQ(wipe.seen->size(), 6u);
}

// A value whose copy waits at a gate while the gate is armed: a lookup
// then stays inside its shard's lock until the test opens the gate.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool armed = false, inside = false;
};
struct Slow {
  std::shared_ptr<Gate> gate;
  Slow() = default;
  explicit Slow(std::shared_ptr<Gate> g) : gate(std::move(g)) {}
  Slow(Slow&&) = default;
  Slow& operator=(Slow&&) = default;
  Slow& operator=(const Slow&) = default;
  Slow(const Slow& o) : gate(o.gate) {
    if (!gate) return;
    std::unique_lock lk(gate->mu);
    gate->inside = true;
    gate->cv.notify_all();
    gate->cv.wait(lk, [&] { return !gate->armed; });
  }
};

// A lookup held up in one shard does not hold up lookups of other shards:
// signature checks with different keys do not queue on one lock.
TEST(KeyCacheTest, ShardsDoNotShareALock) {
  KeyCache<Slow> cache(64, 16);
  const KeyDigest a = Digest("a");
  KeyDigest b{};
  for (int i = 0;; ++i) {
    b = Digest("b" + std::to_string(i));
    if (cache.ShardOf(b) != cache.ShardOf(a)) break;
  }
  auto gate = std::make_shared<Gate>();
  cache.Put(a, Slow(gate));
  cache.Put(b, Slow());
  gate->armed = true;
  std::thread held([&] { (void)cache.Get(a); });
  {
    std::unique_lock lk(gate->mu);
    ASSERT_TRUE(gate->cv.wait_for(lk, 10s, [&] { return gate->inside; }));
  }
  auto other = std::async(std::launch::async, [&] { return cache.Get(b).has_value(); });
  const bool done = other.wait_for(10s) == std::future_status::ready;
  {
    std::lock_guard lk(gate->mu);
    gate->armed = false;
  }
  gate->cv.notify_all();
  held.join();
  ASSERT_TRUE(done);
  EXPECT_TRUE(other.get());
}

Result<PrivateKey> AnyTextIsAKey(std::string_view) {
  static const PrivateKey key = *PrivateKey::Generate();
  return key;
}

// Readers share the cache but not their answers: a text that one reader
// took is not a key to another reader that refuses it.
TEST(KeyCacheTest, ParsedKeysAreKeptPerReader) {
  VOX_ASSERT_OK(CachedPrivateKey("lenient", "not a key", AnyTextIsAKey));
  EXPECT_FALSE(ParseP256Private("not a key").ok());

  auto pair = GenerateP256KeyPair();
  VOX_ASSERT_OK(pair);
  const uint64_t before = TEST_PrivateKeyCacheHits();
  auto first = ParseP256Private(pair->priv);
  auto second = ParseP256Private(pair->priv);
  VOX_ASSERT_OK(first);
  VOX_ASSERT_OK(second);
  EXPECT_EQ(TEST_PrivateKeyCacheHits(), before + 1);
  EXPECT_EQ(first->PKCS8(), second->PKCS8());
}

}  // namespace
}  // namespace vox::crypto
