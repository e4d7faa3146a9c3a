// The link through its real socket layer against the scripted facade: a
// WebSocket server on loopback whose node answers from a script.
#include <gtest/gtest.h>

#include <sstream>

#include "agentclient/link.h"
#include "agentclient/testing_node_script.h"
#include "agentclient/testing_output.h"
#include "agentclient/testing_scripted_facade.h"
#include "agentclient/views.h"
#include "agentclient/wsconn.h"
#include "base/test_ok.h"
#include "base/testing_listener.h"
#include "rerave/testing_server.h"

namespace vox::agentclient {
namespace VOX_FILE_LOCAL {

using namespace std::chrono_literals;
using testing::capturedOutput;
using testing::nodeScript;
using testing::parse;
using testing::scriptedFacade;

// Requests whose "do" is "hold" are never answered; the others are answered
// with their own "do" once `batch` requests arrived, so that every tag of the
// batch is still awaited when the next one is drawn.
void answerInBatches(nodeScript& s, size_t batch) {
  s.onRequest = [batch, pending = std::vector<json::Value>()](nodeScript& n,
                                                                const json::Value& f) mutable {
    if (f.GetString("do") == "hold") return;
    pending.push_back(f);
    if (pending.size() < batch) return;
    for (const json::Value& p : pending) {
      json::Value ok = json::Value::MakeObject();
      ok.Set("ok", p.Get("tag"));
      ok.Set("result", p.GetString("do"));
      n.pushSealed(ok);
    }
    pending.clear();
  };
}

class ScriptedFacadeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cred.IdentityPath = tmp.root() + "/identity.json";
    cred.Name = "bot";
    cred.Password = "pw";
  }
  // Starts the facade with the script's hello queued and dials it.
  Result<std::unique_ptr<client>> dial(bool oneShot) {
    return dialScripted(script, cred, oneShot, &facade);
  }
  Result<std::unique_ptr<client>> dialAsIs(bool oneShot) {
    auto started = scriptedFacade::Start(script);
    if (!started.ok()) return started.error();
    facade = std::move(*started);
    return client::Dial(facade->URL(), oneShot, cred);
  }
  bool clientEnded(std::string_view how) {
    for (int i = 0; i < 250 && facade->ClientEnd().empty(); ++i) std::this_thread::sleep_for(20ms);
    return facade->ClientEnd() == how;
  }
  // The tags of the requests the node opened.
  std::vector<int64_t> tagsSeen() {
    std::vector<int64_t> out;
    for (const json::Value& f : script->got()) out.push_back(numbered(f, "tag"));
    return out;
  }

  rerave::testing::TempDataDir tmp;
  credentials cred;
  std::shared_ptr<nodeScript> script = std::make_shared<nodeScript>();
  std::unique_ptr<scriptedFacade> facade;
};

TEST_F(ScriptedFacadeTest, FirstFrameMustBeHello) {
  capturedOutput out;
  script->pushClear(parse(R"({"x":1})"));
  auto r = dialAsIs(false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "the first frame is not hello: map[x:1]");
  EXPECT_TRUE(clientEnded("socket"));
  EXPECT_TRUE(out.waitLines(0).empty());
}

// What the node sends that the link cannot use becomes a line, and the
// link goes on; Do belongs to one-shot links only.
TEST_F(ScriptedFacadeTest, FramesTheLinkCannotUse) {
  capturedOutput out;
  auto link = dial(false);
  VOX_ASSERT_OK(link);
  auto r = (*link)->Do(parse(R"({"do":"profile.get"})"));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrOneShotOnly));
  script->pushSealed(parse(R"({"patch":3,"seq":1,"ops":[]})"));
  script->pushClear(parse(R"({"ok":1})"));
  script->pushSealed(parse(R"({"ok":2})"));
  auto lines = out.waitLines(4);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].rfind(R"({"event":"hello","hello":{)", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1],
            R"({"code":"unknown_shape","err":"unknown_shape","raw":{"ops":[],"patch":3,"seq":1}})");
  EXPECT_EQ(lines[2], R"({"code":"unencrypted_frame","err":"unencrypted_frame","raw":{"ok":1}})");
  EXPECT_EQ(lines[3], R"({"ok":2})");

  // The node hangs up: the link says so.
  script->hangUp();
  lines = out.waitLines(5);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[4].rfind(R"({"event":"disconnected","message":)", 0), 0u) << lines[4];
}

