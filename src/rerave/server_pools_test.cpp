#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "base/format.h"
#include "base/log.h"
#include "crypto/vault.h"
#include "engine/core/testing_network.h"
#include "rerave/conn/testing_facade.h"
#include "rerave/relay_fleet.h"
#include "testing/relay/relay.h"
#include "transport/fleet.h"

namespace vox::rerave::testing {
namespace VOX_FILE_LOCAL {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

constexpr std::string_view kHome = "wss://home.example/ws";
// Built from the same slug and key that the fixture gives the server; change one and the other has
// to follow.
const std::string kHomeID = crypto::PoolID("default", "k");

// A network that holds the pools of the last plan, as the transport does.
class planNetwork : public engine::testing::LoopbackNetwork {
 public:
  planNetwork() : LoopbackNetwork(std::make_shared<engine::testing::LoopbackHub>()) {}
  std::vector<engine::PoolCreds> KnownPools() override {
    std::lock_guard lk(mu_);
    return pools_;
  }
  // Replaces the whole list, so a pool absent from the new plan also disappears from KnownPools().
  void hold(const poolPlan& plan) {
    std::lock_guard lk(mu_);
    pools_.clear();
    for (const plannedPool& p : plan.Pools) pools_.push_back(p.Creds);
  }

 private:
  std::mutex mu_;
  std::vector<engine::PoolCreds> pools_;
};

// A fleet that keeps every plan it is handed.
class planFleet : public relayFleet, public fleetSteps {
 public:
  // The aliasing constructor with an empty owner gives a pointer that neither counts nor deletes
  // this object. Whoever created the fleet must keep it alive for as long as a server uses it.
  std::shared_ptr<relayFleet> makeFleet() override {
    made++;
    return std::shared_ptr<relayFleet>(std::shared_ptr<relayFleet>{}, this);
  }
  std::shared_ptr<engine::Network> network() override { return net_; }
  void Run(const Context&) override {}
  void Wait() override {}
  void Apply(const poolPlan& plan) override {
    // A slow hand-over, of a varying length, lets later plans overtake.
    if (slowApply) std::this_thread::sleep_for(std::chrono::microseconds(applied++ % 3 * 500));
    net_->hold(plan);
    std::lock_guard lk(mu_);
    plans_.push_back(plan);
  }
  // The last plan as "slug/key@url", without the personal vault pool
  // every fresh profile records unless all is set.
  std::vector<std::string> last(bool all = false) {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    // No plan yet and a last plan without pools both give an empty list; the made counter shows
    // whether a fleet was ever asked for.
    if (plans_.empty()) return out;
    for (const plannedPool& p : plans_.back().Pools) {
      if (!all && !p.Creds.VaultPublicKey.empty()) continue;
      out.push_back(p.Creds.Slug + "/" + p.Creds.Key + "@" + p.RelayURL);
    }
    return out;
  }
  std::atomic<int> made{0};
  std::atomic<bool> slowApply{false};

