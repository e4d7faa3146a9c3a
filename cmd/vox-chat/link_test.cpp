// The link against the agent's scripted facade: a WebSocket server on
// loopback whose node answers from a script.
#include "link.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "agentclient/testing_node_script.h"
#include "agentclient/testing_scripted_facade.h"
#include "base/testing_temp_dir.h"

namespace vox::chat {
namespace VOX_FILE_LOCAL {

using namespace std::chrono_literals;
using agentclient::testing::nodeScript;
using agentclient::testing::parse;
using agentclient::testing::scriptedFacade;

// Polls every 10 ms for about five seconds (500 tries), so a passing test goes on as soon as the
// other thread has caught up.
template <class F>
bool eventually(F cond) {
  for (int i = 0; i < 500; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One more look after the last sleep, which the loop itself does not follow with a check.
  return cond();
}

class LinkTest : public ::testing::Test {
 protected:
  // Starts the scripted node and dials it. A test may pass its own first frame to see how dial
  // treats a bad greeting; otherwise the script's hello is sent.
  Result<std::unique_ptr<reraveClient>> connect(std::optional<json::Value> first = std::nullopt) {
    if (!first) {
      first = json::Value::MakeObject();
      first->Set("hello", script->hello());
    }
    // Queued before the server starts, so the greeting is ready when the client connects.
    script->pushClear(*first);
    auto started = scriptedFacade::Start(script);
    if (!started.ok()) return started.error();
    // Held by the fixture, so the server outlives the client, which is a local of the test body.
    facade_ = std::move(*started);
    dialOptions opt;
    opt.facade = facade_->URL();
    opt.identity = tmp.path() + "/id.json";
    opt.name = "vox-chat";
    opt.password = "pw";
    return reraveClient::dial(opt);
  }
  // The frames the node opened, without the entry's.
  std::vector<json::Value> got() {
    std::vector<json::Value> out;
    for (json::Value& f : script->got()) {
      // Entering the session sends a request of its own; leaving it out lets tests count and index
      // only the frames they caused.
      if (f.GetString("do") != "session.open") out.push_back(std::move(f));
    }
    return out;
  }
  json::Value view(int64_t tag, std::string_view state) {
    json::Value f = json::Value::MakeObject();
    f.Set("view", tag);
    f.Set("state", parse(state));
    return f;
  }

  vox::testing::TempDir tmp;
  std::shared_ptr<nodeScript> script = std::make_shared<nodeScript>();
  // Declared after script, so it is destroyed first.
  std::unique_ptr<scriptedFacade> facade_;
};

// The greeting has a "hello" member, but its value is a string; dial must refuse it and quote the
// frame in the error.
TEST_F(LinkTest, FirstFrameMustBeAHelloObject) {
  auto c = connect(parse(R"({"hello":"x"})"));
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().text(), "первый кадр — не hello: map[hello:x]");
}

// Two watches give three frames: watch with tag 1, unwatch 1, watch with tag 2. The unwatch uses
// no tag of its own, hence first + 1.
TEST_F(LinkTest, ASecondWatchOfAViewEndsTheFirstAndItsLatePushesAreDropped) {
  auto c = connect();
  ASSERT_TRUE(c.ok()) << c.error().text();
  reraveClient& link = **c;
  ASSERT_FALSE(link.Watch("timeline", parse(R"({"chat":"c1","limit":200})")));
  ASSERT_FALSE(link.Watch("timeline", parse(R"({"chat":"c2","limit":200})")));
  ASSERT_TRUE(eventually([&] { return got().size() == 3; }));
  auto frames = got();
  EXPECT_EQ(frames[0].GetString("watch"), "timeline");
  EXPECT_EQ(frames[0].GetString("chat"), "c1");
  EXPECT_EQ(frames[0].GetString("origin"), "user");
  const int64_t first = frames[0].Get("tag").AsInt64().value();
  EXPECT_EQ(frames[1].Get("unwatch").AsInt64().value(), first);
  EXPECT_EQ(frames[2].GetString("chat"), "c2");
  const int64_t second = frames[2].Get("tag").AsInt64().value();
  EXPECT_EQ(second, first + 1);

  // The stale push goes first: if it were not dropped, Pop would return c1 before c2.
  script->pushSealed(view(first, R"({"chat":"c1"})"));
  script->pushSealed(view(second, R"({"chat":"c2"})"));
  auto ev = link.events().Pop();
  ASSERT_TRUE(ev.has_value());
  auto* v = std::get_if<viewMsg>(&*ev);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->view, "timeline");
  EXPECT_EQ(v->state->GetString("chat"), "c2");
  EXPECT_EQ(link.events().size(), 0u);
}

TEST_F(LinkTest, RequestsGiveUpAfterFortySecondsAndLateAnswersAreDropped) {
  auto c = connect();
  ASSERT_TRUE(c.ok()) << c.error().text();
  reraveClient& link = **c;
  // Atomic because Do reads the time on its own thread while the test moves it.
  std::atomic<int64_t> now{0};
  link.setClockForTest([&] {
    return std::chrono::steady_clock::time_point(std::chrono::seconds(now.load()));
  });
  Result<json::Value> r = json::Value();
  std::thread t([&] { r = link.Do("profile.get", json::Value::MakeObject()); });
  // Do fixes its limit before it writes, so once the node has the frame the limit stands at 0 + 40
  // s and the clock may be moved.
  ASSERT_TRUE(eventually([&] { return got().size() == 1; }));
  now = 39;
  // Long enough for several of Do's 5 ms polls to see 39 and go on waiting.
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(link.pendingForTest(), 1u) << "still waiting before the limit";
  // Do waits while the time is below the limit, so exactly 40 already ends it.
  now = 40;
  t.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "узел не ответил на profile.get за 40s");
  EXPECT_EQ(link.pendingForTest(), 0u);

