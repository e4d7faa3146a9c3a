// Knocks, STUN/TURN, presence, backlog, evictions and acknowledgements of one
// client that never dials: frames are handed to its dispatcher directly and
// what it sends stays in its queue.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/log.h"
#include "base/test_ok.h"
#include "transport/client.h"
#include "transport/pools.h"

namespace vox::transport {
namespace VOX_FILE_LOCAL {

using namespace std::chrono_literals;

// Drives one client through its relay-facing behaviour without a network. A test feeds frames to
// TEST_Receive and reads the length of the send queue to learn whether a request went out. Calls
// that block run on their own threads, and waitUntil polls in real time until the queue or a flag
// shows that they got far enough. Protocol time is a manual clock that the tests advance, so
// lifetimes and expiries can be checked at their exact edges.
template <class Pred>
bool waitUntil(Pred pred, std::chrono::milliseconds bound = 5s) {
  auto until = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The payload is pasted in as it stands, so it must already be JSON; a string payload needs its
// own quotes, as in the "oops" case below.
std::string frame(std::string_view type, std::string_view payload) {
  return std::string(R"({"type":")") + std::string(type) + R"(","payload":)" +
         std::string(payload) + "}";
}

// Counts the records that start with the prefix. A record begins with its level, then the message,
// then the fields, so a prefix can stop after the message or go on to pin field values.
int countRecords(const log::CaptureSink& logs, std::string_view prefix) {
  int n = 0;
  for (const auto& r : logs.Records()) n += r.rfind(prefix, 0) == 0;
  return n;
}

// Holds one client with a single pool named default and the key k, which the presence tests need
// to compute the same hashes. The clock is shared with the client, so advancing it moves the
// client's deadlines too.
class NewsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock = std::make_shared<ManualClock>();
    ClientOptions o;
    o.clock = clock;
    client = NewClient("ws://127.0.0.1:1/", {{"default", "k", "", ""}}, o);
  }
  std::shared_ptr<ManualClock> clock;
  std::shared_ptr<Client> client;
};

// Follows one mailbox through the whole life of its terms: a question with a waiter, a refused
// second question, an answer from memory, the lapse, and terms that arrive after the caller gave
// up. The queue length tells a probe from an answer out of memory.
TEST_F(NewsTest, KnockPriceIsAskedOnceAndRememberedUntilItLapses) {
  const int64_t nowMs = clock->NowMicros() / 1000;
  const std::string terms = frame(
      "knock_terms", R"({"chatId":"default:mb","epoch":7,"difficulty":3,"epochEndsAt":)" +
                         std::to_string(nowMs + 1000) + R"(,"epochSeconds":600})");
  Result<engine::KnockTerms> first = Error::New("unset");
  std::thread asker([&] { first = client->AskKnockPrice(Context::Background(), "default:mb"); });
  // The waiter is registered before the probe is queued, so once the queue holds one frame the
  // second question is sure to find the first one open.
  ASSERT_TRUE(waitUntil([&] { return client->TEST_Queued() == 1; }));
  auto second = client->AskKnockPrice(Context::Background(), "default:mb");
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().text(), "цена по default:mb уже запрошена");
  client->TEST_Receive(frame("knock_terms", "[1]"));  // unparsable: the question keeps waiting
  client->TEST_Receive(terms);
  asker.join();
  VOX_ASSERT_OK(first);
  EXPECT_EQ(first->Epoch, 7);
  EXPECT_EQ(first->Difficulty, 3);