TEST_F(ScriptedFacadeTest, ALinkClosedByUsSaysNothingAndSendsNoCloseFrame) {
  capturedOutput out;
  auto link = dial(false);
  VOX_ASSERT_OK(link);
  (*link)->Close();
  EXPECT_TRUE(clientEnded("socket"));
  std::this_thread::sleep_for(100ms);
  auto lines = out.waitLines(1);
  ASSERT_EQ(lines.size(), 1u) << lines.back();
}

TEST_F(ScriptedFacadeTest, BridgeLines) {
  capturedOutput out;
  answerInBatches(*script, 1);
  auto link = dial(false);
  VOX_ASSERT_OK(link);
  (*link)->setQuitWaitForTest(100ms);
  // The link's own draws start at 1; the two held requests take 2 and 3 and
  // stay unanswered, so quit (4) counts them.
  std::istringstream in(
      "\n"
      R"(  {"cmd":"unwatch","tag":0}  )" "\n"
      R"({"cmd":"ping","tag":7})" "\n"
      R"({"cmd":"ping","tag":1.5})" "\n"
      R"({"cmd":"nap"})" "\n"
      "[1, 2]\n"
      R"("text")" "\n"
      R"({"do":"hold"})" "\n"
      R"({"do":"hold"})" "\n"
      R"({"cmd":"quit"})" "\n");
  EXPECT_FALSE((*link)->Pump(in));
  auto lines = out.waitLines(10);
  ASSERT_EQ(lines.size(), 10u);
  const std::vector<std::string> want = {
      R"({"code":"empty_line","err":"empty_line","raw":""})",
      R"({"code":"tag_required","err":"tag_required","raw":"  {\"cmd\":\"unwatch\",\"tag\":0}  "})",
      R"({"ok":7,"result":{"alive":true,"at":)",
      R"({"ok":1,"result":{"alive":true,"at":)",
      R"({"code":"unknown_command","err":"unknown_command","raw":"{\"cmd\":\"nap\"}"})",
      R"({"code":"unknown_shape","err":"unknown_shape","raw":"[1, 2]"})",
      R"({"code":"unknown_shape","err":"unknown_shape","raw":"\"text\""})",
      R"({"code":"answers_lost","err":"answers_lost","message":"quit: answers never arrived — 2","tag":4})",
      R"({"ok":4,"result":{"bye":true}})",
  };
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i]);
    EXPECT_EQ(lines[i + 1].rfind(want[i], 0), 0u) << lines[i + 1];
  }
  EXPECT_EQ(tagsSeen(), (std::vector<int64_t>{2, 3}));
  EXPECT_TRUE(clientEnded("socket"));
}

// Input that ends without "quit" still gets the answers due, as "quit"
// does: a late one is printed before the bridge ends, one that never comes
// is counted once the time limit is over.
TEST_F(ScriptedFacadeTest, EndOfInputWaitsForTheAnswersDue) {
  script->onRequest = [](nodeScript& n, const json::Value& f) {
    if (f.GetString("do") == "hold") return;
    std::this_thread::sleep_for(300ms);
    json::Value ok = json::Value::MakeObject();
    ok.Set("ok", f.Get("tag"));
    ok.Set("result", f.GetString("do"));
    n.pushSealed(ok);
  };
  capturedOutput out;
  auto link = dial(false);
  VOX_ASSERT_OK(link);
  (*link)->setQuitWaitForTest(5s);
  std::istringstream in(R"({"do":"late","tag":9})" "\n");
  EXPECT_FALSE((*link)->Pump(in));
  (*link)->Close();
  auto lines = out.waitLines(2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], R"({"ok":9,"result":"late"})");
}

