// The relay client against the in-process stand-in relay on port 0, with a
// manual clock for every timer of the client. Assertions read the relay's
// frame log.
#include "transport/client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/json.h"
#include "base/log.h"
#include "base/test_ok.h"
#include "crypto/crypto.h"
#include "crypto/vault.h"
#include "testing/relay/relay.h"
#include "testing/relay/testing_cert.h"
#include "transport/pools.h"
#include "transport/ws.h"
#include "wakebook/loops.h"
#include "wakebook/wakebook.h"

namespace vox::transport {
namespace VOX_FILE_LOCAL {

using namespace std::chrono_literals;
using standin::Dir;

const PoolCreds kDefault{"default", "k", "", ""};

// How long a wait for something the test knows will come may take: the
// waits end as soon as it comes, so the bound only has to outlast a
// loaded machine or a sanitizer.
constexpr auto kPatience = 60s;

template <class Pred>
bool waitUntil(Pred pred, std::chrono::milliseconds bound = kPatience) {
  auto until = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

std::string envelope(std::string_view chat, std::string_view id, bool bulk = false) {
  json::Value v = json::Value::MakeObject();
  v.Set("v", 3);
  v.Set("id", id);
  v.Set("c", chat);
  v.Set("ts", 1);
  v.Set("e", "meta");
  if (bulk) v.Set("cl", "b");
  return *json::Marshal(v);
}

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override { clock = std::make_shared<ManualClock>(); }

  void TearDown() override {
    if (client) client->Stop();
    if (runner.joinable()) runner.join();
    client.reset();
    if (relay) relay->Stop();
  }

  void startRelay(standin::Options o = {}) {
    if (o.pools.empty()) o.pools = {{"default", "k"}};
    o.now = [c = clock] { return c->NowMicros(); };
    auto r = standin::Server::Start(std::move(o));
    ASSERT_TRUE(r.ok()) << r.error().text();
    relay = std::move(*r);
  }

  void makeClient(std::vector<PoolCreds> pools = {kDefault}, ClientOptions o = {}) {
    o.clock = clock;
    if (!o.onRaw) {
      o.onRaw = [this](const std::string& f) {
        std::lock_guard lk(mu);
        raw.push_back(f);
      };
    }
    o.onError = [this](const Error&) { ++errors; };
    client = NewClient(url.empty() ? relay->URL() : url, std::move(pools), std::move(o));
    client->SetHooks(
        [this](const protocol::Envelope& e) {
          std::lock_guard lk(mu);
          envelopes.push_back(e.ID);
        },
        nullptr, [this] { ++authorised; });
  }

  void run() {
    runner = std::thread([this] { runErr = client->Run(ctx); });
  }

  // Types of the frames the node wrote on a connection (0: all), in order.
  std::vector<std::string> written(uint64_t conn = 0) const {
    std::vector<std::string> out;
    for (const auto& e : relay->Log()) {
      if (e.dir == Dir::kIn && (conn == 0 || e.conn == conn)) out.push_back(e.type);
    }
    return out;
  }
  std::vector<std::string> writtenTexts(std::string_view type) const {
    std::vector<std::string> out;
    for (const auto& e : relay->Log()) {
      if (e.dir == Dir::kIn && e.type == type) out.push_back(e.text);
    }
    return out;
  }

  bool authorisedNow() {
    auto s = client->Status();
    return s.Connected && !s.Pools.empty();
  }

  // Returns once the reader has handled everything the relay sent before.
  void syncReader() {
    std::string marker = R"({"v":2,"id":"sync)" + std::to_string(++syncs) + R"("})";
    relay->SendRaw(onlyConn(), marker);
    ASSERT_TRUE(waitUntil([&] {
      std::lock_guard lk(mu);
      return std::find(raw.begin(), raw.end(), marker) != raw.end();
    }));
  }

  uint64_t onlyConn() {
    auto conns = relay->Connections();
    return conns.empty() ? 0 : conns.back();
  }

  std::shared_ptr<ManualClock> clock;
  std::unique_ptr<standin::Server> relay;
  std::string url;
  std::shared_ptr<Client> client;
  Context ctx;
  std::thread runner;
  Error runErr;
  std::mutex mu;
  std::vector<std::string> raw, envelopes;
  std::atomic<int> errors{0}, authorised{0}, notices{0};
  int syncs = 0;
};

// Frames queued while disconnected wait for the next connection's
// authorisation; until it completes only authorisation frames are written;
// bulk frames go after ordinary ones.
TEST_F(ClientTest, NothingButAuthorisationBeforeCompletionAndBulkLast) {
  startRelay();
  standin::Faults held;
  held.omitResults = {PoolID("default", "k")};
  relay->SetFaults(held);
  makeClient();
  VOX_ASSERT_OK(client->Send(envelope("default:room", "b1", true)));
  VOX_ASSERT_OK(client->Subscribe("default:room"));
  VOX_ASSERT_OK(client->Send(envelope("default:room", "n1")));
  run();
  ASSERT_TRUE(relay->WaitFrames("pool_proof", 1, kPatience));
  ASSERT_TRUE(relay->WaitFrames("pool_authorized", 1, kPatience, Dir::kOut));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(written(), (std::vector<std::string>{"pool_auth_request", "pool_proof"}));
  EXPECT_EQ(authorised.load(), 0);

  // The next connection completes: everything queued follows its proof.
  relay->SetFaults({});
  uint64_t first = onlyConn();
  relay->Drop(first);
  ASSERT_TRUE(clock->WaitTimerAt(clock->Now() + 1s, 5s));
  clock->Advance(1s);
  ASSERT_TRUE(relay->WaitFrames("data", 2, kPatience));
  uint64_t second = onlyConn();
  ASSERT_NE(second, first);
  auto types = written(second);
  ASSERT_GE(types.size(), 6u);
  EXPECT_EQ(types[0], "pool_auth_request");
  EXPECT_EQ(types[1], "pool_proof");
  EXPECT_EQ(std::count(types.begin(), types.end(), "data"), 2);
  auto data = writtenTexts("data");
  ASSERT_EQ(data.size(), 2u);
  EXPECT_NE(data[0].find("\"n1\""), std::string::npos) << "bulk went before normal";
  EXPECT_NE(data[1].find("\"b1\""), std::string::npos);
  EXPECT_TRUE(waitUntil([&] { return authorised.load() == 1; }));
  EXPECT_TRUE(waitUntil([&] { return client->Status().Serving.size() == 1; }));
}

// A challenge naming no pool leaves the connection carrying authorisation
// frames only; a client with no pool at all needs no authorisation, but
// does not count as authorised either.
TEST_F(ClientTest, ConnectionsWithNothingToAuthorise) {
  struct Case {
    std::string name;
    std::vector<PoolCreds> pools;
    bool challengeNothing;
    bool framesFlow;
  };
  const Case cases[] = {
      {"challenge names no pool", {kDefault}, true, false},
      {"no pool held", {}, false, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    startRelay();
    standin::Faults f;
    f.challengeNothing = tc.challengeNothing;
    relay->SetFaults(f);
    makeClient(tc.pools);
    VOX_ASSERT_OK(client->Subscribe("default:room"));
    run();
    ASSERT_TRUE(waitUntil([&] { return client->Status().Connected; }));
    if (tc.challengeNothing) {
      ASSERT_TRUE(relay->WaitFrames("pool_challenge", 1, kPatience, Dir::kOut));
      ASSERT_TRUE(waitUntil([&] { return client->Status().Refused.size() == 1; }));
    }
    EXPECT_EQ(relay->WaitFrames("subscribe", 1, tc.framesFlow ? 5000ms : 50ms), tc.framesFlow);
    EXPECT_EQ(authorised.load(), 0);
    TearDown();
    relay.reset();
  }
}

TEST_F(ClientTest, OnePoolGrantedOneRefused) {
  startRelay();
  auto coldA = crypto::GenerateP256KeyPair();
  auto coldB = crypto::GenerateP256KeyPair();
  VOX_ASSERT_OK(coldA);
  VOX_ASSERT_OK(coldB);
  auto a = crypto::DeriveVaultKeyPair(coldA->priv);
  auto b = crypto::DeriveVaultKeyPair(coldB->priv);
  VOX_ASSERT_OK(a);
  VOX_ASSERT_OK(b);
  // The key pair does not match: the relay refuses the signature.
  PoolCreds vault{crypto::VaultSlug(a->pub), "", a->pub, b->priv};
  makeClient({kDefault, vault});
  run();
  ASSERT_TRUE(waitUntil([&] { return authorised.load() == 1; }));
  auto s = client->Status();
  EXPECT_TRUE(s.Connected);
  EXPECT_EQ(s.Pools, std::vector<std::string>{PoolID("default", "k")});
  EXPECT_EQ(s.Refused, std::vector<std::string>{"vlt:" + a->pub});
  std::vector<std::string> slugs{"default", vault.Slug};
  std::sort(slugs.begin(), slugs.end());
  EXPECT_EQ(s.PoolSlugs, slugs);
}

// Refusals of one chat are retried after 0, 1, 2, 4 ... s up to the cap; a
// "subscribed" starts the schedule again.
TEST_F(ClientTest, RefusalRetriesGrowToTheirCapAndResetOnSubscribed) {
  struct Case {
    std::string chat;
    std::vector<int> delays;  // seconds, after the immediate first retry
    int warnings;             // of the missing pool key
  };
  const Case cases[] = {
      // A pool the client holds but this relay does not serve: capped at 60 s.
      {"other:c", {1, 2, 4, 8, 16, 32, 60, 60}, 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.chat);
    startRelay();
    log::CaptureSink logs;
    // The clock jumps by whole retry delays: keep the silence check out of it.
    ClientOptions o;
    o.SilenceLimit = std::chrono::hours(1);
    makeClient({kDefault, PoolCreds{"other", "o", "", ""}}, o);
    run();
    ASSERT_TRUE(waitUntil([&] { return authorised.load() == 1; }));
    // Refusals of this chat the relay sent: the subscription, its immediate
    // retry and the resubscription after that retry's re-authorisation; then
    // two more (retry and resubscription) per retry.
    auto refusals = [&] {
      size_t n = 0;
      for (const auto& e : relay->Log()) {
        n += e.dir == Dir::kOut && e.type == "error" && e.text.find(tc.chat) != std::string::npos;
      }
      return n;
    };
    VOX_ASSERT_OK(client->Subscribe(tc.chat));
    ASSERT_TRUE(waitUntil([&] { return refusals() == 3; }));
    for (size_t i = 0; i < tc.delays.size(); ++i) {
      int d = tc.delays[i];
      SCOPED_TRACE(d);
      ASSERT_TRUE(clock->WaitTimerAt(clock->Now() + std::chrono::seconds(d), 5s));
      clock->Advance(std::chrono::seconds(d));
      ASSERT_TRUE(waitUntil([&] { return refusals() == 5 + 2 * i; }));
    }
    // "subscribed" forgets the refusal: the next one retries at once.
    ASSERT_TRUE(clock->WaitTimerAt(clock->Now() + std::chrono::seconds(tc.delays.back()), 5s));
    relay->SendRaw(onlyConn(), R"({"type":"subscribed","payload":{"chatId":")" + tc.chat + "\"}}");
    ASSERT_TRUE(waitUntil([&] {
      auto s = client->Status().Serving;
      return std::find(s.begin(), s.end(), tc.chat) != s.end();
    }));
    size_t now = writtenTexts("subscribe").size();
    relay->SendError(onlyConn(), "pool_auth_required", "no", tc.chat);
    EXPECT_TRUE(waitUntil([&] { return writtenTexts("subscribe").size() > now; }));
    // Another chat of the same slug.
    relay->SendError(onlyConn(), "pool_auth_required", "no", tc.chat + "2");
    syncReader();
    int warned = 0;
    for (const auto& r : logs.Records()) {
      if (r.find("ключа этого пула у узла нет") != std::string::npos) ++warned;
    }
    EXPECT_EQ(warned, tc.warnings);
    TearDown();
    relay.reset();
    authorised = 0;
  }
}

// Unsubscribe forgets the chat's refusal; a refusal for a chat unsubscribed
// since, or never subscribed, brings nothing back.
TEST_F(ClientTest, UnsubscribedChatsStayUnsubscribed) {
  startRelay();
  makeClient({kDefault, PoolCreds{"other", "o", "", ""}});
  run();
  ASSERT_TRUE(waitUntil([&] { return authorised.load() == 1; }));
  VOX_ASSERT_OK(client->Subscribe("other:gone"));
  // Refused three times (the first retry at once, once more when that
  // retry's re-authorisation resubscribes): a retry is pending for 1 s.
  ASSERT_TRUE(clock->WaitTimerAt(clock->Now() + 1s, 5s));
  ASSERT_TRUE(waitUntil(
      [&] { return relay->Counters().total.errors["pool_auth_required"] == 3; }));
  ASSERT_TRUE(relay->WaitFrames("pool_authorized", 2, kPatience, Dir::kOut));
  // The third refusal is read before the unsubscribe, so that only the two
  // below arrive for a chat no longer subscribed.
  syncReader();
  VOX_ASSERT_OK(client->Unsubscribe("other:gone"));
  clock->Advance(1s);
  relay->SendError(onlyConn(), "pool_auth_required", "late", "other:gone");
  relay->SendError(onlyConn(), "pool_auth_required", "fresh", "default:new");
  syncReader();
  EXPECT_EQ(client->TEST_StrayRefusals(), 2);
  bool unsubscribed = false;
  for (const auto& e : relay->Log()) {
    if (e.dir != Dir::kIn) continue;
    if (e.type == "unsubscribe") unsubscribed = true;
    if (unsubscribed && e.type == "subscribe") {
      EXPECT_EQ(e.text.find("other:gone"), std::string::npos) << "subscribed again after leaving";
    }
  }
  EXPECT_TRUE(unsubscribed);
  auto s = client->Status();
  EXPECT_EQ(std::find(s.Pending.begin(), s.Pending.end(), "other:gone"), s.Pending.end());
  EXPECT_EQ(std::find(s.Pending.begin(), s.Pending.end(), "default:new"), s.Pending.end());
  EXPECT_EQ(clock->PendingTimers(), 1u) << "only the ping timer is left";
}

// What a hostile relay (or a member whose frames it forwards) sends cannot
// grow the client: frames for chats it does not follow make no lane,
// refusals for them subscribe nothing, authorisation frames nobody asked
// for complete nothing, and the connection and the followed chat go on.
TEST_F(ClientTest, HostileFloodsGrowNothing) {
  startRelay();
  log::CaptureSink logs;
  makeClient();
  VOX_ASSERT_OK(client->Subscribe("default:room"));
  run();
  ASSERT_TRUE(waitUntil([&] { return client->Status().Serving.size() == 1; }));
  // The client's own authorisation is over before the flood, so that no
  // challenge of the flood can pass for the one it asked.
  ASSERT_TRUE(waitUntil([&] { return authorised.load() == 1; }));
  ASSERT_TRUE(relay->WaitFrames("pool_authorized", 1, kPatience, Dir::kOut));
  syncReader();
  const uint64_t conn = onlyConn();
  const size_t subscribes = writtenTexts("subscribe").size();
  const size_t timers = clock->PendingTimers();
  const std::string id = ID(kDefault);

  for (int i = 0; i < 2000; ++i) relay->SendRaw(conn, envelope("default:x" + std::to_string(i), "f"));
  for (int i = 0; i < 1000; ++i) {
    relay->SendError(conn, "pool_auth_required", "no", "default:s" + std::to_string(i));
  }
  relay->SendError(conn, "pool_auth_required", "no", "ghost:c");
  for (int i = 0; i < 500; ++i) {
    relay->SendRaw(conn, R"({"type":"pool_authorized","payload":{"results":{")" + id + R"(":true}}})");
    relay->SendRaw(conn, R"({"type":"pool_challenge","payload":{"challenges":{")" + id + R"(":"c"}}})");
  }
  syncReader();

  EXPECT_EQ(client->TEST_StrayFrames(), 2000);
  EXPECT_EQ(client->TEST_ChatLanes(), 0u);
  EXPECT_LE(client->TEST_LaneThreads(), kMaxLaneWorkers);
  EXPECT_EQ(client->TEST_StrayRefusals(), 1001);
  EXPECT_EQ(client->TEST_UnaskedAuthFrames(), 1000);
  EXPECT_EQ(authorised.load(), 1);
  EXPECT_EQ(writtenTexts("subscribe").size(), subscribes);
  EXPECT_TRUE(writtenTexts("pool_proof").size() == 1) << "no proof for an unasked challenge";
  EXPECT_EQ(clock->PendingTimers(), timers) << "no retry timer per refusal";
  EXPECT_EQ(client->Status().Pending, std::vector<std::string>{});
  int warned = 0;
  for (const auto& r : logs.Records()) {
    warned += r.find("на который узел не подписан") != std::string::npos;
  }
  EXPECT_EQ(warned, 1) << "logged once, not per frame";
  {
    std::lock_guard lk(mu);
    EXPECT_TRUE(envelopes.empty());
  }
  relay->SendRaw(conn, envelope("default:room", "env1"));
  EXPECT_TRUE(waitUntil([&] {
    std::lock_guard lk(mu);
    return envelopes.size() == 1;
  }));
  EXPECT_EQ(onlyConn(), conn);
}

// A message longer than the read limit ends the connection before it is
// held whole; one just within it is read.
TEST_F(ClientTest, MessagesPastTheReadLimitEndTheConnection) {
  startRelay();
  makeClient();
  VOX_ASSERT_OK(client->Subscribe("default:room"));
  run();
  ASSERT_TRUE(waitUntil([&] { return client->Status().Serving.size() == 1; }));
  const uint64_t conn = onlyConn();
  std::string within = envelope("default:room", "big");
  within.insert(within.find(R"("e":")") + 5, std::string(kReadLimit - within.size() - 16, 'A'));
  relay->SendRaw(conn, within);
  // Eight megabytes each way take seconds under a sanitizer.
  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard lk(mu);
    return envelopes.size() == 1;
  }, 60s));
  EXPECT_EQ(errors.load(), 0);
  relay->SendRaw(conn, std::string(kReadLimit + 1, ' '));
  EXPECT_TRUE(waitUntil([&] { return errors.load() == 1; }, 60s));
  EXPECT_TRUE(waitUntil([&] { return relay->Counters().closed >= 1; }, 60s));
}

