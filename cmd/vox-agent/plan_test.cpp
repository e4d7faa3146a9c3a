#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>

#include "base/atomic_file.h"
#include "base/test_ok.h"
#include "named_agent.h"
#include "service.h"
#include "testing_home.h"

namespace vox::agent {
namespace VOX_FILE_LOCAL {

using testing::slurp;
using testing::TempHome;

int modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

TEST(AgentName, Table) {
  struct tc {
    std::string name;
    bool ok;
  };
  const tc cases[] = {
      {"a", true},          {"agent-7", true},     {"7", true},
      {std::string(40, 'z'), true},                {std::string(39, '-').insert(0, "0"), true},
      {"-a", false},        {"Agent", false},      {"a_b", false},
      {"", false},          {std::string(41, 'z'), false},
      {"a b", false},       {"a\n", false},        {"ы", false},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    Error e = checkAgentName(c.name);
    EXPECT_EQ(!e, c.ok);
    if (e) {
      EXPECT_TRUE(Is(e, ErrBadAgentName));
      EXPECT_EQ(e.text().rfind("agent name \"", 0), 0u) << e.text();
      EXPECT_NE(e.text().find("\": use a-z, 0-9 and '-', up to 40 characters"), std::string::npos);
    }
  }
  EXPECT_EQ(checkAgentName("a\n").text(),
            "agent name \"a\\n\": use a-z, 0-9 and '-', up to 40 characters");
}

TEST(AgentPlan, FirstUpCreatesTheHomeAndLaterRunsKeepThePort) {
  TempHome t;
  int picks = 0;
  portPicker pick = [&]() -> Result<int> {
    ++picks;
    return freePort();
  };
  // Any verb but "up" needs the agent to be up already.
  auto early = planAgent("bot1", t.home, false, pick);
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.error().text(),
            "agent bot1 is not up yet; run: vox-agent -agent bot1 -password '<lock password>' up");
  EXPECT_FALSE(std::filesystem::exists(t.home + "/.vox-agent-bot1"));

  auto first = planAgent("bot1", t.home, true, pick);
  VOX_ASSERT_OK(first);
  EXPECT_TRUE(first->Fresh);
  EXPECT_GT(first->Port, 0);
  EXPECT_EQ(first->Data, t.home + "/.vox-agent-bot1");
  EXPECT_EQ(first->Facade, "ws://127.0.0.1:" + std::to_string(first->Port) + "/rerave");
  EXPECT_EQ(modeOf(first->Data), 0700);
  EXPECT_EQ(modeOf(first->Data + "/agent.json"), 0600);
  EXPECT_EQ(slurp(first->Data + "/agent.json"),
            "{\n  \"port\": " + std::to_string(first->Port) + "\n}\n");

  for (bool up : {true, false}) {
    auto again = planAgent("bot1", t.home, up, pick);
    VOX_ASSERT_OK(again);
    EXPECT_FALSE(again->Fresh);
    EXPECT_EQ(again->Port, first->Port);
  }
  EXPECT_EQ(picks, 1);
}

// Two first runs at once: the port file written first stays, and the later
// run plans with it.
TEST(AgentPlan, AFirstRunThatLosesTheRaceTakesThePortOnFile) {
  TempHome t;
  auto p = planAgent("bot1", t.home, true, [&]() -> Result<int> {
    if (Error e = saveAgentConf(t.home + "/.vox-agent-bot1", 41000)) return e;
    return 42000;
  });
  VOX_ASSERT_OK(p);
  EXPECT_EQ(p->Port, 41000);
  EXPECT_FALSE(p->Fresh);
  EXPECT_EQ(slurp(t.home + "/.vox-agent-bot1/agent.json"), "{\n  \"port\": 41000\n}\n");
  EXPECT_TRUE(Is(saveAgentConf(t.home + "/.vox-agent-bot1", 43000), ErrAgentConfExists));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(t.home + "/.vox-agent-bot1"),
                          std::filesystem::directory_iterator{}),
            1);
}

