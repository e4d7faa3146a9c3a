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
#include "testing/relay/relay.h"
#include "transport/pools.h"

namespace vox::transport {
namespace {

using namespace std::chrono_literals;

template <class Pred>
bool waitUntil(Pred pred, std::chrono::milliseconds bound = 5s) {
  auto until = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

std::string envelope(std::string_view chat, std::string_view id) {
  json::Value v = json::Value::MakeObject();
  v.Set("v", 3);
  v.Set("id", id);
  v.Set("c", chat);
  v.Set("ts", 1);
  v.Set("e", "meta");
  return *json::Marshal(v);
}

PoolAt pool(std::string slug, std::string url = "", std::string key = "k") {
  return {{std::move(slug), std::move(key), "", ""}, std::move(url)};
}

std::vector<std::string> urlsOf(Fleet& f) {
  std::vector<std::string> out;
  for (const auto& s : f.Statuses()) out.push_back(s.URL);
  return out;
}

// The relay whose client took the frame, "" when none did, or the error.
std::string routeOf(Fleet& f, const std::string& frame) {
  std::map<std::string, size_t> before;
  for (const auto& url : urlsOf(f)) before[url] = f.TEST_Client(url)->TEST_Queued();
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
    log::CaptureSink logs;
    Fleet f;
    f.Apply(c.plan, c.home);
    EXPECT_EQ(urlsOf(f), c.order);
    auto home = f.Home();
    EXPECT_EQ(home ? home->URL : "", c.order.empty() ? "" : c.order.front());
    for (const auto& [frame, want] : c.routes) EXPECT_EQ(routeOf(f, frame), want) << frame;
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

TEST(FleetApply, ReconcilesPoolsAndClients) {
  const std::string R1 = "ws://r1.invalid/", R2 = "ws://r2.invalid/";
  Fleet f;
  int statesBefore = 0;
  f.SetHooks(nullptr, [&] { ++statesBefore; }, nullptr);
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
  EXPECT_EQ(f.TEST_Client(R1), c1);
  EXPECT_EQ(f.TEST_Client(R2), c2);
  EXPECT_EQ(c1->KnownPools(), (std::vector<PoolCreds>{plan[0].Creds, plan[3].Creds}));
  EXPECT_EQ(f.KnownPools().size(), 3u);

  // Pools move by id: c leaves R1, a joins R2; nothing is made or dropped.
  f.Apply({pool("a"), pool("b", R2), pool("a", R2)}, R1);
  EXPECT_EQ(f.TEST_Client(R1), c1);
  EXPECT_EQ(c1->KnownPools(), std::vector<PoolCreds>{plan[0].Creds});
  EXPECT_EQ(c2->KnownPools(), (std::vector<PoolCreds>{plan[2].Creds, plan[0].Creds}));
  EXPECT_EQ(statesBefore, 0) << "nothing ran";
}

}  // namespace
}  // namespace vox::transport
