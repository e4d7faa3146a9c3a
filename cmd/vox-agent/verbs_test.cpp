// The one-shot verbs against the scripted facade: a real socket, a node
// that answers from a script.
#include "verbs.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "agentclient/testing_node_script.h"
#include "agentclient/testing_output.h"
#include "agentclient/testing_scripted_facade.h"
#include "base/atomic_file.h"
#include "base/test_ok.h"

namespace vox::agent {
namespace VOX_FILE_LOCAL {

namespace fs = std::filesystem;
using agentclient::numbered;
using agentclient::testing::capturedOutput;
using agentclient::testing::nodeScript;
using agentclient::testing::parse;
using agentclient::testing::dialScripted;
using agentclient::testing::scriptedFacade;

// A node with the chats c1 "Team" and c2 "Ops" that accepts every command
// but a "send" with a format it does not know, and has no knocks or files yet.
void answerAsNode(nodeScript& s, const json::Value& f) {
  // The request's tag goes back under the key that tells the kind of answer: "view" for a state,
  // "err" for a refusal, "ok" for success. A request that matches no earlier branch falls through
  // to the last one and succeeds, so a new refusal needs its own branch above it.
  const int64_t tag = numbered(f, "tag");
  json::Value a = json::Value::MakeObject();
  if (f.GetString("watch") == "chats") {
    a = parse(R"({"state":{"chats":[{"id":"c1","title":"Team"},{"id":"c2","title":"Ops"}]}})");
    // Set after parse, which replaces the whole object; a tag set earlier would be lost.
    a.Set("view", tag);
  } else if (f.GetString("do") == "send" && f.Find("format") != nullptr &&
             f.GetString("format") != "md") {
    a.Set("err", tag);
    a.Set("code", "bad_request");
    a.Set("message", "format must be md, adoc or html");
  } else if (f.GetString("do") == "chat.join" &&
             f.GetString("invite").rfind("vox://refused-", 0) == 0) {
    // As the node refuses a join: a code and no words.
    a.Set("err", tag);
    a.Set("code", f.GetString("invite").substr(14));
    a.Set("message", "");
  } else if (f.GetString("do") == "profile.create" && f.GetString("name") == "Again") {
    // As the node answers a second profile.
    a = parse(R"({"code":"identity_present","message":"на узле уже живёт личность",
                  "present":{"id":"did:vox:me","name":"Anna"}})");
    a.Set("err", tag);
  } else if (f.GetString("do").rfind("knock.", 0) == 0 || f.GetString("do") == "file.send") {
    a.Set("err", tag);
    a.Set("code", "not_available");
    a.Set("message", "not available yet");
  } else {
    a.Set("ok", tag);
    // The empty object is what a successful command prints as "result":{}.
    a.Set("result", json::Value::MakeObject());
  }
  s.pushSealed(a);
}

// Wires a verbEnv to strings and to a scripted node, so a test can check a verb's exit code, its
// messages and the frames it sent. Nothing is dialled until a verb calls env_.open.
class VerbsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep tests that run at the same time out of each other's
    // files.
    dir_ = fs::temp_directory_path() /
           ("vox-verbs-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A process id can come round again, so a directory left by an earlier run is cleared first.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    cred_.IdentityPath = (dir_ / "identity.json").string();
    cred_.Name = "bot";
    cred_.Password = "pw";
    // Only the path is set. A test that wants queued read marks writes the file itself; the others
    // start with no queue file.
    env_.queue = (dir_ / "pending-read").string();
    // Each message gets a newline here, which is why exact comparisons with said_ and printed_ end
    // in "\n".
    env_.say = [this](const std::string& t) { said_ += t + "\n"; };
    env_.print = [this](const std::string& t) { printed_ += t + "\n"; };
    env_.open = [this]() -> Result<std::unique_ptr<agentclient::client>> {
      // Counted before anything can fail, so opened_ == 0 proves that a verb refused its words
      // without trying to dial.
      ++opened_;
      // Every scripted node has a key of its own.
      fs::remove(cred_.IdentityPath);
      // A new script for each link: received() then shows the frames of the latest link and none
      // from earlier runs in the same test.
      script_ = std::make_shared<nodeScript>();
      script_->onRequest = answerAsNode;
      return dialScripted(script_, cred_, true, &facade_);
    };
  }
  void TearDown() override {
    // The facade goes before the directory that holds the identity file used with it.
    facade_.reset();
    fs::remove_all(dir_);
  }
  // The frames the node got after the session was open, as text.
  std::vector<std::string> received() {
    std::vector<std::string> out;
    // No link was opened yet, so there is no script to read.
    if (!script_) return out;
    // The script's list is shared with the node's side, so it is copied under the script's mutex.
    std::lock_guard lk(script_->mu);
    for (const json::Value& f : script_->received) out.push_back(json::Marshal(f).value());
    return out;
  }
  int say(const std::vector<std::string>& words, const std::string& input) {
    std::istringstream in(input);
    return runSay(env_, words, in);
  }