TEST(AgentPlan, BadPortFilesAndNames) {
  TempHome t;
  const std::string dir = t.home + "/.vox-agent-bot1";
  ASSERT_FALSE(MakeDirs(dir));
  struct tc {
    std::string file;
    std::string err;
  };
  const tc cases[] = {
      {"{\"port\": 0}", "agent.json: no port"},
      {"{\"port\": -5}", "agent.json: no port"},
      {"{}", "agent.json: no port"},
      {"{\"port\": 70000}", "agent.json: port 70000 is out of range"},
      {"{\"port\": \"x\"}", "agent.json: port is not an integer"},
      {"[1]", "agent.json: not a JSON object"},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.file);
    ASSERT_FALSE(WriteFileAtomic(dir + "/agent.json", c.file));
    for (bool up : {true, false}) {
      auto p = planAgent("bot1", t.home, up, [] { return Result<int>(1234); });
      ASSERT_FALSE(p.ok());
      EXPECT_EQ(p.error().text(), c.err);
    }
  }
  // Unparsable text wraps the parser's error.
  ASSERT_FALSE(WriteFileAtomic(dir + "/agent.json", "{port"));
  auto p = planAgent("bot1", t.home, true, [] { return Result<int>(1234); });
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().text().rfind("agent.json: ", 0), 0u);
  // The name comes first, before anything is read or written.
  auto bad = planAgent("Bot", t.home, true, [] { return Result<int>(1234); });
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(Is(bad.error(), ErrBadAgentName));
  EXPECT_FALSE(std::filesystem::exists(t.home + "/.vox-agent-Bot"));
}

TEST(ServiceNames, Table) {
  struct tc {
    std::string agent, service;
    bool given;
    std::string label, unit;
  };
  const tc cases[] = {
      {"", "", false, "app.vox.dozaz", "vox-dozaz.service"},
      {"bot1", "", false, "app.vox.agent.bot1", "vox-agent-bot1.service"},
      {"", "mynode", true, "mynode", "mynode.service"},
      {"bot1", "mynode.service", true, "mynode.service", "mynode.service"},
  };
  for (const tc& c : cases) {
    serviceNames n = serviceNamesFor(c.agent, c.service, c.given);
    EXPECT_EQ(n.label, c.label);
    EXPECT_EQ(n.unit, c.unit);
  }
}

TEST(ServiceFiles, GoldenUnitAndPropertyList) {
  TempHome t;
  EXPECT_EQ(agentUnit("/opt/vox/bin/vox-dozaz", "/home/ann/.vox-agent-bot1", 40123),
            slurp(VOX_AGENT_TESTDATA "/unit.golden"));
  EXPECT_EQ(agentPlist("app.vox.agent.bot1", "/opt/vox/bin/vox-dozaz",
                       "/Users/ann/.vox-agent-bot1", 40123),
            slurp(VOX_AGENT_TESTDATA "/plist.golden"));
  t.env.Set("VOX_AGENT_SITE", "http://127.0.0.1:9/");
  EXPECT_NE(agentUnit("/n", "/h", 1).find(" -site http://127.0.0.1:9/ -no-web\n"),
            std::string::npos);
}

// Values that would split a word, expand a specifier or a variable, or
// break the XML mean themselves after escaping.
TEST(ServiceFiles, EscapingTable) {
  TempHome t;
  struct tc {
    std::string home;
    std::string exec;     // ExecStart's "-data" word
    std::string workdir;  // WorkingDirectory's value
    std::string xml;      // the property list's WorkingDirectory string
  };
  const tc cases[] = {
      {"/h/plain", "/h/plain/node", "/h/plain", "/h/plain"},
      {"/h/a b", "\"/h/a b/node\"", "/h/a b", "/h/a b"},
      {"/h/100%", "/h/100%%/node", "/h/100%%", "/h/100%"},
      {"/h/$HOME", "/h/$$HOME/node", "/h/$HOME", "/h/$HOME"},
      {"/h/q\"x", "\"/h/q\\\"x/node\"", "/h/q\"x", "/h/q\"x"},
      {"/h/b\\s", "\"/h/b\\\\s/node\"", "/h/b\\s", "/h/b\\s"},
      {"/h/it's", "\"/h/it's/node\"", "/h/it's", "/h/it's"},
      {"/h/a b%$", "\"/h/a b%%$$/node\"", "/h/a b%%$", "/h/a b%$"},
      {"/h/<&>", "/h/<&>/node", "/h/<&>", "/h/&lt;&amp;&gt;"},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.home);
    const std::string unit = agentUnit("/n", c.home, 5);
    EXPECT_NE(unit.find("ExecStart=/n -data " + c.exec + " -listen"), std::string::npos) << unit;
    EXPECT_NE(unit.find("\nWorkingDirectory=" + c.workdir + "\n"), std::string::npos) << unit;
    const std::string plist = agentPlist("l", "/n", c.home, 5);
    EXPECT_NE(plist.find("<key>WorkingDirectory</key>\n    <string>" + c.xml + "</string>\n"),
              std::string::npos)
        << plist;
  }
  // A line break cannot be carried by either file: refused, nothing written.
  auto r = writeAgentService("linux", t.home, serviceNamesFor("bot1", "", false), "/n", 5, t.home + "/a\nExecStartPre=/x");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text().find("control character"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(t.UnitDir()));
}