 private:
  // Picks the delay while slowApply is set: 0, 500, 1000 microseconds, then 0 again.
  std::atomic<int> applied{0};
  std::mutex mu_;
  std::vector<poolPlan> plans_;
  std::shared_ptr<planNetwork> net_ = std::make_shared<planNetwork>();
};

// Pools proven by a key, as "slug/key@server".
std::vector<std::string> shown(const std::vector<storedPool>& pools) {
  std::vector<std::string> out;
  for (const storedPool& p : pools) {
    if (p.VaultPub.empty()) out.push_back(p.Slug + "/" + p.Key + "@" + p.Server);
  }
  return out;
}

// Drops the vault pools, known by their public key. The list is taken by value, so the caller's
// own is untouched.
std::vector<storedPool> keyPools(std::vector<storedPool> pools) {
  std::erase_if(pools, [](const storedPool& p) { return !p.VaultPub.empty(); });
  return pools;
}

// Fixture with an open node, a configured home pool and a client connection whose answers land in
// a fake wire.
class PoolCommands : public ServerTest {
 protected:
  // The order matters: pool name, key and relay have to be in place before openNodeWith, because a
  // node opened with nowhere to connect starts no fleet.
  void SetUp() override {
    serverOptions o = options();
    o.parts.fleet = fleet;
    srv = newServer(std::move(o));
    ASSERT_NE(srv, nullptr);
    srv->PoolName = "default";
    srv->PoolKey = "k";
    srv->SetRelayURL(std::string(kHome));
    ASSERT_TRUE(srv->Init(kPassword, "первый", NewClientKeyText(), "").ok());
    VOX_ASSERT_OK(srv->openNodeWith("Анна", "ru"));
    conn = std::make_shared<connState>(*srv, wire);
  }
  // The connection was built on a reference to the server, so it goes first. The server is null if
  // SetUp stopped early, hence the check.
  void TearDown() override {
    conn.reset();
    if (srv) srv->Close();
  }
  // Notes how many frames the wire held before dispatch and takes the next one as the answer, so
  // earlier traffic does not disturb the index.
  json::Value answer(const std::string& frame) {
    const size_t n = wire->count();
    auto v = json::Parse(frame);
    EXPECT_TRUE(v.ok()) << frame;
    conn->dispatch(*v);
    return wire->frame(n);
  }
  // The "pool" of a successful answer, or the refusal's message.
  std::string poolOf(const std::string& frame) {
    json::Value f = answer(frame);
    if (f.Find("result")) return std::string(f.Get("result").GetString("pool"));
    EXPECT_EQ(codeOf(f), "bad_request");
    return "refused: " + messageOf(f);
  }
  // The lease ends with this statement, so the reference is good only while the server itself
  // keeps the store open. Fetch it again after a restart.
  storage::Store& store() { return *srv->poolStoreOf().store; }
  // The stored pools but the personal one.
  std::vector<storedPool> stored() { return keyPools(loadStored(store(), srv->key())); }