  // From memory, without a probe, until the end of the epoch (equal is lapsed).
  clock->Advance(999ms);
  VOX_ASSERT_OK(client->AskKnockPrice(Context::Background(), "default:mb"));
  EXPECT_EQ(client->TEST_Queued(), 1u);
  // Now the clock equals the end of the epoch, which counts as lapsed: the entry is erased and a
  // second probe goes out.
  clock->Advance(1ms);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread late([&, c = ctx] {
    auto r = client->AskKnockPrice(c, "default:mb");
    EXPECT_TRUE(Is(r.error(), kErrCanceled));
  });
  ASSERT_TRUE(waitUntil([&] { return client->TEST_Queued() == 2; }));
  // Nobody answers the second probe, so cancelling is what lets the thread finish, with the
  // context's error.
  cancel();
  late.join();
  // Terms that come after the caller gave up answer the next question.
  client->TEST_Receive(terms.substr(0, terms.find("epochEndsAt")) + "epochEndsAt\":" +
                       std::to_string(nowMs + 5000) + "}}");
  // The queue still holds two probes afterwards, which proves that the answer came from memory.
  auto remembered = client->AskKnockPrice(Context::Background(), "default:mb");
  VOX_ASSERT_OK(remembered);
  EXPECT_EQ(remembered->EpochEndsAt, nowMs + 5000);
  EXPECT_EQ(client->TEST_Queued(), 2u);
}

// Runs two knocks at once, k1 to mailbox m1 and k2 to m2, and checks which of them each relay
// frame settles. Every case states the verdict expected for both, so a frame that settles too much
// fails as well as one that settles too little.
TEST_F(NewsTest, KnockVerdicts) {
  struct Case {
    std::string name;
    std::vector<std::string> frames;  // what the relay says about k1 (mailbox m1), k2 (m2)
    engine::KnockVerdict k1, k2;
  };
  // What a knock returns when its context ends before the relay has settled it.
  const engine::KnockVerdict unknown{"unknown", ""};
  const std::vector<Case> cases = {
      {"refusal by id", {frame("error", R"({"code":"knock_underpaid","id":"k1","chatId":"m2"})")},
       {"refused", "knock_underpaid"}, unknown},
      {"code only in the message",
       {frame("error", R"({"code":"","message":"knock_underpaid","id":"k2"})")}, unknown,
       {"refused", "knock_underpaid"}},
      {"refusal by mailbox", {frame("error", R"({"code":"knock_disabled","chatId":"m2"})")},
       unknown, {"refused", "knock_disabled"}},
      {"refusal naming nothing refuses every knock",
       {frame("error", R"({"code":"knock_rate_limited"})")}, {"refused", "knock_rate_limited"},
       {"refused", "knock_rate_limited"}},
      {"the first settlement wins",
       {frame("ack", R"({"eventId":"k1"})"), frame("error", R"({"code":"knock_disabled"})")},
       {"accepted", ""}, {"refused", "knock_disabled"}},
      {"other errors and acks settle nothing",
       {frame("error", R"({"code":"teapot","id":"k1"})"), frame("ack", R"({"eventId":"k3"})")},
       unknown, unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Builds a fresh clock and client for each case, so that the queue starts empty and no waiter
    // is left over.
    SetUp();
    auto [ctx, cancel] = WithCancel(Context::Background());
    engine::KnockVerdict got1, got2;
    std::atomic<int> done{0};
    std::thread t1([&, ctx = ctx] {
      auto r = client->SendKnockAwaitingVerdict(ctx, "k1", "m1", R"({"v":3,"id":"k1"})");
      VOX_EXPECT_OK(r);
      if (r.ok()) got1 = *r;
      ++done;
    });
    std::thread t2([&, ctx = ctx] {
      auto r = client->SendKnockAwaitingVerdict(ctx, "k2", "m2", R"({"v":3,"id":"k2"})");
      VOX_EXPECT_OK(r);
      if (r.ok()) got2 = *r;
      ++done;
    });
    // Both waiters are registered before their frames are queued, so with two frames queued
    // neither can miss what the relay says.
    ASSERT_TRUE(waitUntil([&] { return client->TEST_Queued() == 2; }));
    for (const auto& f : c.frames) client->TEST_Receive(f);
    // Only knocks with a known verdict return by themselves. In the first case k1 is refused and
    // k2 stays open, so one thread is expected to finish before the cancel and the other after it.
    int settled = (c.k1 != unknown) + (c.k2 != unknown);
    EXPECT_TRUE(waitUntil([&] { return done.load() == settled; }));
    // Releases the knocks that nothing settled; they come back as unknown without an error.
    cancel();
    t1.join();
    t2.join();
    EXPECT_EQ(got1, c.k1);
    EXPECT_EQ(got2, c.k2);
  }
  // An empty frame ID fails at once, so this call needs neither a thread nor a context that can be
  // cancelled.
  auto r = client->SendKnockAwaitingVerdict(Context::Background(), "", "m1", "{}");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "приговор стука: кадр без имени");
}

// Checks both sides of the cache's edge: a lifetime of 600 s is used for 600 - 60 = 540 s.
TEST_F(NewsTest, ICEServersAreFreshForNinetyPercentOfTheirLifetime) {
  log::CaptureSink logs;
  const std::string answer = frame(
      "ice_servers",
      R"({"servers":[{"urls":["stun:s"]},{"urls":["turn:t"],"username":"u","credential":"c"}],"ttl":600})");
  // Two callers each send a request, and both get the one answer.
  std::vector<Result<std::vector<ICEServer>>> got(2, Error::New("unset"));
  std::thread a([&] { got[0] = client->ICEServers(Context::Background()); });
  std::thread b([&] { got[1] = client->ICEServers(Context::Background()); });
  ASSERT_TRUE(waitUntil([&] { return client->TEST_Queued() == 2; }));
  // An answer that cannot be parsed is logged and leaves both callers waiting for the next one.
  client->TEST_Receive(frame("ice_servers", R"({"servers":7})"));
  EXPECT_EQ(countRecords(logs, "ERROR ws bad ice_servers payload"), 1);
  client->TEST_Receive(answer);
  a.join();
  b.join();
  for (const auto& r : got) {
    VOX_ASSERT_OK(r);
    ASSERT_EQ(r->size(), 2u);
    EXPECT_EQ(ICEServersJSON(*r),
              R"([{"urls":["stun:s"]},{"urls":["turn:t"],"username":"u","credential":"c"}])");
  }
  // At 539 s the cache still answers, so no third request is queued.
  clock->Advance(539s);
  VOX_ASSERT_OK(client->ICEServers(Context::Background()));
  EXPECT_EQ(client->TEST_Queued(), 2u);
  // At 540 s the deadline is reached, and equal already counts as stale: the next call sends a
  // request and waits.
  clock->Advance(1s);
  auto [ctx, cancel] = WithCancel(Context::Background());
  Result<std::vector<ICEServer>> stale = Error::New("unset");
  std::thread c([&, ctx = ctx] { stale = client->ICEServers(ctx); });
  ASSERT_TRUE(waitUntil([&] { return client->TEST_Queued() == 3; }));
  cancel();
  c.join();
  ASSERT_FALSE(stale.ok());
  EXPECT_TRUE(Is(stale.error(), kErrCanceled));
  EXPECT_EQ(stale.error().text(), "релей не назвал адреса STUN/TURN: context canceled");
  // An answer nobody waits for refreshes the cache.
  client->TEST_Receive(answer);
  EXPECT_EQ(countRecords(logs, "INFO звонок: доступ к STUN/TURN получен после срока"), 1);
  // The cache was refilled with no caller waiting, so warming succeeds without a new request and
  // the queue stays at three.
  EXPECT_TRUE(client->WarmICE(Context::Background()));
  EXPECT_EQ(client->TEST_Queued(), 3u);
}

// A lifetime too long for the clock is cut to a day, not wrapped around.
TEST_F(NewsTest, ICELifetimeIsCutToADay) {
  client->TEST_Receive(frame("ice_servers",
                             R"({"servers":[{"urls":["stun:s"]}],"ttl":9223372036854775807})"));
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();  // a fresh cache answers at once; a stale one would ask and fail
  VOX_ASSERT_OK(client->ICEServers(ctx));
  // The capped day gives 86400 - 8640 = 77760 s of use, so a full day later the cache is stale and
  // the cancelled context makes the call fail.
  clock->Advance(std::chrono::hours(24));
  EXPECT_FALSE(client->ICEServers(ctx).ok());
}

// Terms for mailboxes nobody asked about are kept only up to a small bound.
TEST_F(NewsTest, KnockTermsForAnyMailboxStayBounded) {
  // Each box has a later end than the one before, so past the bound the oldest box is dropped each
  // time and the last 64, box936 to box999, remain.
  for (int i = 0; i < 1000; ++i) {
    client->TEST_Receive(frame(
        "knock_terms", R"({"chatId":"box)" + std::to_string(i) +
                           R"(","epoch":1,"difficulty":1,"epochEndsAt":)" +
                           std::to_string(4102444800000 + i) + R"(,"epochSeconds":600})"));
  }
  EXPECT_LE(client->TEST_KnockTermsKept(), 64u);
  // Without this check the test would also pass if no terms had been parsed or kept at all.
  EXPECT_GT(client->TEST_KnockTermsKept(), 0u);
}

