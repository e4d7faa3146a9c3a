// "fetch" against the scripted facade, with the byte download stood in.
#include "fetch.h"

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "agentclient/testing_node_script.h"
#include "agentclient/testing_output.h"
#include "agentclient/testing_scripted_facade.h"
#include "base/atomic_file.h"
#include "base/format.h"
#include "base/test_ok.h"
#include "httpclient/testing_canned_server.h"
#include "testing/site/site.h"

namespace vox::agent {
namespace VOX_FILE_LOCAL {

namespace fs = std::filesystem;
using agentclient::numbered;
using agentclient::testing::capturedOutput;
using agentclient::testing::nodeScript;
using agentclient::testing::parse;
using agentclient::testing::dialScripted;
using agentclient::testing::scriptedFacade;

class FetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("vox-fetch-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    cwd_ = fs::current_path();
    fs::current_path(dir_);
    cred_.IdentityPath = (dir_ / "identity.json").string();
    cred_.Name = "bot";
    cred_.Password = "pw";
    deps_.facade = "wss://node.example:9443/rerave";
    deps_.env.say = [this](const std::string& t) { said_ += t + "\n"; };
    deps_.env.print = [](const std::string&) {};
    deps_.now = [this] { return now_; };
    deps_.sleep = [this](std::chrono::seconds d) {
      slept_.push_back(d);
      now_ += d;
    };
    // Stands in for the byte endpoint; no bytes: the body breaks off after
    // a part of it has reached the file.
    deps_.download = [this](const std::string& url, const std::string& token,
                            std::string* path) -> Result<int64_t> {
      fetchedURL_ = url;
      fetchedToken_ = token;
      VOX_EXPECT_OK(WriteFileAtomic(*path, bytes_.empty() ? "part" : bytes_));
      if (bytes_.empty()) return Error::New("the node did not give the bytes: reset");
      return static_cast<int64_t>(bytes_.size());
    };
    deps_.env.open = [this]() -> Result<std::unique_ptr<agentclient::client>> {
      ++opened_;
      fs::remove(cred_.IdentityPath);
      script_ = std::make_shared<nodeScript>();
      script_->onRequest = [this](nodeScript& s, const json::Value& f) { answer(s, f); };
      return dialScripted(script_, cred_, true, &facade_);
    };
  }
  void TearDown() override {
    facade_.reset();
    fs::current_path(cwd_);
    fs::remove_all(dir_);
  }

  // Chats c1 "Team" and c2 "Ops"; c1 holds three files. The download
  // stalls stalls_ times before the bytes are there.
  void answer(nodeScript& s, const json::Value& f) {
    const int64_t tag = numbered(f, "tag");
    json::Value a = json::Value::MakeObject();
    const std::string_view view = f.GetString("watch"), cmd = f.GetString("do");
    if (view == "chats") {
      a = parse(R"({"state":{"chats":[{"id":"c1","title":"Team"},{"id":"c2","title":"Ops"}]}})");
      a.Set("view", tag);
    } else if (view == "files") {
      a = parse(R"({"state":{"files":[7,{"id":"f1","name":)" + json::Marshal(json::Value(f1Name_)).value() +
                R"(,"size":)" + std::to_string(f1Size_) + R"(},
        {"id":"f2","name":"..","size":3},{"id":"f3","size":"many"}]}})");
      a.Set("view", tag);
    } else if (cmd == "file.download" && stalls_ > 0) {
      --stalls_;
      a = parse(R"({"result":{"stalled":"no member online"}})");
      a.Set("ok", tag);
    } else if (cmd == "file.open") {
      a = parse(ticketResult_);
      a.Set("ok", tag);
    } else {
      a.Set("ok", tag);
      a.Set("result", json::Value::MakeObject());
    }
    s.pushSealed(a);
  }
  std::vector<std::string> commands() {
    std::vector<std::string> out;
    if (!script_) return out;
    std::lock_guard lk(script_->mu);
    for (const json::Value& f : script_->received) {
      if (!f.GetString("do").empty()) out.emplace_back(f.GetString("do"));
    }
    return out;
  }

  fs::path dir_, cwd_;
  agentclient::credentials cred_;
  fetchDeps deps_;
  std::string said_;
  int opened_ = 0;
  int stalls_ = 0;
  std::string bytes_ = std::string(1000, 'b');
  int64_t f1Size_ = 1000;
  std::string f1Name_ = "../../etc/passwd";
  std::string ticketResult_ = R"({"result":{"url":"/file/t1","token":"tok"}})";
  std::string fetchedURL_, fetchedToken_;
  std::chrono::system_clock::time_point now_{std::chrono::seconds(1000)};
  std::vector<std::chrono::seconds> slept_;
  std::shared_ptr<nodeScript> script_;
  std::unique_ptr<scriptedFacade> facade_;
};