  // Declared before the server so that it is destroyed after it; the server's pointer to this
  // fleet does not own it.
  std::shared_ptr<planFleet> fleet = std::make_shared<planFleet>();
  std::unique_ptr<Server> srv;
  std::shared_ptr<fakeWire> wire = std::make_shared<fakeWire>();
  std::shared_ptr<connState> conn;
};

// The personal pool has neither a key nor a server of its own, so its row in the plan is the slug
// followed by "/@".
TEST_F(PoolCommands, OpeningPlansTheHomeAndThePersonalPool) {
  EXPECT_EQ(fleet->made, 1);
  auto personal = loadStored(store(), srv->key());
  ASSERT_EQ(personal.size(), 1u);
  EXPECT_EQ(personal[0].Slug, crypto::VaultSlug(personal[0].VaultPub));
  EXPECT_FALSE(personal[0].VaultKey.empty());
  EXPECT_EQ(personal[0].Created, clock.Now().UnixMilli());
  EXPECT_THAT(fleet->last(true),
              ElementsAre("default/k@" + std::string(kHome), personal[0].Slug + "/@"));

}

// Removes the home pool and adds it back. The id is the same both times because slug and key are,
// which is why the forgotten mark has to go for the pool to show again.
TEST_F(PoolCommands, HomePoolAddedOnlyAfterItWasRemoved) {
  const std::string add = R"({"do":"pool.add","tag":1,"slug":"default","key":"k","name":"Дом"})";
  // Nothing but the personal pool is stored at this point; the refusal comes from the configured
  // home pool being among the known ones.
  EXPECT_EQ(poolOf(add), R"(refused: rerave: пул "default" с этим ключом уже заведён)");
  EXPECT_EQ(poolOf(R"({"do":"pool.remove","tag":2,"pool":")" + kHomeID + R"("})"), kHomeID);
  EXPECT_TRUE(keyPools(srv->knownPools()).empty());
  EXPECT_TRUE(fleet->last().empty());
  EXPECT_EQ(srv->PoolName, "default") << "removing the home pool only forgets it";

  EXPECT_EQ(poolOf(add), kHomeID);
  EXPECT_TRUE(forgottenPools(store()).empty());
  ASSERT_EQ(stored().size(), 1u);
  EXPECT_EQ(stored()[0].Name, "Дом");
  EXPECT_EQ(stored()[0].Created, clock.Now().UnixMilli());
  EXPECT_THAT(fleet->last(), ElementsAre("default/k@" + std::string(kHome)));
}

// Each frame must be refused with its exact message. A numeric key counts as no key, and an empty
// pool id is treated like a missing one.
TEST_F(PoolCommands, Refusals) {
  const std::string missing = crypto::PoolID("nope", "x");
  struct Case {
    std::string frame;
    std::string want;
  } cases[] = {
      {R"({"do":"pool.add","tag":1,"key":"k"})",
       "rerave: пул без слага: слагом адресуются его чаты"},
      {R"({"do":"pool.add","tag":1,"slug":"a","key":5})",
       "rerave: пул без ключа: ключом релей пускает слушать пул"},
      {R"({"do":"pool.update","tag":1,"name":"x"})", "pool required"},
      {R"({"do":"pool.remove","tag":1,"pool":""})", "pool required"},
      {R"({"do":"pool.key","tag":1})", "pool required"},
      {R"({"do":"pool.update","tag":1,"pool":")" + missing + R"("})",
       Sprintf("rerave: пула %q у узла нет", missing)},
      {R"({"do":"pool.key","tag":1,"pool":"nope"})", R"(rerave: пула "nope" у узла нет)"},
  };
  for (const Case& c : cases) {
    json::Value f = answer(c.frame);
    EXPECT_EQ(codeOf(f), "bad_request") << c.frame;
    EXPECT_EQ(messageOf(f), c.want) << c.frame;
  }
  // The same command with a real id succeeds, so the refusals above come from the ids and not from
  // the shape of the frame.
  json::Value key = answer(R"({"do":"pool.key","tag":2,"pool":")" + kHomeID + R"("})");
  EXPECT_EQ(key.Get("result").GetString("key"), "k");
}

// The home pool has no stored record at first, so the update appends one. The known list and the
// plan must still show a single home pool.
TEST_F(PoolCommands, UpdatingTheHomePoolStoresACopyThePlanDrops) {
  EXPECT_EQ(poolOf(R"({"do":"pool.update","tag":1,"pool":")" + kHomeID + R"(","name":"Дом"})"),
            kHomeID);
  ASSERT_EQ(stored().size(), 1u);
  // The frame gave no server: the value was copied from the known pool, which carries the home
  // relay.
  EXPECT_EQ(stored()[0].Server, kHome);
  auto known = keyPools(srv->knownPools());
  ASSERT_EQ(known.size(), 1u) << "the copy stands in for the home pool";
  EXPECT_EQ(known[0].Name, "Дом");
  EXPECT_THAT(fleet->last(), ElementsAre("default/k@" + std::string(kHome)));
  EXPECT_EQ(srv->RelayURL(), kHome);
}

// An empty name clears the old one, while an empty slug or server is ignored and keeps what the
// pool had.
TEST_F(PoolCommands, UpdateTakesNameAlwaysAndSlugKeyServerOnlyWhenGiven) {
  const std::string id = poolOf(R"({"do":"pool.add","tag":1,"slug":"a","key":"1","name":"A","icon":"i"})");
  ASSERT_EQ(id, crypto::PoolID("a", "1"));
  EXPECT_EQ(poolOf(R"({"do":"pool.update","tag":2,"pool":")" + id +
                   R"(","slug":"","name":"","serverUrl":"","icon":5})"),
            id);
  ASSERT_EQ(stored().size(), 1u);
  EXPECT_EQ(stored()[0].Name, "");
  EXPECT_EQ(stored()[0].Icon, "i") << "a non-text value is not given";
  EXPECT_EQ(stored()[0].Server, kHome) << "the pool as shown, with the home relay";

  // A new key means a new id. The record is replaced in place, so one pool remains and not an old
  // and a new one.
  const std::string moved =
      poolOf(R"({"do":"pool.update","tag":3,"pool":")" + id + R"(","key":"2"})");
  EXPECT_EQ(moved, crypto::PoolID("a", "2"));
  EXPECT_THAT(shown(stored()), ElementsAre("a/2@" + std::string(kHome)));
}

