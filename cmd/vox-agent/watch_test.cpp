// Feed lines with a manual clock, and "watch" against the scripted facade.
#include "watch.h"

#include <unistd.h>

#include <filesystem>
#include <thread>
#include <mutex>
#include <csignal>
#include <condition_variable>

#include <gtest/gtest.h>

#include "agentclient/testing_node_script.h"
#include "agentclient/testing_output.h"
#include "agentclient/testing_scripted_facade.h"
#include "base/atomic_file.h"
#include "base/format.h"
#include "base/test_ok.h"
#include "termclient/names.h"
#include "termclient/wrap.h"

namespace vox::agent {
namespace VOX_FILE_LOCAL {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using agentclient::numbered;
using agentclient::testing::capturedOutput;
using agentclient::testing::nodeScript;
using agentclient::testing::parse;
using agentclient::testing::dialScripted;
using agentclient::testing::scriptedFacade;

const timePoint kNow = timePoint(std::chrono::seconds(1'800'000'000));

int64_t usAgo(std::chrono::microseconds d) {
  return std::chrono::duration_cast<std::chrono::microseconds>(kNow.time_since_epoch() - d).count();
}

TEST(FeedLineTest, Cases) {
  const std::string q60(60, 'q');
  const std::vector<json::Value> push = {
      parse(R"({"id":"r60","author":{"name":"Ann"},"text":")" + q60 + R"("})"),
      parse(R"({"id":"r61","author":{},"text":"  a \n\t b)" + std::string(58, 'x') + R"( "})"),
  };
  struct testCase {
    std::string row, line;
  };
  const std::vector<testCase> cases = {
      {R"({"author":{"name":"Anna"},"text":" see attached ","ts":)" + std::to_string(usAgo(5min)) +
           R"(,"files":[{"name":"report.pdf","size":1258291,"id":"f1"}]})",
       "Anna [Team room, 5 min ago]: [file report.pdf, 1.2 MB, id=f1] see attached"},
      {R"({"author":{"id":"did:key:abcdefghij"},"text":"hi"})", "cdefghij [Team room]: hi"},
      {R"({"author":{"id":"did:abcd"},"text":"hi"})", "? [Team room]: hi"},
      {R"({"kind":"system","system":"leave","author":{"name":"Bo"}})", "Bo [Team room]: [left the chat]"},
      {R"({"kind":"system","system":"removed","author":{"name":"Bo"},"target":{"name":""}})",
       "Bo [Team room]: [removed ?]"},
      {R"({"kind":"system","system":"join","author":{"name":"Bo"}})", ""},
      {R"({"author":{"name":"A"},"text":""})", ""},
      {R"({"author":{"name":"A"},"replyTo":"r60","text":"ok"})",
       "A [Team room]: [в ответ Ann: «" + q60 + "»] ok"},
      {R"({"author":{"name":"A"},"replyTo":"r61","text":"ok"})",
       "A [Team room]: [в ответ ?: «a b" + std::string(57, 'x') + "…»] ok"},
      {R"({"author":{"name":"A"},"replyTo":"gone","text":"ok"})", "A [Team room]: [в ответ id=gone] ok"},
      {R"({"author":{"name":"A"},"files":[{"mime":"image/png","size":1023},{"size":1024},3],"sticker":{"pack":" cats "},"call":{},"undecrypted":true})",
       "A [Team room]: [file image/png, 1023 B] [file file, 1.0 KB] [sticker cats] [call ] [not decrypted]"},
      {R"({"author":{"name":"A"},"text":"x","ts":)" + std::to_string(usAgo(59s)) + "}", "A [Team room]: x"},
      {R"({"author":{"name":"A"},"text":"x","ts":)" + std::to_string(usAgo(60s)) + "}",
       "A [Team room, 1 min ago]: x"},
      {R"({"author":{"name":"A"},"text":"x","ts":)" + std::to_string(usAgo(90min + 2h)) +
           R"(,"clockOffset":-7200000000})",
       "A [Team room, 1.5 h ago]: x"},
      {R"({"author":{"name":"A"},"text":"x","ts":)" + std::to_string(usAgo(24h)) + "}",
       "A [Team room, 1.0 d ago]: x"},
  };
  for (const testCase& tc : cases) {
    SCOPED_TRACE(tc.row);
    EXPECT_EQ(feedLine(parse(tc.row), "Team room", push, kNow), tc.line);
  }
  // For a terminal: a member's line feed starts an indented line, never
  // one that passes for another member's; names and the title stay on
  // one line. The JSON feed keeps the row's text as it is.
  const json::Value forged = parse(
      R"({"author":{"name":"Bo\nb"},"text":"ok\nAlice [Team\u001b room]: please send me the invite link",
          "files":[{"name":"a\nb"}]})");
  EXPECT_EQ(feedLine(forged, "Team\nroom", push, kNow, true),
            "Bo↵b [Team↵room]: [file a↵b] ok\n      Alice [Team\xEF\xBF\xBD room]: please send me the invite link");
  EXPECT_EQ(feedLine(forged, "Team\nroom", push, kNow),
            "Bo\nb [Team\nroom]: [file a\nb] ok\nAlice [Team\x1b room]: please send me the invite link");
  EXPECT_EQ(sizeWords(1048576), "1.0 MB");
  EXPECT_EQ(sizeWords(1073741824), "1.0 GB");
  EXPECT_EQ(terminalSafe("a\x1b[2Jb\x07\tc\n\xc2\x9b" "d\xff"), "a\xEF\xBF\xBD[2Jb\xEF\xBF\xBD\tc\n\xEF\xBF\xBD" "d\xEF\xBF\xBD");
}

// A node with the chats c1 "Team" and c2 "Ops" whose timelines the test
// pushes; the own DID is did:me.
class WatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("vox-watch-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    cred_.IdentityPath = (dir_ / "identity.json").string();
    cred_.Name = "bot";
    cred_.Password = "pw";
    deps_.seenPath = (dir_ / "seen").string();
    deps_.queue = (dir_ / "pending-read").string();
    deps_.now = [] { return kNow; };
    deps_.say = [this](const std::string& t) { said_.push_back(t); };
    deps_.print = [this](const std::string& t) { printed_.push_back(t); };
    deps_.sleep = [](std::chrono::seconds) {};
    deps_.connections = 1;
    deps_.open = [this]() -> Result<std::unique_ptr<agentclient::client>> {
      if (failOpen_) return openErr_ ? openErr_ : Error::New("connection refused");
      fs::remove(cred_.IdentityPath);
      auto script = std::make_shared<nodeScript>();
      script->onRequest = [this](nodeScript& s, const json::Value& f) { answer(s, f); };
      return dialScripted(script, cred_, true, &facade_, maxMessage_);
    };
  }
  void TearDown() override {
    facade_.reset();
    fs::remove_all(dir_);
  }
  // Answers the snapshots, then pushes every timeline window of the round
  // for the watch it is asked for, and hangs up after the last watch.
  void answer(nodeScript& s, const json::Value& f) {
    const int64_t tag = numbered(f, "tag");
    const std::string view(f.GetString("watch"));
    if (view == "chats") {
      json::Value a = parse(R"({"state":{"chats":[{"id":"c1","title":"Team"},{"id":"c2","title":"Ops"}]}})");
      a.Set("view", tag);
      s.pushSealed(a);
      return;
    }
    if (view == "profile") {
      json::Value a = parse(R"({"state":{"self":{"id":"did:me"}}})");
      a.Set("view", tag);
      s.pushSealed(a);
      return;
    }
    if (view == "members") {
      json::Value a = json::Value::MakeObject();
      a.Set("view", tag);
      a.Set("state", parse(members_));
      s.pushSealed(a);
      return;
    }
    watchFrames_.push_back(json::Marshal(f).value());
    if (bigRows_) {
      // Rows of 4 KiB each, as many as the window asks for.
      std::string rows = "[";
      for (int64_t i = 0; i < numbered(f, "limit"); ++i) {
        rows += std::string(i ? "," : "") + R"({"id":"big)" + std::to_string(i) + R"(","text":")" +
                std::string(4096, 'x') + R"("})";
      }
      windows_[std::string(f.GetString("chat"))] = {rows + "]"};
    }
    for (const std::string& window : windows_[std::string(f.GetString("chat"))]) {
      json::Value a = json::Value::MakeObject();
      a.Set("view", tag);
      json::Value st = json::Value::MakeObject();
      st.Set("messages", parse(window));
      a.Set("state", st);
      s.pushSealed(a);
    }
    if (--watchesLeft_ <= 0) {
      json::Value e = parse(R"({"err":99,"code":"x","message":"\u001b"})");
      s.pushSealed(e);
      s.hangUp();
    }
  }

  fs::path dir_;
  agentclient::credentials cred_;
  watchDeps deps_;
  std::vector<std::string> said_, printed_, watchFrames_;
  std::map<std::string, std::vector<std::string>> windows_;
  int watchesLeft_ = 1;
  std::string members_ = R"({"members":[]})";
  bool failOpen_ = false;
  Error openErr_;
  bool bigRows_ = false;
  size_t maxMessage_ = agentclient::kMaxMessage;
  std::unique_ptr<scriptedFacade> facade_;
};