// Completing authorisation runs on the reader: with the send queue full it
// resubscribes without waiting for room, and never holds the reader.
TEST_F(NewsTest, AuthorisationWithAFullQueueNeverHoldsTheReader) {
  // Three subscriptions give the client something to resubscribe once authorisation completes.
  for (const char* chat : {"default:a", "default:b", "default:c"}) {
    VOX_ASSERT_OK(client->Subscribe(chat));
  }
  // Fills the normal queue to its cap, so there is no room left when the reader gets the
  // authorisation.
  while (client->TEST_Queued() < Outbox::kNormalCap) {
    VOX_ASSERT_OK(client->Send(R"({"v":3,"c":"default:a","e":"x"})"));
  }
  std::atomic<int> hooks{0};
  client->SetHooks(nullptr, nullptr, [&] { ++hooks; });
  client->TEST_AwaitAuth();
  // The relay's challenge and its result are keyed by the pool's ID, so the test computes the ID
  // from the same credentials as the fixture.
  const std::string id = ID(PoolCreds{"default", "k", "", ""});
  client->TEST_Receive(frame("pool_challenge", R"({"challenges":{")" + id + R"(":"abc"}})"));
  std::atomic<bool> done{false};
  // Runs on its own thread so that a reader that blocks shows up as a failed check and not as a
  // hung test.
  std::thread reader([&] {
    client->TEST_Receive(frame("pool_authorized", R"({"results":{")" + id + R"(":true}})"));
    done = true;
  });
  // The result is kept and checked after the join, since failing here would leave a running thread
  // behind.
  const bool returned = waitUntil([&] { return done.load(); }, 3s);
  // Release a reader that waits for room, one wait per chat, so the test
  // ends.
  while (!done) {
    clock->Advance(std::chrono::seconds(10));
    std::this_thread::sleep_for(1ms);
  }
  reader.join();
  EXPECT_TRUE(returned) << "the reader waited for room in the send queue";
  // Still exactly at the cap: completing authorisation neither added to the full queue nor removed
  // anything from it.
  EXPECT_EQ(client->TEST_Queued(), Outbox::kNormalCap);
  EXPECT_TRUE(waitUntil([&] { return hooks.load() == 1; }));
}