TEST(ServiceFiles, WrittenWhereEachSystemLooks) {
  TempHome t;
  const std::string agentHome = t.home + "/.vox-agent-bot1";
  auto unit = writeAgentService("linux", t.home, serviceNamesFor("bot1", "", false), "/n", 40123, agentHome);
  VOX_ASSERT_OK(unit);
  EXPECT_EQ(*unit, t.UnitDir() + "/vox-agent-bot1.service");
  EXPECT_EQ(slurp(*unit), agentUnit("/n", agentHome, 40123));
  EXPECT_EQ(modeOf(*unit), 0644);
  EXPECT_EQ(modeOf(t.UnitDir()), 0755);
  EXPECT_EQ(modeOf(agentHome + "/node"), 0700);

  auto plist = writeAgentService("darwin", t.home, serviceNamesFor("bot1", "", false), "/n", 40123, agentHome);
  VOX_ASSERT_OK(plist);
  EXPECT_EQ(*plist, t.home + "/Library/LaunchAgents/app.vox.agent.bot1.plist");

  // The XDG config home wins where it is set.
  t.env.Set("XDG_CONFIG_HOME", t.root + "/conf");
  auto xdg = writeAgentService("linux", t.home, serviceNamesFor("bot1", "", false), "/n", 40123, agentHome);
  VOX_ASSERT_OK(xdg);
  EXPECT_EQ(*xdg, t.root + "/conf/systemd/user/vox-agent-bot1.service");

  auto other = writeAgentService("windows", t.home, serviceNamesFor("bot1", "", false), "/n", 40123, agentHome);
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().text(), "agent service is not implemented for windows");
}

TEST(ServiceFiles, DozazBeside) {
  TempHome t;
  const std::string bin = t.root + "/bin";
  ASSERT_FALSE(MakeDirs(bin));
  auto missing = dozazBeside(bin + "/vox-agent");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text().rfind("no vox-dozaz next to " + bin +
                                         "/vox-agent; install the console set: fetch ", 0),
            0u)
      << missing.error().text();
  ASSERT_FALSE(WriteFileAtomic(bin + "/vox-dozaz", "", 0755));
  auto found = dozazBeside(bin + "/vox-agent");
  VOX_ASSERT_OK(found);
  EXPECT_EQ(*found, bin + "/vox-dozaz");
  auto exe = dozazBeside(bin + "/vox-agent.exe");
  ASSERT_FALSE(exe.ok());
  EXPECT_NE(exe.error().text().find("no vox-dozaz.exe next to"), std::string::npos);
}

// The unit text as systemd itself reads it, for a plain home and for one
// holding a space and a "%", with the real node program.
TEST(ServiceFiles, SystemdAcceptsTheUnit) {
  if (std::system("systemd-analyze --version >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "systemd-analyze is not installed (Debian package systemd)";
  }
  TempHome t;
  for (std::string name : {"plain", "a b 100%"}) {
    SCOPED_TRACE(name);
    const std::string userHome = t.root + "/" + name;
    const std::string agentHome = userHome + "/.vox-agent-bot1";
    ASSERT_FALSE(MakeDirs(agentHome));
    auto unit = writeAgentService("linux", userHome, serviceNamesFor("bot1", "", false), VOX_NODE_PROGRAM, 40123, agentHome);
    VOX_ASSERT_OK(unit);
    const std::string cmd = "systemd-analyze verify '" + *unit + "' 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[512];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    int status = ::pclose(p);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    EXPECT_EQ(out, "");
  }
}

}  // namespace
}  // namespace vox::agent