// Redials wait 1, 2, 4, 8, 16, 30, 30 s, and 1 s again after a connection
// that completed authorisation; a quiet wait (8 s or less) lists the
// subscribed chats as pending.
TEST_F(ClientTest, BackoffGrowsToItsCapAndResetsAfterAuthorisation) {
  startRelay();
  uint16_t port = relay->Port();
  relay->Stop();
  url = "ws://127.0.0.1:" + std::to_string(port) + "/";
  makeClient();
  VOX_ASSERT_OK(client->Subscribe("default:room"));
  run();
  for (int d : {1, 2, 4, 8, 16, 30, 30}) {
    SCOPED_TRACE(d);
    ASSERT_TRUE(clock->WaitTimerAt(clock->Now() + std::chrono::seconds(d), 5s));
    auto pending = client->Status().Pending;
    EXPECT_EQ(pending.size(), d <= 8 ? 1u : 0u);
    if (d == 30) break;
    clock->Advance(std::chrono::seconds(d));
  }
  clock->Advance(30s);
  ASSERT_TRUE(clock->WaitTimerAt(clock->Now() + 30s, 5s));
  standin::Options o;
  o.listen = "127.0.0.1:" + std::to_string(port);
  startRelay(o);
  clock->Advance(30s);
  ASSERT_TRUE(waitUntil([&] { return authorised.load() == 1; }));
  relay->Drop(onlyConn());
  EXPECT_TRUE(clock->WaitTimerAt(clock->Now() + 1s, 5s));
}