TEST_F(FetchTest, WrongWordsFlagsAndAddressesEndWithTwoBeforeAnyLink) {
  struct testCase {
    std::vector<std::string> words;
    std::string facade, message;
  };
  const std::vector<testCase> cases = {
      {{"c1"}, "", "fetch: name the chat and the file id (watch prints it as id=…)\n"},
      {{"c1", "f1", "x", "-o", "a"}, "", "fetch: name the chat and the file id"},
      {{"c1", "f1", "-wait", "soon"}, "", "-wait"},
      {{"c1", "f1"}, "http://127.0.0.1:7777/rerave", "expected ws:// or wss://"},
  };
  for (const testCase& tc : cases) {
    said_.clear();
    deps_.facade = tc.facade.empty() ? "ws://127.0.0.1:7777/rerave" : tc.facade;
    EXPECT_EQ(runFetch(deps_, tc.words), 2) << tc.message;
    EXPECT_NE(said_.find(tc.message), std::string::npos) << said_;
  }
  EXPECT_EQ(said_.rfind("[vox-agent] facade address \"http://", 0), 0u) << said_;
  EXPECT_EQ(opened_, 0);
}

TEST_F(FetchTest, WaitsThroughStallsThenSavesUnderTheSafeName) {
  stalls_ = 3;
  capturedOutput out;
  ASSERT_EQ(runFetch(deps_, {"Team", "f1"}), 0) << said_;
  // The title resolves with a note, each stall is reported and waited out.
  EXPECT_EQ(said_.rfind("[vox-agent] chat \"Team\" is c1", 0), 0u) << said_;
  size_t waits = 0;
  for (size_t at = 0; (at = said_.find("[vox-agent] waiting for the bytes: the download waits "
                                       "(no member online) and resumes by itself", at)) !=
                      std::string::npos;
       ++at) {
    ++waits;
  }
  EXPECT_EQ(waits, 3u) << said_;
  EXPECT_EQ(slept_, std::vector<std::chrono::seconds>(3, std::chrono::seconds(3)));
  EXPECT_EQ(commands(), (std::vector<std::string>{"file.download", "file.download",
                                                  "file.download", "file.download",
                                                  "file.open"}));
  EXPECT_EQ(fetchedURL_, "https://node.example:9443/file/t1");
  EXPECT_EQ(fetchedToken_, "tok");
  EXPECT_EQ(ReadFile((dir_ / "passwd").string()).value(), bytes_);
  EXPECT_EQ(out.take(), (std::vector<std::string>{
                            R"({"chat":"c1","fetched":"passwd","file":"f1","name":"../../etc/passwd","size":1000})"}));
  // Nothing but the file itself is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2);
}

