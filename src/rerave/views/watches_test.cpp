#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>

#include "rerave/commands/args.h"
#include "rerave/conn/testing_facade.h"
#include "rerave/views/view_builders.h"

namespace vox::rerave::testing {
namespace VOX_FILE_LOCAL {

json::Value frameOf(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : json::Value();
}

std::string text(const json::Value& v) { return json::Marshal(v).value_or("?"); }

class WatchTest : public FacadeTest {
 protected:
  void SetUp() override {
    serveInitialised([](Server& s) { s.Client.Version = "9.9.9"; });
    client = opened(first);
    ASSERT_NE(client, nullptr);
  }
  // Sends a frame and answers the next frame that comes back.
  json::Value answer(std::string_view frame) {
    client->SendSealed(frameOf(frame));
    auto f = client->Next();
    EXPECT_TRUE(f.ok()) << frame;
    return f.ok() ? *f : json::Value();
  }

  std::unique_ptr<TestClient> client;
};

TEST_F(WatchTest, WatchesAreCheckedInOrder) {
  struct Case {
    const char* frame;
    const char* code;  // "" when the watch is accepted
    const char* message = "";
    int64_t tag = 0;
  };
  const Case cases[] = {
      // Without a tag the watch uses 0; "vault" is drawn in every state.
      {R"({"watch":"vault"})", ""},
      {R"({"watch":5,"tag":1})", "unknown_view", "view  is not defined in rerave/1", 1},
      {R"({"watch":"nope","tag":2})", "unknown_view", "view nope is not defined in rerave/1", 2},
      // "win" comes before everything else, null included.
      {R"({"watch":"nope","tag":3,"win":-1})", "bad_request", "win: целое не меньше нуля", 3},
      {R"({"watch":"timeline","tag":4,"win":2.5})", "bad_request", "win: целое не меньше нуля", 4},
      {R"({"watch":"timeline","tag":5,"win":null})", "bad_request", "win: целое не меньше нуля", 5},
      {R"({"watch":"timeline","tag":6,"win":0,"chat":"c","limit":5})", "", "", 6},
      {R"({"watch":"timeline","tag":7,"limit":5})", "bad_request",
       "вид timeline: нужен чат (chat)", 7},
      {R"({"watch":"timeline","tag":8,"chat":"c","limit":0.9})", "bad_request",
       "вид timeline: нужно окно (limit > 0) — без него лента собирается целиком при каждом "
       "изменении",
       8},
      {R"({"watch":"timeline","tag":9,"chat":"c","limit":5,"around":"m1","aroundTs":7})",
       "bad_request", "вид timeline: around и aroundTs вместе — два якоря; назовите один", 9},
      {R"({"watch":"timeline","tag":10,"chat":"c","limit":5,"around":"m1","aroundTs":0})", "",
       "", 10},
      // Huge numbers saturate instead of overflowing.
      {R"({"watch":"timeline","tag":11,"chat":"c","limit":1e300,"aroundTs":1e300,"win":1e300,"seq":1e300})",
       "", "", 11},
      {R"({"watch":"timeline","tag":12,"limit":3,"around":"m1"})", "bad_request",
       "вид timeline: нужен чат (chat)", 12},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.frame);
    json::Value f = answer(tc.frame);
    if (*tc.code == '\0') {
      EXPECT_EQ(truncInt64(f.Find("view")), tc.tag) << text(f);
      EXPECT_EQ(f.Find("seq"), nullptr);
      continue;
    }
    EXPECT_EQ(truncInt64(f.Find("err")), tc.tag) << text(f);
    EXPECT_EQ(codeOf(f), tc.code);
    EXPECT_EQ(messageOf(f), tc.message);
  }
}

TEST_F(WatchTest, TheLockStateComesBeforeTheViewsOwnChecks) {
  ASSERT_TRUE(srv->LockNow());
  json::Value f = answer(R"({"watch":"timeline","tag":1})");
  EXPECT_EQ(codeOf(f), "locked");
  EXPECT_EQ(messageOf(f), "узел locked: откройте его, чтобы видеть данные");
  f = answer(R"({"watch":"vault","tag":2})");
  EXPECT_EQ(f.Get("view"), json::Value(2));
  EXPECT_EQ(f.Get("state").GetString("state"), "locked");
}

TEST_F(WatchTest, WithoutANodeTheFirstDrawIsTheEmptyState) {
  json::Value f = answer(R"({"watch":"pools","tag":1})");
  EXPECT_TRUE(f.Get("state").Get("pools").IsArray()) << text(f);
  f = answer(R"({"watch":"timeline","tag":3,"chat":"c","limit":20,"win":4})");
  EXPECT_EQ(text(f), R"({"view":3,"state":{"messages":[]}})");
  // "connection" is drawn by a builder of a later build; its first state
  // without a node names the node's version.
  EXPECT_EQ(text(firstStateWithoutNode(*srv, "connection")),
            R"({"online":false,"relays":[],"health":"ok","guard":{"state":"offline"},"node":{"version":"9.9.9"}})");
  EXPECT_EQ(text(firstStateWithoutNode(*srv, "members")), R"({"members":[]})");
}

TEST_F(WatchTest, AnUnwatchOfAnUnknownTagSendsNothing) {
  client->SendSealed(frameOf(R"({"unwatch":77})"));
  json::Value f = answer(R"({"do":"ping","tag":78})");
  EXPECT_EQ(f.Get("ok"), json::Value(78)) << text(f);
}

// A connection over a fake socket whose watch tasks the test orders.
class TurnTest : public ServerTest {
 protected:
  void SetUp() override {
    srv = newServer();
    ASSERT_NE(srv, nullptr);
    auto c = srv->Init(kPassword, "первый", NewClientKeyText(), "");
    ASSERT_TRUE(c.ok()) << c.error().text();
    conn = std::make_shared<connState>(*srv, wire);
  }
  void TearDown() override {
    conn.reset();
    if (srv) srv->Close();
  }