// Silence is checked on ping ticks only: exactly the limit is not yet
// silence; the first tick beyond it drops the connection, which is redialled.
TEST_F(ClientTest, SilentRelayIsDroppedAtTheFirstTickPastTheLimit) {
  startRelay();
  makeClient();
  std::atomic<int> heard{0};
  client->SetHeardHook([&](std::chrono::system_clock::time_point) { ++heard; });
  const auto quietFrom = clock->Now();
  run();
  ASSERT_TRUE(waitUntil([&] { return authorised.load() == 1; }));
  ASSERT_TRUE(relay->WaitFrames("pong", 1, kPatience, Dir::kOut));
  std::this_thread::sleep_for(20ms);
  uint64_t first = onlyConn();
  relay->Mute(first, true);
  for (int tick = 1; tick <= 3; ++tick) {
    ASSERT_TRUE(clock->WaitTimerAt(clock->Now() + 25s, 5s));
    clock->Advance(25s);
  }
  EXPECT_TRUE(client->Status().Connected) << "75 s is exactly the limit";
  ASSERT_TRUE(clock->WaitTimerAt(clock->Now() + 25s, 5s));
  clock->Advance(25s);
  ASSERT_TRUE(waitUntil([&] { return !client->Status().Connected; }));
  EXPECT_EQ(client->HeardUntil(), quietFrom) << "the last frame heard";
  EXPECT_GT(heard.load(), 0);
  ASSERT_TRUE(clock->WaitTimerAt(clock->Now() + 1s, 5s));
  clock->Advance(1s);
  ASSERT_TRUE(waitUntil([&] { return authorised.load() == 2; }));
  EXPECT_NE(onlyConn(), first);
  bool booked = false;
  for (const auto& e : wakebook::Entries()) {
    if (e.Name != wakebook::kRelayPingLoop) continue;
    booked = true;
    EXPECT_EQ(e.Period, 25s);
    EXPECT_GE(e.Total, 6) << "two starts and four ticks";
  }
  EXPECT_TRUE(booked);
}

