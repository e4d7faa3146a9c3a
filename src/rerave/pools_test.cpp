/*
 * Tests the pool functions from the pure computations up to the stored records. The first tests
 * give poolsPlan, knownPoolsOf and homePoolFrom plain lists and compare flattened strings. The
 * StoredPools tests run the read, write, merge, seal and forget functions against an in-memory
 * table, often reading the raw record back to check its exact text as well as its parsed form.
 */
#include "rerave/pools.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/test_ok.h"
#include "crypto/vault.h"
#include "seal/seal_key.h"

namespace vox::rerave {
namespace VOX_FILE_LOCAL {

using ::testing::ElementsAre;

// Builds a key pool: the vault fields stay empty, and an empty server means the pool names no
// relay of its own.
storedPool pool(std::string slug, std::string key, std::string server = "") {
  storedPool p;
  p.Slug = std::move(slug);
  p.Key = std::move(key);
  p.Server = std::move(server);
  return p;
}

// The slug is derived from the public key and Key stays empty, so this pool is identified by its
// vault and not by slug and key.
storedPool vaultPool(std::string pub) {
  storedPool p;
  p.Slug = crypto::VaultSlug(pub);
  p.VaultPub = pub;
  p.VaultKey = "priv";
  return p;
}

// Flattens a plan to "slug/key@relay" strings, so one comparison checks the order, which key won
// and the relay. A pool without a relay ends in a bare "@", as in "a/1@".
std::vector<std::string> planned(const poolPlan& plan) {
  std::vector<std::string> out;
  for (const plannedPool& p : plan.Pools) out.push_back(p.Creds.Slug + "/" + p.Creds.Key + "@" + p.RelayURL);
  return out;
}

TEST(PoolsPlan, Cases) {
  // Must be made from the same slug and key that poolsPlan gets below, or the forgotten case would
  // not match the home pool.
  const std::string homeID = crypto::PoolID("default", "k");
  struct Case {
    const char* name;
    std::string homeSlug;
    std::set<std::string> forgotten;
    std::vector<storedPool> stored;
    std::vector<std::string> want;
  } cases[] = {
      {"home first, then stored in order, no server stays empty",
       "default", {}, {pool("b", "2", "wss://b"), pool("a", "1")},
       {"default/k@wss://home", "b/2@wss://b", "a/1@"}},
      {"home slug with another key skipped; the same key a duplicate",
       "default", {}, {pool("default", "other"), pool("default", "k", "wss://x")},
       {"default/k@wss://home"}},
      {"forgotten home and repeated ids",
       "default", {homeID}, {pool("a", "1"), pool("a", "1", "wss://later")},
       {"a/1@"}},
      {"no home: a stored pool named like it is planned", "", {}, {pool("default", "other")},
       {"default/other@"}},
  };
  for (const Case& c : cases) {
    // The home key goes empty together with the slug, the same pairing homePoolFrom keeps.
    auto plan = poolsPlan(c.homeSlug, c.homeSlug.empty() ? "" : "k", "", "", c.forgotten,
                          "wss://home", c.stored);
    EXPECT_EQ(planned(plan), c.want) << c.name;
    // The home relay is carried into the plan even when the home pool itself is forgotten or
    // absent.
    EXPECT_EQ(plan.HomeRelay, "wss://home");
  }
  // A pool alone is not enough: with no relay on it and no home relay there is nowhere to connect.
  EXPECT_FALSE(needsFleet(poolPlan{{plannedPool{{"a", "1", "", ""}, ""}}, ""}));
  EXPECT_TRUE(needsFleet(poolPlan{{plannedPool{{"a", "1", "", ""}, "wss://a"}}, ""}));
}

TEST(KnownPools, HomeShadowedForgottenAndServersShown) {
  const homePoolOf home = homePoolFrom("default", "k", "wss://home");
  auto slugs = [](const std::vector<storedPool>& l) {
    std::vector<std::string> out;
    for (const auto& p : l) out.push_back(p.Slug + "/" + p.Key + "@" + p.Server);
    return out;
  };
  EXPECT_THAT(slugs(knownPoolsOf(home, {pool("a", "1")}, {})),
              ElementsAre("default/k@wss://home", "a/1@wss://home"));
  // A stored key pool with the home slug stands in for the home pool, a
  // vault pool does not; no duplicates are removed.
  EXPECT_THAT(slugs(knownPoolsOf(home, {pool("default", "x"), pool("a", "1"), pool("a", "1")}, {})),
              ElementsAre("default/x@wss://home", "a/1@wss://home", "a/1@wss://home"));
  // The home pool is dropped by its id, while "a" keeps the server it names.
  EXPECT_THAT(slugs(knownPoolsOf(home, {pool("a", "1", "wss://a")},
                                 {crypto::PoolID("default", "k")})),
              ElementsAre("a/1@wss://a"));
  // Without a key or a relay there is no home pool.
  EXPECT_FALSE(homePoolFrom("default", "", "wss://home").exists());
  EXPECT_FALSE(homePoolFrom("default", "k", "").exists());
  EXPECT_EQ(homePoolFrom("default", "k", "").relay, "");
}

// A configuration table in memory. An absent key is a successful read of an empty optional, which
// keeps "nothing stored" apart from a failed read.
class mapConfig : public storage::ConfigStore {
 public:
  Result<std::optional<std::string>> GetConfig(const std::string& key) override {
    auto it = m.find(key);
    if (it == m.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  Error SetConfig(const std::string& key, const std::string& value) override {
    m[key] = value;
    return {};
  }
  std::map<std::string, std::string> m;
};

// Successive calls give different keys, which the "another seal key" case depends on.
seal::Key newKey() { return *seal::NewKey(); }

// GoogleTest builds the fixture anew for each test, so no record or key carries over.
class StoredPools : public ::testing::Test {
 protected:
  mapConfig store;
  seal::Key key = newKey();
};

TEST_F(StoredPools, WrittenSealedInKeyOrderAndReadBack) {
  storedPool p = pool("a", "1", "wss://a");
  // A name outside ASCII shows that the JSON holds it as plain UTF-8, not as escapes.
  p.Name = "Дом";
  p.Created = 7;
  VOX_ASSERT_OK(writeStored(store, key, {p, vaultPool("pub")}));
  auto raw = store.GetConfig(std::string(kPoolsAdoptedKey));
  ASSERT_TRUE(raw.ok() && raw->has_value());
  ASSERT_TRUE(seal::IsSealed(**raw));
  auto opened = key.Open(**raw);
  VOX_ASSERT_OK(opened);
  // Pins the exact text: fixed key order and no empty fields. The vault pool has neither "key" nor
  // "created", since its time is 0.
  EXPECT_EQ(*opened,
            R"([{"slug":"a","key":"1","name":"Дом","server":"wss://a","created":7},)"
            R"({"slug":")" + crypto::VaultSlug("pub") + R"(","vaultPub":"pub","vaultKey":"priv"}])");
  auto back = readStored(store, key);
  VOX_ASSERT_OK(back);
  EXPECT_EQ(*back, (std::vector<storedPool>{p, vaultPool("pub")}));
  EXPECT_EQ(poolIDOf(vaultPool("pub")), "vlt:pub");
}

// A reader may treat a bad record as no pools, but a writer may not: saving "b" over a list taken
// for empty would lose the stored "a".
TEST_F(StoredPools, UnreadableRecordReadsAsNoneAndIsNeverOverwritten) {
  VOX_ASSERT_OK(writeStored(store, key, {pool("a", "1")}));
  const std::string sealedText = **store.GetConfig(std::string(kPoolsAdoptedKey));
  struct Case {
    const char* name;
    seal::Key key;
    std::string value;
  } cases[] = {
      {"sealed without a seal key", seal::Key(), sealedText},
      {"another seal key", newKey(), sealedText},
      {"clear text that does not parse", key, "[{"},
  };
  for (const Case& c : cases) {
    // The record is set again for each case, so the cases don't depend on one another.
    VOX_ASSERT_OK(store.SetConfig(std::string(kPoolsAdoptedKey), c.value));
    EXPECT_FALSE(readStored(store, c.key).ok()) << c.name;
    EXPECT_TRUE(loadStored(store, c.key).empty()) << c.name;
    EXPECT_FALSE(savePools(store, c.key, {{"b", "2", "", ""}}, 1).ok()) << c.name;
    EXPECT_EQ(**store.GetConfig(std::string(kPoolsAdoptedKey)), c.value) << c.name;
  }
}

TEST_F(StoredPools, MergeKeepsTheStoredEntryAndTheEarlierTime) {
  storedPool a = pool("a", "stored-key");
  a.Name = "A";
  a.Created = 500;
  storedPool v = vaultPool("pub");  // no creation time yet
  // The entry with an empty slug is written on purpose, to see the merge drop it along with the
  // incoming one.
  VOX_ASSERT_OK(writeStored(store, key, {a, v, pool("", "x")}));
  // Gives times for "a" and the vault pool only; "c" is left out so that it has to fall back to
  // nowMs.
  const std::map<std::string, int64_t> created{{storedKey("a", ""), 100},
                                               {storedKey(v.Slug, "pub"), 300}};
  VOX_ASSERT_OK(savePoolsCreated(store, key,
                                 {{"a", "new-key", "", ""},
                                  {v.Slug, "", "pub", "priv"},
                                  {"c", "3", "", ""},
                                  {"", "dropped", "", ""}},
                                 &created, 900));
  auto list = readStored(store, key);
  VOX_ASSERT_OK(list);
  ASSERT_EQ(list->size(), 3u) << "the empty slug is dropped";
  EXPECT_EQ((*list)[0].Key, "stored-key");
  EXPECT_EQ((*list)[0].Name, "A");
  // The earlier of the stored 500 and the given 100 wins.
  EXPECT_EQ((*list)[0].Created, 100);
  EXPECT_EQ((*list)[1].Created, 300) << "zero counts as unknown";
  EXPECT_EQ((*list)[2].Slug, "c");
  EXPECT_EQ((*list)[2].Created, 900);
}

TEST_F(StoredPools, SealingAtRestKeepsTheTextByteForByte) {
  // The odd spacing would vanish if the list were parsed and written again, so it proves that the
  // text itself is sealed.
  const std::string clear = R"([ {"slug":"a", "key":"1"} ])";
  VOX_ASSERT_OK(store.SetConfig(std::string(kPoolsAdoptedKey), clear));
  VOX_ASSERT_OK(sealPoolsAtRest(store, key));
  const std::string once = **store.GetConfig(std::string(kPoolsAdoptedKey));
  EXPECT_EQ(*key.Open(once), clear);
  VOX_ASSERT_OK(sealPoolsAtRest(store, key));
  EXPECT_EQ(**store.GetConfig(std::string(kPoolsAdoptedKey)), once) << "sealed stays as is";
}

TEST_F(StoredPools, ForgottenSortedAndUnparsableCountsAsEmpty) {
  VOX_ASSERT_OK(rememberForgotten(store, {"b", "a"}));
  EXPECT_EQ(**store.GetConfig(std::string(kPoolsForgottenKey)), R"(["a","b"])");
  // "zz" was never forgotten; removing an absent id is not an error.
  VOX_ASSERT_OK(unforgetPools(store, {"a", "zz"}));
  EXPECT_EQ(forgottenPools(store), std::set<std::string>{"b"});
  VOX_ASSERT_OK(store.SetConfig(std::string(kPoolsForgottenKey), "{"));
  EXPECT_TRUE(forgottenPools(store).empty());
  EXPECT_EQ(rememberedRelay(nullptr), "");
}

}  // namespace
}  // namespace vox::rerave
