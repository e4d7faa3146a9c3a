// The client against the agent's scripted facade: a WebSocket server on
// loopback whose node answers from a script.
#include "client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "agentclient/testing_node_script.h"
#include "agentclient/testing_output.h"
#include "agentclient/testing_scripted_facade.h"
#include "base/testing_temp_dir.h"

namespace vox::tui {
namespace VOX_FILE_LOCAL {

using namespace std::chrono_literals;
using agentclient::testing::capturedOutput;
using agentclient::testing::nodeScript;
using agentclient::testing::parse;
using agentclient::testing::scriptedFacade;

// Polls up to 500 times, 10 ms apart, so for about 5 seconds, then looks once more. cond runs on
// the test's thread while the reader works, so what it reads must be locked or atomic.
template <class F>
bool eventually(F cond) {
  for (int i = 0; i < 500; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

// The node's "not_found" answer to the frame of that tag.
json::Value refusal(const json::Value& tag) {
  json::Value a = json::Value::MakeObject();
  // The tag stands under "err" where a success has it under "ok". The code and message reach the
  // caller as one error text, "not_found: нет такого чата".
  a.Set("err", tag);
  a.Set("code", "not_found");
  a.Set("message", "нет такого чата");
  return a;
}

// Joins a scripted node, a real client and recorders for what it prints and the status it exits
// with. The tests keep the client in a local, so it is destroyed, and its reader joined, before mu
// and printed, which its printer uses, go away.
class ClientTest : public ::testing::Test {
 protected:
  // Starts the facade with the given first frame (the script's hello when
  // none) and connects.
  Result<std::unique_ptr<client>> connect(bool plain = false,
                                          std::optional<json::Value> first = std::nullopt) {
    if (!first) {
      first = json::Value::MakeObject();
      first->Set("hello", script->hello());
    }
    // Queued before the facade starts, so it is the first frame the client reads. It goes in the
    // clear, unlike the session's later pushSealed frames.
    script->pushClear(*first);
    auto started = scriptedFacade::Start(script);
    if (!started.ok()) return started.error();
    facade_ = std::move(*started);
    options opt;
    opt.facade = facade_->URL();
    opt.identity = tmp.path() + "/id.json";
    opt.name = "vox-tui";
    opt.password = "pw";
    opt.plain = plain;
    return client::New(
        opt,
        [this](std::string_view s) {
          // The reader and the test's own thread can both print, so the text is guarded.
          std::lock_guard lk(mu);
          printed += s;
        },
        [this](int status) { exited = status; });
  }
  std::string out() {
    std::lock_guard lk(mu);
    return printed;
  }
  std::vector<json::Value> got() { return script->got(); }

  vox::testing::TempDir tmp;
  std::shared_ptr<nodeScript> script = std::make_shared<nodeScript>();
  std::unique_ptr<scriptedFacade> facade_;
  std::mutex mu;
  std::string printed;
  // -1 means the exit hook has not run; the client passes it 0 or 1.
  std::atomic<int> exited{-1};
};

TEST_F(ClientTest, FirstFrameMustBeAHelloObject) {
  // The key is right but its value is a string, so New fails and there is no client to use.
  auto c = connect(false, parse(R"({"hello":"x"})"));
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().text(), "первый кадр — не hello: map[hello:x]");
}

TEST_F(ClientTest, LateAnswerIsDroppedAndTheNextTagIsUsed) {
  script->onRequest = [](nodeScript& n, const json::Value& f) {
    if (f.GetString("do") == "hold") return;
    json::Value ok = parse(R"({"result":{"pong":true}})");
    ok.Set("ok", f.Get("tag"));
    n.pushSealed(ok);
  };
  auto c = connect();
  ASSERT_TRUE(c.ok()) << c.error().text();
  (*c)->setAnswerLimitForTest(100ms);
  auto held = (*c)->Do("hold", json::Value::MakeObject());
  ASSERT_FALSE(held.ok());
  EXPECT_EQ(held.error().text(), "нет ответа от узла за 100ms (команда hold) — смотри его лог");
  // The late answer finds no one waiting.
  script->pushSealed(parse(R"({"ok":1,"result":{"late":true}})"));
  (*c)->setAnswerLimitForTest(5s);
  json::Value fields = parse(R"({"origin":"auto","x":1})");
  // The late answer was pushed ahead of this one's. Were answers matched by order and not by tag,
  // ping would return {"late":true}.
  auto pong = (*c)->Do("ping", fields);
  ASSERT_TRUE(pong.ok()) << pong.error().text();
  EXPECT_EQ(*pong, parse(R"({"pong":true})"));
  auto frames = got();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0], parse(R"({"do":"hold","tag":1,"origin":"user"})"));
  // A given field overrides the link's own.
  EXPECT_EQ(frames[1], parse(R"({"do":"ping","tag":2,"origin":"auto","x":1})"));
}

TEST_F(ClientTest, RefusalsAndAnswersWithoutAResult) {
  script->onRequest = [](nodeScript& n, const json::Value& f) {
    json::Value a = json::Value::MakeObject();
    if (f.GetString("do") == "bad") {
      a = refusal(f.Get("tag"));
    } else {
      a.Set("ok", f.Get("tag"));
    }
    n.pushSealed(a);
  };
  auto c = connect();
  ASSERT_TRUE(c.ok()) << c.error().text();
  auto bad = (*c)->Do("bad", json::Value::MakeObject());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "not_found: нет такого чата");
  auto bare = (*c)->Do("fine", json::Value::MakeObject());
  ASSERT_TRUE(bare.ok());
  // An ok without a "result" is a success with a null value, so callers of Do must expect null.
  EXPECT_TRUE(bare->IsNull());
}