// Error frames are not tied to a particular request, so even a knock's error ends a waiting
// STUN/TURN call. The cases also fix where the reason comes from: the message if there is one,
// else the code, else a fixed text for an empty object or for a payload that is not an object.
TEST_F(NewsTest, AnyRelayErrorFailsTheWaitingICERequests) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"code":"knock_rate_limited"})", "knock_rate_limited"},
      {R"({"code":"x","message":"busy"})", "busy"},
      {R"({})", "причина не названа"},
      {R"("oops")", "причина не разобрана"},
  };
  for (const auto& [payload, reason] : cases) {
    SCOPED_TRACE(payload);
    Result<std::vector<ICEServer>> got = Error::New("unset");
    // The client is shared by all the cases and nothing takes frames out of its queue, so progress
    // is measured from the length at the start of the case.
    size_t queued = client->TEST_Queued();
    std::thread t([&] { got = client->ICEServers(Context::Background()); });
    ASSERT_TRUE(waitUntil([&] { return client->TEST_Queued() == queued + 1; }));
    client->TEST_Receive(frame("error", payload));
    t.join();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(), "релей отказал в доступе к STUN/TURN: " + reason);
  }
}

TEST_F(NewsTest, PresenceWatchListAndReports) {
  // Pins the hash to a fixed value. The other checks compute their expected hashes with the same
  // function and would not notice a change in it.
  EXPECT_EQ(PresenceHash("k", "did:vox:avatar-abc"), "ec18cbe51ca08e7a");
  // The empty DID and the repeated A must both disappear, which leaves the hashes of A and B in
  // that order.
  std::vector<std::string> dids = {"A", "", "A", "B"};
  client->SetPresenceWatch([&] { return dids; });
  std::vector<engine::PresenceSeen> seen;
  client->OnPresenceSeen([&](const engine::PresenceSeen& s) { seen.push_back(s); });
  const std::string a = PresenceHash("k", "A"), b = PresenceHash("k", "B");
  // Nothing maps before a list was computed.
  client->TEST_Receive(frame("pong", R"({"on":[")" + b + R"("]})"));
  EXPECT_TRUE(seen.empty());

  // Computing the list also fills the map from hash to DID, which the reports below depend on.
  EXPECT_EQ(client->TEST_WatchList("k"), (std::vector<std::string>{a, b}));
  EXPECT_TRUE(client->TEST_WatchList("k").empty()) << "unchanged: no list";
  EXPECT_TRUE(client->TEST_WatchList("").empty()) << "no presence pool";
  client->SetPresenceWatch([&] { return dids; });
  EXPECT_EQ(client->TEST_WatchList("k"), (std::vector<std::string>{a, b})) << "set again: in full";

  // The second hash is not in the map and is skipped, so the report names B alone.
  client->TEST_Receive(frame("pong", R"({"on":[")" + b + R"(","0000000000000000"]})"));
  // Acknowledgements carry presence in the same way as pongs.
  client->TEST_Receive(frame("ack", R"({"on":[")" + a + R"("]})"));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].DIDs, std::vector<std::string>{"B"});
  EXPECT_EQ(seen[1].DIDs, std::vector<std::string>{"A"});
  EXPECT_EQ(seen[0].At, clock->Now());
}