TEST_F(FetchTest, RefusalsAfterTheLinkIsOpen) {
  // A file the chat does not hold: the node is never asked for bytes.
  EXPECT_EQ(runFetch(deps_, {"Team", "f9"}), 2);
  EXPECT_NE(said_.find("[vox-agent] no file f9 in chat Team"), std::string::npos) << said_;
  EXPECT_TRUE(commands().empty());

  // No wait: the first stall ends the verb at once.
  said_.clear();
  stalls_ = 1;
  EXPECT_EQ(runFetch(deps_, {"c1", "f1", "-wait", "0s"}), 1);
  EXPECT_NE(said_.find("[vox-agent] the bytes did not arrive in 0s: the download waits "
                       "(no member online) and resumes by itself"),
            std::string::npos)
      << said_;
  EXPECT_TRUE(slept_.empty());

  // A stall that outlasts the wait.
  said_.clear();
  stalls_ = 100;
  EXPECT_EQ(runFetch(deps_, {"c1", "f1", "-wait", "10s"}), 1);
  EXPECT_EQ(slept_.size(), 4u);
  EXPECT_NE(said_.find("the bytes did not arrive in 10s"), std::string::npos) << said_;

  // No ticket, and a download that fails.
  stalls_ = 0;
  said_.clear();
  ticketResult_ = R"({"result":{"token":"tok"}})";
  EXPECT_EQ(runFetch(deps_, {"c1", "f1"}), 1);
  EXPECT_NE(said_.find("[vox-agent] the node gave no ticket for the bytes"), std::string::npos);
  ticketResult_ = R"({"result":{"url":"/file/t1"}})";
  bytes_.clear();
  EXPECT_EQ(runFetch(deps_, {"c1", "f1", "-o", "out.bin"}), 1);
  EXPECT_EQ(fetchedToken_, "");
  EXPECT_FALSE(fs::exists(dir_ / "out.bin"));
}

// A file the person saves under the name while the bytes come stays as
// saved; the fetch says so and leaves nothing of its own. That holds when
// an earlier file lay at the name before the fetch too: what is there by
// the rename is another file (another inode), not the one to replace.
TEST_F(FetchTest, AFileSavedAtTheNameMeanwhileIsNeverReplaced) {
  auto download = deps_.download;
  deps_.download = [&](const std::string& url, const std::string& token,
                       std::string* path) -> Result<int64_t> {
    VOX_EXPECT_OK(WriteFileAtomic((dir_ / "passwd").string(), "the person's own"));
    return download(url, token, path);
  };
  for (bool thereBefore : {false, true}) {
    SCOPED_TRACE(thereBefore);
    fs::remove(dir_ / "passwd");
    if (thereBefore) {
      VOX_ASSERT_OK(WriteFileAtomic((dir_ / "passwd").string(), "earlier"));
    }
    said_.clear();
    capturedOutput out;
    // An earlier file is replaced only at a path the person named.
    EXPECT_EQ(runFetch(deps_, thereBefore ? std::vector<std::string>{"c1", "f1", "-o", "passwd"}
                                          : std::vector<std::string>{"c1", "f1"}),
              1);
    EXPECT_EQ(ReadFile((dir_ / "passwd").string()).value(), "the person's own");
    EXPECT_NE(said_.find("[vox-agent] passwd appeared while the bytes came"), std::string::npos)
        << said_;
    EXPECT_TRUE(out.take().empty());
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2);
  }
}