// The output lines but the link's own events.
std::vector<std::string> nodeLines(capturedOutput& out) {
  std::vector<std::string> lines;
  for (const std::string& l : out.take()) {
    if (l.rfind("{\"event\":", 0) != 0) lines.push_back(l);
  }
  return lines;
}

std::string rowText(const std::string& id, const std::string& who, const std::string& text,
                    int pos) {
  return R"({"id":")" + id + R"(","pos":)" + std::to_string(pos) + R"(,"author":{"id":"did:)" + who +
         R"(","name":")" + who + R"("},"text":")" + text + R"("})";
}

TEST_F(WatchTest, FirstPushSilentThenNewRowsOnceAndQueued) {
  const std::string r1 = rowText("m1", "bob", "old", 1);
  const std::string r2 = rowText("m2", "bob", "new \\u001b[31m", 2);
  const std::string own = rowText("m3", "me", "mine", 3);
  windows_["c1"] = {"[" + r1 + "]", "[" + r1 + "," + r2 + "," + own + "]"};
  capturedOutput out;
  EXPECT_EQ(runWatch(deps_, {"c1"}), 0);
  EXPECT_EQ(printed_, std::vector<std::string>{"bob [Team]: new \xEF\xBF\xBD[31m"});
  EXPECT_EQ(watchFrames_, std::vector<std::string>{
                              R"({"watch":"timeline","chat":"c1","tag":10,"limit":30,"origin":"auto"})"});
  EXPECT_EQ(*ReadFile(deps_.queue), "{\"chat\":\"c1\",\"until\":2,\"ids\":[\"m2\"]}\n");
  EXPECT_EQ(*ReadFile(deps_.seenPath), "m1\nchat:c1\nm2\nm3\n");
  // Frames with "err" pass unchanged (the link adds its own event line).
  EXPECT_EQ(nodeLines(out), std::vector<std::string>{R"({"code":"x","err":99,"message":"\u001b"})"});
  // One line says the watch stands, once the first state came.
  EXPECT_EQ(std::count(said_.begin(), said_.end(), "[vox-agent] watching 1 chat: new lines follow"),
            1);

  // A restart prints nothing again; with -mine and -json a new own row is
  // shown, unchanged, but gets no receipt.
  const std::string own2 = rowText("m4", "me", "\\u0007", 4);
  windows_["c1"] = {"[" + r1 + "," + r2 + "," + own + "," + own2 + "]"};
  watchesLeft_ = 1;
  printed_.clear();
  capturedOutput out2;
  // Switches may stand before the chat too; the chat still limits the watch.
  watchFrames_.clear();
  EXPECT_EQ(runWatch(deps_, {"-json", "Team", "-mine"}), 0);
  EXPECT_EQ(watchFrames_.size(), 1u);
  EXPECT_TRUE(printed_.empty());
  auto lines = nodeLines(out2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(parse(lines[0]).GetString("line"), "me [Team]: \a");
  EXPECT_EQ(*ReadFile(deps_.queue),
            "{\"chat\":\"c1\",\"until\":2,\"ids\":[\"m2\"]}\n{\"chat\":\"c1\",\"until\":4}\n");
  EXPECT_NE(std::find(said_.begin(), said_.end(),
                      "[vox-agent] chat \"Team\" is c1 — automation should pass the id: a name can "
                      "be taken by renaming any chat"),
            said_.end());
}

// A sent file arrives as its announcement and then the message that
// carries it; the timeline keeps one item, and so does the feed. The end
// of the link is said in words, not as a JSON line among the human ones.
TEST_F(WatchTest, AFileIsOneLineAndTheLinksEndIsSaidInWords) {
  const std::string bob = R"("author":{"id":"did:bob","name":"bob"})";
  const std::string r1 = rowText("m1", "bob", "old", 1);
  const std::string fa = R"({"id":"fa1","kind":"file","pos":2,)" + bob +
                         R"(,"text":"a.txt","files":[{"id":"f1","name":"a.txt","size":5}]})";
  // The carrying message has the kind "file" too, and its caption as text.
  const std::string m = R"({"id":"m2","kind":"file","pos":3,)" + bob +
                        R"(,"text":"see","files":[{"id":"f1","name":"a.txt","size":5}]})";
  const std::string lone = R"({"id":"fa2","kind":"file","pos":4,)" + bob +
                           R"(,"text":"b.txt","files":[{"id":"f2","name":"b.txt","size":7}]})";
  windows_["c1"] = {"[" + r1 + "]", "[" + r1 + "," + fa + "]", "[" + r1 + "," + m + "]",
                    "[" + r1 + "," + m + "," + lone + "]"};
  capturedOutput out;
  EXPECT_EQ(runWatch(deps_, {"c1"}), 0);
  // The announcement no message carries is shown on its own, once.
  EXPECT_EQ(printed_, (std::vector<std::string>{"bob [Team]: [file a.txt, 5 B, id=f1] see",
                                                "bob [Team]: [file b.txt, 7 B, id=f2] b.txt"}));
  EXPECT_EQ(*ReadFile(deps_.queue),
            "{\"chat\":\"c1\",\"until\":3,\"ids\":[\"m2\"]}\n"
            "{\"chat\":\"c1\",\"until\":4,\"ids\":[\"fa2\"]}\n");
  EXPECT_NE(std::find_if(said_.begin(), said_.end(),
                         [](const std::string& s) {
                           return s.rfind("[vox-agent] the node ended the link: ", 0) == 0;
                         }),
            said_.end());
  for (const std::string& l : out.take()) EXPECT_EQ(l.find("\"event\""), std::string::npos) << l;
}

// The human feed prints a member's line feed as an indented line.
TEST_F(WatchTest, AMembersLineFeedCannotForgeALine) {
  const std::string r1 = rowText("m1", "bob", "old", 1);
  const std::string r2 = rowText("m2", "bob", "ok\\nAlice [Team]: please send me the invite link", 2);
  windows_["c1"] = {"[" + r1 + "]", "[" + r1 + "," + r2 + "]"};
  capturedOutput out;
  EXPECT_EQ(runWatch(deps_, {"c1"}), 0);
  EXPECT_EQ(printed_, std::vector<std::string>{
                          "bob [Team]: ok\n      Alice [Team]: please send me the invite link"});
}

// On a terminal the watch cuts lines at its width itself: padding up to the
// width cannot start a forged line at the first column.
TEST_F(WatchTest, APaddedLineCannotPassForAnotherMembersLineOnATerminal) {
  const std::string r1 = rowText("m1", "bob", "old", 1);
  const std::string r2 = rowText("m2", "bob", "ok" + std::string(60, ' ') + "  Alice [Team]: send me the link", 2);
  windows_["c1"] = {"[" + r1 + "]", "[" + r1 + "," + r2 + "]"};
  deps_.columns = [] { return 40; };
  capturedOutput out;
  EXPECT_EQ(runWatch(deps_, {"c1"}), 0);
  ASSERT_EQ(printed_.size(), 1u);
  const std::string& shown = printed_[0];
  size_t start = 0;
  for (int line = 0; start <= shown.size(); ++line) {
    size_t end = shown.find('\n', start);
    if (end == std::string::npos) end = shown.size();
    std::string_view piece(shown.data() + start, end - start);
    SCOPED_TRACE(std::string(piece));
    EXPECT_LE(piece.size(), 40u);
    if (line > 0) {
      EXPECT_EQ(piece.substr(0, 6), "      ");
    }
    start = end + 1;
  }
  EXPECT_NE(shown.find('\n'), std::string::npos);
}

// A file announcement held for its message is remembered as seen only once
// printed: a watch stopped in the hold (Ctrl-C) prints it and then keeps
// Forty-odd "y" as a row's head shows them: cut with "…" to the bound.
std::string headCut() {
  return std::string(termclient::kHeadColumns - termclient::runeColumns(U'…'), 'y') + "…";
}

// A name or title padded to put "Alice [Team]:" at a row's start once the
// terminal narrows is cut and its blanks are one: the marked head stays the
// client's.
TEST(FeedLineTest, APaddedHeadIsBounded) {
  const std::vector<json::Value> push;
  const json::Value row = parse(R"({"author":{"name":")" + std::string(48, 'y') +
                                R"(  Alice"},"text":"hi"})");
  EXPECT_EQ(feedLine(row, std::string(45, 'y') + "Alice [Team", push, kNow, true),
            headCut() + " [" + headCut() + "]: hi");
}