// Covers the ways a backlog ends: a reported zero, a negative size, an empty acknowledgement and
// silence. The counter cleared must grow by one for each.
TEST_F(NewsTest, BacklogDrainsAndGoesStale) {
  log::CaptureSink logs;
  int cleared = 0;
  client->SetBacklogClearHook([&] { ++cleared; });
  // Only the steps 0 to 500 and 300 to 0 cross between empty and not empty. The step from 500 to
  // 300 logs nothing, and the emptying record gives 300, the last size before zero.
  for (int64_t q : {0, 500, 300, 0}) {
    client->TEST_Receive(frame("pong", R"({"q":)" + std::to_string(q) + "}"));
  }
  EXPECT_EQ(countRecords(logs, "INFO релей: хвост появился байт=500"), 1);
  EXPECT_EQ(countRecords(logs, "INFO релей: хвост опустел было_байт=300"), 1);
  EXPECT_EQ(cleared, 1);

  // A negative report is a drain; an empty ack payload too.
  client->TEST_Receive(frame("ack", R"({"q":40})"));
  client->TEST_Receive(frame("pong", R"({"q":-5})"));
  EXPECT_EQ(client->Backlog(), 0);
  EXPECT_EQ(cleared, 2);
  client->TEST_Receive(frame("ack", R"({"q":40})"));
  client->TEST_Receive(R"({"type":"ack"})");
  EXPECT_EQ(cleared, 3);

  // No report for two ping periods while positive: forced to 0.
  client->TEST_Receive(frame("pong", R"({"q":500})"));
  // Two ping periods come to 50 s here. Waiting for the timer to exist first makes sure that the
  // advance below cannot run ahead of it.
  ASSERT_TRUE(clock->WaitTimerAt(clock->Now() + 50s, 5s));
  // One second short of the deadline the size must still stand.
  clock->Advance(49s);
  EXPECT_EQ(client->Backlog(), 500);
  clock->Advance(1s);
  ASSERT_TRUE(waitUntil([&] { return cleared == 4; }));
  EXPECT_EQ(client->Backlog(), 0);
  EXPECT_EQ(countRecords(logs, "INFO релей: хвост протух"), 1);
}