// The member chooses the announced name, so it never picks which of the
// person's files is replaced: the bytes land under a free numbered name.
// A path the person gives with -o is replaced.
TEST_F(FetchTest, AnAnnouncedNameNeverReplacesAFileOfThePerson) {
  struct testCase {
    const char* what;
    std::string announced;
    std::vector<std::string> there;  // files, and "@name" for a dangling link
    std::vector<std::string> flags;
    std::string fetched;
  };
  const std::vector<testCase> cases = {
      {"a hidden file of the person", ".profile", {".profile"}, {}, ".profile (2)"},
      {"numbers already taken", "../notes.txt", {"notes.txt", "notes (2).txt"}, {},
       "notes (3).txt"},
      {"a compound extension", "a.tar.gz", {"a.tar.gz"}, {}, "a (2).tar.gz"},
      {"a dangling link counts as taken", "passwd", {"@passwd"}, {}, "passwd (2)"},
      {"a free name is used as it is", "passwd", {"other"}, {}, "passwd"},
      {"the person named the path", "x", {"mine.txt"}, {"-o", "mine.txt"}, "mine.txt"},
  };
  for (const testCase& tc : cases) {
    SCOPED_TRACE(tc.what);
    for (const auto& e : fs::directory_iterator(dir_)) {
      if (e.path().filename() != "identity.json") fs::remove_all(e.path());
    }
    for (const std::string& t : tc.there) {
      if (t[0] == '@') {
        fs::create_symlink(dir_ / "nowhere", dir_ / t.substr(1));
      } else {
        VOX_ASSERT_OK(WriteFileAtomic((dir_ / t).string(), "the person's own"));
      }
    }
    f1Name_ = tc.announced;
    said_.clear();
    capturedOutput out;
    std::vector<std::string> words = {"c1", "f1"};
    words.insert(words.end(), tc.flags.begin(), tc.flags.end());
    ASSERT_EQ(runFetch(deps_, words), 0) << said_;
    const auto lines = out.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(parse(lines[0]).GetString("fetched"), tc.fetched);
    EXPECT_EQ(ReadFile((dir_ / tc.fetched).string()).value(), bytes_);
    for (const std::string& t : tc.there) {
      if (t[0] == '@') {
        EXPECT_TRUE(fs::is_symlink(dir_ / t.substr(1)));
        EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
      } else if (t != tc.fetched) {
        EXPECT_EQ(ReadFile((dir_ / t).string()).value(), "the person's own") << t;
      }
    }
  }
}

// A pid no process has any more: a child that has ended and been reaped.
pid_t deadPid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

// A killed fetch leaves its hidden sibling; the next fetch of the same
// target removes it (also one at a fresh name, "<pid>-N"), and nothing
// else: not a live process's, not another target's, not a look-alike
// name, a link or a directory.
TEST_F(FetchTest, AKilledFetchsLeftoverGoesWithTheNextFetch) {
  fs::create_directories(dir_ / "sub");
  VOX_ASSERT_OK(WriteFileAtomic((dir_ / "target").string(), "keep"));
  const std::string dead = std::to_string(deadPid()), dead2 = std::to_string(deadPid()),
                    dead3 = std::to_string(deadPid());
  const std::string live = std::to_string(::getppid());
  enum kind { file, link, directory };
  struct testCase {
    std::string path;
    kind k;
    bool removed;
  };
  const std::vector<testCase> cases = {
      {".passwd.vox-fetch-" + dead, file, true},
      {"sub/.x.bin.vox-fetch-" + dead, file, true},
      {".passwd.vox-fetch-" + dead2, file, true},
      {".passwd.vox-fetch-" + live, file, false},
      {".other.vox-fetch-" + dead, file, false},
      {".passwd.vox-fetch-0" + dead, file, false},
      {".passwd.vox-fetch-" + dead + "x", file, false},
      {".passwd.vox-fetch-" + dead + "-2", file, true},
      {".passwd.vox-fetch-" + live + "-2", file, false},
      {".passwd.vox-fetch-" + dead + "-02", file, false},
      {".passwd.vox-fetch-" + dead + "-", file, false},
      {"sub/.passwd.vox-fetch-" + dead, file, false},
      {"sub/.x.bin.vox-fetch-" + dead2, link, false},
      {".passwd.vox-fetch-" + dead3, directory, false},
  };
  for (const testCase& tc : cases) {
    if (tc.k == file) {
      VOX_ASSERT_OK(WriteFileAtomic((dir_ / tc.path).string(), "part"));
    } else if (tc.k == link) {
      fs::create_symlink(dir_ / "target", dir_ / tc.path);
    } else {
      fs::create_directories(dir_ / tc.path);
    }
  }
  capturedOutput out;
  ASSERT_EQ(runFetch(deps_, {"c1", "f1"}), 0) << said_;
  ASSERT_EQ(runFetch(deps_, {"c1", "f1", "-o", "sub/x.bin"}), 0) << said_;
  for (const testCase& tc : cases) {
    EXPECT_EQ(!fs::exists(fs::symlink_status(dir_ / tc.path)), tc.removed) << tc.path;
  }
  EXPECT_EQ(ReadFile((dir_ / "target").string()).value(), "keep");
  EXPECT_EQ(ReadFile((dir_ / "sub/x.bin").string()).value(), bytes_);
}