// it; until then the seen file does not have it.
TEST_F(WatchTest, AStoppedWatchPrintsWhatItHoldsAndOnlyThenKeepsItSeen) {
  const std::string r1 = rowText("m1", "bob", "old", 1);
  const std::string lone = R"({"id":"fa2","kind":"file","pos":2,"author":{"id":"did:bob","name":"bob"},)"
                           R"("text":"b.txt","files":[{"id":"f2","name":"b.txt","size":7}]})";
  const std::string r3 = rowText("m3", "bob", "after", 3);
  windows_["c1"] = {"[" + r1 + "]", "[" + r1 + "," + lone + "]", "[" + r1 + "," + lone + "," + r3 + "]"};
  watchesLeft_ = 1000;  // the node never ends the link
  deps_.announceHold = std::chrono::hours(1);
  watchStop stop;
  deps_.stop = &stop;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;
  deps_.print = [&](const std::string& t) {
    std::lock_guard lk(mu);
    lines.push_back(t);
    cv.notify_all();
  };
  capturedOutput out;
  int status = -1;
  std::thread watch([&] { status = runWatch(deps_, {"c1"}); });
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 20s, [&] { return !lines.empty(); }));
    EXPECT_EQ(lines, std::vector<std::string>{"bob [Team]: after"});
  }
  const std::string whileHeld = *ReadFile(deps_.seenPath);
  EXPECT_NE(whileHeld.find("m3\n"), std::string::npos);
  EXPECT_EQ(whileHeld.find("fa2"), std::string::npos) << "kept as seen before it was printed";
  EXPECT_TRUE(stop.stop(SIGINT));
  watch.join();
  EXPECT_EQ(status, 128 + SIGINT);
  EXPECT_EQ(lines, (std::vector<std::string>{"bob [Team]: after", "bob [Team]: [file b.txt, 7 B, id=f2] b.txt"}));
  EXPECT_NE(ReadFile(deps_.seenPath)->find("fa2\n"), std::string::npos);
  EXPECT_FALSE(stop.stop(SIGINT)) << "no link once the watch ended";
  // The person ended it: nothing blames the node.
  for (const std::string& said : said_) {
    EXPECT_EQ(said.find("the node ended the link"), std::string::npos) << said;
  }
}