// A state-change notice comes when a subscription is added, not when a
// subscribed chat is subscribed again; the frame goes out both times.
TEST_F(ClientTest, SubscribingTwiceSendsTwiceButNotifiesOnce) {
  startRelay();
  makeClient();
  // A fixture member: the hook may still run while the client stops.
  client->SetHooks(nullptr, [this] { ++notices; }, [this] { ++authorised; });
  VOX_ASSERT_OK(client->Subscribe("default:room"));
  VOX_ASSERT_OK(client->Subscribe("default:room"));
  EXPECT_EQ(notices.load(), 1);
  run();
  // Two of them, and the resubscription once authorised.
  EXPECT_TRUE(relay->WaitFrames("subscribe", 3, kPatience));
}

std::string pong(int64_t t1, int64_t t2, int64_t t3) {
  return R"({"type":"pong","payload":{"t1":)" + std::to_string(t1) + R"(,"t2":)" +
         std::to_string(t2) + R"(,"t3":)" + std::to_string(t3) + "}}";
}

// Samples come from pongs (t4 is the client's clock); the offset is local
// minus relay; OffsetFor never moves corrected times back.
TEST_F(ClientTest, RelayClockFromPongs) {
  standin::Options o;
  o.skew = 2s;
  startRelay(o);
  makeClient();
  run();
  ASSERT_TRUE(waitUntil([&] { return client->OffsetFor(clock->NowMicros()).has_value(); }));
  EXPECT_EQ(client->OffsetFor(clock->NowMicros() + 1'000'000), -2'000'000)
      << "local minus the relay's clock, which runs 2 s ahead";

  // A fresh connection forgets the samples.
  relay->Drop(onlyConn());
  standin::Faults silent;
  silent.answerPings = false;
  relay->SetFaults(silent);
  ASSERT_TRUE(clock->WaitTimerAt(clock->Now() + 1s, 5s));
  clock->Advance(1s);
  ASSERT_TRUE(waitUntil([&] { return authorised.load() == 2; }));
  // The stamp outlives the connection: with no sample yet the last offset
  // is still stated for a time not past the last one corrected.
  EXPECT_EQ(client->OffsetFor(clock->NowMicros()), -2'000'000);

  const int64_t t4 = clock->NowMicros();
  const int64_t base = t4 + 10'000'000;  // beyond every time corrected so far
  // delay 2,000,001 µs: refused.
  relay->SendRaw(onlyConn(), pong(t4 - 2'000'001, t4 - 1, t4 - 1));
  // delay 900, offset 100. It is the best sample only because the old
  // connection's samples (delay 0) are gone.
  relay->SendRaw(onlyConn(), pong(t4 - 1000, t4 - 650, t4 - 550));
  syncReader();
  EXPECT_EQ(client->OffsetFor(base + 10'000), 100);
  // A better sample (delay 80, offset 500) would move the corrected time of
  // base + 10,100 back before base + 9,900: the answer stays 100.
  relay->SendRaw(onlyConn(), pong(t4 - 100, t4 - 560, t4 - 540));
  syncReader();
  EXPECT_EQ(client->OffsetFor(base + 10'100), 100);
  EXPECT_EQ(client->OffsetFor(base + 20'000), 500);
}

// What the relay sends is routed by the dispatch rules; bad payloads are
// logged or dropped and never close the connection.
TEST_F(ClientTest, IncomingFramesAreRoutedAndBadPayloadsKeepTheConnection) {
  startRelay();
  log::CaptureSink logs;
  makeClient();
  VOX_ASSERT_OK(client->Subscribe("default:room"));
  run();
  ASSERT_TRUE(waitUntil([&] { return client->Status().Serving.size() == 1; }));
  uint64_t conn = onlyConn();
  const std::string capitalAck = R"({"type":"Ack","payload":{"eventId":"e1"}})";
  const std::string v2 = R"({"v":2,"c":"default:room","e":"x","id":"old"})";
  relay->SendRaw(conn, capitalAck);
  relay->SendRaw(conn, v2);
  relay->SendRaw(conn, R"({"type":"pool_challenge","payload":{"challenges":7}})");
  relay->SendRaw(conn, R"({"type":"error","payload":"oops"})");
  relay->SendRaw(conn, R"({"type":"error","payload":{"code":"teapot"}})");
  relay->SendRaw(conn, R"({"type":"subscribed","payload":[1]})");
  relay->SendRaw(conn, R"({"type":"pong","payload":{"t1":"x"}})");
  relay->SendRaw(conn, envelope("default:room", "blob1").insert(1, R"("b":"ref",)"));
  relay->SendRaw(conn, envelope("default:room", "env1"));
  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard lk(mu);
    return raw.size() == 2 && envelopes.size() == 2;
  }));
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(raw, (std::vector<std::string>{capitalAck, v2}));
  }
  EXPECT_EQ(client->BlobStats().second, 1) << "the blob frame took the bulk lane";
  int badChallenge = 0, serverError = 0;
  for (const auto& r : logs.Records()) {
    if (r.rfind("ERROR ws bad challenge payload", 0) == 0) ++badChallenge;
    if (r.rfind("WARN ws server error", 0) == 0) ++serverError;
  }
  EXPECT_EQ(badChallenge, 1);
  EXPECT_EQ(serverError, 2);
  EXPECT_EQ(onlyConn(), conn);
  VOX_ASSERT_OK(client->Send(envelope("default:room", "after")));
  EXPECT_TRUE(relay->WaitFrames("data", 1, kPatience, Dir::kIn, conn));
  EXPECT_NE(client->LastReceiveAt(), std::chrono::system_clock::time_point{});
}

// While a call is live every blob frame waits 2 ms before it is applied,
// even for a chat in the foreground; chat frames never wait.
TEST_F(ClientTest, BlobFramesArePacedWhileACallIsLive) {
  startRelay();
  makeClient();
  VOX_ASSERT_OK(client->Subscribe("default:room"));
  run();
  ASSERT_TRUE(waitUntil([&] { return client->Status().Serving.size() == 1; }));
  client->SetCallLive(true);
  client->SetForegroundChats({"default:room", ""});
  constexpr int kBlobs = 20;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kBlobs; ++i) {
    relay->SendRaw(onlyConn(),
                   envelope("default:room", "blob" + std::to_string(i)).insert(1, R"("b":"r",)"));
  }
  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard lk(mu);
    return envelopes.size() == kBlobs;
  }));
  // Two workers share the bulk lane: one of them paced at least half.
  EXPECT_GE(std::chrono::steady_clock::now() - start, kBlobs / 2 * 2ms);
  EXPECT_EQ(client->BlobStats().first, 0);
}

