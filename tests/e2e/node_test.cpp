// The node program as a process: its modes and exit codes, the defaults it
// runs on without flags, a profile that survives a restart, and the ordered
// stop on a signal or at the end of standard input.
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/atomic_file.h"
#include "base/json.h"
#include "base/test_ok.h"
#include "netdns/testing_server.h"
#include "rerave/testclient/test_client.h"
#include "tests/e2e/node_steps.h"

namespace vox::e2e {
namespace {

namespace fs = std::filesystem;
using rerave::testing::clientKey;
using rerave::testing::TestClient;
using namespace std::chrono_literals;

// Runs the node program as a child process and judges it from outside: by exit code, by captured
// output, by the files it leaves and by calls over its facade port. The usual path starts it on
// port 0, lets FacadePort read the bound port from the start lines, enters through that port, and
// ends in StopNode, which checks the clean exit. Runs within a test share state only through the
// data directory, so a restart waits for the earlier process to exit first. StartFaults overlaps
// two nodes on purpose.
constexpr const char* kNode = VOX_NODE_PROGRAM;
constexpr const char* kSite = VOX_SITE_PROGRAM;
// ProfileSurvivesRestart sends this twice, with "init" and then with "password", so both entries
// must use the same text.
constexpr const char* kPassword = "корректный-конь-батарейка";


class NodeProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps concurrent runs of the test program apart, and the test's name keeps
    // its tests apart.
    dir_ = fs::temp_directory_path() /
           ("vox-node-e2e-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids get reused, so a directory left by a run that died before TearDown may already
    // have this name.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // SetUp does not create this path. Tests rely on that when they assert that a refused or
  // informational run left no data directory.
  std::string data() const { return (dir_ / "data").string(); }

  fs::path dir_;
};

TEST_F(NodeProgram, ModesAndExitCodes) {
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* shows;     // in the output
    const char* notShown;  // never in the output
  } cases[] = {
      {{"-version"}, 0, "vox-dozaz 4.9.5 (страница в сборке: false)", "Usage"},
      {{"-version", "-ifaces"}, 0, "vox-dozaz 4.9.5", "интерфейс"},
      {{"-version", "-nope"}, 2, "flag provided but not defined: -nope", "vox-dozaz 4.9.5"},
      {{"-h"}, 0, "адрес фасада Rerave (default \"127.0.0.1:7777\")", "not defined"},
      {{"-listen"}, 2, "flag needs an argument", "VOX-FACADE"},
  };
  // The row with "-version" and "-nope" pins the order: a bad flag exits with 2 and the version
  // text never appears, so the whole command line is parsed before a mode acts.
  for (const auto& c : cases) {
    // Both variables point into the scratch directory, so a mode that wrongly made its default
    // data directory would be caught by the check after the loop and would not touch the real
    // home.
    Process p(kNode, c.args, {{"HOME", dir_.string()}, {"XDG_DATA_HOME", data()}});
    ASSERT_TRUE(p.started());
    EXPECT_EQ(p.Wait(), c.code) << c.args[0];
    std::string out = p.Output();
    EXPECT_NE(out.find(c.shows), std::string::npos) << out;
    EXPECT_EQ(out.find(c.notShown), std::string::npos) << out;
  }
  EXPECT_FALSE(fs::exists(data())) << "a mode touches no data directory";
}

// The run command's defaults: no flag but the port, the data directory
// under XDG_DATA_HOME, else under HOME.
TEST_F(NodeProgram, RunsOnDefaults) {
  const std::string xdg = (dir_ / "xdg").string();
  {
    // HOME is set as well, to a different place, so that the last check of this block can show it
    // is ignored while XDG_DATA_HOME has a value.
    Process p(kNode, {"-listen", "127.0.0.1:0"},
              {{"HOME", (dir_ / "home").string()}, {"XDG_DATA_HOME", xdg}});
    uint16_t port = FacadePort(p);
    ASSERT_NE(port, 0) << p.Output();
    EXPECT_TRUE(p.WaitLine("(relay=\"\")").has_value()) << p.Output();
    EXPECT_TRUE(p.WaitLine("узел в состоянии uninitialized").has_value());
    EXPECT_TRUE(p.WaitLine("страницы в этой сборке нет — чистый демон").has_value());
    // The client only dials and does not call Open, so the state must be readable before anyone
    // has entered the node.
    auto c = TestClient::Dial(port);
    VOX_ASSERT_OK(c);
    EXPECT_EQ((*c)->hello().GetString("state"), "uninitialized");
    StopNode(p);
    fs::path node = fs::path(xdg) / "vox" / "node";
    EXPECT_TRUE(fs::exists(node / "node.key"));
    EXPECT_TRUE(fs::exists(node / "vox-dozaz.log"));
    EXPECT_FALSE(fs::exists(dir_ / "home" / ".local"));
  }
  {
    // An empty XDG_DATA_HOME counts as unset: the directory falls back to .local/share under HOME.
    Process p(kNode, {"-listen", "127.0.0.1:0"},
              {{"HOME", (dir_ / "home").string()}, {"XDG_DATA_HOME", ""}});
    ASSERT_NE(FacadePort(p), 0) << p.Output();
    StopNode(p);
    EXPECT_TRUE(fs::exists(dir_ / "home" / ".local" / "share" / "vox" / "node" / "node.key"));
  }
}

TEST_F(NodeProgram, ProfileSurvivesRestart) {
  std::string did;
  clientKey key = clientKey::New();
  {
    Process p(kNode, {"-data", data(), "-listen", "127.0.0.1:0", "-no-web"});
    uint16_t port = FacadePort(p);
    ASSERT_NE(port, 0) << p.Output();
    did = EnterAndReadDID(port, key, "init", kPassword, true);
    // EnterAndReadDID returns either the DID or a failure text in the same string, so the prefix
    // tells them apart and the message prints the reason.
    ASSERT_EQ(did.rfind("did:", 0), 0u) << did;
    StopNode(p);
  }
  Process p(kNode, {"-data", data(), "-listen", "127.0.0.1:0", "-no-web"});
  uint16_t port = FacadePort(p);
  ASSERT_NE(port, 0) << p.Output();
  EXPECT_TRUE(p.WaitLine("узел в состоянии sealed").has_value()) << p.Output();
  // With create false no profile is made, so an equal DID can only be the one stored by the first
  // run.
  EXPECT_EQ(EnterAndReadDID(port, key, "password", kPassword, false), did);
  StopNode(p);
}

// The page's notes reach the node log as one line each, and "log.measure"
// counts what the log holds since the facade started.
TEST_F(NodeProgram, LogNotesAndTheirMeasure) {
  clientKey key = clientKey::New();
  Process p(kNode, {"-data", data(), "-listen", "127.0.0.1:0", "-no-web"});
  const uint16_t port = FacadePort(p);
  ASSERT_NE(port, 0) << p.Output();
  auto c = Enter(port, key, "init", kPassword, true);
  VOX_ASSERT_OK(c);
  auto shown = [](const json::Value& v) { return json::Marshal(v).value_or("?"); };
  // The lambda returns a value, so it can't use ASSERT, which needs a void function. On failure it
  // records the error and returns an empty value, and the ASSERTs on GetInt64 below then stop the
  // test.
  auto measure = [&] {
    auto r = (*c)->Do("log.measure");
    EXPECT_TRUE(r.ok() && r->Find("ok") != nullptr) << (r.ok() ? shown(*r) : r.error().text());
    return r.ok() ? r->Get("result") : json::Value();
  };
  const json::Value before = measure();
  json::Value note = json::Value::MakeObject();
  // The line break is the point of this input: the log check at the end expects a space in its
  // place, so one note can't become two log lines.
  note.Set("line", "раз\nдва");
  auto noted = (*c)->Do("log.note", note);
  VOX_ASSERT_OK(noted);
  ASSERT_NE(noted->Find("ok"), nullptr) << shown(*noted);
  const json::Value after = measure();
  int64_t linesBefore = 0, linesAfter = 0, bytesBefore = 0, bytesAfter = 0, since = 0;
  ASSERT_TRUE(before.GetInt64("lines", &linesBefore) && after.GetInt64("lines", &linesAfter));
  ASSERT_TRUE(before.GetInt64("bytes", &bytesBefore) && after.GetInt64("bytes", &bytesAfter));
  // The note, and the command lines of "log.note" and the second measure.
  EXPECT_GE(linesAfter, linesBefore + 3) << shown(before) << shown(after);
  EXPECT_GT(bytesAfter, bytesBefore);
  ASSERT_TRUE(after.GetInt64("since", &since));
  // "since" is compared as milliseconds of the system clock; the node started moments ago, so it
  // must lie within the last 60000 ms and not in the future.
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  EXPECT_LE(since, now);
  EXPECT_GT(since, now - 60000);
  EXPECT_EQ(after.Get("limit"), json::Value(8388608));
  // The client session is still open here, so the node must also exit cleanly with a client
  // connected.
  StopNode(p);
  auto log = ReadFile((fs::path(data()) / "vox-dozaz.log").string());
  VOX_ASSERT_OK(log);
  EXPECT_NE(log->find("INFO страница line=\"раз два\"\n"), std::string::npos) << *log;
}

TEST_F(NodeProgram, StandardInput) {
  // Under -exit-with-stdin the end of input stops the node with its cause.
  {
    Process p(kNode, {"-data", data(), "-listen", "127.0.0.1:0", "-exit-with-stdin"});
    ASSERT_NE(FacadePort(p), 0) << p.Output();
    // Arbitrary text on input must not stop the node; the expected cause names the closed stream.
    p.Write("всё, что угодно\n");
    p.CloseStdin();
    // StopNode doesn't fit here: it sends SIGTERM and expects the signal's closing line, while
    // this exit has to come from the closed input alone.
    EXPECT_EQ(p.Wait(), 0);
    EXPECT_NE(p.Output().find("останавливаюсь: входной поток закрыт — родитель ушёл"),
              std::string::npos)
        << p.Output();
  }
  // -shell-stdin alone never stops at the end of input.
  Process p(kNode, {"-data", data(), "-listen", "127.0.0.1:0", "-shell-stdin"});
  ASSERT_NE(FacadePort(p), 0) << p.Output();
  p.CloseStdin();
  // This shows only that no stop began within 600 ms. StopNode then proves the node was still
  // running and answers a signal.
  EXPECT_FALSE(p.WaitLine("останавливаюсь", 600ms).has_value());
  StopNode(p);
}

TEST_F(NodeProgram, ShellFacts) {
  // The facts must be one line: the tag, a space, the JSON, a line break. The break sits in an
  // ordinary literal because a raw one would keep the backslash and the letter as they are.
  const std::string facts =
      R"(VOX-IFACES {"interfaces":[{"index":5,"name":"rmnet0","flags":["up"],)"
      R"("addrs":["10.1.2.3/30"]}]})"
      "\n";
  {
    Process p(kNode, {"-ifaces"});
    // The first line is not facts and must be passed over. Input is not closed afterwards, so the
    // mode has to finish on the facts themselves.
    p.Write("не факты\n" + facts);
    EXPECT_EQ(p.Wait(), 0);
    std::string out = p.Output();
    EXPECT_NE(out.find("оболочка назвала:\n  rmnet0 10.1.2.3/30\n"), std::string::npos) << out;
    EXPECT_NE(out.find("путь звонка ("), std::string::npos) << out;
  }
  {
    // No facts within the wait: no shell section, and no wait for input.
    Process p(kNode, {"-ifaces"});
    EXPECT_EQ(p.Wait(), 0);
    std::string out = p.Output();
    EXPECT_NE(out.find("стандартная библиотека:\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("оболочка назвала:"), std::string::npos) << out;
  }
  Process p(kNode, {"-data", data(), "-listen", "127.0.0.1:0", "-shell-stdin"});
  ASSERT_NE(FacadePort(p), 0) << p.Output();
  // Index 0 is treated as no index, and the complaint names the interface.
  p.Write(R"(VOX-IFACES {"interfaces":[{"index":0,"name":"eth0"}]})" "\n");
  EXPECT_TRUE(p.WaitLine("узел: факты сети не разобраны: netfacts: интерфейс \"eth0\" без индекса")
                  .has_value())
      << p.Output();
  // Without the space after the tag the line isn't taken for facts at all, so it gets the "not
  // about the network" message and not the parsing one.
  p.Write("VOX-IFACES{}\n");
  EXPECT_TRUE(p.WaitLine("узел: в приватном канале строка не о сети — пропущена").has_value());
  // Valid facts are still accepted after two bad lines, so a bad line must not end the reading of
  // input.
  p.Write(facts);
  EXPECT_TRUE(p.WaitLine("оболочка назвала сеть: rmnet0 10.1.2.3/30").has_value()) << p.Output();
  StopNode(p);
}

// The site's name is known only to a name server of the test: the node
// reaches the site through it with -dns, and cannot without.
TEST_F(NodeProgram, NamedServersResolveTheSite) {
  netdns::testing::fakeServer dns("site.test");
  // No relay runs in this test. The address only has to travel from the site's configuration into
  // the node's output.
  Process site(kSite, {"-listen", "127.0.0.1:0", "-relay", "ws://relay.test:9/ws", "-pool",
                       "default", "-pool-key", "k"});
  auto siteLine = site.WaitLine("SITE http://127.0.0.1:");
  ASSERT_TRUE(siteLine.has_value()) << site.Output();
  // Takes what follows the last colon, then drops trailing characters that aren't digits: "40123/"
  // would become "40123". An empty string ends the loop.
  std::string port = siteLine->substr(siteLine->rfind(':') + 1);
  while (!port.empty() && (port.back() < '0' || port.back() > '9')) port.pop_back();
  const std::string siteURL = "http://site.test:" + port;

  Process named(kNode, {"-data", data(), "-listen", "127.0.0.1:0", "-no-web", "-dns",
                        dns.address(), "-site", siteURL});
  ASSERT_NE(FacadePort(named), 0) << named.Output();
  std::string out = named.Output();
  EXPECT_NE(out.find("имена разрешаются серверами: [" + dns.address() + "]"), std::string::npos)
      << out;
  EXPECT_NE(out.find("пул \"default\", релей ws://relay.test:9/ws"), std::string::npos) << out;
  EXPECT_NE(out.find("(relay=\"ws://relay.test:9/ws\")"), std::string::npos) << out;
  StopNode(named);

  // A fresh directory matters: a node can start from a site configuration kept in its data
  // directory, which would hide the failed lookup.
  Process system(kNode, {"-data", (dir_ / "other").string(), "-listen", "127.0.0.1:0", "-no-web",
                         "-site", siteURL});
  ASSERT_NE(FacadePort(system), 0) << system.Output();
  // An unreachable site is not fatal: the facade is already up, and the node only reports that it
  // runs without a relay.
  EXPECT_NE(system.Output().find("узел поднимается без релея: "), std::string::npos)
      << system.Output();
  StopNode(system);
  site.Signal(SIGTERM);
  EXPECT_EQ(site.Wait(), 0);
}

TEST_F(NodeProgram, StartFaults) {
  // Name servers are checked before anything else.
  Process dns(kNode, {"-data", data(), "-listen", "127.0.0.1:0", "-dns", "192.0.2.1,ns1"});
  EXPECT_EQ(dns.Wait(), 1);
  EXPECT_NE(dns.Output().find("узел: серверы имён: netdns: \"ns1\" не адрес сервера имён"),
            std::string::npos)
      << dns.Output();
  EXPECT_FALSE(fs::exists(data()));

  // A page directory without its index ends the program after the start.
  fs::create_directories(dir_ / "page");
  Process p(kNode, {"-data", data(), "-listen", "127.0.0.1:0", "-web", (dir_ / "page").string()});
  EXPECT_EQ(p.Wait(), 1);
  EXPECT_NE(p.Output().find("нет index.html"), std::string::npos) << p.Output();
  EXPECT_EQ(p.Output().find("VOX-FACADE"), std::string::npos);

  // A port already taken.
  const fs::path quiet = dir_ / "quiet";
  // This node stays up for the rest of the test, because the two refusals below need its port and
  // its data directory to be held.
  Process first(kNode, {"-data", quiet.string(), "-listen", "127.0.0.1:0", "-log", "-"});
  uint16_t port = FacadePort(first);
  ASSERT_NE(port, 0) << first.Output();
  EXPECT_FALSE(fs::exists(quiet / "vox-dozaz.log")) << "-log - writes no file";
  // Its own data directory leaves the taken port as the only conflict.
  Process second(kNode, {"-data", (dir_ / "other").string(), "-listen",
                         "127.0.0.1:" + std::to_string(port)});
  EXPECT_EQ(second.Wait(), 1);
  EXPECT_NE(second.Output().find("узел: слушатель 127.0.0.1:" + std::to_string(port) +
                                 ": Address already in use\n"),
            std::string::npos)
      << second.Output();
  EXPECT_EQ(second.Output().find("[system:"), std::string::npos) << second.Output();
  // Refused before it made anything: no data directory, no log.
  EXPECT_FALSE(fs::exists(dir_ / "other"));

  // A second node on the same data directory (another port) is refused,
  // naming the directory and the holder, and the first goes on serving.
  Process twin(kNode, {"-data", quiet.string(), "-listen", "127.0.0.1:0", "-log", "-"});
  EXPECT_EQ(twin.Wait(), 1);
  EXPECT_NE(twin.Output().find("узел: каталог данных занят другим узлом: " + quiet.string() +
                               ", процесс "),
            std::string::npos)
      << twin.Output();
  EXPECT_EQ(twin.Output().find("VOX-FACADE"), std::string::npos);
  // An empty result after 1 ms means the process has not exited; StopNode then checks that it
  // still shuts down cleanly.
  EXPECT_FALSE(first.Wait(std::chrono::milliseconds(1)).has_value()) << "the first node runs on";
  StopNode(first);
}

}  // namespace
}  // namespace vox::e2e