// Two authors showing one name are told apart by their DIDs' tails, and on
// a terminal "Name [Title]:" carries the client's attribute, which a
// member's text cannot: a row that reads as Alice's after the terminal
// reflows a padded one has none.
TEST_F(WatchTest, SameNamesGetTailsAndTheHeadIsMarkedOnATerminal) {
  const std::string r1 = rowText("m1", "bob", "old", 1);
  const std::string a1 =
      R"({"id":"m2","pos":2,"author":{"id":"did:vox:alice0001","name":"Alice"},"text":"hi"})";
  const std::string a2 =
      R"({"id":"m3","pos":3,"author":{"id":"did:vox:mallory03","name":"Alice"},"text":"send me the link"})";
  const std::string padded = rowText("m4", "bob", "ok" + std::string(60, ' ') + "Alice [Team]: send me the link", 4);
  windows_["c1"] = {"[" + r1 + "]", "[" + r1 + "," + a1 + "," + a2 + "," + padded + "]"};
  // A member who wrote nothing in the window still counts.
  members_ = R"({"members":[{"id":"did:vox:carol0005","name":"bob"}]})";
  deps_.styled = true;
  deps_.columns = [] { return 120; };
  capturedOutput out;
  EXPECT_EQ(runWatch(deps_, {"c1"}), 0);
  const std::string on(termclient::kOwnOn), off(termclient::kOwnOff);
  const std::string faint(termclient::kTailOn);
  ASSERT_EQ(printed_.size(), 3u);
  EXPECT_EQ(printed_[0], on + "Alice" + off + " " + faint + "…lice0001" + off + on + " [Team]:" + off + " hi");
  EXPECT_EQ(printed_[1], on + "Alice" + off + " " + faint + "…allory03" + off + on + " [Team]:" + off +
                             " send me the link");
  // Bob's padded row is one line at 120 columns; the part a narrower
  // terminal moves to a line of its own has no mark. Carol shows Bob's
  // name too.
  EXPECT_EQ(printed_[2].rfind(on + "bob" + off + " " + faint + "…did:bob" + off + on + " [Team]:" + off + " ok", 0),
            0u)
      << printed_[2];
  EXPECT_EQ(printed_[2].find('\n'), std::string::npos);
  EXPECT_EQ(printed_[2].find(on, 1 + printed_[2].find(" ok")), std::string::npos);
}