TEST_F(ScriptedFacadeTest, EndOfInputCountsTheAnswersThatNeverCame) {
  answerInBatches(*script, 1);
  capturedOutput out;
  auto link = dial(false);
  VOX_ASSERT_OK(link);
  (*link)->setQuitWaitForTest(300ms);
  std::istringstream held(R"({"do":"hold"})" "\n");
  EXPECT_FALSE((*link)->Pump(held));
  (*link)->Close();
  auto lines = out.waitLines(2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1],
            R"({"code":"answers_lost","err":"answers_lost","message":"end of input: answers never arrived — 1"})");
}

// Tags given by the script do not move the link's counter, but the link
// never draws a tag that is still awaited, and it awaits each request, also
// two under one tag.
TEST_F(ScriptedFacadeTest, ScriptTagsAndDrawnTags) {
  struct tc {
    std::string name;
    size_t batch;  // requests the node answers together
    std::string script;
    std::vector<int64_t> sent;
    std::string lost;  // the answers_lost line's message, or empty
    int64_t quitTag;
  };
  const std::vector<tc> cases = {
      {"a script tag the link would draw next", 2,
       R"({"do":"a","tag":1})" "\n" R"({"do":"b"})" "\n" R"({"cmd":"quit"})" "\n",
       {1, 2}, "", 3},
      {"no collision: the numbering stays", 3,
       R"({"do":"a"})" "\n" R"({"do":"b","tag":5})" "\n" R"({"do":"c"})" "\n"
       R"({"cmd":"quit"})" "\n",
       {1, 5, 2}, "", 3},
      {"one tag twice, answered once", 1,
       R"({"do":"a","tag":4})" "\n" R"({"do":"hold","tag":4})" "\n" R"({"cmd":"quit"})" "\n",
       {4, 4}, "quit: answers never arrived — 1", 1},
  };
  int run = 0;
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    // Each script is another node, with a key of its own to pin.
    script = std::make_shared<nodeScript>();
    cred.IdentityPath = tmp.root() + "/identity-" + std::to_string(++run) + ".json";
    answerInBatches(*script, c.batch);
    capturedOutput out;
    auto link = dial(false);
    VOX_ASSERT_OK(link);
    (*link)->setQuitWaitForTest(300ms);
    std::istringstream in(c.script);
    EXPECT_FALSE((*link)->Pump(in));
    EXPECT_EQ(tagsSeen(), c.sent);
    std::vector<std::string> lines = out.waitLines(1);
    const std::string all = [&] {
      std::string s;
      for (const std::string& l : lines) s += l + "\n";
      return s;
    }();
    if (c.lost.empty()) {
      EXPECT_EQ(all.find("answers_lost"), std::string::npos) << all;
    } else {
      EXPECT_NE(all.find(c.lost), std::string::npos) << all;
    }
    EXPECT_EQ(lines.back(), R"({"ok":)" + std::to_string(c.quitTag) + R"(,"result":{"bye":true}})")
        << all;
    facade.reset();
  }
}

// An address that takes the WebSocket upgrade and then says nothing (a
// relay's port, another service) ends the dial after the hello's time limit
// instead of waiting for good.
TEST_F(ScriptedFacadeTest, APeerThatNeverSaysHelloIsNoFacade) {
  capturedOutput out;
  auto started = scriptedFacade::Start(script);
  VOX_ASSERT_OK(started);
  facade = std::move(*started);
  auto conn = dialWebSocket(facade->URL(), 5s);
  VOX_ASSERT_OK(conn);
  auto r = client::DialOver(std::move(*conn), true, cred, 200ms);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrNotAFacade)) << r.error().text();
  EXPECT_EQ(r.error().text(), "no hello within 200ms: the address is not a vox facade");
  EXPECT_TRUE(clientEnded("socket"));
  EXPECT_TRUE(out.take().empty());
}