  fs::path dir_;
  agentclient::credentials cred_;
  verbEnv env_;
  // Both grow over the whole test; a test clears said_ where an earlier message could satisfy a
  // later check.
  std::string said_, printed_;
  // Raised by the opener from SetUp; a test that replaces env_.open gets no count.
  int opened_ = 0;
  std::shared_ptr<nodeScript> script_;
  std::unique_ptr<scriptedFacade> facade_;
};

// Three refusals that need no node: text of white space alone, no chat, and an unknown flag. Each
// is exit code 2, the code for a bad command line, where a node's refusal gives 1.
TEST_F(VerbsTest, SayRefusesBeforeAnyLink) {
  EXPECT_EQ(say({"c1"}, " \n\t\n"), 2);
  EXPECT_EQ(say({}, "hi"), 2);
  EXPECT_EQ(say({"c1", "-bogus"}, "hi"), 2);
  EXPECT_EQ(opened_, 0);
  EXPECT_NE(said_.find("text is empty: nothing to send"), std::string::npos);
  EXPECT_NE(said_.find("chat not named"), std::string::npos);
}

// A node that lists its chats and then answers nothing more holds no verb
// for good: each ends with 1 and says what it waited for.
TEST_F(VerbsTest, ASilentNodeEndsTheVerbWithOne) {
  env_.open = [this]() -> Result<std::unique_ptr<agentclient::client>> {
    fs::remove(cred_.IdentityPath);
    script_ = std::make_shared<nodeScript>();
    script_->onRequest = [](nodeScript& n, const json::Value& f) {
      // The chat list must still be answered, or runSay would stop there and never reach the
      // "send" whose missing answer is tested.
      if (f.GetString("watch") == "chats") answerAsNode(n, f);
    };
    auto link = dialScripted(script_, cred_, true, &facade_);
    // Set only on a link that opened; a failed dial is returned as it is. The short limit also
    // shows up in the expected message as "200ms".
    if (link.ok()) (*link)->setAnswerLimitForTest(std::chrono::milliseconds(200));
    return link;
  };
  EXPECT_EQ(say({"c1"}, "hello"), 1);
  EXPECT_NE(said_.find(R"([vox-agent] the node gave no answer to "send" within 200ms)"),
            std::string::npos)
      << said_;
  said_.clear();
  EXPECT_EQ(runCommand(env_, "join", {"https://vox.invalid/i/x"}), 1);
  EXPECT_NE(said_.find(R"([vox-agent] the node gave no answer to "chat.join" within 200ms)"),
            std::string::npos)
      << said_;
}

TEST_F(VerbsTest, SaySendsTheTextAndMarksTheChat) {
  // One JSON object per line, a mark for each of two chats, so the test can tell a mark that was
  // sent from one that must stay.
  VOX_ASSERT_OK(WriteFileAtomic(env_.queue, "{\"chat\":\"c1\",\"until\":4}\n{\"chat\":\"c2\",\"until\":2}\n"));
  struct testCase {
    std::vector<std::string> words;
    std::string input, frame;
    int code;
  };
  // "hello\n\n" loses both newlines, while "a\r\n" keeps its "\r": only "\n" is cut from the end.
  // Without -format the frame says "md", and "-format -" leaves the field out. "bbcode" is not
  // checked by the client: it goes out and the node's refusal makes the exit code 1. The tag is 2
  // because the chat list took 1.
  const std::vector<testCase> cases = {
      {{"c1"}, "hello\n\n", R"({"do":"send","chat":"c1","text":"hello","format":"md","tag":2})", 0},
      {{"c1", "-format", "-", "-reply", "m9"}, "a\r\n",
       R"({"do":"send","chat":"c1","text":"a\r","replyTo":"m9","tag":2})", 0},
      {{"c1", "-format", "bbcode"}, "x", R"({"do":"send","chat":"c1","text":"x","format":"bbcode","tag":2})", 1},
  };
  for (const testCase& tc : cases) {
    SCOPED_TRACE(tc.input);
    capturedOutput out;
    EXPECT_EQ(say(tc.words, tc.input), tc.code);
    auto got = received();
    // Asserted before got[1] is read. It is "at least" because the first run also sends the read
    // mark after frames 0 (the chat list) and 1 (the send).
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got[1], tc.frame);
  }
  // The first run sent c1's mark after its answer; c2's stays queued.
  EXPECT_EQ(*ReadFile(env_.queue), "{\"chat\":\"c2\",\"until\":2}\n");
  EXPECT_NE(said_.find("format must be md, adoc or html"), std::string::npos);
}