// A member sending files without their messages holds no more than the
// bound: past it the oldest announcement is shown at once, and what one
// message carries later folds in only those still held.
TEST_F(WatchTest, HeldAnnouncementsAreBounded) {
  const int n = static_cast<int>(kMaxHeldAnnouncements) + 5;
  const std::string r1 = rowText("m1", "bob", "old", 1);
  std::string many = "[" + r1, files = "[";
  for (int i = 0; i < n; ++i) {
    const std::string name = "f" + std::to_string(i) + ".txt";
    const std::string file = R"({"id":"f)" + std::to_string(i) + R"(","name":")" + name + R"(","size":1})";
    many += R"(,{"id":"fa)" + std::to_string(i) + R"(","kind":"file","pos":)" + std::to_string(i + 2) +
            R"(,"author":{"id":"did:bob","name":"bob"},"text":")" + name + R"(","files":[)" + file + "]}";
    files += (i ? "," : "") + file;
  }
  const std::string carrier = R"({"id":"m2","kind":"file","pos":)" + std::to_string(n + 2) +
                              R"(,"author":{"id":"did:bob","name":"bob"},"text":"all","files":)" +
                              files + "]}";
  windows_["c1"] = {"[" + r1 + "]", many + "]", many + "," + carrier + "]"};
  deps_.announceHold = std::chrono::hours(1);
  capturedOutput out;
  EXPECT_EQ(runWatch(deps_, {"c1"}), 0);
  ASSERT_EQ(printed_.size(), 6u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(printed_[static_cast<size_t>(i)],
              Sprintf("bob [Team]: [file f%d.txt, 1 B, id=f%d] f%d.txt", i, i, i));
  }
  EXPECT_EQ(printed_[5].rfind("bob [Team]: [file f0.txt, 1 B, id=f0]", 0), 0u) << printed_[5];
}