// A node that says hello and then nothing holds no wait for good: the entry,
// a command and a view each end at the answer limit, naming what they
// waited for.
TEST_F(ScriptedFacadeTest, ASilentNodeEndsEveryWait) {
  capturedOutput out;
  script->answerEntry = false;
  json::Value hello = json::Value::MakeObject();
  hello.Set("hello", script->hello());
  script->pushClear(hello);
  auto started = scriptedFacade::Start(script);
  VOX_ASSERT_OK(started);
  facade = std::move(*started);
  auto conn = dialWebSocket(facade->URL(), 5s);
  VOX_ASSERT_OK(conn);
  auto entry = client::DialOver(std::move(*conn), true, cred, 5s, 200ms);
  ASSERT_FALSE(entry.ok());
  EXPECT_TRUE(Is(entry.error(), ErrNoAnswer));
  EXPECT_EQ(entry.error().text(),
            "the node said hello and then gave no answer to the entry within 200ms");

  script = std::make_shared<nodeScript>();
  auto link = dial(true);
  VOX_ASSERT_OK(link);
  (*link)->setAnswerLimitForTest(200ms);
  auto answer = (*link)->Do(parse(R"({"do":"chat.create","title":"Team"})"));
  ASSERT_FALSE(answer.ok());
  EXPECT_TRUE(Is(answer.error(), ErrNoAnswer));
  EXPECT_EQ(answer.error().text(), R"(the node gave no answer to "chat.create" within 200ms)");
  auto snap = Snapshot(**link, ParseGet({"chats"}));
  ASSERT_FALSE(snap.ok());
  EXPECT_EQ(snap.error().text(), "the node gave no state of view chats within 200ms");
  EXPECT_EQ(RunGet(**link, ParseGet({"chats"})), 1);
  EXPECT_EQ(out.take(), std::vector<std::string>{
                            R"({"code":"no_answer","err":"no_answer","message":"the node gave no )"
                            R"(state of view chats within 200ms","tag":3})"});
}

// A peer that takes the connection but never answers the upgrade is named
// on standard error while the dial waits, which keeps its limit.
TEST_F(ScriptedFacadeTest, ASilentUpgradeIsSaidWhileWaitedFor) {
  vox::testing::silentListener peer;
  ASSERT_NE(peer.port(), 0);
  const std::string url = "ws://127.0.0.1:" + std::to_string(peer.port()) + "/rerave";
  std::mutex mu;
  std::vector<std::string> notes;
  SetNoticeForTest([&](std::string_view t) {
    std::lock_guard lk(mu);
    notes.emplace_back(t);
  });
  linkLimits limits;
  limits.handshake = 1500ms;
  limits.notice = 100ms;
  auto r = client::Dial(url, true, cred, limits);
  SetNoticeForTest(nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text().rfind("the node at " + url + " does not answer: ", 0), 0u)
      << r.error().text();
  std::lock_guard lk(mu);
  EXPECT_EQ(notes, std::vector<std::string>{"still waiting for " + url +
                                            " to answer the WebSocket upgrade (giving up after "
                                            "1.5s)"});
}

