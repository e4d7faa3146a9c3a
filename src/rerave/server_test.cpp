/*
 * Drives a Server over a temporary data directory through initialisation, sealing, locking,
 * opening and closing its node, and wiping, and checks both its answers and the files it leaves. A
 * restart is played by making another Server over the same directory, so whatever the second one
 * knows about the first must have come from disk. The close-order tests replace the calls, fleet,
 * account and collections parts with ones that write to a shared recorder, whose list then shows
 * the order of shutdown. Those parts hold plain pointers to the recorder, so it has to outlive the
 * server.
 */
#include "rerave/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>
#include <fstream>

#include "base/atomic_file.h"
#include "base/encoding.h"
#include "engine/core/testing_network.h"
#include "rerave/node_key.h"
#include "rerave/testing_server.h"

namespace vox::rerave {
namespace VOX_FILE_LOCAL {

using testing::kPassword;
using testing::kWrongPassword;
using testing::NewClientKeyText;
using testing::ServerTest;
using ::testing::ElementsAre;

// Reads the lock anew from the directory instead of asking a live server, so it shows what was
// really saved. A failed or null load marks the test as failed and yields an empty FileData, which
// lets the caller go on without a null dereference.
seal::FileData lockOnDisk(const std::string& dir) {
  auto f = seal::Load(dir + "/seal.json");
  EXPECT_TRUE(f.ok() && *f);
  return (f.ok() && *f) ? (*f)->Snapshot() : seal::FileData{};
}

// Keeps the order of the envelopes, so a match with ElementsAre checks their sequence as well as
// their kinds.
std::vector<std::string> kindsOf(const seal::FileData& d) {
  std::vector<std::string> out;
  for (const auto& e : d.Envelopes) out.push_back(e.Kind);
  return out;
}

// The whole road of a data directory: first initialisation, a restart that
// starts sealed, every way in and out of the lock, and the wipe.
TEST_F(ServerTest, LifecycleWalk) {
  // The private half stays with the test, as it would on a real device. Init gets just the public
  // half, and the test later derives the wrapping from its own half.
  auto device = crypto::PrivateKey::Generate();
  VOX_ASSERT_OK(device);
  const std::string deviceKey = Base64StdEncode(device->Public().SPKI());
  std::string did, clientID;
  {
    auto s = newServer();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->State(), "uninitialized");
    auto c = s->Init(kPassword, "ноутбук", NewClientKeyText(), deviceKey);
    VOX_ASSERT_OK(c);
    EXPECT_TRUE(c->Device);
    clientID = c->ID;
    EXPECT_EQ(s->State(), "unsealed");
    EXPECT_EQ(s->Node(), nullptr);  // no profile yet
    VOX_ASSERT_OK(s->openNodeWith("Анна", "ru"));
    auto node = s->Node();
    ASSERT_TRUE(node);
    did = node->DID();
    s->Close();
  }
  // One password envelope, one client envelope, the sealed-clients mark.
  const seal::FileData lock = lockOnDisk(dir.data());
  EXPECT_THAT(kindsOf(lock), ElementsAre("password", "client"));
  // The identity opens only with the seal key.
  auto text = ReadFile(dir.file("identity.sealed"));
  VOX_ASSERT_OK(text);
  EXPECT_TRUE(testing::StartsWith(*text, "sealed:1:"));
  // The prefix shows merely that the text claims to be sealed; opening it with a different key has
  // to fail too.
  EXPECT_FALSE(seal::Key(std::string(32, 'x')).Open(*text).ok());

  auto s = newServer();
  ASSERT_TRUE(s);
  VOX_ASSERT_OK(s->Start());
  EXPECT_EQ(s->State(), "sealed");
  EXPECT_EQ(s->Node(), nullptr);
  // The client list is empty while sealed. The client registered above is found again by its ID
  // once the password has opened the node.
  EXPECT_EQ(s->clients().count(), 0u);

  auto wrong = s->UnsealPassword(kWrongPassword);
  ASSERT_TRUE(wrong);
  EXPECT_EQ(*wrong, (refusal{"bad_password", std::chrono::seconds(5)}));
  // The first wrong password costs five seconds. The test clock moves by exactly that much, so the
  // right password is tried just as the wait ends.
  clock.Advance(std::chrono::seconds(5));
  EXPECT_EQ(s->UnsealPassword(kPassword), std::nullopt);
  EXPECT_EQ(s->State(), "unsealed");
  ASSERT_TRUE(s->Node());
  EXPECT_EQ(s->Node()->DID(), did);
  EXPECT_TRUE(s->clients().get(clientID));
  EXPECT_TRUE(s->lock()->ClientsSealed(s->key()));