TEST_F(FetchTest, AShortDownloadLeavesNoFileAndKeepsTheOldOne) {
  VOX_ASSERT_OK(WriteFileAtomic((dir_ / "keep.bin").string(), "old"));
  bytes_ = std::string(999, 'b');
  capturedOutput out;
  EXPECT_EQ(runFetch(deps_, {"c1", "f1", "-o", "keep.bin"}), 1);
  EXPECT_NE(said_.find("[vox-agent] got 999 bytes, the chat announces 1000: file removed"),
            std::string::npos)
      << said_;
  EXPECT_EQ(ReadFile((dir_ / "keep.bin").string()).value(), "old");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2);
  EXPECT_TRUE(out.take().empty());

  // A size that is no number counts as 0; the name falls back to the id.
  bytes_ = "";
  deps_.download = [](const std::string&, const std::string&,
                      std::string* path) -> Result<int64_t> {
    VOX_EXPECT_OK(WriteFileAtomic(*path, ""));
    return 0;
  };
  EXPECT_EQ(runFetch(deps_, {"c1", "f3"}), 0) << said_;
  EXPECT_TRUE(fs::exists(dir_ / "f3"));
}

TEST(FetchNames, SafeNameStaysInTheDirectory) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"../../etc/passwd", "passwd"}, {"", "id"},          {"..", "id"},
      {".", "id"},                    {"a//b/./c.txt", "c.txt"}, {"dir/", "dir"},
      {"/", "id"},                    {"report.pdf", "report.pdf"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(safeName(name, "id"), want) << name;
}

TEST(FetchNames, HTTPBase) {
  EXPECT_EQ(httpBase("ws://127.0.0.1:7777/rerave").value(), "http://127.0.0.1:7777");
  EXPECT_EQ(httpBase("wss://node.example:9443").value(), "https://node.example:9443");
  EXPECT_FALSE(httpBase("ftp://x/").ok());
  EXPECT_FALSE(httpBase("ws://a b/").ok());
}

// The real download against a stand-in web origin: the body goes to disk
// as it arrives, far larger than any buffer on the way.
TEST_F(FetchTest, StreamsALargeBodyIntoPlace) {
  auto site = standin::site::Server::Start(standin::site::Options{});
  VOX_ASSERT_OK(site);
  (*site)->SetPadding(6 << 20, false);
  const std::string body = (*site)->Body();
  f1Size_ = static_cast<int64_t>(body.size());
  deps_.facade = "ws://127.0.0.1:" + std::to_string((*site)->Port()) + "/rerave";
  deps_.download = downloadTo;
  ticketResult_ = R"({"result":{"url":")" + (*site)->ConfigPath() + R"(","token":"tok"}})";
  VOX_ASSERT_OK(WriteFileAtomic((dir_ / "big.bin").string(), "old"));
  capturedOutput out;
  ASSERT_EQ(runFetch(deps_, {"c1", "f1", "-o", "big.bin"}), 0) << said_;
  EXPECT_TRUE(ReadFile((dir_ / "big.bin").string()).value() == body);
  EXPECT_NE((*site)->LastRequest((*site)->ConfigPath()).find("Authorization: Bearer tok\r\n"),
            std::string::npos);
  EXPECT_EQ(out.take().size(), 1u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2);

  // One byte short of the announced size: removed, the file before it kept.
  VOX_ASSERT_OK(WriteFileAtomic((dir_ / "big.bin").string(), "old"));
  ++f1Size_;
  said_.clear();
  EXPECT_EQ(runFetch(deps_, {"c1", "f1", "-o", "big.bin"}), 1);
  EXPECT_NE(said_.find(Sprintf("got %d bytes, the chat announces %d: file removed",
                               f1Size_ - 1, f1Size_)),
            std::string::npos)
      << said_;
  EXPECT_EQ(ReadFile((dir_ / "big.bin").string()).value(), "old");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2);
}

