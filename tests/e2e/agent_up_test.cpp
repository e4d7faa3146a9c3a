// A named agent brings its node up as a user service and takes it down
// again: vox-agent "up" and "down" as processes, the stand-in systemctl
// first on PATH (it starts a real vox-dozaz), the stand-in relay and site on
// ports chosen at run time, HOME and XDG_RUNTIME_DIR in a temporary
// directory.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/node_process.h"

namespace vox::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kPassword = "e2e-lock-password";
constexpr const char* kUnit = "vox-agent-bot1.service";

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A process that runs, as opposed to one gone or left a zombie.
bool running(pid_t pid) {
  std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(") ");
  return close != std::string::npos && stat[close + 2] != 'Z';
}

template <class F>
bool waitFor(F f, std::chrono::milliseconds limit) {
  for (auto until = std::chrono::steady_clock::now() + limit;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(50ms)) {
    if (f()) return true;
  }
  return f();
}

struct outcome {
  std::optional<int> code;
  std::string out;
};

class AgentUp : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("vox-agent-up-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    for (const char* d : {"home", "run", "bin"}) fs::create_directories(root_ / d);
    // The agent looks for vox-dozaz in its own directory.
    fs::copy_file(VOX_AGENT_PROGRAM, bin() / "vox-agent");
    fs::create_symlink(VOX_NODE_PROGRAM, bin() / "vox-dozaz");

    const std::string failed = services_.Start(VOX_RELAY_PROGRAM, VOX_SITE_PROGRAM);
    ASSERT_TRUE(failed.empty()) << failed;
    siteURL_ = services_.siteURL;
  }

  void TearDown() override {
    // The node is no child of ours: end it by the id the stand-in kept.
    std::string pid = slurp(state() / (std::string(kUnit) + ".pid"));
    if (!pid.empty() && running(std::stoi(pid))) {
      ::kill(std::stoi(pid), SIGKILL);
      waitFor([&] { return !running(std::stoi(pid)); }, 5s);
    }
    if (HasFailure()) {
      std::cerr << "node output:\n" << slurp(state() / (std::string(kUnit) + ".out"))
                << "\nsystemctl calls:\n" << slurp(state() / "calls.log");
    }
    services_.Stop();
    fs::remove_all(root_);
  }

  fs::path bin() const { return root_ / "bin"; }
  fs::path home() const { return root_ / "home"; }
  fs::path agentHome() const { return home() / ".vox-agent-bot1"; }
  fs::path state() const { return root_ / "run" / "vox-systemctl"; }

  std::map<std::string, std::string> env() const {
    const fs::path standin = fs::path(VOX_SYSTEMCTL_STANDIN).parent_path();
    return {{"HOME", home().string()},
            {"XDG_RUNTIME_DIR", (root_ / "run").string()},
            {"XDG_CONFIG_HOME", ""},
            {"PATH", standin.string() + ":" + std::getenv("PATH")},
            {"VOX_AGENT_SITE", siteURL_},
            {"VOX_SYSTEMCTL_STATE", state().string()},
            {"VOX_SYSTEMCTL_BUS", ""},
            {"VOX_SYSTEMCTL_START_FAILS", ""},
            {"VOX_SYSTEMCTL_DISABLED", ""}};
  }

  outcome agent(const std::vector<std::string>& args, std::chrono::milliseconds limit = 90s,
                const std::map<std::string, std::string>& extra = {},
                const std::string& input = "") {
    auto e = env();
    for (const auto& [k, v] : extra) e[k] = v;
    Process p((bin() / "vox-agent").string(), args, e);
    if (!input.empty()) p.Write(input);
    p.CloseStdin();
    outcome o;
    o.code = p.Wait(limit);
    o.out = p.Output();
    return o;
  }

  std::string calls() const { return slurp(state() / "calls.log"); }

  pid_t nodePid() const {
    std::string pid = slurp(state() / (std::string(kUnit) + ".pid"));
    return pid.empty() ? -1 : std::stoi(pid);
  }

  // Whether this build's node answers the views health is read from.
  bool nodeServesViews() {
    const fs::path data = root_ / "probe-node";
    Process node(VOX_NODE_PROGRAM, {"-data", data.string(), "-listen", "127.0.0.1:0", "-no-web"});
    auto line = node.WaitLine("VOX-FACADE ws://");
    if (!line) return false;
    const std::string facade = line->substr(line->find("ws://"));
    outcome o = agent({"-facade", facade, "-data", (root_ / "probe-agent").string(), "-password",
                       kPassword, "get", "connection"},
                      30s);
    node.Signal(SIGTERM);
    (void)node.Wait();
    return o.code == 0;
  }

  fs::path root_;
  std::string siteURL_;
  relayAndSite services_;
};