// A node that floods a client which does not read fills the socket, not the
// client: the link keeps its queue of frames and the connection reads no
// further ahead, however many frames are on their way.
TEST_F(ScriptedFacadeTest, AFloodWaitsInTheSocketNotInTheClient) {
  capturedOutput out;
  auto link = dial(true);
  VOX_ASSERT_OK(link);
  constexpr size_t kFrames = 300;
  const std::string text(256 << 10, 'x');
  for (size_t i = 0; i < kFrames; ++i) {
    json::Value f = json::Value::MakeObject();
    f.Set("view", int64_t{1});
    f.Set("n", static_cast<int64_t>(i));
    f.Set("text", text);
    script->pushSealed(f);
  }
  auto unsent = [&] {
    std::lock_guard lk(script->mu);
    return script->toClient.size();
  };
  // Unread, the link's queue fills; the node then still holds most frames.
  for (int i = 0; i < 250 && (*link)->queuedForTest() < 16; ++i) std::this_thread::sleep_for(20ms);
  for (int i = 0; i < 50 && unsent() > 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ((*link)->queuedForTest(), 16u);
  const size_t sealedFrame = sealedSize(text.size() + 64);
  EXPECT_LE((*link)->bufferedForTest(), kReadAhead * sealedFrame);
  // The system's socket buffers take some (up to tens of MiB here), not all.
  EXPECT_GT(unsent(), kFrames / 3) << "the client read the flood into memory";
  // Reading again resumes the connection: every frame arrives, in order.
  for (size_t i = 0; i < kFrames; ++i) {
    auto f = (*link)->Next();
    ASSERT_TRUE(f.has_value()) << i;
    EXPECT_EQ(numbered(*f, "n"), static_cast<int64_t>(i));
  }
}

// A frame over the node's limit is refused unsent, naming the limit.
TEST_F(ScriptedFacadeTest, AFrameOverTheNodesLimitIsNotSent) {
  auto link = dial(true);
  VOX_ASSERT_OK(link);
  json::Value f = json::Value::MakeObject();
  f.Set("do", "send");
  f.Set("text", std::string(kFacadeFrameLimit / 4 * 3, 'x'));
  Error e = (*link)->Write(f);
  ASSERT_TRUE(Is(e, ErrFrameTooBig));
  EXPECT_NE(e.text().find("the node takes at most 64 MiB; nothing was sent"), std::string::npos)
      << e.text();
  EXPECT_TRUE(script->got().empty());
}

// "get" of a window of rows that does not fit in one message asks again on
// a new link with half the rows until it fits.
TEST_F(ScriptedFacadeTest, GetAsksForFewerRowsUntilTheWindowFits) {
  capturedOutput out;
  std::vector<int64_t> asked;
  int dials = 0;
  auto dialSmall = [&]() -> Result<std::unique_ptr<client>> {
    script = std::make_shared<nodeScript>();
    cred.IdentityPath = tmp.root() + "/identity-" + std::to_string(++dials) + ".json";
    script->onRequest = [&](nodeScript& n, const json::Value& w) {
      const int64_t limit = numbered(w, "limit");
      asked.push_back(limit);
      std::string rows = "[";
      for (int64_t i = 0; i < limit; ++i) {
        rows += (i ? "," : "") + std::string(R"({"id":"m)") + std::to_string(i) +
                R"(","text":")" + std::string(4096, 'x') + R"("})";
      }
      json::Value v = json::Value::MakeObject();
      v.Set("view", w.Get("tag"));
      json::Value st = json::Value::MakeObject();
      st.Set("messages", parse(rows + "]"));
      v.Set("state", st);
      n.pushSealed(v);
    };
    return dialScripted(script, cred, true, &facade, 64 << 10);
  };
  std::vector<std::string> said;
  auto code = RunGetFitting(dialSmall, ParseGet({"timeline", "chat=c1", "limit=30"}),
                            [&](const std::string& t) { said.push_back(t); });
  VOX_ASSERT_OK(code);
  EXPECT_EQ(*code, 0);
  EXPECT_EQ(asked, (std::vector<int64_t>{30, 15, 7}));
  EXPECT_EQ(said, (std::vector<std::string>{
                      "[vox-agent] a window of 30 rows does not fit in one message: asking for 15",
                      "[vox-agent] a window of 15 rows does not fit in one message: asking for 7"}));
  auto lines = out.take();
  ASSERT_EQ(lines.size(), 1u) << "only the view that fit is printed";
  EXPECT_EQ(parse(lines[0]).Get("state").Get("messages").array().size(), 7u);
}

}  // namespace
}  // namespace vox::agentclient