TEST_F(ClientTest, NewestWatchOfAViewIsShownAndEveryPushPrintsWhatIsNew) {
  auto c = connect();
  ASSERT_TRUE(c.ok()) << c.error().text();
  (*c)->setOpenLimitForTest(50ms);   // the script says nothing to watches
  // The node stays silent, so each opening waits out its 50 ms and then counts as done. An empty
  // Error is false, hence ASSERT_FALSE for success.
  ASSERT_FALSE((*c)->OpenChatID("c1"));  // timeline 1, members 2, call 3
  ASSERT_FALSE((*c)->OpenChatID("c2"));  // timeline 4, members 5, call 6
  ASSERT_TRUE(eventually([&] { return got().size() == 6; }));
  EXPECT_EQ(got()[3], parse(R"({"watch":"timeline","tag":4,"origin":"user","chat":"c2","limit":100})"));
  for (const json::Value& f : got()) EXPECT_FALSE(f.Find("unwatch")) << "no unwatch is sent";

  script->pushSealed(parse(R"({"view":4,"state":{"messages":[{"id":"b","author":{"name":"Б"},"text":"новый"}]}})"));
  ASSERT_TRUE(eventually([&] { return out().find("  Б: новый") != std::string::npos; }));
  // The older watch still pushes, but the newest is what shows.
  script->pushSealed(parse(R"({"view":1,"state":{"messages":[{"id":"a","author":{"name":"А"},"text":"старый"}]}})"));
  script->pushSealed(parse(R"({"view":6,"state":{"phase":"idle","unavailable":"no-calls"}})"));
  // Frames are handled in the order they were pushed, so once tag 6 shows, tag 1 has been handled
  // too, and the exact text below proves that its "старый" printed nothing.
  ASSERT_TRUE(eventually([&] { return out().find("звонки недоступны") != std::string::npos; }));
  EXPECT_EQ(out(), "=== чат c2 ===\n  Б: новый\n    звонки недоступны: узел звонки не ведёт\n");
  // A state that is not an object leaves the tag without one.
  script->pushSealed(parse(R"({"view":4,"state":[1]})"));
  ASSERT_TRUE(eventually([&] { return !(*c)->StateOf("timeline").has_value(); }));
  // Tag 5 was watched but got no state.
  EXPECT_TRUE((*c)->StateOf("members") == std::nullopt);
}