  EXPECT_EQ(s->SetPin(kPassword, "1234"), std::nullopt);
  EXPECT_TRUE(s->LockNow());
  // LockNow answers whether it changed anything, so a second call on a locked node gives false.
  EXPECT_FALSE(s->LockNow());
  EXPECT_EQ(s->State(), "locked");
  EXPECT_TRUE(s->Node()) << "the engine keeps running while locked";
  EXPECT_EQ(s->Unlock("1234", ""), std::nullopt);
  EXPECT_EQ(s->State(), "unsealed");

  // Sealing goes further than locking: the node is taken away, and the key has to be unwrapped
  // from an envelope again.
  EXPECT_EQ(s->SealNow(kPassword), std::nullopt);
  EXPECT_EQ(s->State(), "sealed");
  EXPECT_EQ(s->Node(), nullptr);

  // The client derives its wrapping key from its device key and the epk.
  auto env = s->lock()->ClientEnvelope(clientID);
  ASSERT_TRUE(env);
  auto epkBytes = Base64StdDecode(env->EPK);
  VOX_ASSERT_OK(epkBytes);
  auto epk = crypto::PublicKey::FromPoint(*epkBytes);
  VOX_ASSERT_OK(epk);
  auto shared = device->ECDH(*epk);
  VOX_ASSERT_OK(shared);
  auto wrapping = seal::clientWrapping(*shared);
  VOX_ASSERT_OK(wrapping);
  // A wrapping that does not fit is refused with no waiting time, unlike the wrong password above,
  // so the right one is accepted next without moving the clock.
  EXPECT_EQ(s->UnsealClient(clientID, std::string(32, '\0')), (refusal{"bad_key", {}}));
  EXPECT_EQ(s->UnsealClient(clientID, *wrapping), std::nullopt);
  EXPECT_EQ(s->State(), "unsealed");
  ASSERT_TRUE(s->Node());

  // Taken before the wipe, which replaces the node key; the comparison below needs the old value.
  const std::string oldKey = publicSPKI(s->nodeKey());
  EXPECT_EQ(s->Wipe(kPassword), std::nullopt);
  EXPECT_EQ(s->State(), "uninitialized");
  EXPECT_NE(publicSPKI(s->nodeKey()), oldKey);
  EXPECT_EQ(s->Node(), nullptr);
  // Directory iteration has no fixed order, but a single expected name makes the exact match
  // reliable.
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir.data())) {
    left.push_back(e.path().filename().string());
  }
  EXPECT_THAT(left, ElementsAre("node.key"));
}

TEST_F(ServerTest, LegacyDirectoryIsRefusedUnlessLocked) {
  VOX_ASSERT_OK(MakeDirs(dir.data()));
  VOX_ASSERT_OK(WriteFileAtomic(dir.file("identity.json"), "{}"));
  // Calls the factory directly because the test needs the error itself, while newServer() gives a
  // pointer.
  auto s = Server::NewServer(dir.data(), options());
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(Is(s.error(), errLegacyDataDir));
  EXPECT_THAT(s.error().text(), ::testing::HasSubstr(dir.data()));
  EXPECT_THAT(s.error().text(), ::testing::EndsWith("— удалите его и заведите узел заново"));

  // Beside a lock file the old identity is ignored.
  auto key = seal::NewKey();
  // The lock is built by hand, since no server can be made over this directory to create one: a
  // new key, wrapped under the password, then saved beside the old identity.
  VOX_ASSERT_OK(key);
  auto env = seal::WrapWithPassword(*key, kPassword, "пароль");
  VOX_ASSERT_OK(env);
  auto file = seal::NewFile(*key, *env);
  VOX_ASSERT_OK(file);
  VOX_ASSERT_OK((*file)->Save(dir.file("seal.json")));
  auto again = newServer();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->State(), "sealed");
}