TEST_F(ClientTest, PoolChanges) {
  standin::Options o;
  o.pools = {{"default", "k"}, {"team", "t"}};
  startRelay(o);
  standin::Faults held;
  held.omitResults = {PoolID("default", "k")};
  relay->SetFaults(held);
  makeClient();
  run();
  ASSERT_TRUE(relay->WaitFrames("pool_authorized", 1, kPatience, Dir::kOut));
  // While authorising: the connection is closed to start over.
  uint64_t first = onlyConn();
  relay->SetFaults({});
  client->AddPool(PoolCreds{"team", "t", "", ""});
  ASSERT_TRUE(waitUntil([&] { return !client->Status().Connected; }));
  ASSERT_TRUE(clock->WaitTimerAt(clock->Now() + 1s, 5s));
  clock->Advance(1s);
  ASSERT_TRUE(waitUntil([&] { return client->Status().Pools.size() == 2; }));
  uint64_t second = onlyConn();
  EXPECT_NE(second, first);

  // While authorised: a new request on the same connection.
  client->AddPool(PoolCreds{"more", "m", "", ""});
  EXPECT_TRUE(relay->WaitFrames("pool_auth_request", 2, kPatience, Dir::kIn, second));
  EXPECT_TRUE(waitUntil([&] { return client->Status().Refused.size() == 1; }));
  // The same pool again, or removing one the client does not hold, changes
  // nothing.
  client->AddPool(PoolCreds{"more", "m", "", ""});
  client->RemovePool("no-such-pool");
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(relay->Connections(), std::vector<uint64_t>{second});
  EXPECT_EQ(client->KnownPools().size(), 3u);
  client->RemovePool(PoolID("more", "m"));
  EXPECT_TRUE(waitUntil([&] { return relay->Connections() != std::vector<uint64_t>{second}; }));
}

