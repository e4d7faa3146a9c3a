// The link against a scripted node: a connection that speaks the node's
// half of the real session, so tests can make the node misbehave in ways a
// real one will not.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <sstream>

#include "agentclient/link.h"
#include "agentclient/testing_node_script.h"
#include "agentclient/testing_output.h"
#include "agentclient/views.h"
#include "base/test_ok.h"
#include "rerave/testing_server.h"

namespace vox::agentclient {
namespace VOX_FILE_LOCAL {

using testing::capturedOutput;
using testing::nodeScript;
using testing::parse;

// A connection without a socket: reads take frames from the script's queue, and writes go straight
// into the script on the writer's own thread. The script is shared with the test, which can still
// look at it after the client has dropped the connection.
class scriptedConn : public wsConn {
 public:
  explicit scriptedConn(std::shared_ptr<nodeScript> s) : s_(std::move(s)) {}
  // An hour stands in for no limit. A queued frame or a hang-up ends the wait sooner.
  Result<std::string> read() override { return readWithin(std::chrono::hours(1)); }
  Result<std::string> readWithin(std::chrono::milliseconds limit) override {
    std::unique_lock lk(s_->mu);
    // The wait ends for a frame or for a hang-up. Only when neither comes within the limit is the
    // result a timeout, which callers can tell from a lost connection.
    if (!s_->cv.wait_for(lk, limit, [this] { return !s_->toClient.empty() || s_->closed; })) {
      return ErrReadTimedOut;
    }
    // The queue is looked at before the hang-up counts, so frames pushed before the script closed
    // are still delivered, and the reset is reported once they are used up.
    if (s_->toClient.empty()) return Error::New("connection reset");
    std::string t = std::move(s_->toClient.front());
    s_->toClient.pop_front();
    return t;
  }
  Error write(std::string text) override {
    {
      // The lock covers only the check and is given back before the script handles the frame.
      std::lock_guard lk(s_->mu);
      if (s_->closed) return Error::New("broken pipe");
    }
    s_->fromClient(text);
    return {};
  }
  // Closing from the client's side marks the script closed too, which wakes a blocked read and
  // lets a test see that the client let go.
  void close() override { s_->hangUp(); }

 private:
  std::shared_ptr<nodeScript> s_;
};

// Each test gets its own script, temporary directory and credentials, so a node key pinned by one
// test cannot upset the next.
class ScriptedTest : public ::testing::Test {
 protected:
  // The hello is queued before the dial starts because the dial reads it as its first frame and
  // does not return until the entry is settled. Other script settings, such as entryAnswer, must
  // therefore be made before this call.
  Result<std::unique_ptr<client>> dial(bool oneShot, std::string_view state = "unsealed") {
    script->pushClear(helloFrame(state));
    return client::DialOver(std::make_unique<scriptedConn>(script), oneShot, cred);
  }
  json::Value helloFrame(std::string_view state) {
    json::Value f = json::Value::MakeObject();
    f.Set("hello", script->hello(state));
    return f;
  }
  void SetUp() override {
    cred.IdentityPath = tmp.root() + "/identity.json";
    cred.Name = "bot";
    cred.Password = "pw";
  }
  rerave::testing::TempDataDir tmp;
  credentials cred;
  std::shared_ptr<nodeScript> script = std::make_shared<nodeScript>();
};

// The refused frame is quoted in the error, and the failed dial also closes the connection.
TEST_F(ScriptedTest, FirstFrameMustBeHello) {
  script->pushClear(parse(R"({"x":1})"));
  auto r = client::DialOver(std::make_unique<scriptedConn>(script), true, cred);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "the first frame is not hello: map[x:1]");
  EXPECT_TRUE(script->closed);
}

// Each case takes a valid hello and spoils one thing in it, so the error can come from that fault
// alone.
TEST_F(ScriptedTest, HelloFaults) {
  struct tc {
    std::string name;
    std::function<void(json::Value&)> spoil;
    std::string want;
  };
  const std::vector<tc> cases = {
      {"no kex", [](json::Value& h) { h.Erase("kex"); },
       "the node did not name its key: this client speaks to a docs/134 node and newer"},
      {"other exchange", [](json::Value& h) { h.Find("kex")->Set("alg", "X25519"); },
       "the node offers key exchange X25519, which this client does not know"},
      {"short signature",
       [](json::Value& h) {
         // Cutting the decoded bytes and encoding them again keeps the base64 valid, so only the
         // length of the signature is wrong.
         std::string sig = Base64StdDecode(h.Get("kex").GetString("sig")).value();
         h.Find("kex")->Set("sig", Base64StdEncode(sig.substr(0, 63)));
       },
       "the node's signature over the exchange failed"},
      {"long signature",
       [](json::Value& h) {
         // The true signature is still the front part here. A check that read only the bytes it
         // expects and ignored the rest would let this one through.
         std::string sig = Base64StdDecode(h.Get("kex").GetString("sig")).value();
         h.Find("kex")->Set("sig", Base64StdEncode(sig + "x"));
       },
       "the node's signature over the exchange failed"},
  };
  for (const tc& c : cases) {
    // A failed dial closes its script, so each case needs a new one.
    auto s = std::make_shared<nodeScript>();
    json::Value h = s->hello();
    c.spoil(h);
    json::Value f = json::Value::MakeObject();
    f.Set("hello", h);
    s->pushClear(f);
    auto r = client::DialOver(std::make_unique<scriptedConn>(s), true, cred);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().text(), c.want) << c.name;
  }
}