TEST_F(ServerTest, StartOpensOnlyAnUnlockedProfile) {
  {
    // A fresh directory: nothing opens, and no profile can be made
    // without a lock.
    auto s = newServer();
    ASSERT_TRUE(s);
    VOX_EXPECT_OK(s->Start());
    EXPECT_EQ(s->Node(), nullptr);
    Error made = s->openNodeWith("Анна", "");
    EXPECT_EQ(made.text(), "rerave: узел не отперт — личность не прочесть");
  }
  {
    // An identity file without a lock cannot be read: the start fails.
    VOX_ASSERT_OK(WriteFileAtomic(dir.file("identity.sealed"), "sealed:1:AAAA"));
    auto s = newServer();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Start().text(), "rerave: узел не отперт — личность не прочесть");
    // The blocks share one directory, so the planted identity has to go before the next block
    // initialises a profile there.
    ASSERT_EQ(std::filesystem::remove(dir.file("identity.sealed")), true);
  }
  {
    // A sealed node starts without opening and refuses to open.
    auto s = initialised();
    ASSERT_TRUE(s);
    s->Close();
    auto again = newServer();
    ASSERT_TRUE(again);
    VOX_EXPECT_OK(again->Start());
    EXPECT_EQ(again->Node(), nullptr);
    // With a lock present the refusal names the current state, unlike the message for a directory
    // that has no lock.
    EXPECT_EQ(again->openNodeWith("", "").text(), "rerave: узел sealed: нужен пароль");
  }
}

TEST_F(ServerTest, ClosedServerOpensNothing) {
  auto s = initialised();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->Node());
  VOX_EXPECT_OK(s->openNodeWith("", ""));  // already open: nothing to do
  s->Close();
  // Close may be repeated; the second call finds nothing left to stop.
  s->Close();
  EXPECT_EQ(s->Node(), nullptr);
  EXPECT_EQ(s->nodeStore(), nullptr);
  EXPECT_TRUE(Is(s->openNodeWith("", ""), errFacadeStopped));
}

// Sealing takes the node's stores away only once every lease on them went:
// a holder reads a live store, never freed memory.
TEST_F(ServerTest, SealingWaitsForTheLeasesOnTheStores) {
  auto s = initialised();
  ASSERT_TRUE(s);
  Server::storeLease lease = s->poolStoreOf().store;
  ASSERT_NE(lease, nullptr);
  std::atomic<bool> sealed{false};
  // SealNow blocks until the lease is dropped, so it needs its own thread. Called here, it would
  // wait for a lease that this same thread holds.
  std::thread seal([&] {
    EXPECT_EQ(s->SealNow(kPassword), std::nullopt);
    sealed = true;
  });
  // Polls for about five seconds at most (1000 rounds of 5 ms), so a node that is never taken away
  // ends in a failed assertion and not in an endless loop.
  for (int i = 0; i < 1000 && s->openNode() != nullptr; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(s->openNode(), nullptr) << "the node is taken away first";
  EXPECT_EQ(s->nodeStore(), nullptr) << "no new lease once closing began";
  EXPECT_FALSE(sealed.load());
  VOX_EXPECT_OK(lease->SetConfig("probe", "1"));
  auto probe = lease->GetConfig("probe");
  VOX_ASSERT_OK(probe);
  EXPECT_EQ(*probe, "1");
  // Dropping the lease lets the sealing finish. Joining the thread before this would never return.
  lease.reset();
  seal.join();
  EXPECT_TRUE(sealed.load());
  EXPECT_EQ(s->State(), "sealed");
}

// Three sources are tried in turn: a nonzero answer of commandTimeoutFor, then CommandTimeout once
// it is set, then the built-in limits, where search.messages has 60 seconds and the other two
// names checked have 25.
TEST_F(ServerTest, TimeLimits) {
  auto s = newServer();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->timeoutOf("send"), std::chrono::seconds(25));
  EXPECT_EQ(s->timeoutOf("watch:timeline"), std::chrono::seconds(25));
  EXPECT_EQ(s->timeoutOf("search.messages"), std::chrono::seconds(60));
  s->CommandTimeout = std::chrono::seconds(3);
  EXPECT_EQ(s->timeoutOf("search.messages"), std::chrono::seconds(3));
  // Zero means the hook has no limit of its own for that name. So "ping" gets 1 second from the
  // hook, while "send" falls back to the 3 seconds set above.
  s->commandTimeoutFor = [](std::string_view n) {
    return n == "ping" ? std::chrono::nanoseconds(std::chrono::seconds(1))
                       : std::chrono::nanoseconds(0);
  };
  EXPECT_EQ(s->timeoutOf("ping"), std::chrono::seconds(1));
  EXPECT_EQ(s->timeoutOf("send"), std::chrono::seconds(3));
}