// A pool added the moment the relay's answer authorised every pool is
// authorised on that connection too: the reader is held at its "pool
// authorized" line, after the pools count as authorised, until the new
// pool is in.
TEST_F(ClientTest, PoolAddedAsAuthorisationCompletesStaysOnTheConnection) {
  startRelay();
  std::atomic<bool> held{false}, hold{true};
  log::Sink previous = log::SetSink([&](std::string_view line) {
    if (!hold || line.find("pool authorized") == std::string_view::npos) return;
    held = true;
    // Bounded: the test thread adds the pool once it sees this one held.
    waitUntil([&] { return client->KnownPools().size() == 2; }, 10s);
    hold = false;
  });
  makeClient();
  run();
  ASSERT_TRUE(waitUntil([&] { return held.load(); }, 10s));
  ASSERT_EQ(client->Status().Pools.size(), 1u);
  const uint64_t conn = onlyConn();
  // Logs once the reader lets go of the logger: the pool is in first.
  std::thread adder([&] { client->AddPool(PoolCreds{"team", "t", "", ""}); });
  adder.join();
  log::SetSink(std::move(previous));
  EXPECT_TRUE(relay->WaitFrames("pool_auth_request", 2, kPatience, Dir::kIn, conn));
  EXPECT_EQ(relay->Connections(), std::vector<uint64_t>{conn});
}