TEST_F(FetchTest, ABrokenOrRefusedDownloadLeavesNoFile) {
  auto canned = httpclient::testing::CannedServer::Start("");
  VOX_ASSERT_OK(canned);
  deps_.facade = "ws" + (*canned)->URL().substr(4) + "/rerave";
  deps_.download = downloadTo;
  VOX_ASSERT_OK(WriteFileAtomic((dir_ / "keep.bin").string(), "old"));
  struct Case {
    const char* name;
    std::string answer, message;
  };
  const std::vector<Case> cases = {
      {"content-length body cut short",
       "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(400, 'b'),
       "[vox-agent] the node did not give the bytes: "},
      {"chunked body cut short",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n190\r\n" + std::string(400, 'b') +
           "\r\n",
       "[vox-agent] the node did not give the bytes: "},
      {"refused", "HTTP/1.1 404 Not Found\r\nContent-Length: 5\r\n\r\nnope\n",
       "[vox-agent] the node refused the bytes: 404 Not Found\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (*canned)->SetAnswer(c.answer);
    said_.clear();
    capturedOutput out;
    EXPECT_EQ(runFetch(deps_, {"c1", "f1", "-o", "keep.bin"}), 1);
    EXPECT_NE(said_.find(c.message), std::string::npos) << said_;
    EXPECT_EQ((*canned)->LastRequest().rfind("GET /file/t1 HTTP/1.1\r\n", 0), 0u);
    EXPECT_EQ(ReadFile((dir_ / "keep.bin").string()).value(), "old");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2);
    EXPECT_TRUE(out.take().empty());
  }
}

// A member names a file with escapes that would set the clipboard and the
// window title, clear the screen, and make it too long for the disk: the
// file lands under a name without a control, and nothing printed carries
// an escape.
TEST_F(FetchTest, AHostileFileNameNeverReachesTheTerminalOrTheDisk) {
  auto canned = httpclient::testing::CannedServer::Start("");
  VOX_ASSERT_OK(canned);
  deps_.facade = "ws" + (*canned)->URL().substr(4) + "/rerave";
  deps_.download = downloadTo;
  const std::string hostile = "\x1b]52;c;cm0gLXJmIH4K\x07\x1b]0;pwned\x07\x1b[2J\u202Egnp.exe" +
                              std::string(400, 'x') + ".txt";
  f1Name_ = hostile;
  f1Size_ = 5;
  // The too-long name is fitted; the answer that follows has the bytes.
  (*canned)->SetAnswer("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nbytes");
  capturedOutput out;
  EXPECT_EQ(runFetch(deps_, {"c1", "f1"}), 0) << said_;
  const auto lines = out.take();
  ASSERT_EQ(lines.size(), 1u);
  for (const std::string& text : {said_, lines[0]}) {
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
    EXPECT_EQ(text.find('\x07'), std::string::npos) << text;
    EXPECT_EQ(text.find("\u202E"), std::string::npos) << text;
  }
  const std::string saved(parse(lines[0]).GetString("fetched"));
  EXPECT_LE(saved.size(), kMaxSavedNameBytes);
  EXPECT_EQ(saved.rfind("_]52;c;cm0gLXJmIH4K__]0;pwned__[2J_gnp.exe", 0), 0u) << saved;
  EXPECT_EQ(saved.substr(saved.size() - 4), ".txt");
  EXPECT_EQ(ReadFile((dir_ / saved).string()).value(), "bytes");
  for (const auto& e : fs::directory_iterator(dir_)) {
    for (char c : e.path().filename().string()) {
      EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7F) << e.path();
    }
  }
}