TEST_F(PoolCommands, ANewHomeServerMovesTheRelayAndOutlivesARestart) {
  const std::string update =
      R"({"do":"pool.update","tag":1,"pool":")" + kHomeID + R"(","serverUrl":"wss://new/ws"})";
  // The server plays no part in the id, so the move leaves it unchanged.
  EXPECT_EQ(poolOf(update), kHomeID);
  EXPECT_EQ(srv->RelayURL(), "wss://new/ws");
  EXPECT_EQ(rememberedRelay(&store()), "wss://new/ws");
  // The same URL again moves nothing.
  VOX_ASSERT_OK(store().SetConfig("relay:url", "wss://marker/ws"));
  EXPECT_EQ(poolOf(R"({"do":"pool.update","tag":2,"pool":")" + kHomeID +
                   R"(","serverUrl":"wss://new/ws"})"),
            kHomeID);
  EXPECT_EQ(rememberedRelay(&store()), "wss://marker/ws");
  // Puts the real address back, because the restart below reads this setting.
  VOX_ASSERT_OK(store().SetConfig("relay:url", "wss://new/ws"));

  // The connection refers to the old server and must be gone before srv is reassigned.
  conn.reset();
  srv->Close();
  serverOptions o = options();
  o.parts.fleet = fleet;
  // The new server is made before the assignment destroys the old object, so it is the Close above
  // that ends the old one's work in time.
  srv = newServer(std::move(o));
  ASSERT_TRUE(srv);
  // Stands for an address given at start. The remembered one must win once the store is unsealed.
  srv->SetRelayURL("wss://flag/ws");
  ASSERT_EQ(srv->UnsealPassword(kPassword), std::nullopt);
  ASSERT_TRUE(srv->Node());
  EXPECT_EQ(srv->RelayURL(), "wss://new/ws");
}

// Plants a second vault pool, whose id is "vlt:" plus its public key, and expects both changing
// commands to refuse it.
TEST_F(PoolCommands, VaultPoolsAreNeitherUpdatedNorRemoved) {
  VOX_ASSERT_OK(savePools(store(), srv->key(), {{"__vslug", "", "pub", "priv"}}, 1));
  const std::string id = "vlt:pub";
  EXPECT_EQ(poolOf(R"({"do":"pool.update","tag":1,"pool":")" + id + R"(","name":"x"})"),
            "refused: rerave: личный ящик не настраивают: право в нём доказывается подписью");
  EXPECT_EQ(poolOf(R"({"do":"pool.remove","tag":2,"pool":")" + id + R"("})"),
            "refused: rerave: личный ящик не убирают: в нём живёт состояние учётки");
  // Reading the key is not refused, but a vault pool has none, so the answer is an empty string.
  json::Value key = answer(R"({"do":"pool.key","tag":3,"pool":")" + id + R"("})");
  EXPECT_EQ(key.Get("result").GetString("key"), "");
  // The fixture's personal pool plus the planted one: neither refusal altered the store.
  EXPECT_EQ(loadStored(store(), srv->key()).size(), 2u);
}

// Slug default with key other clashes with the configured default with key k. The known list shows
// the stored pool, while the plan keeps the configured one and logs a warning.
TEST_F(PoolCommands, AStoredPoolNamedLikeTheHomePoolIsListedButNotPlanned) {
  // Another key under the home slug is a pool of its own.
  const std::string id =
      poolOf(R"({"do":"pool.add","tag":1,"slug":"default","key":"other","name":"Чужой"})");
  ASSERT_EQ(id, crypto::PoolID("default", "other"));
  EXPECT_THAT(shown(srv->knownPools()), ElementsAre("default/other@" + std::string(kHome)));
  // AddPool has already planned once; the capture starts here so that the warning is taken from
  // the explicit applyPools call.
  log::CaptureSink logs;
  srv->applyPools();
  EXPECT_THAT(fleet->last(), ElementsAre("default/k@" + std::string(kHome)));
  std::string said;
  for (const std::string& line : logs.Records()) said += line + "\n";
  EXPECT_NE(said.find("WARN пул учётки назван как настроенный, но с другим ключом — беру "
                      "настроенный pool=default"),
            std::string::npos)
      << said;
  EXPECT_TRUE(srv->hasPoolSlug("default"));
  EXPECT_FALSE(srv->hasPoolSlug(""));

  // The view shows the stored pool first, then the home pool the fleet
  // holds; both come from the configuration's slug.
  std::vector<std::string> rows;
  const json::Value state = srv->poolsState();
  for (const json::Value& r : state.Get("pools").array()) {
    if (r.GetString("kind") == "vault") continue;
    rows.push_back(Sprintf("%s %s %s", r.GetString("id"), r.GetString("name"),
                           r.GetString("origin")));
  }
  EXPECT_THAT(rows, ElementsAre(id + " Чужой config", kHomeID + " default config"));
}