TEST_F(ClientTest, FullNormalQueueFailsAfterFiveSecondsWhileBulkStillQueues) {
  url = "ws://127.0.0.1:1/";
  makeClient();
  for (size_t i = 0; i < Outbox::kNormalCap; ++i) {
    VOX_ASSERT_OK(client->Send(envelope("default:room", "n" + std::to_string(i))));
  }
  Error late;
  std::atomic<bool> done{false};
  std::thread sender([&] {
    late = client->Send(envelope("default:room", "late"));
    done = true;
  });
  ASSERT_TRUE(clock->WaitTimerAt(clock->Now() + 5s, 5s));
  clock->Advance(4s);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(done.load());
  clock->Advance(1s);
  sender.join();
  EXPECT_TRUE(Is(late, kErrWriteTimeout)) << late.text();
  VOX_EXPECT_OK(client->Send(envelope("default:room", "bulk", true)));
}

TEST_F(ClientTest, RunsOnceAndStopEndsABackoffAtOnce) {
  url = "ws://127.0.0.1:1/";
  makeClient();
  run();
  ASSERT_TRUE(clock->WaitTimerAt(clock->Now() + 1s, 5s));
  EXPECT_TRUE(Is(client->Run(ctx), kErrAlreadyRunning));
  client->Stop();
  runner.join();
  VOX_EXPECT_OK(runErr);
  EXPECT_GE(errors.load(), 1);
}

