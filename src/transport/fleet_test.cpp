// The fleet's routing and reconciling on clients that never dial, then on
// stand-in relays: subscriptions of new clients, removal, and two fleets
// talking through one relay.
#include "transport/fleet.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/json.h"
#include "base/log.h"
#include "base/test_ok.h"
#include "crypto/crypto.h"
#include "crypto/vault.h"
#include "identity/identity.h"
#include "knock/knock.h"
#include "testing/relay/relay.h"
#include "transport/pools.h"

namespace vox::transport {
namespace VOX_FILE_LOCAL {

using namespace std::chrono_literals;

// Polls every 1 ms. The deadline is looked at only after pred has failed, so pred runs at least
// once even with a zero bound, and once more after the last sleep. Predicates that read data
// shared with hooks take its lock themselves.
template <class Pred>
bool waitUntil(Pred pred, std::chrono::milliseconds bound = 5s) {
  auto until = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The fleet routes on "c" alone; the other fields fill out the frame. A chat id with no colon,
// such as "b", is allowed here and used by the routing cases.
std::string envelope(std::string_view chat, std::string_view id) {
  json::Value v = json::Value::MakeObject();
  v.Set("v", 3);
  v.Set("id", id);
  v.Set("c", chat);
  v.Set("ts", 1);
  v.Set("e", "meta");
  return *json::Marshal(v);
}

int64_t nowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// With both vault fields empty the pool's id comes from slug and key, so pool("team", R2) and
// pool("team", R3, "other") share a slug but are two different pools.
PoolAt pool(std::string slug, std::string url = "", std::string key = "k") {
  return {{std::move(slug), std::move(key), "", ""}, std::move(url)};
}

// Statuses follow the fleet's relay order, so callers can compare the result with an ordered list.
std::vector<std::string> urlsOf(Fleet& f) {
  std::vector<std::string> out;
  for (const auto& s : f.Statuses()) out.push_back(s.URL);
  return out;
}

// The relay whose client took the frame, "" when none did, or the error.
std::string routeOf(Fleet& f, const std::string& frame) {
  // Clients that never run keep what they are given, so frames of earlier routes are still queued.
  // Comparing depths before and after singles out the new one: in the first case R1 already holds
  // the "a:1" frame when "zz:1" raises its depth from 1 to 2.
  std::map<std::string, size_t> before;
  for (const auto& url : urlsOf(f)) before[url] = f.TEST_Client(url)->TEST_Queued();
  // An Error is true when it holds a failure. Returning its text lets one table column hold either
  // the expected relay or the expected refusal.
  if (Error err = f.Send(frame)) return err.text();
  for (const auto& [url, n] : before) {
    if (f.TEST_Client(url)->TEST_Queued() > n) return url;
  }
  return "";
}

TEST(FleetRouting, OrderAndServingRelay) {
  const std::string R1 = "ws://r1.invalid/", R2 = "ws://r2.invalid/", R3 = "ws://r3.invalid/";
  const std::string noChat = "transport: кадр без чата — отправлять его некуда";
  auto noRelay = [](std::string chat) {
    return "transport: чат " + chat + " некому обслуживать: реле для его пула нет";
  };
  struct Case {
    std::string name;
    std::vector<PoolAt> plan;
    std::string home;
    std::vector<std::string> order;
    std::vector<std::pair<std::string, std::string>> routes;  // frame -> relay or error
  };
  // A chat whose slug matches no pool falls back to the first relay in order: "zz:1" goes to R1 in
  // the first case, but to R2 where the home relay has no pools and so no client. An empty slug
  // gets no such fallback: ":42" is refused although two relays are there. A frame that is not
  // JSON, or whose "c" is empty or not a string, counts as having no chat.
  const std::vector<Case> cases = {
      {"home pool first",
       {pool("a"), pool("b", R2)},
       R1,
       {R1, R2},
       {{envelope("a:1", "x"), R1},
        {envelope("b:1", "x"), R2},
        {envelope("zz:1", "x"), R1},
        {envelope("b", "x"), R2}}},
      {"home moved to the front", {pool("b", R2), pool("a")}, R1, {R1, R2}, {}},
      {"home without pools",
       {pool("b", R2), pool("c", R3)},
       R1,
       {R2, R3},
       {{envelope("c:1", "x"), R3}, {envelope("zz:1", "x"), R2}}},
      {"same slug on two relays: the earlier serves",
       {pool("team", R2), pool("team", R3, "other")},
       "",
       {R2, R3},
       {{envelope("team:42", "x"), R2},
        {envelope(":42", "x"), noRelay(":42")},
        {"not json", noChat},
        {R"({"v":3,"c":""})", noChat},
        {R"({"v":3,"c":7})", noChat}}},
      {"no relay at all", {pool("a")}, "", {}, {{envelope("a:1", "x"), noRelay("a:1")}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Installed before Apply, which logs the warning for a skipped pool.
    log::CaptureSink logs;
    // Each case gets its own fleet and never calls Run, so nothing drains the queues that routeOf
    // measures.
    Fleet f;
    f.Apply(c.plan, c.home);
    EXPECT_EQ(urlsOf(f), c.order);
    auto home = f.Home();
    EXPECT_EQ(home ? home->URL : "", c.order.empty() ? "" : c.order.front());
    for (const auto& [frame, want] : c.routes) EXPECT_EQ(routeOf(f, frame), want) << frame;
    // With no client at all, each kind of call has to refuse by itself: a subscription and a knock
    // with an error naming the chat or mailbox, a clock offset with an empty optional.
    if (c.order.empty()) {
      EXPECT_EQ(logs.Records(),
                std::vector<std::string>{"WARN пул без адреса реле и без домашнего — пропущен pool=a"});
      Error err = f.Subscribe("a:1");
      EXPECT_EQ(err.text(), noRelay("a:1"));
      auto knock = f.AskKnockPrice(Context::Background(), "a:1");
      ASSERT_FALSE(knock.ok());
      EXPECT_EQ(knock.error().text(),
                "transport: ящик a:1 некому обслуживать: реле для его пула нет");
      EXPECT_FALSE(f.OffsetFor(1).has_value());
    }
  }
}

// Checks that Apply changes existing clients in place: the pointers taken after the first plan
// must still be the fleet's clients after the second and third.
TEST(FleetApply, ReconcilesPoolsAndClients) {
  const std::string R1 = "ws://r1.invalid/", R2 = "ws://r2.invalid/";
  Fleet f;
  int statesBefore = 0;
  f.SetHooks(nullptr, [&] { ++statesBefore; }, nullptr);
  // With R1 as home this gives R1 the pools a and c, and R2 the pool b; the second "a" is the
  // duplicate that must collapse.
  const std::vector<PoolAt> plan = {pool("a"), pool("a"), pool("b", R2), pool("c")};
  f.Apply(plan, R1);
  auto c1 = f.TEST_Client(R1), c2 = f.TEST_Client(R2);
  ASSERT_TRUE(c1 && c2);
  ASSERT_EQ(c1->KnownPools().size(), 2u) << "a pool listed twice is held once";
  {
    log::CaptureSink logs;
    f.Apply(plan, R1);
    EXPECT_TRUE(logs.Records().empty()) << "no pool added or removed";
  }
  // Equal pointers show that an unchanged plan does not replace a client, which would cut its
  // connection and lose its queued frames.
  EXPECT_EQ(f.TEST_Client(R1), c1);
  EXPECT_EQ(f.TEST_Client(R2), c2);
  // Pools are held in plan order, so indices 0 and 3 are expected, with the duplicate at index 1
  // gone.
  EXPECT_EQ(c1->KnownPools(), (std::vector<PoolCreds>{plan[0].Creds, plan[3].Creds}));
  EXPECT_EQ(f.KnownPools().size(), 3u);

  // Pools move by id: c leaves R1, a joins R2; nothing is made or dropped.
  f.Apply({pool("a"), pool("b", R2), pool("a", R2)}, R1);
  EXPECT_EQ(f.TEST_Client(R1), c1);
  EXPECT_EQ(c1->KnownPools(), std::vector<PoolCreds>{plan[0].Creds});
  // Pool a is now on both relays. Its credentials carry no URL, so the entry for R2 equals
  // plan[0].Creds, and it comes after b because the plan lists it later.
  EXPECT_EQ(c2->KnownPools(), (std::vector<PoolCreds>{plan[2].Creds, plan[0].Creds}));
  EXPECT_EQ(statesBefore, 0) << "nothing ran";
}

// The clear hook belongs to the sum over all relays: one relay reaching zero must not fire it
// while another still reports a backlog.
TEST(FleetApply, BacklogClearsOnceEveryRelayHasDrained) {
  const std::string R1 = "ws://r1.invalid/", R2 = "ws://r2.invalid/";
  Fleet f;
  int cleared = 0;
  f.SetBacklogClearHook([&] { ++cleared; });
  f.Apply({pool("a", R1), pool("b", R2)}, "");
  // Builds the relay's pong with q as the reported backlog; TEST_Receive hands it to a client
  // without a connection.
  auto pong = [](int64_t q) {
    return R"({"type":"pong","payload":{"q":)" + std::to_string(q) + "}}";
  };
  f.TEST_Client(R1)->TEST_Receive(pong(100));
  f.TEST_Client(R2)->TEST_Receive(pong(50));
  EXPECT_EQ(f.Backlog(), 150);
  // The sum falls from 150 to 50, so the hook has to stay silent; the next pong takes it from 50
  // to 0 and fires it once.
  f.TEST_Client(R1)->TEST_Receive(pong(0));
  EXPECT_EQ(cleared, 0) << "R2 still holds 50";
  f.TEST_Client(R2)->TEST_Receive(pong(0));
  EXPECT_EQ(cleared, 1);
}

// ASSERT macros cannot be used in a function that returns a value, so a failed start is recorded
// here and null is returned; callers assert on the pointer before using it. The error text is read
// only when the expectation fails.
std::unique_ptr<standin::Server> startRelay(standin::Options o) {
  auto r = standin::Server::Start(std::move(o));
  EXPECT_TRUE(r.ok()) << r.error().text();
  return r.ok() ? std::move(*r) : nullptr;
}

// Frames of a type the node wrote to the relay that mention text.
int sentWith(const standin::Server& relay, std::string_view type, std::string_view text) {
  int n = 0;
  for (const auto& e : relay.Log()) {
    // Each matching entry adds 1, since the condition converts to an int. The text is matched as a
    // substring, so "b:1" would also count a frame about "b:12".
    n += e.dir == standin::Dir::kIn && e.type == type && e.text.find(text) != std::string::npos;
  }
  return n;
}

TEST(FleetOnRelays, NewClientsTakeTheRememberedChatsAndRemovedOnesStop) {
  standin::Options o;
  // All three relays accept the same pools, so where a chat is served depends on the plan alone.
  o.pools = {{"x", "k"}, {"a", "k"}, {"b", "k"}};
  auto r0 = startRelay(o), r1 = startRelay(o), r2 = startRelay(o);
  ASSERT_TRUE(r0 && r1 && r2);
  auto [ctx, cancel] = WithCancel(Context::Background());
  Fleet f;
  // Run comes before any plan, so each client that Apply makes later is started at once.
  f.Run(ctx);
  EXPECT_FALSE(f.Subscribe("b:1").ok()) << "no client yet";
  f.Apply({pool("x", r0->URL())}, "");
  ASSERT_TRUE(waitUntil([&] { return f.Statuses()[0].Pools.size() == 1; }));
  EXPECT_EQ(sentWith(*r0, "subscribe", "b:1"), 0) << "a refused subscription is not remembered";

  // The only relay has no pool b, so the chat falls back to it as the first in order. This
  // subscription succeeds and is remembered, unlike the refused one above.
  VOX_ASSERT_OK(f.Subscribe("b:1"));  // served by the first relay
  ASSERT_TRUE(r0->WaitFrames("subscribe", 1, 5s));
  // R1 is made first: then the chat's serving relay is R1, so it is
  // subscribed there too; then on R2, which holds its pool.
  f.Apply({pool("a"), pool("b", r2->URL())}, r1->URL());
  EXPECT_EQ(urlsOf(f), (std::vector<std::string>{r1->URL(), r2->URL()}));
  EXPECT_TRUE(waitUntil([&] { return sentWith(*r1, "subscribe", "b:1") >= 1; }));
  EXPECT_TRUE(waitUntil([&] { return sentWith(*r2, "subscribe", "b:1") >= 1; }));
  EXPECT_TRUE(waitUntil([&] { return r0->Connections().empty(); })) << "R0 stopped";

  // Wait blocks until the client runs return, so the context has to be cancelled first. The relays
  // may notice the closed connections a little later, hence the polling.
  cancel();
  f.Wait();
  EXPECT_TRUE(waitUntil([&] { return r1->Connections().empty() && r2->Connections().empty(); }));
}

TEST(FleetOnRelays, TwoFleetsThroughOneRelay) {
  standin::Options o;
  o.pools = {{"default", "k"}};
  // The relay's clock runs 3 s ahead, which gives the offset checked below a known value.
  o.skew = 3s;
  auto relay = startRelay(o);
  ASSERT_TRUE(relay);

  auto cold = crypto::GenerateP256KeyPair();
  VOX_ASSERT_OK(cold);
  auto vault = crypto::DeriveVaultKeyPair(cold->priv);
  VOX_ASSERT_OK(vault);
  // The key is empty and the vault keys are set, so this pool's id and proofs come from the vault
  // pair rather than from a shared key.
  const PoolCreds mailboxPool{crypto::VaultSlug(vault->pub), "", vault->pub, vault->priv};
  const std::string mailbox = knock::MailboxChatID(vault->pub);
  // Pools are found by a chat's slug, so the mailbox id has to begin with the slug of the pool
  // that serves it.
  ASSERT_EQ(SlugOf(mailbox), mailboxPool.Slug);
  const std::string didA = "did:vox:a", didB = "did:vox:b";

  // Declared before the fleets, whose hooks use them until they are gone.
  std::mutex mu;
  std::vector<std::string> acks, received;
  std::vector<std::vector<std::string>> seen;
  ClientOptions fast;
  // The presence and backlog checks advance with pongs; a 20 ms period fits many of them into the
  // 5 s bound of waitUntil.
  fast.PingPeriod = 20ms;
  auto [ctx, cancel] = WithCancel(Context::Background());
  Fleet a(fast);
  // Held by pointer so that B can be destroyed in mid-test while A keeps running.
  auto b = std::make_unique<Fleet>(fast);

  a.SetSelfDID(didA);
  a.SetPresenceWatch([&] { return std::vector<std::string>{didB}; });
  // Hooks run on the clients' threads while the test thread reads the same vectors, so both sides
  // take mu.
  a.OnPresenceSeen([&](const engine::PresenceSeen& s) {
    std::lock_guard lk(mu);
    seen.push_back(s.DIDs);
  });
  a.SetAckHook([&](const std::string& chat, const std::string& id, int64_t) {
    std::lock_guard lk(mu);
    acks.push_back(chat + " " + id);
  });
  b->SetSelfDID(didB);
  b->SetHooks(
      [&](const protocol::Envelope& e) {
        std::lock_guard lk(mu);
        received.push_back(e.ID);
      },
      nullptr, nullptr);
  // A holds the shared pool and its own mailbox pool; B holds only the shared one, so B later
  // knocks on a mailbox whose pool it does not have.
  a.Apply({{{"default", "k", "", ""}, ""}, {mailboxPool, ""}}, relay->URL());
  b->Apply({{{"default", "k", "", ""}, ""}}, relay->URL());
  a.Run(ctx);
  b->Run(ctx);
  VOX_ASSERT_OK(b->Subscribe("default:x"));
  VOX_ASSERT_OK(a.Subscribe(mailbox));
  ASSERT_TRUE(waitUntil([&] {
    return a.Statuses()[0].Serving.size() == 1 && b->Statuses()[0].Serving.size() == 1;
  }));

  VOX_ASSERT_OK(a.Send(envelope("default:x", "e1")));
  // Delivery to B and the acknowledgement to A arrive on different connections in no fixed order,
  // so both are awaited together.
  EXPECT_TRUE(waitUntil([&] {
    std::lock_guard lk(mu);
    return received == std::vector<std::string>{"e1"} &&
           acks == std::vector<std::string>{"default:x e1"};
  }));
  auto offset = a.OffsetFor(nowMicros());
  ASSERT_TRUE(offset.has_value());
  // The offset is in microseconds and negative when the relay is ahead: 3 s gives -3,000,000, with
  // half a second allowed for delays.
  EXPECT_NEAR(static_cast<double>(*offset), -3e6, 5e5);
  // Looks at the latest report only, since earlier ones may have been made before B was seen.
  EXPECT_TRUE(waitUntil([&] {
    std::lock_guard lk(mu);
    return !seen.empty() && seen.back() == std::vector<std::string>{didB};
  }));

  // B prices A's mailbox on its only relay and knocks.
  auto [kctx, kcancel] = WithTimeout(ctx, std::chrono::seconds(5));
  auto terms = b->AskKnockPrice(kctx, mailbox);
  VOX_ASSERT_OK(terms);
  EXPECT_EQ(terms->ChatID, mailbox);
  auto sender = identity::Generate("b");
  VOX_ASSERT_OK(sender);
  auto proof = sender->ProveDIDOwnership();
  VOX_ASSERT_OK(proof);
  auto hot = crypto::GenerateP256KeyPair();
  VOX_ASSERT_OK(hot);
  auto content = json::Parse(R"({"kind":"chatkey.ask","v":1})");
  VOX_ASSERT_OK(content);
  auto sealed = knock::BuildSealed(
      *content, mailbox, hot->pub, "knock-1", nowMicros(),
      {sender->DID, sender->HotKey.PublicSPKIB64, sender->HotKey.PrivatePKCS8B64,
       proof->ColdPublicKey, proof->Signature});
  VOX_ASSERT_OK(sealed);
  auto frame = sealed->Marshal();
  VOX_ASSERT_OK(frame);
  // The frame id has to be the one sealed into the knock; the search of the relay's log below uses
  // it too.
  auto verdict = b->SendKnockAwaitingVerdict(kctx, "knock-1", mailbox, *frame);
  // Cancelled before the assertion, which would leave the test early on failure.
  kcancel();
  VOX_ASSERT_OK(verdict);
  EXPECT_EQ(verdict->Outcome, "accepted");
  // A takes it on its mailbox subscription.
  auto forwardedToA = [&] {
    uint64_t connA = 0;
    bool forwarded = false;
    for (const auto& e : relay->Log()) {
      if (e.dir == standin::Dir::kIn && e.type == "subscribe" &&
          e.text.find(mailbox) != std::string::npos) {
        connA = e.conn;
      }
      forwarded |= e.dir == standin::Dir::kOut && e.type == "data" && e.conn == connA &&
                   e.text.find("knock-1") != std::string::npos;
    }
    return forwarded;
  };
  EXPECT_TRUE(waitUntil(forwardedToA));

  // Once B has left, A hears of it no more.
  b.reset();
  ASSERT_TRUE(waitUntil([&] { return relay->Connections().size() == 1; }));
  auto pongs = [&] {
    size_t n = 0;
    for (const auto& e : relay->Log()) n += e.dir == standin::Dir::kOut && e.type == "pong";
    return n;
  };
  // The first three pongs let a presence report already on its way arrive before the count is
  // taken. Three more must then leave the count unchanged.
  size_t before = pongs();
  ASSERT_TRUE(waitUntil([&] { return pongs() >= before + 3; }));
  size_t reports;
  {
    // The lock covers only the read: A's presence hook needs mu, and would be held up if it were
    // kept during the wait.
    std::lock_guard lk(mu);
    reports = seen.size();
  }
  before = pongs();
  ASSERT_TRUE(waitUntil([&] { return pongs() >= before + 3; }));
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(seen.size(), reports);
  }
  cancel();
  a.Wait();
}

}  // namespace
}  // namespace vox::transport