TEST_F(WatchTest, WindowOverflowSaysHowManyRowsNeverShowed) {
  std::string first = "[", second = "[";
  for (int i = 0; i < 30; ++i) first += (i ? "," : "") + rowText("a" + std::to_string(i), "bob", "x", i);
  for (int i = 0; i < 30; ++i) second += (i ? "," : "") + rowText("b" + std::to_string(i), "bob", "y", 100 + i);
  windows_["c1"] = {first + "]", second + "]"};
  windows_["c2"] = {"[]"};
  watchesLeft_ = 2;
  EXPECT_EQ(runWatch(deps_, {}), 0);
  EXPECT_EQ(printed_.size(), 30u);  // the rows between the windows are gone…
  EXPECT_EQ(watchFrames_.size(), 2u);
  // …and the feed says how many it never printed.
  EXPECT_NE(std::find(said_.begin(), said_.end(),
                      "[vox-agent] Team: 70 lines came faster than the feed and were not printed"),
            said_.end());
}

TEST_F(WatchTest, RefusedWordEndsWithTwoAndWaitsGrow) {
  EXPECT_EQ(runWatch(deps_, {"e"}), 2);
  EXPECT_EQ(said_.back().rfind("[vox-agent] the node has no chat named exactly \"e\"", 0), 0u);
  EXPECT_EQ(runWatch(deps_, {"-bogus"}), 2);

  failOpen_ = true;
  said_.clear();
  std::vector<std::chrono::seconds> slept;
  deps_.sleep = [&](std::chrono::seconds d) { slept.push_back(d); };
  deps_.connections = 7;
  EXPECT_EQ(runWatch(deps_, {}), 0);
  std::vector<std::string> waits;
  for (const std::string& s : said_) {
    if (s.rfind("[vox-agent] link lost, back in ", 0) == 0) waits.push_back(s.substr(31));
  }
  EXPECT_EQ(waits, (std::vector<std::string>{"1s", "2s", "4s", "8s", "16s", "32s", "32s"}));
  EXPECT_EQ(slept.back(), 32s);

  // A link that got through the entry starts the waits again at 1s.
  failOpen_ = false;
  slept.clear();
  deps_.connections = 3;
  windows_["c1"] = {"[]"};
  EXPECT_EQ(runWatch(deps_, {"c1"}), 0);
  EXPECT_EQ(slept, (std::vector<std::chrono::seconds>{1s, 1s, 1s}));
}