TEST_F(ClientTest, WhatCommandsPrintedSurvivesPushes) {
  auto c = connect();
  ASSERT_TRUE(c.ok()) << c.error().text();
  (*c)->setOpenLimitForTest(50ms);
  ASSERT_FALSE((*c)->OpenChatID("c1"));
  console& con = (*c)->console();
  auto push = [&](std::string_view messages) {
    script->pushSealed(parse(std::string(R"({"view":1,"state":{"messages":)") + std::string(messages) + "}}"));
  };
  push(R"([{"id":"a","author":{"name":"Анна"},"text":"раз","status":"sending"}])");
  // Each push is waited for before the next step, because the reader prints on its own thread and
  // the exact text below depends on the order.
  ASSERT_TRUE(eventually([&] { return out().find("раз") != std::string::npos; }));
  con.showPrompt();
  con.echo("/members");
  con.echo("\r\n");
  con.print("  Анна (owner)\n  Борис (member)\n");  // what /members printed
  con.showPrompt();
  con.echo("полу");
  // A status change prints nothing; a new row goes above the prompt, which
  // comes back with the half-typed line; an edit and a deletion name the
  // row in one short line.
  push(R"([{"id":"a","author":{"name":"Анна"},"text":"раз","status":"read"},
           {"id":"b","author":{"name":"Борис"},"text":"два"}])");
  ASSERT_TRUE(eventually([&] { return out().find("два") != std::string::npos; }));
  push(R"([{"id":"a","author":{"name":"Анна"},"text":"раз!","edited":true,"status":"read"},
           {"id":"b","author":{"name":"Борис"},"text":"","deleted":true}])");
  ASSERT_TRUE(eventually([&] { return out().find("(удалено)") != std::string::npos; }));
  // The first row comes before any prompt, so nothing is wiped. Later rows start with \r\x1b[J,
  // which goes back to the line's start and erases from there to the end of the screen, and are
  // followed by the prompt and "полу" again. The move from sending to read adds no line and shows
  // only as [read] in the edit.
  EXPECT_EQ(out(),
            "=== чат c1 ===\n  Анна: раз [sending]\n"
            "> /members\r\n  Анна (owner)\n  Борис (member)\n"
            "> полу\r\x1b[J  Борис: два\n> полу"
            "\r\x1b[J  (изменено) Анна: раз! [read]\n  (удалено) Борис: сообщение\n> полу");
  EXPECT_EQ(out().find("\x1b[2J"), std::string::npos) << "nothing is cleared";
}

TEST_F(ClientTest, OpeningAChatTheNodeRefusesKeepsTheOpenOne) {
  script->onRequest = [](nodeScript& n, const json::Value& f) {
    // Members and call stay unanswered: the timeline alone decides whether the chat opens.
    if (f.GetString("watch") != "timeline") return;
    json::Value a;
    if (f.GetString("chat") == "nope") {
      a = refusal(f.Get("tag"));
    } else {
      a = parse(R"({"state":{"messages":[{"id":"m","author":{"name":"А"},"text":"тут"}]}})");
      a.Set("view", f.Get("tag"));
    }
    n.pushSealed(a);
  };
  auto c = connect();
  ASSERT_TRUE(c.ok()) << c.error().text();
  ASSERT_FALSE((*c)->OpenChatID("c1"));
  ASSERT_TRUE(eventually([&] { return out().find("  А: тут") != std::string::npos; }));
  // Takes tags 4, 5 and 6 and drops them on the refusal, so the view names still lead to c1's tags
  // 1, 2 and 3.
  Error refused = (*c)->OpenChatID("nope");
  EXPECT_EQ(refused.text(), "not_found: нет такого чата");
  EXPECT_EQ((*c)->OpenChat(), "c1");
  ASSERT_TRUE((*c)->StateOf("timeline").has_value()) << "the open chat's state is still shown";
  EXPECT_EQ(out(), "=== чат c1 ===\n  А: тут\n");
}