// The answer has the shape of an ordinary refusal but comes unsealed after the key exchange, so
// its content must not be believed. The error gives only the field names, sorted, and none of the
// values.
TEST_F(ScriptedTest, ClearRefusalOfEntryListsItsFields) {
  script->clearAnswer = true;
  script->entryAnswer = parse(R"({"err":0,"code":"bad_key","message":"no"})");
  auto r = dial(true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(),
            "the node answered with a plain frame inside the built channel: fields [code err "
            "message]");
}

// With both secrets at hand, the entry is proved with the password and the locked vault is then
// opened with the PIN. Exactly one request follows the entry, so the password is not tried on the
// vault as well.
TEST_F(ScriptedTest, LockedNodeTakesThePinFirst) {
  cred.Pin = "1234";
  script->entryAnswer = parse(R"({"ok":0,"result":{"client":"c1","state":"locked"}})");
  script->onRequest = [](nodeScript& s, const json::Value& f) {
    // An unrelated frame ahead of the answer checks that the dial reads on until its own tag comes
    // back.
    s.pushSealed(parse(R"({"note":"skipped"})"));
    json::Value ok = json::Value::MakeObject();
    ok.Set("ok", f.Get("tag"));
    s.pushSealed(ok);
  };
  VOX_ASSERT_OK(dial(true));
  auto got = script->got();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(json::Marshal(got[0]).value(), R"({"do":"vault.unlock","tag":0,"pin":"1234"})");
  EXPECT_EQ(script->proof.GetString("method"), "password");
}

// In line mode a frame the link cannot use costs one output line and does not end the link. The
// hello line and five frames make the six lines awaited.
TEST_F(ScriptedTest, LineModeReportsFramesItCannotUse) {
  capturedOutput out;
  auto link = dial(false);
  VOX_ASSERT_OK(link);
  script->pushSealed(parse(R"({"patch":3,"seq":1,"ops":[]})"));
  script->pushClear(parse(R"({"ok":1})"));
  script->pushSealed(parse(R"({"ok":5,"result":{"b":1,"a":"<&>"}})"));
  script->pushSpoilt(parse(R"({"ok":6})"));
  script->pushSealed(parse(R"({"ok":7})"));  // the counter stayed behind
  auto lines = out.waitLines(6);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0].rfind(R"({"event":"hello","hello":{)", 0), 0u);
  EXPECT_EQ(lines[1],
            R"({"code":"unknown_shape","err":"unknown_shape","raw":{"ops":[],"patch":3,"seq":1}})");
  EXPECT_EQ(lines[2], R"({"code":"unencrypted_frame","err":"unencrypted_frame","raw":{"ok":1}})");
  EXPECT_EQ(lines[3], R"({"ok":5,"result":{"a":"\u003c\u0026\u003e","b":1}})");
  // The spoilt frame and the sound one after it both fail to open, and each is reported on its own
  // line.
  EXPECT_EQ(lines[4].rfind(R"({"code":"undecryptable_frame","err":"undecryptable_frame")", 0), 0u);
  EXPECT_EQ(lines[5].rfind(R"({"code":"undecryptable_frame","err":"undecryptable_frame")", 0), 0u);

  script->hangUp();
  lines = out.waitLines(7);
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[6], R"({"event":"disconnected","message":"connection reset"})");
}

