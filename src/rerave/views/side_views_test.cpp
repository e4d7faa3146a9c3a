// The whole-state views: their states from engine records, key by key, and
// their draws on a real node.
#include <gtest/gtest.h>

#include "base/test_ok.h"
#include "rerave/conn/testing_facade.h"
#include "rerave/views/empty_states.h"
#include "rerave/views/side_views.h"
#include "rerave/views/testing_views.h"
#include "wakebook/wakebook.h"

namespace vox::rerave::testing {
namespace {

std::string text(const json::Value& v) { return json::Marshal(v).value_or("?"); }

TEST(SideViewStates, Connection) {
  engine::ReceiveStatsRecord calm;
  engine::ReceiveStatsRecord deep;
  deep.TransportQueue = 1025;
  deep.Backlogged = true;
  const engine::RelayInfo open{"ws://a", "online", {"default"}, {}, ""};
  const engine::RelayInfo refused{"ws://b", "failed", {}, {"team"}, "pool refused"};
  struct {
    const char* name;
    bool online;
    std::vector<engine::RelayInfo> relays;
    engine::ReceiveStatsRecord recv;
    std::string version;
    const char* want;
  } cases[] = {
      {"no relay", false, {}, calm, "",
       R"({"online":false,"relays":[],"health":"ok","guard":{"state":"offline"}})"},
      {"one pool refused", true, {open, refused}, calm, "1.2.3",
       R"({"online":true,"relays":[{"url":"ws://a","state":"online","pools":["default"]},)"
       R"({"url":"ws://b","state":"failed","pools":[],"refused":["team"],"error":"pool refused"}],)"
       R"("health":"ok","guard":{"state":"direct","reason":"none"},"node":{"version":"1.2.3"}})"},
      {"busy", true, {open}, deep, "",
       R"({"online":true,"relays":[{"url":"ws://a","state":"online","pools":["default"]}],)"
       R"("health":"busy","guard":{"state":"direct","reason":"none"}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text(connectionState(c.online, c.relays, c.recv, c.version)), c.want) << c.name;
  }
}

TEST(SideViewStates, DiagnosticsWriteTheDepthOnlyWhenKnown) {
  engine::ReceiveStatsRecord none;  // no relay transport: depth -1
  json::Value v = diagnosticsFromStats(0, {}, none);
  EXPECT_EQ(text(v.Get("receive")),
            R"({"lanes":[],"blob":{"queued":0,"peak":0},"misc":{"queued":0},)"
            R"("calls":{"queued":0,"peak":0},"ephemeral":{"queued":0,"peak":0},)"
            R"("files":{"queued":0,"peak":0},"load":{"share":0,"overloaded":false}})");
  EXPECT_EQ(text(v.Get("chores")), R"({"wipeFailed":0,"retireFailed":0})");
  // Without a node the zero state is the same figures.
  json::Value zero = diagnosticsZero();
  EXPECT_EQ(text(zero.Get("receive")), text(v.Get("receive")));

  engine::ReceiveStatsRecord r;
  r.TransportQueue = 0;
  r.ChatLanes = {{"c2", 7}, {"c1", 3}};
  r.BlobQueued = 2;
  r.BlobPeak = 9;
  r.HistoryInFlight = 4;
  r.HistoryDeferred = 1;
  r.LoadShare = 0.5;
  r.Overloaded = true;
  engine::choreCounts chores;
  chores.WipeFailed = 2;
  chores.LastWipeErr = "диск";
  chores.LastWipeAt = storage::Time{std::chrono::milliseconds(1700000000123)};
  v = diagnosticsFromStats(3, chores, r);
  EXPECT_EQ(text(v.Get("receive").Get("lanes")),
            R"([{"chat":"c2","queued":7},{"chat":"c1","queued":3}])");
  EXPECT_EQ(v.Get("receive").Get("queued"), json::Value(0)) << "0 is a known depth";
  EXPECT_EQ(text(v.Get("receive").Get("load")), R"({"share":0.5,"overloaded":true})");
  EXPECT_EQ(text(v.Get("history")), R"({"inFlight":4,"deferred":1})");
  EXPECT_EQ(text(v.Get("guard")), R"({"silenced":3})");
  EXPECT_EQ(text(v.Get("chores")),
            R"({"wipeFailed":2,"retireFailed":0,"lastWipeError":"диск","lastWipeAt":1700000000123})");
}

TEST(SideViewStates, ChatViews) {
  EXPECT_EQ(text(routeState({"c", {}, {}, "no-server"})),
            R"({"chat":"c","serving":[],"pending":[],"reason":"no-server"})");
  EXPECT_EQ(text(routeState({"c", {"ws://a"}, {"ws://b"}, ""})),
            R"({"chat":"c","serving":["ws://a"],"pending":["ws://b"]})");
  EXPECT_EQ(text(sendingState({{"s1", "c", "a.jpg", 100, 40, "encrypting", "", 1},
                               {"s2", "c", "b.jpg", 5, 0, "failed", "нет места", 2}})),
            R"({"sending":[{"id":"s1","chatId":"c","name":"a.jpg","size":100,"phase":"encrypting","bytesSealed":40},)"
            R"({"id":"s2","chatId":"c","name":"b.jpg","size":5,"phase":"failed","bytesSealed":0,"error":"нет места"}]})");
  EXPECT_EQ(text(activityState({{"did:b", "", "typing"}})),
            R"({"busy":[{"id":"did:b","name":"","kind":"typing"}]})");
  EXPECT_EQ(text(reactionsState({{"m1", "👍", "did:b", "Борис", 17}})),
            R"({"reactions":[{"message":"m1","emoji":"👍","author":{"id":"did:b","name":"Борис"},"ts":17}]})");
  EXPECT_EQ(text(receiptsState({{"m1", "did:b", "", 18}})),
            R"({"receipts":[{"message":"m1","author":{"id":"did:b","name":""},"readAt":18}]})");
}

TEST(SideViewStates, EveryEmptyState) {
  struct {
    const char* view;
    const char* want;
  } cases[] = {
      {"timeline", R"({"messages":[]})"},
      {"knocks", R"({"knocks":[]})"},
      {"sending", R"({"sending":[]})"},
      {"collection", R"({"values":[]})"},
      {"queue", R"({"state":"idle","upcoming":[]})"},
      {"route", R"({"serving":[],"pending":[],"reason":"no-server"})"},
      {"space",
       R"({"usedBytes":0,"sharedBytes":0,"files":0,"chunks":0,"categories":{"photos":0,"videos":0,"audio":0,"files":0},)"
       R"("chats":[],"recoverableBytes":0,"onlyHereBytes":0})"},
      {"connection", R"({"online":false,"relays":[],"health":"ok","guard":{"state":"offline"}})"},
      {"activity", "{}"},
      {"blocked", "{}"},
      {"call", "{}"},
      {"presence", "{}"},
      {"reactions", "{}"},
      {"receipts", "{}"},
  };
  for (const auto& c : cases) EXPECT_EQ(text(emptyState(c.view)), c.want) << c.view;
}

// Draws on a real node with no relay.
class SideViewDrawTest : public ServerTest {
 protected:
  void SetUp() override {
    srv = newServer(options());
    ASSERT_NE(srv, nullptr);
    auto c = srv->Init(kPassword, "первый", NewClientKeyText(), "");
    ASSERT_TRUE(c.ok()) << c.error().text();
    conn = std::make_shared<connState>(*srv, wire);
  }
  void TearDown() override {
    conn.reset();
    if (srv) srv->Close();
  }
  // The state of one draw of the view.
  std::string draw(int64_t tag, std::string view, std::string chat = {}) {
    subscription s;
    s.tag = tag;
    s.view = std::move(view);
    s.chat = std::move(chat);
    s.limit = 20;
    EXPECT_TRUE(conn->book().applyWatch(conn->book().beginWatch(tag), s, 0));
    const size_t n = wire->count();
    EXPECT_EQ(conn->snapshot(tag).status, 0) << s.view;
    if (wire->count() != n + 1) return "no frame";
    return text(wire->frame(n).Get("state"));
  }

  std::unique_ptr<Server> srv;
  std::shared_ptr<fakeWire> wire = std::make_shared<fakeWire>();
  std::shared_ptr<connState> conn;
};

TEST_F(SideViewDrawTest, ANodeWithoutARelay) {
  wakebook::Register("проба: петля", std::chrono::seconds(10));
  // Without a node: the empty states, the wake book's loops included.
  EXPECT_EQ(draw(1, "call", "c"), "{}");
  EXPECT_NE(draw(2, "diagnostics").find(R"({"name":"проба: петля","period":10000)"),
            std::string::npos);

  VOX_ASSERT_OK(srv->openNodeWith("Анна", "ru"));
  struct {
    int64_t tag;
    const char* view;
    const char* chat;
    const char* want;
  } cases[] = {
      {3, "call", "c", R"({"phase":"idle","unavailable":"no-calls"})"},
      {4, "connection", "", R"({"online":false,"relays":[],"health":"ok","guard":{"state":"offline"}})"},
      {5, "route", "c", R"({"chat":"c","serving":[],"pending":[],"reason":"no-server"})"},
      {6, "sending", "c", R"({"sending":[]})"},
      {7, "activity", "c", R"({"busy":[]})"},
      {8, "reactions", "c", R"({"reactions":[]})"},
      {9, "receipts", "c", R"({"receipts":[]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(draw(c.tag, c.view, c.chat), c.want) << c.view;

  const std::string diag = draw(10, "diagnostics");
  EXPECT_NE(diag.find(R"("lanes":[])"), std::string::npos) << diag;
  EXPECT_EQ(diag.find(R"("queued":-1)"), std::string::npos) << diag;
  EXPECT_NE(diag.find("проба: петля"), std::string::npos) << diag;
}

class CallViewWakeTest : public FacadeTest {};

TEST_F(CallViewWakeTest, AWakeRedrawsTheCallViewsOfEveryConnection) {
  serveInitialised();
  VOX_ASSERT_OK(srv->openNodeWith("Анна", "ru"));
  std::unique_ptr<TestClient> a = opened(first), b = opened(first);
  ASSERT_TRUE(a && b);
  const char* want = R"({"view":4,"state":{"phase":"idle","unavailable":"no-calls"}})";
  for (TestClient* c : {a.get(), b.get()}) {
    c->SendSealed(json::Parse(R"({"watch":"call","tag":4,"chat":"c"})").value());
    auto f = c->Next();
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(text(*f), want);
  }
  srv->wakeCallViews();
  for (TestClient* c : {a.get(), b.get()}) {
    auto f = c->Next();
    ASSERT_TRUE(f.ok()) << "redrawn on every connection";
    EXPECT_EQ(text(*f), want);
  }
}

}  // namespace
}  // namespace vox::rerave::testing