using ::vox::standin::testing::kLoopbackCert;
using ::vox::standin::testing::kLoopbackKey;

// Over TLS with host-name verification, trusting the relay's certificate
// through SSL_CERT_FILE.
TEST_F(ClientTest, WssWithATrustedSelfSignedCertificate) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("transport-tls-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "cert.pem") << kLoopbackCert;
  std::ofstream(dir / "key.pem") << kLoopbackKey;
  standin::Options o;
  o.certFile = (dir / "cert.pem").string();
  o.keyFile = (dir / "key.pem").string();
  startRelay(o);
  const char* prev = std::getenv("SSL_CERT_FILE");
  std::string saved = prev ? prev : "";
  setenv("SSL_CERT_FILE", o.certFile.c_str(), 1);
  url = "wss://localhost:" + std::to_string(relay->Port()) + "/";
  makeClient();
  VOX_ASSERT_OK(client->Subscribe("default:room"));
  run();
  bool served = waitUntil([&] { return client->Status().Serving.size() == 1; });
  if (prev) {
    setenv("SSL_CERT_FILE", saved.c_str(), 1);
  } else {
    unsetenv("SSL_CERT_FILE");
  }
  std::filesystem::remove_all(dir);
  EXPECT_TRUE(served) << client->Status().LastError;
}

}  // namespace
}  // namespace vox::transport