// ---- Close order ----

struct recorder {
  // Locked because parts can report from different threads: the background merge below blocks
  // until it is told to stop, so it cannot share a thread with the code that stops it.
  void note(std::string what) {
    std::lock_guard g(mu);
    seen.push_back(std::move(what));
  }
  // Returns a copy, so a matcher can read the list after the mutex is released.
  std::vector<std::string> all() {
    std::lock_guard g(mu);
    return seen;
  }
  std::mutex mu;
  std::vector<std::string> seen;
};

class recordingCalls : public callSteps {
 public:
  explicit recordingCalls(recorder* r) : r_(r) {}
  std::shared_ptr<callEngine> startCalls(const std::shared_ptr<engine::Node>&, const MediaOptions&,
                                         callHooks) override {
    // A local struct cannot reach the r_ of the enclosing object, so the pointer is handed over
    // after construction.
    struct eng : callEngine {
      recorder* r;
      void Close() override { r->note("calls"); }
    };
    auto e = std::make_shared<eng>();
    e->r = r_;
    return e;
  }

 private:
  recorder* r_;
};

// One object is both the factory and the fleet it makes, so the fixture can inspect the very fleet
// the server runs.
class recordingFleet : public relayFleet, public fleetSteps {
 public:
  explicit recordingFleet(recorder* r)
      : r_(r), net_(std::make_shared<engine::testing::LoopbackNetwork>(
                   std::make_shared<engine::testing::LoopbackHub>())) {}
  std::shared_ptr<relayFleet> makeFleet() override {
    // The aliasing constructor with an empty owner gives a non-null pointer that owns nothing. The
    // server can drop it without deleting the fleet, which belongs to the fixture and must outlive
    // the server.
    return std::shared_ptr<relayFleet>(std::shared_ptr<relayFleet>{}, this);
  }
  std::shared_ptr<engine::Network> network() override { return net_; }
  // Keeps the context and returns at once; the blocking part is left to Wait.
  void Run(const Context& ctx) override {
    ctx_ = ctx;
    runs++;
  }
  // Returns only after the context given to Run has ended, so a close that waited for the fleet
  // before cancelling that context would hang here.
  void Wait() override {
    ctx_.Wait();
    r_->note("fleet");
  }
  void Apply(const poolPlan& plan) override { applied = plan.HomeRelay; }
  int runs = 0;
  std::string applied;

 private:
  recorder* r_;
  Context ctx_;
  std::shared_ptr<engine::Network> net_;
};

class recordingAccount : public accountSteps {
 public:
  explicit recordingAccount(recorder* r) : r_(r) {}
  Error storageChat(engine::Node&, bool) override { return storageErr; }
  // Stands for long background work: it stays until told to stop and reports last. The optional
  // onStop runs between the two, which lets a test hold a closing halfway.
  void mergeOlderStorage(const Context& stop, engine::Node&, const storageMerge&) override {
    stop.Wait();
    if (onStop) onStop();
    r_->note("background");
  }
  Error storageErr;
  std::function<void()> onStop;

 private:
  recorder* r_;
};

class recordingCollections : public engine::CollectionsPort {
 public:
  explicit recordingCollections(recorder* r) : r_(r) {}
  // The node has no recording double of its own, so its closing is observed through this flush.
  void FlushCollectionWrites() override { r_->note("node"); }

 private:
  recorder* r_;
};

class CloseOrderTest : public ServerTest {
 protected:
  serverOptions recordingOptions() {
    serverOptions o = options();
    o.parts.calls = std::make_shared<recordingCalls>(&rec);
    o.parts.fleet = fleet;
    o.parts.account = account;
    models->ports.collections = std::make_shared<recordingCollections>(&rec);
    return o;
  }
  // Declared before the fleet and the account that point to it, so it is destroyed after them.
  recorder rec;
  std::shared_ptr<recordingFleet> fleet = std::make_shared<recordingFleet>(&rec);
  std::shared_ptr<recordingAccount> account = std::make_shared<recordingAccount>(&rec);
};