// Racing changes keep every pool, in the store and in the last plan the
// fleet was handed.
TEST_F(PoolCommands, ConcurrentChangesKeepEveryPool) {
  // Each round starts two threads, one adding a pool and one adopting an invite, so 100 changes
  // race over the same stored list.
  constexpr int kEach = 50;
  // The uneven delays give later plans a chance to overtake earlier ones, which planMu_ has to
  // prevent.
  fleet->slowApply = true;
  std::vector<std::thread> threads;
  for (int i = 0; i < kEach; i++) {
    // The index is captured by value, since the loop goes on changing its own while the thread
    // runs.
    threads.emplace_back([&, i] {
      auto r = srv->AddPool("", Sprintf("add%d", i), "", "k", "", "");
      EXPECT_TRUE(r.ok()) << r.error().text();
    });
    threads.emplace_back([&, i] {
      invite::Parsed inv;
      inv.PoolSlug = Sprintf("adopt%d", i);
      inv.PoolKey = "k";
      srv->adoptParsedPool(&inv);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(stored().size(), size_t{2 * kEach});
  // 50 added, 50 adopted and the home pool make 101. The plan delivered last is also the one built
  // last, so it has read every stored change.
  EXPECT_EQ(fleet->last().size(), size_t{2 * kEach + 1}) << "the fleet holds them all, and home";
}

// Four invites, one adoption: default is the home slug, kept is already stored, the first fresh
// has no key, and only the second fresh gets through.
TEST_F(PoolCommands, InviteAdoptionKeepsOnlyNewSlugs) {
  VOX_ASSERT_OK(srv->AddPool("", "kept", "wss://kept/ws", "1", "", ""));
  // Marks the pool as removed beforehand, to check that adoption clears the mark.
  VOX_ASSERT_OK(rememberForgotten(store(), {crypto::PoolID("fresh", "f")}));
  for (auto [slug, key] : std::vector<std::pair<std::string, std::string>>{
           {"default", "other"}, {"kept", "2"}, {"fresh", ""}, {"fresh", "f"}}) {
    invite::Parsed inv;
    inv.PoolSlug = slug;
    inv.PoolKey = key;
    inv.Server = "wss://invite/ws";
    srv->adoptParsedPool(&inv);
  }
  // A null invite must be accepted and change nothing.
  srv->adoptParsedPool(nullptr);
  EXPECT_THAT(shown(stored()), ElementsAre("kept/1@wss://kept/ws", "fresh/f@"));
  EXPECT_TRUE(forgottenPools(store()).empty());
  EXPECT_THAT(fleet->last(), ElementsAre("default/k@" + std::string(kHome), "kept/1@wss://kept/ws",
                                         "fresh/f@"));
}

// Applies account records one after another: a key pool, an incomplete vault pool, a complete
// vault pool, then a removal and a return.
TEST_F(PoolCommands, AccountRecordsAddAndRemovePools) {
  auto record = [](std::string slug, std::string key, std::string vpub, std::string vpriv,
                   bool removed) {
    accountPoolRecord r;
    r.Slug = std::move(slug);
    r.Key = std::move(key);
    r.VaultPub = std::move(vpub);
    r.VaultPriv = std::move(vpriv);
    r.Removed = removed;
    return r;
  };
  srv->applyAccountPool(record("acc", "1", "", "", false));
  srv->applyAccountPool(record("nokey", "", "pub", "", false));
  srv->applyAccountPool(record("__vx", "", "pub", "priv", false));
  // The profile's own personal pool also has a slug starting with __v, so that prefix is filtered
  // out, except for __vx, which came from a record.
  auto slugs = [&] {
    std::vector<std::string> out;
    for (const storedPool& p : loadStored(store(), srv->key())) {
      if (p.Slug.substr(0, 3) != "__v" || p.Slug == "__vx") out.push_back(p.Slug);
    }
    return out;
  };
  EXPECT_THAT(slugs(), ElementsAre("acc", "__vx")) << "a vault record needs both keys";
  // Removal both erases the stored pool and remembers its id as forgotten; the next record for the
  // same pool has to undo both.
  srv->applyAccountPool(record("acc", "1", "", "", true));
  EXPECT_THAT(slugs(), ElementsAre("__vx"));
  EXPECT_EQ(forgottenPools(store()), std::set<std::string>{crypto::PoolID("acc", "1")});
  srv->applyAccountPool(record("acc", "1", "", "", false));
  EXPECT_TRUE(forgottenPools(store()).empty()) << "a record brings a removed pool back";
}

// Covers finding a pool by chat id, dressing an invite link with the pool's look, and telling
// whether a chat's pool is missing.
TEST_F(PoolCommands, Lookups) {
  VOX_ASSERT_OK(srv->AddPool("Мир", "world", "", "w", "🌍", ""));
  struct Case {
    std::string chat;
    // The pool slug is the text before the first colon, so world:x:y belongs to world. No colon,
    // nothing before it or an unknown slug gives an empty pair.
    std::pair<std::string, std::string> want;
  } chats[] = {
      {"default:abc", {"default", "k"}}, {"world:x:y", {"world", "w"}},
      {"abc", {}}, {":x", {}}, {"other:x", {}},
  };
  for (const Case& c : chats) EXPECT_EQ(srv->poolOfChat(c.chat), c.want) << c.chat;

  // The stale poolName is replaced, z and the fragment survive, and the parameters come out sorted
  // by name. The pool was added without a server, so the link carries the home relay.
  EXPECT_EQ(srv->withPoolLook("https://vox.example/join/world:1?z=1&pool=world&poolName=old#f"),
            "https://vox.example/join/world:1?pool=world&poolIcon=%F0%9F%8C%8D&poolName=%D0%9C%D0%B8%D1%80"
            "&server=wss%3A%2F%2Fhome.example%2Fws&z=1#f");
  // Links that must come back untouched: an unknown pool, no pool at all, and a malformed percent
  // escape in the path.
  for (std::string link : {"https://vox.example/join/x:1?pool=nope", "https://vox.example/join/x:1",
                           "https://vox.example/join/%zz?pool=world"}) {
    EXPECT_EQ(srv->withPoolLook(link), link);
  }

  // One object answers several chats in turn. With a home pool configured, local counts as
  // missing; an id without a colon is never blocked.
  exchangeBlockedByPool blocked;
  EXPECT_EQ(blocked.of(*srv, "world:1"), "");
  EXPECT_EQ(blocked.of(*srv, "local:1"), "pool_missing");
  EXPECT_EQ(blocked.of(*srv, "gone:1"), "pool_missing");
  EXPECT_EQ(blocked.of(*srv, "nocolon"), "");
}

// With no home pool the slug local is let through, unlike in the test above, while an unknown slug
// is still reported once some pool is known.
TEST_F(ServerTest, ExchangeBlockedBySlugWithoutAHomePool) {
  serverOptions o = options();
  o.parts.fleet = std::make_shared<fleetSteps>();  // none runs
  auto s = newServer(std::move(o));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->exchangeBlockedBySlug("any"), "") << "nothing known";
  ASSERT_TRUE(s->Init(kPassword, "первый", NewClientKeyText(), "").ok());
  VOX_ASSERT_OK(s->openNodeWith("Анна", "ru"));
  VOX_ASSERT_OK(s->AddPool("", "a", "wss://a/ws", "1", "", ""));
  EXPECT_EQ(s->exchangeBlockedBySlug("local"), "");
  EXPECT_EQ(s->exchangeBlockedBySlug("b"), "pool_missing");
  s->Close();
}

// Runs the same changes with a fleet and without one, because the view orders and names its rows
// differently in the two cases.
TEST_F(ServerTest, PoolsViewWithAndWithoutARunningFleet) {
  for (bool running : {true, false}) {
    // A fresh directory for each turn, so the second server does not find the profile of the
    // first.
    TempDataDir own;
    serverOptions o = options();
    if (running) {
      o.parts.fleet = std::make_shared<planFleet>();
    } else {
      o.parts.fleet = std::make_shared<fleetSteps>();
    }
    auto made = Server::NewServer(own.data(), std::move(o));
    VOX_ASSERT_OK(made);
    auto& s = *made;
    s->PoolName = "default";
    s->PoolKey = "k";
    s->SetRelayURL(std::string(kHome));
    // Compares the whole text, so fields without a value, such as icon and createdAt, must be left
    // out and not sent empty.
    EXPECT_EQ(json::Marshal(s->poolsState()).value(),
              R"({"pools":[{"id":")" + kHomeID + R"(","slug":"default","name":"default",)"
              R"("serverUrl":"wss://home.example/ws","kind":"regular","origin":"config"}]})")
        << "no node open: the home pool only";
    ASSERT_TRUE(s->Init(kPassword, "первый", NewClientKeyText(), "").ok());
    VOX_ASSERT_OK(s->openNodeWith("Анна", "ru"));
    // Only the name is set; the other optional fields stay unset and leave the pool as it was.
    Server::poolChange named;
    named.name = "Дом";
    VOX_ASSERT_OK(s->UpdatePool(kHomeID, named));
    VOX_ASSERT_OK(s->AddPool("", "a", "", "1", "i", ""));
    json::Value rows = s->poolsState().Get("pools");
    ASSERT_EQ(rows.size(), 3u) << running;
    std::map<std::string, json::Value> bySlug;
    std::vector<std::string> order;
    for (const json::Value& r : rows.array()) {
      const std::string slug(r.GetString("slug"));
      // The personal slug is derived from a key made for this profile, so it is mapped to a fixed
      // word that the expectations can name.
      bySlug[slug.substr(0, 3) == "__v" ? "personal" : slug] = r;
      order.push_back(slug.substr(0, 3) == "__v" ? "personal" : slug);
    }
    // With a fleet the known pools come first, the stored copy of the home
    // pool among them; without one the home row leads and the copy repeats
    // its id.
    const std::vector<std::string> want =
        running ? std::vector<std::string>{"personal", "default", "a"}
                : std::vector<std::string>{"default", "personal", "a"};
    EXPECT_EQ(order, want);
    EXPECT_EQ(bySlug["default"].GetString("name"), running ? "Дом" : "default");
    EXPECT_EQ(bySlug["personal"].GetString("kind"), "vault");
    EXPECT_EQ(bySlug["personal"].GetString("origin"), "user");
    EXPECT_EQ(bySlug["a"].GetString("origin"), "user");
    // The pool was added with an empty server, and the view fills in the home relay.
    EXPECT_EQ(bySlug["a"].GetString("serverUrl"), kHome);
    EXPECT_EQ(bySlug["a"].GetString("icon"), "i");
    EXPECT_EQ(bySlug["a"].Get("createdAt"), json::Value(clock.Now().UnixMilli()));
    s->Close();
  }
}

// The node opens with no relay known, so no fleet is made. The site configuration arriving later
// only sets fields, and the next applyPools starts the fleet.
TEST_F(ServerTest, LateSiteConfigCountsFromTheNextPlan) {
  auto fleet = std::make_shared<planFleet>();
  serverOptions o = options();
  o.parts.fleet = fleet;
  auto s = newServer(std::move(o));
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->Init(kPassword, "первый", NewClientKeyText(), "").ok());
  VOX_ASSERT_OK(s->openNodeWith("Анна", "ru"));
  EXPECT_EQ(fleet->made, 0) << "nowhere to connect";
  s->ApplySiteConfig(std::string(kHome), "site", "sk", "");
  EXPECT_EQ(s->InviteBaseURL, kDefaultInviteBase) << "empty values change nothing";
  EXPECT_EQ(fleet->made, 0) << "not planned again here";
  s->applyPools();
  EXPECT_THAT(fleet->last(), ElementsAre("site/sk@" + std::string(kHome)));
  s->Close();
}

// Polls every 10 ms until the bound passes. The check after the loop catches a condition that came
// true during the last sleep. The predicate may run many times, so it should only observe.
template <typename Pred>
bool waitUntil(Pred pred, std::chrono::milliseconds bound = 10s) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

// Keeps the transport fleets it makes, so the test can watch them.
class watchedFleets : public fleetSteps {
 public:
  std::shared_ptr<relayFleet> makeFleet() override {
    auto f = std::make_shared<transportFleet>();
    std::lock_guard lk(mu);
    made.push_back(f);
    return f;
  }
  // Null until a server has asked for a fleet.
  std::shared_ptr<transportFleet> last() {
    std::lock_guard lk(mu);
    return made.empty() ? nullptr : made.back();
  }
  std::mutex mu;
  std::vector<std::shared_ptr<transportFleet>> made;
};

// The pool ids authorised on the relay at url.
std::vector<std::string> authorised(transportFleet& f, const std::string& url) {
  // A relay that is absent and one not yet connected both end in an empty list, so callers poll
  // this instead of asking once.
  for (const engine::Status& s : f.fleet().Statuses()) {
    if (s.URL == url && s.Connected) return s.Pools;
  }
  return {};
}

// Both relays accept the same two pools, so which pool shows up on which relay depends only on the
// addresses in the plan.
TEST_F(ServerTest, FleetReachesTheRelaysThePoolsName) {
  standin::Options o;
  o.pools = {{"default", "k"}, {"far", "f"}};
  auto home = standin::Server::Start(o);
  auto far = standin::Server::Start(o);
  VOX_ASSERT_OK(home);
  VOX_ASSERT_OK(far);
  auto fleets = std::make_shared<watchedFleets>();
  serverOptions so = options();
  so.parts.fleet = fleets;
  auto s = newServer(std::move(so));
  ASSERT_TRUE(s);
  s->PoolName = "default";
  s->PoolKey = "k";
  s->SetRelayURL((*home)->URL());
  ASSERT_TRUE(s->Init(kPassword, "первый", NewClientKeyText(), "").ok());
  VOX_ASSERT_OK(s->openNodeWith("Анна", "ru"));
  auto fleet = fleets->last();
  ASSERT_TRUE(fleet);
  // Only the personal pool is stored at this point, so the first entry is the right one.
  const std::string personalID = "vlt:" + loadStored(*s->poolStoreOf().store, s->key())[0].VaultPub;
  EXPECT_TRUE(waitUntil([&] {
    auto ids = authorised(*fleet, (*home)->URL());
    // Both lists are sorted before comparing, since the order of the ids is not part of what is
    // tested.
    std::sort(ids.begin(), ids.end());
    auto want = std::vector<std::string>{kHomeID, personalID};
    std::sort(want.begin(), want.end());
    return ids == want;
  })) << "the home pool and the personal vault pool";

  auto added = s->AddPool("", "far", (*far)->URL(), "f", "", "");
  VOX_ASSERT_OK(added);
  // Exactly one id is expected: the home and personal pools must not be announced to the second
  // relay.
  EXPECT_TRUE(waitUntil([&] {
    return authorised(*fleet, (*far)->URL()) == std::vector<std::string>{*added};
  }));
  VOX_ASSERT_OK(s->RemovePool(*added));
  // With its only pool gone from the plan, the second relay must lose its connection too.
  EXPECT_TRUE(waitUntil([&] { return (*far)->Connections().empty(); }));
  // Adding and removing pools went through the running fleet; a second one would mean it had been
  // rebuilt.
  EXPECT_EQ(fleets->made.size(), 1u);
  s->Close();
}

}  // namespace
}  // namespace vox::rerave::testing