// Works on any build of the node: up installs and starts the service, the
// node answers and is initialised by the agent; down stops it and keeps
// its data.
TEST_F(AgentUp, UpStartsTheServiceAndDownStopsIt) {
  Process up((bin() / "vox-agent").string(), {"-agent", "bot1", "-password", kPassword, "up"},
             env());
  up.CloseStdin();
  // The agent's identity file is written once the node admitted it.
  ASSERT_TRUE(waitFor([&] { return fs::exists(agentHome() / "identity.json"); }, 30s))
      << up.Output();
  const std::string unit = slurp(home() / ".config/systemd/user" / kUnit);
  EXPECT_NE(unit.find("\nExecStart=" + (bin() / "vox-dozaz").string() + " -data " +
                      (agentHome() / "node").string() + " -listen 127.0.0.1:"),
            std::string::npos)
      << unit;
  EXPECT_NE(unit.find(" -site " + siteURL_ + " -no-web\n"), std::string::npos) << unit;
  EXPECT_EQ(unit.find("password"), std::string::npos);
  EXPECT_NE(up.Output().find("[vox-agent] node service of agent bot1: " +
                             (home() / ".config/systemd/user" / kUnit).string() +
                             ", facade ws://127.0.0.1:"),
            std::string::npos)
      << up.Output();
  const std::string log = calls();
  EXPECT_LT(log.find("--user daemon-reload\n"), log.find("--user start " + std::string(kUnit)))
      << log;
  const pid_t pid = nodePid();
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(running(pid));
  // The up run may still wait for the relay; it is ours to end.
  up.Signal(SIGKILL);
  (void)up.Wait(5s);

  outcome down = agent({"-agent", "bot1", "down"}, 30s);
  EXPECT_EQ(down.code, 0) << down.out;
  EXPECT_EQ(down.out, "{\"down\":true,\"was\":\"installed\",\"kept\":\"data and binaries\"}\n");
  EXPECT_TRUE(waitFor([&] { return !running(pid); }, 12s));
  EXPECT_TRUE(fs::exists(agentHome() / "node"));
  EXPECT_TRUE(fs::exists(agentHome() / "identity.json"));
  EXPECT_TRUE(fs::exists(agentHome() / "agent.json"));
}