// Every question is first answered with a view under a foreign tag, which must be passed over. The
// link draws tags in order, so the questions here take 1 to 4.
TEST_F(ScriptedTest, OneShotQuestions) {
  capturedOutput out;
  auto link = dial(true);
  VOX_ASSERT_OK(link);
  script->onRequest = [](nodeScript& s, const json::Value& f) {
    const std::string view(f.GetString("watch"));
    int64_t tag = numbered(f, "tag");
    json::Value other = json::Value::MakeObject();
    other.Set("view", tag + 100);
    other.Set("state", "not this one");
    s.pushSealed(other);
    json::Value a = json::Value::MakeObject();
    if (view == "chats") {
      a.Set("view", tag);
      a.Set("state", json::Value::MakeArray());
    } else if (view == "gone") {
      a.Set("err", tag);
      a.Set("code", "not_found");
      a.Set("message", "no such view");
    } else {
      // This refusal carries a word where the tag belongs, so it cannot be matched by number. It
      // still ends the question, with exit code 1.
      a = parse(R"({"err":"bad_request","code":"bad_request"})");
    }
    s.pushSealed(a);
  };
  EXPECT_EQ(RunGet(**link, ParseGet({"chats"})), 0);
  EXPECT_EQ(RunGet(**link, ParseGet({"odd"})), 1);
  // Snapshot returns the refusal as an error and prints nothing, so the output still has two lines
  // after three questions.
  auto snap = Snapshot(**link, ParseGet({"gone"}));
  ASSERT_FALSE(snap.ok());
  EXPECT_EQ(snap.error().text(), "the node refused (not_found): no such view");
  auto lines = out.waitLines(2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], R"({"state":[],"view":1})");
  EXPECT_EQ(lines[1], R"({"code":"bad_request","err":"bad_request"})");

  // A hang-up in place of an answer ends the question with a line of its own, under tag 4 because
  // three questions came before.
  script->onRequest = [](nodeScript& s, const json::Value&) { s.hangUp(); };
  EXPECT_EQ(RunGet(**link, ParseGet({"chats"})), 1);
  lines = out.waitLines(4);
  EXPECT_EQ(lines.back(), R"({"code":"disconnected","err":"disconnected","tag":4})");
}

// The caller's tag 42 is replaced by the link's own first draw, 1, as the answer shows. The error
// sent first carries tag 2 and must not be taken for the failure of this request.
TEST_F(ScriptedTest, DoSkipsOtherTagsAndTakesItsAnswer) {
  auto link = dial(true);
  VOX_ASSERT_OK(link);
  script->onRequest = [](nodeScript& s, const json::Value& f) {
    int64_t tag = numbered(f, "tag");
    json::Value e = json::Value::MakeObject();
    e.Set("err", tag + 1);
    e.Set("code", "x");
    s.pushSealed(e);
    json::Value ok = json::Value::MakeObject();
    ok.Set("ok", tag);
    ok.Set("result", "done");
    s.pushSealed(ok);
  };
  auto r = (*link)->Do(parse(R"({"do":"profile.get","tag":42})"));
  VOX_ASSERT_OK(r);
  EXPECT_EQ(json::Marshal(*r).value(), R"({"ok":1,"result":"done"})");
}

