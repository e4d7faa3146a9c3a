#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/test_ok.h"
#include "installer.h"
#include "named_agent.h"
#include "service.h"
#include "testing_home.h"

namespace vox::agent {
namespace VOX_FILE_LOCAL {

using testing::slurp;
using testing::TempHome;

TEST(Shell, OutputStatusAndFailures) {
  shellRun ok = shell("sh", {"-c", "echo out; echo err >&2"});
  VOX_EXPECT_OK(ok.err);
  // Both streams share one pipe, so their text arrives in the order it was written.
  EXPECT_EQ(ok.output, "out\nerr\n");

  // The output is kept beside the exit status, since callers quote it in their errors.
  shellRun bad = shell("sh", {"-c", "echo no; exit 3"});
  EXPECT_EQ(bad.err.text(), "exit status 3");
  EXPECT_EQ(bad.output, "no\n");

  shellRun missing = shell("no-such-program-vox", {});
  EXPECT_TRUE(Is(missing.err, ErrNotStarted));

  // Arguments reach the program as they are, never through a shell.
  shellRun literal = shell("printf", {"%s|", "a b", "$HOME", "`x`;y"});
  // printf repeats its format for each leftover argument, so three arguments give three "|" ends,
  // and a split or expanded word would show at once.
  EXPECT_EQ(literal.output, "a b|$HOME|`x`;y|");

  // A child left in the background with the output still open does not
  // hold the call.
  const auto t0 = std::chrono::steady_clock::now();
  // sh prints the pid of sleep and ends, while sleep keeps the inherited pipe open for 5 seconds.
  // Waiting for end of file would therefore break the 3 second limit below.
  shellRun bg = shell("sh", {"-c", "sleep 5 & echo $!"});
  VOX_EXPECT_OK(bg.err);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  const int child = std::atoi(bg.output.c_str());
  // Guards the kill that follows: pid 0 would signal the test's own process group.
  ASSERT_GT(child, 0) << bg.output;
  ::kill(child, SIGKILL);
}

// What systemctl prints, and what the agent makes of it.
TEST(NodeService, StatesFromSystemctl) {
  // Sets XDG_RUNTIME_DIR; without it nodeService would return before it calls the fake.
  TempHome t;
  struct tc {
    const char* what;
    shellRun run;
    bool supported, installed, needsEnabling, unreachable;
    std::string detail;
  };
  // The outputs list ActiveState before UnitFileState, unlike the request, so parsing must go by
  // name. The last two cases differ in kind: systemctl that ran and failed leaves the state
  // unknown and counts as unreachable, while one that could not start makes the service
  // unsupported. That distinction needs the %w wrap of ErrNotStarted.
  const tc cases[] = {
      {"enabled and running",
       {"LoadState=loaded\nActiveState=active\nUnitFileState=enabled\n", {}},
       true, true, false, false, "u.service is installed (enabled, active)"},
      {"disabled",
       {"LoadState=loaded\nActiveState=inactive\nUnitFileState=disabled\n", {}},
       true, true, true, false, "u.service is installed (disabled, inactive)"},
      {"no unit file",
       {"LoadState=not-found\nActiveState=inactive\nUnitFileState=\n", {}},
       true, false, false, false, "u.service is not installed"},
      {"no user bus",
       {"Failed to connect to bus: No medium found\n", Error::New("exit status 1")},
       true, false, false, true, "Failed to connect to bus: No medium found"},
      {"other failure",
       {"Access denied\n", Error::New("exit status 1")},
       true, false, false, true, "systemctl --user show failed: exit status 1: Access denied"},
      {"no systemctl",
       {"", Errorf("systemctl: %w: no such file or directory", ErrNotStarted)},
       false, false, false, false,
       "systemctl cannot be run: systemctl: program not started: no such file or directory"},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> seen;
    // Records the whole command, program first, so that the check below also fixes the order of
    // the arguments.
    shellFn sh = [&](const std::string& p, const std::vector<std::string>& a) {
      seen = a;
      seen.insert(seen.begin(), p);
      return c.run;
    };
    serviceState s = nodeService(sh, serviceNames{"l", "u.service"});
    EXPECT_EQ(s.supported, c.supported);
    EXPECT_EQ(s.installed, c.installed);
    EXPECT_EQ(s.needsEnabling, c.needsEnabling);
    EXPECT_EQ(s.unreachable, c.unreachable);
    EXPECT_EQ(s.detail, c.detail);
    EXPECT_EQ(seen, (std::vector<std::string>{"systemctl", "--user", "show", "-p", "LoadState",
                                              "-p", "UnitFileState", "-p", "ActiveState",
                                              "u.service"}));
  }

  // Without a runtime directory there is no user manager to ask: nothing runs.
  t.env.Set("XDG_RUNTIME_DIR", "");
  // Counts runs of the fake, to prove that the early return happens before systemctl is asked.
  int calls = 0;
  serviceState s = nodeService(
      [&](const std::string&, const std::vector<std::string>&) {
        ++calls;
        return shellRun{};
      },
      serviceNames{});
  EXPECT_TRUE(s.unreachable);
  EXPECT_EQ(s.detail, "XDG_RUNTIME_DIR is not set");
  EXPECT_EQ(calls, 0);
}

TEST(NodeService, ControlFailuresCarryTheOutput) {
  shellFn sh = [](const std::string&, const std::vector<std::string>&) {
    // The trailing newline must not show up in the error texts below.
    return shellRun{"Job for u.service failed.\n", Error::New("exit status 1")};
  };
  serviceNames n{"l", "u.service"};
  EXPECT_EQ(startNodeService(sh, n).text(),
            "systemctl --user start u.service: exit status 1: Job for u.service failed.");
  EXPECT_EQ(stopNodeService(sh, n).text(),
            "systemctl --user stop u.service: exit status 1: Job for u.service failed.");
  EXPECT_EQ(enableNodeService(sh, n).text(),
            "systemctl --user enable u.service: exit status 1: Job for u.service failed.");
}

// The real calls against the stand-in systemctl: a unit written for a home
// with a space, a "%" and a "$" starts with every word intact.
TEST(NodeService, LifeOfAUnitUnderTheStandIn) {
  TempHome t;
  const std::string standin = std::filesystem::path(VOX_SYSTEMCTL_STANDIN).parent_path().string();
  t.env.Set("PATH", standin + ":" + std::getenv("PATH"));
  // In a systemd unit "%" starts a specifier, "$" a variable and a space ends a word, so this path
  // arrives intact only if the writer escapes all three. Nothing expands "$x" in this C++ string.
  const std::string agentHome = t.root + "/odd home 100% $x/.vox-agent-bot1";
  std::filesystem::create_directories(agentHome);
  // A node stand-in that prints its words and waits to be stopped.
  const std::string node = t.root + "/node prog";
  {
    // The script writes its arguments one per line into its working directory, and that directory
    // last. The short sleep matters: a shell runs a trap only after the foreground command ends,
    // so TERM is acted on within about 0.05 s.
    std::ofstream(node) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > args; pwd >> args\n"
                           "trap 'exit 0' TERM\nwhile :; do sleep 0.05; done\n";
  }
  // Gives the owner the execute bit, without which the script could not be started.
  std::filesystem::permissions(node, std::filesystem::perms::owner_all);
  serviceNames n{"app.vox.agent.bot1", "vox-agent-bot1.service"};

  // Taken before a unit file exists, to show that the later states come from the file written
  // here.
  serviceState before = nodeService(shell, n);
  EXPECT_TRUE(before.supported);
  EXPECT_FALSE(before.installed);

  VOX_ASSERT_OK(writeAgentService("linux", t.home, serviceNamesFor("bot1", "", false), node, 40123, agentHome));
  // Needed after the file is written, since systemd goes on using the units it has loaded until
  // told to reread them.
  VOX_ASSERT_OK(reloadServices(shell));
  serviceState written = nodeService(shell, n);
  EXPECT_TRUE(written.installed);
  // Writing the file alone does not enable the unit; that takes the separate call below.
  EXPECT_TRUE(written.needsEnabling);
  VOX_ASSERT_OK(enableNodeService(shell, n));
  EXPECT_FALSE(nodeService(shell, n).needsEnabling);

  VOX_ASSERT_OK(startNodeService(shell, n));
  const std::string args = agentHome + "/args";
  // Waits up to 100 * 50 ms = 5 s. The home directory alone on a line matches only the final pwd
  // line, as the -data line goes on with "/node", so a match means that the file is complete.
  for (int i = 0; i < 100 && slurp(args).find('\n' + agentHome + '\n') == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(slurp(args), "-data\n" + agentHome + "/node\n-listen\n127.0.0.1:40123\n-site\n" +
                             "https://vox.invalid\n-no-web\n" + agentHome + "\n");
  EXPECT_NE(nodeService(shell, n).detail.find("active)"), std::string::npos);
  VOX_ASSERT_OK(stopNodeService(shell, n));
  EXPECT_NE(nodeService(shell, n).detail.find("inactive)"), std::string::npos);

  t.env.Set("VOX_SYSTEMCTL_START_FAILS", "1");
  Error failed = startNodeService(shell, n);
  EXPECT_NE(failed.text().find("systemctl --user start vox-agent-bot1.service: exit status 1: "
                               "Job for vox-agent-bot1.service failed"),
            std::string::npos)
      << failed.text();
  // The unit is still installed, but with no bus its state cannot be told, so unreachable wins.
  t.env.Set("VOX_SYSTEMCTL_BUS", "down");
  serviceState down = nodeService(shell, n);
  EXPECT_TRUE(down.unreachable);
  EXPECT_EQ(down.detail, "Failed to connect to bus: No medium found");
  // The log pins the eleven calls in order, six of them "show", one per nodeService call above.
  // The refused start and the show without a bus are logged too, so a call added to this test
  // needs its line here.
  EXPECT_EQ(slurp(t.StateDir() + "/calls.log"),
            "--user show -p LoadState -p UnitFileState -p ActiveState vox-agent-bot1.service\n"
            "--user daemon-reload\n"
            "--user show -p LoadState -p UnitFileState -p ActiveState vox-agent-bot1.service\n"
            "--user enable vox-agent-bot1.service\n"
            "--user show -p LoadState -p UnitFileState -p ActiveState vox-agent-bot1.service\n"
            "--user start vox-agent-bot1.service\n"
            "--user show -p LoadState -p UnitFileState -p ActiveState vox-agent-bot1.service\n"
            "--user stop vox-agent-bot1.service\n"
            "--user show -p LoadState -p UnitFileState -p ActiveState vox-agent-bot1.service\n"
            "--user start vox-agent-bot1.service\n"
            "--user show -p LoadState -p UnitFileState -p ActiveState vox-agent-bot1.service\n");
}

// A named agent with "-service": the file written and the unit started
// are one, and a start that fails takes back the file it wrote.
TEST(NodeService, AgentServiceUnderItsGivenName) {
  TempHome t;
  const std::string standin = std::filesystem::path(VOX_SYSTEMCTL_STANDIN).parent_path().string();
  t.env.Set("PATH", standin + ":" + std::getenv("PATH"));
  const std::string agentHome = t.root + "/.vox-agent-bot1";
  const std::string node = t.root + "/node";
  { std::ofstream(node) << "#!/bin/sh\ntrap 'exit 0' TERM\nwhile :; do sleep 0.05; done\n"; }
  std::filesystem::permissions(node, std::filesystem::perms::owner_all);
  const agentPlan plan{"bot1", agentHome, 40123, "ws://127.0.0.1:40123/rerave", true};
  // The given name wins over "bot1", so the unit is mynode.service and no file may appear under
  // the agent's default name.
  const serviceNames n = serviceNamesFor("bot1", "mynode", true);
  const std::string unitFile = t.home + "/.config/systemd/user/mynode.service";

  VOX_ASSERT_OK(installAgentService("linux", t.home, plan, node, shell, n));
  EXPECT_TRUE(std::filesystem::exists(unitFile));
  EXPECT_FALSE(std::filesystem::exists(t.home + "/.config/systemd/user/vox-agent-bot1.service"));
  EXPECT_NE(nodeService(shell, n).detail.find("active)"), std::string::npos);
  VOX_ASSERT_OK(stopNodeService(shell, n));
  EXPECT_NE(nodeService(shell, n).detail.find("inactive)"), std::string::npos);

  // Another agent whose start fails leaves no unit behind; one that was
  // there before the run stays.
  t.env.Set("VOX_SYSTEMCTL_START_FAILS", "1");
  // The plan for bot1 is reused on purpose: the service names choose the unit file, not the plan.
  const serviceNames other = serviceNamesFor("bot2", "", false);
  // An Error is true when set, so this expects the install to fail.
  EXPECT_TRUE(installAgentService("linux", t.home, plan, node, shell, other));
  EXPECT_FALSE(std::filesystem::exists(t.home + "/.config/systemd/user/vox-agent-bot2.service"));
  EXPECT_FALSE(nodeService(shell, other).installed);
  // The same failure for a unit that existed before the call must leave its file in place, since
  // only a file new in this run is taken back.
  EXPECT_TRUE(installAgentService("linux", t.home, plan, node, shell, n));
  EXPECT_TRUE(std::filesystem::exists(unitFile));
}

}  // namespace
}  // namespace vox::agent