TEST_F(CloseOrderTest, PartsCloseInOrderAndNoNodeTaskOutlivesClose) {
  {
    // Uses the ordinary parts, so nothing from this first run gets into the recorder.
    auto s = newServer();  // makes the lock and the profile
    ASSERT_TRUE(s);
    VOX_ASSERT_OK(s->Init(kPassword, "", NewClientKeyText(), ""));
    VOX_ASSERT_OK(s->openNodeWith("Анна", ""));
  }
  auto s = newServer(recordingOptions());
  ASSERT_TRUE(s);
  // Has to come before the unsealing, which opens the node and applies the relay plan at once.
  s->SetRelayURL("wss://relay.example/ws");
  ASSERT_EQ(s->UnsealPassword(kPassword), std::nullopt);
  auto node = s->Node();
  ASSERT_TRUE(node);
  EXPECT_EQ(fleet->runs, 1);
  EXPECT_EQ(fleet->applied, "wss://relay.example/ws");
  std::atomic<bool> taskDone{false};
  // The task ends only when the node's context does. Finding taskDone set right after Close
  // therefore proves that Close both cancelled the context and waited for the task.
  ASSERT_TRUE(node->goTask([&] {
    node->context().Wait();
    taskDone = true;
  }));
  s->Close();
  EXPECT_TRUE(taskDone);
  EXPECT_THAT(rec.all(), ElementsAre("calls", "fleet", "background", "node"));
  EXPECT_EQ(s->nodeStore(), nullptr);
}

TEST_F(CloseOrderTest, RememberedRelayWinsAndAFailedStorageChatPublishesNothing) {
  {
    auto s = newServer();
    ASSERT_TRUE(s);
    VOX_ASSERT_OK(s->Init(kPassword, "", NewClientKeyText(), ""));
    VOX_ASSERT_OK(s->openNodeWith("Анна", ""));
    // Kept in the node's store, so it survives the restart and outranks the address given to
    // SetRelayURL below.
    VOX_ASSERT_OK(s->nodeStore()->SetConfig("relay:url", "wss://remembered/ws"));
  }
  account->storageErr = Error::New("хранилище учётки не заведено");
  auto s = newServer(recordingOptions());
  ASSERT_TRUE(s);
  s->SetRelayURL("wss://flag/ws");
  auto refused = s->UnsealPassword(kPassword);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->Code, "internal");
  EXPECT_EQ(s->State(), "unsealed") << "the key stays in memory";
  EXPECT_EQ(s->nodeStore(), nullptr);
  // The calls had already started and are closed again along with the node. The fleet and the
  // background merge leave no note, because the opening failed before they were running.
  EXPECT_THAT(rec.all(), ElementsAre("calls", "node"));

  account->storageErr = Error();
  // Node() tries the opening again with the key still in memory, so no second password is needed
  // once the storage chat succeeds.
  ASSERT_TRUE(s->Node());
  EXPECT_EQ(s->RelayURL(), "wss://remembered/ws");
  EXPECT_EQ(fleet->applied, "wss://remembered/ws");
}

TEST_F(CloseOrderTest, NothingOpensWhileTheNodeCloses) {
  auto s = initialised();
  ASSERT_TRUE(s);
  s->Close();
  s = newServer(recordingOptions());
  ASSERT_TRUE(s);
  ASSERT_EQ(s->UnsealPassword(kPassword), std::nullopt);
  std::mutex m;
  std::condition_variable cv;
  bool inside = false, release = false;
  // Holds the closing open: inside tells the test that the closing has reached the background
  // work, and release lets it go on. Set before the sealing thread starts, so the hook is in place
  // when the stop arrives.
  account->onStop = [&] {
    std::unique_lock lk(m);
    inside = true;
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
  };
  std::thread seal([&] { EXPECT_EQ(s->SealNow(kPassword), std::nullopt); });
  {
    std::unique_lock lk(m);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return inside; }));
  }
  // While the old node is still closing, a request gets null at once; it neither waits nor opens a
  // second node over the same stores.
  EXPECT_EQ(s->Node(), nullptr);
  EXPECT_TRUE(Is(s->openNodeWith("", ""), errFacadeStopped));
  {
    std::lock_guard lk(m);
    release = true;
  }
  cv.notify_all();
  seal.join();
  // A later closing would call the hook again, and s outlives m and cv, which were declared after
  // it.
  account->onStop = nullptr;
  ASSERT_EQ(s->UnsealPassword(kPassword), std::nullopt);
  EXPECT_TRUE(s->Node());
}