// Without a user service manager nothing is changed and up and down end
// with 4; a named agent that never came up is told so.
TEST_F(AgentUp, UnreachableManagerChangesNothing) {
  outcome early = agent({"-agent", "bot1", "down"}, 30s);
  EXPECT_EQ(early.code, 1);
  EXPECT_NE(early.out.find("agent bot1 is not up yet; run: vox-agent -agent bot1 -password "
                           "'<lock password>' up"),
            std::string::npos)
      << early.out;

  const std::string text =
      "systemd --user is unreachable (%s); the service state is unknown, nothing was changed. "
      "Run from a login session or set XDG_RUNTIME_DIR=/run/user/$(id -u); for the service to "
      "outlive the session: loginctl enable-linger $USER\n";
  auto expect = [&](const std::string& detail) {
    std::string t = text;
    return "[vox-agent] " + t.replace(t.find("%s"), 2, detail);
  };
  for (const char* verb : {"up", "down"}) {
    SCOPED_TRACE(verb);
    outcome noRuntime =
        agent({"-agent", "bot1", "-password", kPassword, verb}, 30s, {{"XDG_RUNTIME_DIR", ""}});
    EXPECT_EQ(noRuntime.code, 4);
    EXPECT_EQ(noRuntime.out, expect("XDG_RUNTIME_DIR is not set"));
    outcome busDown = agent({"-agent", "bot1", "-password", kPassword, verb}, 30s,
                            {{"VOX_SYSTEMCTL_BUS", "down"}});
    EXPECT_EQ(busDown.code, 4);
    EXPECT_EQ(busDown.out, expect("Failed to connect to bus: No medium found"));
  }
  // Only questions reached the manager; no unit was written.
  std::istringstream log(calls());
  int lines = 0;
  for (std::string l; std::getline(log, l); ++lines) {
    EXPECT_EQ(l.rfind("--user show ", 0), 0u) << l;
  }
  EXPECT_EQ(lines, 2);
  EXPECT_FALSE(fs::exists(home() / ".config/systemd/user" / kUnit));

  // The manager answers, and there is nothing to stop.
  outcome absent = agent({"-agent", "bot1", "down"}, 30s);
  EXPECT_EQ(absent.code, 0);
  EXPECT_EQ(absent.out, "{\"down\":true,\"was\":\"absent\"}\n");
}

// The whole road: a fresh node without a profile, then online through the
// stand-in relay, stopped, and unsealed after a restart by the agent's
// device envelope alone.
TEST_F(AgentUp, NamedAgentReachesTheRelayAndSurvivesARestart) {
  if (!nodeServesViews()) {
    GTEST_SKIP() << "this build's node serves no \"connection\" view yet, which health reads";
  }
  outcome first = agent({"-agent", "bot1", "-password", kPassword, "up"});
  EXPECT_EQ(first.code, 3) << first.out;
  EXPECT_NE(first.out.find("[vox-agent] the node is up but has no profile yet, so it does not go "
                           "to the relay ("),
            std::string::npos)
      << first.out;
  EXPECT_NE(first.out.find("\"did\":\"installed\",\"node\":{\"online\":false"), std::string::npos)
      << first.out;

  outcome profile = agent({"-agent", "bot1"}, 30s, {},
                          "{\"do\":\"profile.create\",\"tag\":1,\"name\":\"Bot\"}\n"
                          "{\"cmd\":\"quit\"}\n");
  EXPECT_EQ(profile.code, 0) << profile.out;
  EXPECT_NE(profile.out.find("{\"ok\":1,"), std::string::npos) << profile.out;

  outcome online = agent({"-agent", "bot1", "up"});
  EXPECT_EQ(online.code, 0) << online.out;
  EXPECT_NE(online.out.find("\"did\":\"nothing\""), std::string::npos) << online.out;
  EXPECT_NE(online.out.find("\"node\":{\"online\":true"), std::string::npos) << online.out;

  const pid_t pid = nodePid();
  outcome down = agent({"-agent", "bot1", "down"}, 30s);
  EXPECT_EQ(down.code, 0) << down.out;
  EXPECT_TRUE(waitFor([&] { return !running(pid); }, 12s));

  // No password: the node starts sealed and the device envelope opens it.
  outcome again = agent({"-agent", "bot1", "up"});
  EXPECT_EQ(again.code, 0) << again.out;
  EXPECT_NE(again.out.find("\"did\":\"started\""), std::string::npos) << again.out;
  EXPECT_NE(again.out.find("\"online\":true"), std::string::npos) << again.out;
  EXPECT_NE(nodePid(), pid);
}

}  // namespace
}  // namespace vox::e2e