  // The late answer finds no one; the next request gets the next tag and
  // its own answer, here one without a result: neither result nor error.
  script->onRequest = [](nodeScript& n, const json::Value& f) {
    json::Value ok = json::Value::MakeObject();
    ok.Set("ok", f.Get("tag"));
    n.pushSealed(ok);
  };
  // Tag 1 was forgotten at the time limit, so this answer fills no slot and cannot be taken for
  // the answer to tag 2.
  script->pushSealed(parse(R"({"ok":1,"result":{"late":true}})"));
  auto next = link.Do("send", parse(R"({"chat":"c","text":"x"})"));
  ASSERT_TRUE(next.ok()) << next.error().text();
  EXPECT_TRUE(next->IsNull());
  EXPECT_EQ(got().back().Get("tag").AsInt64().value(), 2);
}

TEST_F(LinkTest, RefusalsReadCodeAndMessageAndFieldsOverrideTheOrigin) {
  script->onRequest = [](nodeScript& n, const json::Value& f) {
    json::Value err = json::Value::MakeObject();
    err.Set("err", f.Get("tag"));
    err.Set("code", "bad_request");
    err.Set("message", "нет чата");
    n.pushSealed(err);
  };
  auto c = connect();
  ASSERT_TRUE(c.ok()) << c.error().text();
  // The "origin" given here must replace the "user" that the link puts into each frame first.
  auto r = (*c)->Do("chat.read", parse(R"({"chat":"c","until":5,"origin":"auto"})"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "bad_request: нет чата");
  EXPECT_EQ(got()[0].GetString("origin"), "auto");
  EXPECT_EQ(got()[0].GetString("do"), "chat.read");
}

TEST_F(LinkTest, RequestsFromManyTasksReachTheNodeInCounterOrder) {
  script->onRequest = [](nodeScript& n, const json::Value& f) {
    // Watch and unwatch frames carry no "do" and get no answer; only requests wait for one.
    if (!f.Find("do")) return;
    json::Value ok = json::Value::MakeObject();
    ok.Set("ok", f.Get("tag"));
    ok.Set("result", parse(R"({"fine":true})"));
    n.pushSealed(ok);
  };
  auto c = connect();
  ASSERT_TRUE(c.ok()) << c.error().text();
  reraveClient& link = **c;
  // Eight tasks with 20 requests each make 160 answers to match by tag.
  constexpr int kTasks = 8, kEach = 20;
  std::atomic<int> answered{0};
  std::vector<std::thread> tasks;
  for (int i = 0; i < kTasks; ++i) {
    tasks.emplace_back([&, i] {
      for (int k = 0; k < kEach; ++k) {
        // Runs at k = 0, 5, 10 and 15, so 32 watches mix with the requests. Even tasks share one
        // view and odd tasks the other, which makes them keep replacing each other's watch.
        if (k % 5 == 0) (void)link.Watch(i % 2 == 0 ? "chats" : "members", json::Value::MakeObject());
        if (link.Do("send", json::Value::MakeObject()).ok()) ++answered;
      }
    });
  }
  for (auto& t : tasks) t.join();
  // The node opens every frame in its counter order (the script stops on
  // one that does not open), and every request got its own answer.
  EXPECT_EQ(answered.load(), kTasks * kEach);
  EXPECT_EQ(link.pendingForTest(), 0u);
}

TEST_F(LinkTest, SkipsFramesItCannotUseAndEndsOnOneThatDoesNotOpen) {
  auto c = connect();
  ASSERT_TRUE(c.ok()) << c.error().text();
  reraveClient& link = **c;
  // The first tag handed out is 1, which is why the frames below name view 1.
  ASSERT_FALSE(link.Watch("chats", json::Value::MakeObject()));
  ASSERT_TRUE(eventually([&] { return got().size() == 1; }));
  script->pushClear(parse(R"({"view":1,"state":{"clear":true}})"));  // no "enc"
  script->pushSealed(parse(R"({"view":99,"state":{}})"));            // never watched
  script->pushSealed(parse(R"({"view":1,"state":[1,2]})"));          // not an object
  // A frame that cannot be decrypted ends the event stream, so it has to be pushed last.
  script->pushSpoilt(parse(R"({"view":1,"state":{}})"));
  auto ev = link.events().Pop();
  ASSERT_TRUE(ev);
  auto* v = std::get_if<viewMsg>(&*ev);
  ASSERT_NE(v, nullptr);
  // Of the three frames before the spoilt one, only the third makes an event: its tag is known,
  // but an array is not passed on as a state.
  EXPECT_FALSE(v->state.has_value());
  ev = link.events().Pop();
  ASSERT_TRUE(ev);
  auto* d = std::get_if<disconnectedMsg>(&*ev);
  ASSERT_NE(d, nullptr);
  // rfind with position 0 tests for a prefix; the rest of the text is left open.
  EXPECT_EQ(d->err.text().rfind("кадр узла не расшифровался: ", 0), 0u) << d->err.text();
  EXPECT_FALSE(link.events().Pop().has_value()) << "the queue closes after the last event";
}

TEST_F(LinkTest, TheNodeHangingUpIsTheLastEvent) {
  auto c = connect();
  ASSERT_TRUE(c.ok()) << c.error().text();
  script->hangUp();
  auto ev = (*c)->events().Pop();
  ASSERT_TRUE(ev);
  EXPECT_TRUE(std::holds_alternative<disconnectedMsg>(*ev));
  // The queue was closed after the event, so this Pop returns empty instead of blocking.
  EXPECT_FALSE((*c)->events().Pop().has_value());
}

TEST_F(LinkTest, AFullQueueHoldsTheReaderUntilTheInterfaceTakesViews) {
  auto c = connect();
  ASSERT_TRUE(c.ok()) << c.error().text();
  reraveClient& link = **c;
  ASSERT_FALSE(link.Watch("chats", json::Value::MakeObject()));
  // Ten frames more than the queue has places. Each state counts 37 bytes (16 + 5 + 16), so the
  // count is the bound that stops the reader, not the bytes.
  for (size_t i = 0; i < kEventQueue + 10; ++i) script->pushSealed(view(1, R"({"chats":[]})"));
  ASSERT_TRUE(eventually([&] { return link.events().size() == kEventQueue; }));
  // Gives the reader time to overrun the bound, if it could.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(link.events().size(), kEventQueue);
  // Taking every frame shows that the held-back ones were delayed, not lost.
  for (size_t i = 0; i < kEventQueue + 10; ++i) ASSERT_TRUE(link.events().Pop());
}

TEST(EventQueue, BoundedByBytesAsWellAsByCount) {
  constexpr size_t kCap = size_t{1} << 20;
  eventQueue q(kEventQueue, kCap);
  json::Value state = json::Value::MakeObject();
  state.Set("text", std::string(300 << 10, 'x'));
  // 16 for the object, 4 for the key and 16 + 307200 for the string: 307236. Three make 921708,
  // below the 1048576 allowed; four make 1228944.
  const size_t each = stateBytes(state);
  ASSERT_GT(each, size_t{300} << 10);
  std::atomic<int> pushed{0};
  std::thread reader([&] {
    for (int i = 0; i < 10; ++i) {
      q.Push(viewMsg{"timeline", state});
      ++pushed;
    }
    json::Value huge = json::Value::MakeObject();
    huge.Set("text", std::string(2 << 20, 'y'));
    q.Push(viewMsg{"timeline", huge});  // over the bound: it passes alone
    ++pushed;
  });
  // Three states fit in the bound, the fourth waits, though places are left.
  ASSERT_TRUE(eventually([&] { return pushed.load() == 3 && q.size() == 3; }));
  EXPECT_LE(q.bytes(), kCap);
  // The oversized state enters only an empty queue, after the tenth Pop, so both bounds hold on
  // each pass.
  for (int taken = 0; taken < 10; ++taken) {
    EXPECT_LE(q.size(), 3u);
    EXPECT_LE(q.bytes(), kCap);
    ASSERT_TRUE(q.Pop());
  }
  // Ten ordinary states and the oversized one have now gone in, and only the last is still queued.
  ASSERT_TRUE(eventually([&] { return pushed.load() == 11; }));
  EXPECT_EQ(q.size(), 1u);
  EXPECT_GT(q.bytes(), kCap);
  ASSERT_TRUE(q.Pop());
  EXPECT_EQ(q.bytes(), 0u);
  reader.join();
}

TEST_F(LinkTest, ClosingWakesWaitingRequestsAndSaysNothing) {
  auto c = connect();
  ASSERT_TRUE(c.ok()) << c.error().text();
  reraveClient& link = **c;
  Result<json::Value> r = json::Value();
  std::thread t([&] { r = link.Do("profile.get", json::Value::MakeObject()); });
  // Closing before the frame is written could fail the write with another error, so the test waits
  // until the node has it.
  ASSERT_TRUE(eventually([&] { return got().size() == 1; }));
  link.close();
  t.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrLinkClosed));
  // close() shuts the queue before the connection, so the reader's disconnectedMsg is dropped and
  // the interface hears nothing.
  EXPECT_FALSE(link.events().Pop().has_value());
}

}  // namespace
}  // namespace vox::chat