TEST_F(VerbsTest, SayTakesIdsOnly) {
  capturedOutput out;
  // "Team" matches a title, yet nothing is sent to it: the verb names the id c1 and ends with 2.
  EXPECT_EQ(say({"Team"}, "hi"), 2);
  EXPECT_EQ(received().size(), 1u);  // the chat list only
  EXPECT_NE(said_.find("is chat c1 \"Team\""), std::string::npos) << said_;
}

TEST_F(VerbsTest, ReadAndChats) {
  {
    capturedOutput out;
    // With no queue file there is nothing to mark, which is a success with a count of 0.
    EXPECT_EQ(runRead(env_, {}), 0);
    EXPECT_EQ(out.take(), std::vector<std::string>{R"({"read":0})"});
  }
  VOX_ASSERT_OK(WriteFileAtomic(env_.queue, "{\"chat\":\"c1\",\"until\":4,\"ids\":[\"m\"]}\n"));
  {
    capturedOutput out;
    EXPECT_EQ(runRead(env_, {"c1"}), 0);
    // One queued line gives 2, so the number is not a count of queue lines; this one carries both
    // "until" and an id.
    EXPECT_EQ(out.take(), std::vector<std::string>{R"({"read":2})"});
  }
  {
    capturedOutput out;
    // A title is refused here with 1, whereas runSay and runSendFile answer a title with 2.
    EXPECT_EQ(runRead(env_, {"Ops"}), 1);
    EXPECT_TRUE(out.take().empty());
    EXPECT_NE(said_.find("read takes a chat id"), std::string::npos);
  }
  {
    capturedOutput out;
    EXPECT_EQ(runChats(env_), 0);
    EXPECT_EQ(out.take(), (std::vector<std::string>{R"({"chat":"c1","title":"Team"})",
                                                    R"({"chat":"c2","title":"Ops"})"}));
  }
}