// The engine's changes of the identity (a hot key adopted from another
// device) reach the identity file, so they outlive the facade.
TEST_F(ServerTest, AHotKeyTheNodeAdoptsSurvivesARestart) {
  std::string pub;
  {
    auto s = initialised();
    ASSERT_TRUE(s);
    auto node = s->Node();
    ASSERT_TRUE(node);
    auto other = identity::Generate("другой");
    VOX_ASSERT_OK(other);
    pub = other->HotKey.PublicSPKIB64;
    node->updateIdentity([&](identity::Identity& id) {
      // A failed ASSERT leaves just this lambda and not the test.
      ASSERT_TRUE(id.AdoptHotKey(other->HotKey.PrivatePKCS8B64, pub).ok());
    });
    // Saved before Close, since the second server has only the directory to learn the key from.
    VOX_ASSERT_OK(node->hotRotation().persistIdentity());
    s->Close();
  }
  auto s = newServer();
  ASSERT_TRUE(s);
  ASSERT_EQ(s->UnsealPassword(kPassword), std::nullopt);
  auto node = s->Node();
  ASSERT_TRUE(node);
  EXPECT_TRUE(node->IdentitySnapshot().KnowsHotKey(pub));
}

// Opening and closing again and again leaves nothing running (run under
// ThreadSanitizer too).
TEST_F(CloseOrderTest, RepeatedOpenAndSeal) {
  auto s = initialised();
  ASSERT_TRUE(s);
  // Each round starts and ends unsealed, so the next one can seal again.
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(s->SealNow(kPassword), std::nullopt);
    EXPECT_EQ(s->Node(), nullptr);
    ASSERT_EQ(s->UnsealPassword(kPassword), std::nullopt);
    EXPECT_TRUE(s->Node());
  }
}

// ---- Views ----

TEST_F(ServerTest, ProfileAndVaultViews) {
  auto s = initialised();
  ASSERT_TRUE(s);
  json::Value profile = s->profileState();
  EXPECT_EQ(profile.Get("self").GetString("name"), "Анна");
  EXPECT_EQ(profile.Get("self").GetString("lang"), "ru");
  // Fields without a value are left out of the view, so the check is for a missing key and not for
  // an empty string.
  EXPECT_EQ(profile.Get("self").Find("image"), nullptr);
  EXPECT_FALSE(profile.Get("self").GetString("coldPublicKey").empty());
  EXPECT_TRUE(profile.Get("syncEnabled").IsBool());
  EXPECT_EQ(profile.Find("importIncomplete"), nullptr);
  // The file is empty: its presence alone sets the mark, and the running server notices it on the
  // next call.
  VOX_ASSERT_OK(WriteFileAtomic(dir.file("import-pending"), ""));
  EXPECT_TRUE(s->profileState().Find("importIncomplete"));

  json::Value vault = s->vaultState();
  EXPECT_EQ(vault.GetString("state"), "unsealed");
  EXPECT_EQ(vault.Get("profile"), json::Value(true));
  EXPECT_EQ(vault.Get("idleLock").Get("enabled"), json::Value(false));
  // The minutes are reported even while the idle lock is off.
  EXPECT_EQ(vault.Get("idleLock").Get("minutes"), json::Value(30));
  EXPECT_EQ(vault.Get("methods").size(), 1u);
  EXPECT_EQ(vault.Find("orphan"), nullptr);

  s->Close();
  auto sealed = newServer();
  ASSERT_TRUE(sealed);
  profile = sealed->profileState();
  // Without the key the view still answers, but self reads as null and the fields that need an
  // open profile are absent.
  EXPECT_TRUE(profile.Get("self").IsNull());
  EXPECT_EQ(profile.Find("syncEnabled"), nullptr);
  EXPECT_EQ(profile.Find("card"), nullptr);
  EXPECT_EQ(sealed->vaultState().GetString("state"), "sealed");
}

}  // namespace
}  // namespace vox::rerave