  std::unique_ptr<Server> srv;
  std::shared_ptr<fakeWire> wire = std::make_shared<fakeWire>();
  std::shared_ptr<connState> conn;
};

TEST_F(TurnTest, TheLastFrameOfATagWinsWhateverOrderItsTasksRun) {
  watchBook& book = conn->book();
  const uint64_t first = book.beginWatch(7);
  const uint64_t second = book.beginWatch(7);
  conn->handleWatch(frameOf(R"({"watch":"timeline","tag":7,"chat":"b","limit":3})"), second);
  ASSERT_EQ(wire->count(), 1u);
  EXPECT_EQ(wire->frame(0).Get("view"), json::Value(7));
  // The overtaken watch changes nothing and says nothing...
  conn->handleWatch(frameOf(R"({"watch":"timeline","tag":7,"chat":"a","limit":3})"), first);
  EXPECT_EQ(wire->count(), 1u);
  EXPECT_EQ(book.current(7)->chat, "b");
  EXPECT_TRUE(book.superseded(7, first));
  // ...but an invalid one is refused all the same.
  conn->handleWatch(frameOf(R"({"watch":"timeline","tag":7,"win":-1})"), first);
  EXPECT_EQ(codeOf(wire->frame(1)), "bad_request");
  book.endWatch(7);
  book.endWatch(7);
  // An unwatch is a turn too: a watch that arrived before it loses.
  const uint64_t third = book.beginWatch(7);
  conn->dispatch(frameOf(R"({"unwatch":7})"));
  conn->handleWatch(frameOf(R"({"watch":"timeline","tag":7,"chat":"c","limit":3})"), third);
  book.endWatch(7);
  EXPECT_EQ(wire->count(), 2u);
  EXPECT_FALSE(book.current(7));
}

TEST_F(TurnTest, AnOvertakenWatchNeverTimesOut) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int started = 0, finished = 0;
  // The first watch's limit leaves the second time to apply; the second's
  // never passes.
  std::atomic<int> limits{0};
  srv->commandTimeoutFor = [&](std::string_view) -> std::chrono::nanoseconds {
    if (limits++ == 0) return std::chrono::milliseconds(600);
    return std::chrono::seconds(30);
  };
  srv->beforeCommand = [&](std::string_view) {
    std::unique_lock lk(mu);
    cv.notify_all();
    // The first watch's task is held until the test lets it go.
    if (++started == 1) cv.wait_for(lk, std::chrono::seconds(5), [&] { return release; });
  };
  srv->afterCommand = [&](std::string_view) {
    std::lock_guard lk(mu);
    ++finished;
    cv.notify_all();
  };
  conn->dispatch(frameOf(R"({"watch":"timeline","tag":3,"chat":"a","limit":3})"));
  {
    std::unique_lock lk(mu);
    cv.wait_for(lk, std::chrono::seconds(5), [&] { return started == 1; });
  }
  conn->dispatch(frameOf(R"({"watch":"timeline","tag":3,"chat":"b","limit":3})"));
  // The second watch is applied and drawn...
  EXPECT_EQ(wire->frame(0).Get("view"), json::Value(3));
  {
    // ...and the held first one's time limit passes (it can end no other
    // way while held) before it is let go.
    std::unique_lock lk(mu);
    cv.wait_for(lk, std::chrono::seconds(5), [&] { return finished == 2; });
    release = true;
    cv.notify_all();
  }
  // Both tasks have ended once the gate is free again.
  for (int i = 0; i < 500 && srv->gate().TEST_shared() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(wire->count(), 1u) << text(wire->frame(1, std::chrono::milliseconds(0)));
  EXPECT_EQ(wire->frame(0).Get("view"), json::Value(3));
  EXPECT_EQ(conn->book().current(3)->chat, "b");
}

}  // namespace
}  // namespace vox::rerave::testing