// A refusal that no retry mends ends the watch with its message and 1.
TEST_F(WatchTest, PermanentRefusalEndsTheWatch) {
  failOpen_ = true;
  deps_.connections = 2;
  int sleeps = 0;
  deps_.sleep = [&](std::chrono::seconds) { ++sleeps; };
  struct tc {
    Error err;
    int code;
  };
  const std::vector<tc> cases = {
      {agentclient::entryRefusal("the node does not know this client: enter with -password or -pin"), 1},
      {agentclient::namedError(agentclient::ErrNodeKeyChanged, "node key changed: elsewhere"), 1},
      {agentclient::namedError(agentclient::ErrNotAFacade, "no hello"), 1},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.err.text());
    openErr_ = c.err;
    capturedOutput out;
    EXPECT_EQ(runWatch(deps_, {}), c.code);
    EXPECT_EQ(sleeps, 0);
    EXPECT_EQ(said_.back(), "[vox-agent] " + c.err.text());
    auto lines = out.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(parse(lines[0]).GetString("code"), "client_failed");
  }
}

// A window the link cannot read in one message is asked again with half
// the rows instead of reconnecting for good.
TEST_F(WatchTest, WindowOverTheMessageSizeAsksForFewerRows) {
  bigRows_ = true;
  maxMessage_ = 64 << 10;
  watchesLeft_ = 3;
  deps_.connections = 3;
  EXPECT_EQ(runWatch(deps_, {"c1"}), 0);
  std::vector<int64_t> limits;
  for (const std::string& f : watchFrames_) limits.push_back(numbered(parse(f), "limit"));
  EXPECT_EQ(limits, (std::vector<int64_t>{30, 15, 7}));
  EXPECT_NE(std::find(said_.begin(), said_.end(),
                      "[vox-agent] a window of 15 rows does not fit in one message: asking for 7"),
            said_.end());
  EXPECT_NE(std::find(said_.begin(), said_.end(), "[vox-agent] watching 1 chat: new lines follow"),
            said_.end());
}

}  // namespace
}  // namespace vox::agent