TEST_F(ClientTest, NothingPrintsAfterClose) {
  auto c = connect();
  ASSERT_TRUE(c.ok()) << c.error().text();
  (*c)->setOpenLimitForTest(50ms);
  ASSERT_FALSE((*c)->OpenChatID("c1"));
  (*c)->Close();
  // Tag 1 is the open chat's timeline, so this row would be printed if the reader were still
  // running.
  script->pushSealed(parse(R"({"view":1,"state":{"messages":[{"id":"a","text":"поздно"}]}})"));
  // A late print would come after the push: it is given a bounded while
  // to show before "nothing" is taken as the answer.
  for (int i = 0; i < 30 && out().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(out(), "") << "printed after Close";
  (*c)->console().print("x");
  EXPECT_EQ(out(), "x") << "the console still serves the main task until it closes";
  (*c)->console().close();
  (*c)->console().print("y");
  EXPECT_EQ(out(), "x");
}

TEST_F(ClientTest, PushesUnderTagsNeverWatchedAreNotKept) {
  auto c = connect();
  ASSERT_TRUE(c.ok()) << c.error().text();
  (*c)->Watch("chats", json::Value::MakeObject());  // tag 1
  for (int t = 2; t < 2002; ++t) {
    json::Value v = parse(R"({"state":{"chats":[]}})");
    v.Set("view", t);
    script->pushSealed(v);
  }
  // Pushed last: when its state shows, the 2000 pushes under tags 2 to 2001 have been handled, so
  // the count below is final.
  script->pushSealed(parse(R"({"view":1,"state":{"chats":[]}})"));
  ASSERT_TRUE(eventually([&] { return (*c)->StateOf("chats").has_value(); }));
  EXPECT_EQ((*c)->viewCountForTest(), 1u);
}

TEST_F(ClientTest, HelloInsideTheSessionUpdatesSelf) {
  auto c = connect();
  ASSERT_TRUE(c.ok()) << c.error().text();
  // Arrives after the entry, as a sealed frame, and goes through opened(), which replaces self_
  // with the object given.
  script->pushSealed(parse(R"({"hello":{"self":{"name":"Анна"}}})"));
  ASSERT_TRUE(eventually([&] { return (*c)->Self().GetString("name") == "Анна"; }));
}

TEST_F(ClientTest, FramesItCannotUseAreSkipped) {
  // The usable answer goes last, while the first frame carries the same tag: if that one were
  // taken, Do would return null instead of {"real":1}.
  script->onRequest = [](nodeScript& n, const json::Value& f) {
    json::Value ok = json::Value::MakeObject();
    ok.Set("ok", f.Get("tag"));
    n.pushClear(ok);                           // not sealed: skipped
    n.pushSealed(parse("[1,2]"));              // not an object: skipped
    n.pushSealed(parse(R"({"patch":1})"));     // an unknown shape: ignored
    ok.Set("result", parse(R"({"real":1})"));
    n.pushSealed(ok);
  };
  capturedOutput agentLines;
  auto c = connect();
  ASSERT_TRUE(c.ok()) << c.error().text();
  auto r = (*c)->Do("x", json::Value::MakeObject());
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(*r, parse(R"({"real":1})"));
  EXPECT_TRUE(agentLines.take().empty());
  // A skipped frame does not end the client, unlike one that fails to decrypt.
  EXPECT_EQ(exited.load(), -1);
}

TEST_F(ClientTest, AnUndecryptableFrameEndsWithStatusOne) {
  capturedOutput agentLines;
  auto c = connect();
  ASSERT_TRUE(c.ok()) << c.error().text();
  script->pushSpoilt(parse(R"({"ok":1})"));
  // The hook prints before it calls exit_, so once the status is seen the message is complete.
  ASSERT_TRUE(eventually([&] { return exited.load() != -1; }));
  EXPECT_EQ(exited.load(), 1);
  EXPECT_EQ(out(), "\n[кадр узла не расшифровался]\n");
  EXPECT_TRUE(agentLines.take().empty()) << "no JSON line of the agent";
}

TEST_F(ClientTest, TheNodeClosingTheLinkEndsWithStatusZero) {
  auto c = connect();
  ASSERT_TRUE(c.ok()) << c.error().text();
  script->hangUp();
  ASSERT_TRUE(eventually([&] { return exited.load() != -1; }));
  EXPECT_EQ(exited.load(), 0);
  EXPECT_EQ(out(), "\n[соединение закрыто]\n");
}

TEST_F(ClientTest, ClosingItOurselvesSaysNothing) {
  auto c = connect();
  ASSERT_TRUE(c.ok()) << c.error().text();
  // Destroys the client, which joins the reader, so the checks below need no waiting.
  c->reset();
  EXPECT_EQ(exited.load(), -1);
  EXPECT_EQ(out(), "");
}

TEST_F(ClientTest, PlainModePrintsNewLinesOnly) {
  auto c = connect(true);
  ASSERT_TRUE(c.ok()) << c.error().text();
  (*c)->setOpenLimitForTest(50ms);
  ASSERT_FALSE((*c)->OpenChatID("c1"));
  script->pushSealed(parse(R"({"view":1,"state":{"messages":[{"id":"a","author":{"name":"А"},"text":"раз"}]}})"));
  // Row a comes again with a new status, which prints nothing; only b is new.
  script->pushSealed(parse(R"({"view":1,"state":{"messages":[{"id":"a","author":{"name":"А"},"text":"раз","status":"read"},
      {"id":"b","author":{"name":"Б"},"text":"два\u001b[2J"}]}})"));
  ASSERT_TRUE(eventually([&] { return out().find("два") != std::string::npos; }));
  // The ESC character in the text comes out as EF BF BD, the UTF-8 form of U+FFFD, and the "[2J"
  // after it stays as ordinary characters, so the message cannot clear the terminal. Plain mode
  // prints no chat header.
  EXPECT_EQ(out(), "  А: раз\n  Б: два\xEF\xBF\xBD[2J\n");
}

}  // namespace
}  // namespace vox::tui