// Sends one full report, one without chats and one whose chats field has the wrong type. Only the
// first reaches the hook, and only the last is logged as unparsable.
TEST_F(NewsTest, EvictionReports) {
  log::CaptureSink logs;
  std::vector<engine::Evicted> got;
  client->SetEvictedHook([&](const engine::Evicted& e) { got.push_back(e); });
  client->TEST_Receive(frame(
      "evicted",
      R"({"chats":{"b":1,"a":2,"":3},"frames":4,"lost":[{"c":"a","id":"e1","ts":9}],"folded":{"b":100}})"));
  client->TEST_Receive(frame("evicted", R"({"chats":{},"lost":[{"c":"a","id":"e2","ts":1}]})"));
  client->TEST_Receive(frame("evicted", R"({"chats":[]})"));
  ASSERT_EQ(got.size(), 1u) << "a report naming no chat reaches nobody";
  // The empty chat name is dropped and the rest arrive in order, which is also why the log record
  // counts two chats where the frame listed three.
  EXPECT_EQ(got[0].Chats, (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(got[0].Lost.size(), 1u);
  EXPECT_EQ(got[0].Lost[0].ID, "e1");
  EXPECT_EQ(got[0].Lost[0].TS, 9);
  EXPECT_EQ(got[0].Folded, (std::map<std::string, int64_t>{{"b", 100}}));
  EXPECT_EQ(countRecords(logs, "WARN пакет «вытеснено» не разобран"), 1);
  EXPECT_EQ(countRecords(logs, "WARN релей не доставил кадры — сверяю названные чаты кадров=4 "
                               "чатов=2 надгробий=1 свёрнуто_чатов=1"),
            1);
}

// Checks the order inside one acknowledgement and then which acknowledgements give a clock sample:
// one without t2 and one for a frame sent too long ago give none.
TEST_F(NewsTest, AcknowledgementsSettleTheKnockFirstAndGiveClockSamples) {
  std::atomic<bool> verdictIn{false};
  bool settledFirst = false;
  std::string acked;
  client->SetAckHook([&](const std::string& chat, const std::string& id, int64_t at) {
    // The knock's waiter hears before the hook runs: it finishes even while
    // the hook holds the reader.
    settledFirst = waitUntil([&] { return verdictIn.load(); }, 2s);
    acked = chat + " " + id;
    EXPECT_EQ(at, clock->NowMicros());
  });
  engine::KnockVerdict verdict;
  std::thread knock([&] {
    auto v = client->SendKnockAwaitingVerdict(Context::Background(), "k1", "m",
                                              R"({"v":3,"id":"k1","c":"m"})");
    if (v.ok()) verdict = *v;
    verdictIn = true;
  });
  // Waits until the knock is registered and queued, or its acknowledgement would find no waiter.
  ASSERT_TRUE(waitUntil([&] { return client->TEST_Queued() == 1; }));
  // No "t2": no clock sample.
  client->TEST_Receive(frame("ack", R"({"eventId":"k1","chatId":"m","t3":5})"));
  knock.join();
  EXPECT_TRUE(settledFirst);
  EXPECT_EQ(acked, "m k1");
  EXPECT_EQ(verdict, (engine::KnockVerdict{"accepted", ""}));
  EXPECT_FALSE(client->OffsetFor(clock->NowMicros()).has_value());

  // An envelope acknowledged within 30 s gives a sample; one sent 31 s
  // earlier does not.
  const int64_t t1 = clock->NowMicros();
  VOX_ASSERT_OK(client->Send(R"({"v":3,"id":"e1","c":"default:x","e":"m"})"));
  VOX_ASSERT_OK(client->Send(R"({"v":3,"id":"e2","c":"default:x","e":"m"})"));
  // Puts the acknowledgement of e2 past the 30 s for which its send time can be used.
  clock->Advance(31s);
  const int64_t t4 = clock->NowMicros();
  client->TEST_Receive(frame("ack", R"({"eventId":"e2","t2":)" + std::to_string(t1 + 10) +
                                        R"(,"t3":)" + std::to_string(t1 + 20) + "}"));
  EXPECT_FALSE(client->OffsetFor(t4).has_value());
  // This frame is sent at t4, so its acknowledgement one second later is well within the limit.
  VOX_ASSERT_OK(client->Send(R"({"v":3,"id":"e3","c":"default:x","e":"m"})"));
  clock->Advance(1s);
  // Sent at t4, relay clock 2 s ahead, one second on the way back and forth.
  client->TEST_Receive(frame("ack", R"({"eventId":"e3","t2":)" + std::to_string(t4 + 2'000'000) +
                                        R"(,"t3":)" + std::to_string(t4 + 2'000'000) + "}"));
  // With t1 = 0, t2 = t3 = 2 and the receipt at 1 s, all relative to t4, the usual four-stamp
  // estimate is ((2 - 0) + (2 - 1)) / 2 = 1.5 s. The result is negative because it is what must be
  // added to relay time to get local time.
  EXPECT_EQ(client->OffsetFor(t4 + 10'000'000), -1'500'000);
}

}  // namespace
}  // namespace vox::transport