TEST_F(VerbsTest, CommandFrames) {
  struct testCase {
    std::string verb;
    std::vector<std::string> words;
    std::string frame;  // or the refusal
    bool ok;
  };
  // Words before a flag join into the profile's name, but a word after the flag's value is refused
  // by name. "-k1" is taken as a knock id and not as a flag, and an empty id is refused like a
  // missing one. The frames have no tag yet.
  const std::vector<testCase> cases = {
      {"profile", {"Anna", "Smith", "-lang", "ru"},
       R"({"do":"profile.create","name":"Anna Smith","lang":"ru"})", true},
      {"profile", {"Anna", "-lang", "ru", "Smith"}, "profile: not used: Smith", false},
      {"profile", {"-lang", "ru"}, "profile: name the profile", false},
      {"join", {"vox://inv", "-secret", "pw"}, R"({"do":"chat.join","invite":"vox://inv","password":"pw"})", true},
      {"join", {"a", "b"}, "join: name one invite link", false},
      {"direct", {"did:example"}, R"({"do":"knock.send","to":"did:example","confirmed":true})", true},
      {"direct", {"Bob"}, "direct: address is a DID, not a name (get members <chat> shows them)", false},
      {"direct", {}, "direct: name one DID to knock (get members <chat> shows them)", false},
      {"accept", {"-k1"}, R"({"do":"knock.accept","id":"-k1"})", true},
      {"accept", {}, "accept: name one knock id (knocks shows them)", false},
      {"decline", {""}, "decline: name one knock id (knocks shows them)", false},
  };
  for (const testCase& tc : cases) {
    SCOPED_TRACE(tc.frame);
    std::string flagText;
    auto f = commandFrame(tc.verb, tc.words, &flagText);
    if (tc.ok) {
      VOX_ASSERT_OK(f);
      EXPECT_EQ(json::Marshal(*f).value(), tc.frame);
    } else {
      // Asserted, since the next line reads the error.
      ASSERT_FALSE(f.ok());
      EXPECT_EQ(f.error().text(), tc.frame);
    }
  }
  std::string flagText;
  // A bad flag fails the frame and also fills flagText, whose flag list must name the verb's own
  // -secret.
  EXPECT_FALSE(commandFrame("join", {"x", "-nope"}, &flagText).ok());
  EXPECT_NE(flagText.find("-secret"), std::string::npos) << flagText;
}

TEST_F(VerbsTest, CommandVerbsAnswerOrRefuse) {
  capturedOutput out;
  EXPECT_EQ(runCommand(env_, "accept", {}), 2);
  EXPECT_EQ(opened_, 0);
  EXPECT_EQ(said_, "[vox-agent] accept: name one knock id (knocks shows them)\n");
  EXPECT_EQ(runCommand(env_, "join", {"vox://inv"}), 0);
  // The tag is 1 here: unlike runSay, this verb asks for no chat list first.
  EXPECT_EQ(out.take(), std::vector<std::string>{R"({"ok":1,"result":{}})"});
  EXPECT_EQ(runCommand(env_, "direct", {"did:x"}), 1);
  EXPECT_NE(said_.find("[vox-agent] the node refused (not_available): not available yet"),
            std::string::npos)
      << said_;

  // A join refused with a code alone is said in plain words.
  const std::vector<std::pair<std::string, std::string>> joins = {
      {"join_failed", "the node could not join the chat by this invite (its log names the reason)"},
      {"bad_password", "the invite's password does not fit: give it with -secret"},
      {"invite_foreign", "this personal invite was issued to someone else"},
      {"invite_expired", "the invite has expired: ask for a new one"},
      {"other_code", "the node refused (other_code): "},
  };
  // Each code travels inside the link and comes back from answerAsNode as the refusal.
  // "other_code" has no plain words, so the general form appears, with nothing after its colon.
  for (const auto& [code, words] : joins) {
    SCOPED_TRACE(code);
    said_.clear();
    EXPECT_EQ(runCommand(env_, "join", {"vox://refused-" + code}), 1);
    EXPECT_NE(said_.find(words), std::string::npos) << said_;
  }
  // A second profile is refused; the words point at the command that
  // renames the one there.
  said_.clear();
  EXPECT_EQ(runCommand(env_, "profile", {"Again"}), 1);
  // The name comes from the answer's "present" object, and the node's own message is left out. The
  // exact comparison proves that nothing else was said.
  EXPECT_EQ(said_,
            "[vox-agent] the node has a profile already (\"Anna\"): profile only makes the first one; "
            "to rename it send {\"do\":\"profile.name\",\"name\":\"…\"} on the line bridge\n");
}

TEST_F(VerbsTest, SendFileGivesTheNodeAnAbsolutePath) {
  // Needed twice: as the step in "sub/../a.txt" and below as the directory that is refused as a
  // file.
  fs::create_directories(dir_ / "sub");
  std::ofstream(dir_ / "a.txt") << "x";
  capturedOutput out;
  // The scripted node refuses "file.send", so the exit code is 1 although the frame was built and
  // sent properly.
  EXPECT_EQ(runSendFile(env_, {"c1", "sub/../a.txt", "-text", "see"}, dir_.string()), 1);
  auto got = received();
  ASSERT_EQ(got.size(), 2u);
  // The path is joined to the given working directory and "sub/.." is folded away; "name" is the
  // last part of the path.
  EXPECT_EQ(got[1], R"({"do":"file.send","chat":"c1","attachments":[{"path":")" +
                        (dir_ / "a.txt").string() + R"(","name":"a.txt"}],"text":"see","tag":2})");
  // The node has no files yet and says so.
  EXPECT_NE(said_.find("not available yet"), std::string::npos) << said_;

  struct testCase {
    std::vector<std::string> words;
    std::string message;
  };
  const std::vector<testCase> cases = {
      {{"c1", "sub"}, "is a directory, not a file"},
      {{"c1", "missing"}, "[vox-agent] send-file: stat " + (dir_ / "missing").string()},
      {{"Team", "a.txt"}, "send-file takes a chat id"},
      {{"c1"}, "send-file: name the chat and the file path"},
  };
  for (const testCase& tc : cases) {
    said_.clear();
    // These are faults in the words or the file, so the code is 2, unlike the node's refusal
    // above.
    EXPECT_EQ(runSendFile(env_, tc.words, dir_.string()), 2);
    EXPECT_NE(said_.find(tc.message), std::string::npos) << said_;
  }
}

TEST_F(VerbsTest, Health) {
  capturedOutput out;
  EXPECT_EQ(runHealth(env_, [] { return Result<health>(Error::New("no node")); }), 1);
  EXPECT_EQ(said_, "[vox-agent] no node\n");
  // Only two fields are set; the line must still show "relays" and "unread", as 0.
  EXPECT_EQ(runHealth(env_, [] {
              health h;
              h.online = true;
              h.chats = 2;
              return Result<health>(h);
            }),
            0);
  // The whole of printed_ is compared, so this also proves that the failed call before it printed
  // no record through env_.print.
  EXPECT_EQ(printed_, "{\"online\":true,\"relays\":0,\"chats\":2,\"unread\":0}\n");
}

}  // namespace
}  // namespace vox::agent