// The hidden name the bytes go to first is foreseeable and may lie in a
// directory others write: a link planted there is never written through,
// and a file planted there is neither truncated nor taken; the bytes go to
// a fresh name, and the planted ones stay as they were.
TEST_F(FetchTest, APlantedTemporaryNameIsNeverWrittenThrough) {
  auto canned = httpclient::testing::CannedServer::Start("");
  VOX_ASSERT_OK(canned);
  deps_.facade = "ws" + (*canned)->URL().substr(4) + "/rerave";
  deps_.download = downloadTo;
  f1Size_ = 5;
  (*canned)->SetAnswer("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nbytes");
  VOX_ASSERT_OK(WriteFileAtomic((dir_ / "victim").string(), "the person's own"));
  const std::string temp = ".out.bin.vox-fetch-" + std::to_string(::getpid());
  fs::create_symlink(dir_ / "victim", dir_ / temp);
  VOX_ASSERT_OK(WriteFileAtomic((dir_ / (temp + "-2")).string(), "someone's"));
  capturedOutput out;
  ASSERT_EQ(runFetch(deps_, {"c1", "f1", "-o", "out.bin"}), 0) << said_;
  EXPECT_EQ(ReadFile((dir_ / "out.bin").string()).value(), "bytes");
  EXPECT_EQ(ReadFile((dir_ / "victim").string()).value(), "the person's own");
  EXPECT_TRUE(fs::is_symlink(dir_ / temp));
  EXPECT_EQ(ReadFile((dir_ / (temp + "-2")).string()).value(), "someone's");
  EXPECT_FALSE(fs::exists(dir_ / (temp + "-3")));

  // A fetch that fails before any byte came made no file: what lies at
  // the names it would have taken is not its to remove.
  fs::remove(dir_ / "out.bin");
  for (const char* status : {"HTTP/1.1 410 Gone\r\nContent-Length: 0\r\n\r\n", ""}) {
    SCOPED_TRACE(status);
    (*canned)->SetAnswer(status);
    EXPECT_EQ(runFetch(deps_, {"c1", "f1", "-o", "out.bin"}), 1) << said_;
    EXPECT_TRUE(fs::is_symlink(dir_ / temp));
    EXPECT_EQ(ReadFile((dir_ / (temp + "-2")).string()).value(), "someone's");
    EXPECT_FALSE(fs::exists(dir_ / "out.bin"));
  }
}

TEST(FetchDownload, SendsTheTokenAndReportsRefusals) {
  auto site = standin::site::Server::Start(standin::site::Options{});
  VOX_ASSERT_OK(site);
  const std::string path = (*site)->ConfigPath(), url = (*site)->URL() + path;
  const std::string wanted =
      (fs::temp_directory_path() / ("vox-download-" + std::to_string(::getpid()))).string();
  std::string file = wanted;
  auto got = downloadTo(url, "tok", &file);
  VOX_ASSERT_OK(got);
  EXPECT_EQ(file, wanted);
  EXPECT_EQ(*got, static_cast<int64_t>((*site)->Body().size()));
  EXPECT_EQ(ReadFile(file).value(), (*site)->Body());
  EXPECT_NE((*site)->LastRequest(path).find("Authorization: Bearer tok\r\n"), std::string::npos);
  fs::remove(file);
  VOX_ASSERT_OK(downloadTo(url, "", &file));
  EXPECT_EQ((*site)->LastRequest(path).find("Authorization"), std::string::npos);
  fs::remove(file);

  // A refusal creates no file, and names none as made.
  (*site)->SetStatus(path, 410);
  file = wanted;
  got = downloadTo(url, "tok", &file);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "the node refused the bytes: 410 Gone");
  EXPECT_FALSE(fs::exists(wanted));
  EXPECT_EQ(file, "");
  (*site)->SetStatus(path, 0);
  (*site)->SetDrop(path, true);
  file = wanted;
  got = downloadTo(url, "tok", &file);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text().rfind("the node did not give the bytes: ", 0), 0u)
      << got.error().text();
  EXPECT_FALSE(fs::exists(wanted));
}

}  // namespace
}  // namespace vox::agent