TEST_F(ScriptedTest, QuitCountsEveryUnansweredRequest) {
  capturedOutput out;
  auto link = dial(false);
  VOX_ASSERT_OK(link);
  // The script's tag 1 and the link's next draw must not share a tag; both
  // stay unanswered, and quit gives up after its wait counting both.
  std::istringstream in("{\"do\":\"a\",\"tag\":1}\n{\"do\":\"b\"}\n{\"cmd\":\"quit\"}\n");
  (*link)->setQuitWaitForTest(std::chrono::milliseconds(100));
  EXPECT_FALSE((*link)->Pump(in));
  auto got = script->got();
  ASSERT_EQ(got.size(), 2u);
  // The script's 1 is still awaited when the second request draws, so the draw passes over it to
  // 2, and quit takes 3.
  EXPECT_EQ(numbered(got[0], "tag"), 1);
  EXPECT_EQ(numbered(got[1], "tag"), 2);
  auto lines = out.waitLines(3);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1],
            R"({"code":"answers_lost","err":"answers_lost","message":"quit: answers never arrived — 2","tag":3})");
  EXPECT_EQ(lines[2], R"({"ok":3,"result":{"bye":true}})");
}

TEST_F(ScriptedTest, InputLinesUpToTheirLimit) {
  capturedOutput out;
  auto link = dial(false);
  VOX_ASSERT_OK(link);
  // The limit is 8388608 bytes with the line end counted. The first line is 8388606 letters plus
  // two end bytes, exactly the limit; the second is 8388608 letters plus one, a single byte over.
  constexpr size_t kMax = size_t{8} << 20;
  // The longest line that fits with its line end (carriage return
  // included) is refused by content; one byte more is refused as too long,
  // and the lines after it are read on.
  std::istringstream in(std::string(kMax - 2, 'a') + "\r\n" + std::string(kMax, 'b') + "\n" +
                        R"({"cmd":"ping","tag":7})" "\n");
  EXPECT_FALSE((*link)->Pump(in));
  auto lines = out.waitLines(4);
  ASSERT_EQ(lines.size(), 4u) << lines.back().substr(0, 200);
  EXPECT_EQ(lines[1].rfind(R"({"code":"unknown_shape","err":"unknown_shape","raw":"aaa)", 0), 0u);
  // The size shows that the whole line was echoed without its carriage return: the fixed envelope
  // plus kMax - 2 letters.
  EXPECT_EQ(lines[1].size(), std::string(R"({"code":"unknown_shape","err":"unknown_shape","raw":""})").size() + kMax - 2);
  EXPECT_EQ(lines[2], R"({"code":"line_too_long","err":"line_too_long","message":"an input line is )"
                      R"(longer than 8 MiB: it was not sent; the next line is read"})");
  EXPECT_EQ(lines[3].rfind(R"({"ok":7,"result":{"alive":true)", 0), 0u) << lines[3];
}

TEST_F(ScriptedTest, RussianCopyNamesItsOwnCause) {
  // Nothing is stored at this path yet, so loading yields an identity to start from. Saving it
  // with a foreign node key makes the script's real key look changed.
  clientIdentity ci = loadIdentity(cred.IdentityPath).value();
  ci.nodeKey = "другой";
  // save returns an Error that is true on failure, so false here means the file was written.
  ASSERT_FALSE(ci.save(cred.IdentityPath));
  // The session is opened directly, without a link. The reading callback can only fail, with
  // "none", so getting the key error instead shows that the pinned key is compared before any
  // answer is needed.
  auto r = openSession(script->hello(), [](const json::Value&) { return Error(); },
                       [] { return Result<json::Value>(Error::New("none")); }, cred, russian());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrNodeKeyChangedRu));
  EXPECT_EQ(r.error().text(), "ключ узла сменился: узел снесён или подменён; удалите " +
                                  cred.IdentityPath + ", чтобы подключиться заново");
}

}  // namespace
}  // namespace vox::agentclient
