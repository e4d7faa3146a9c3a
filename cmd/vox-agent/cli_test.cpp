#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "agentclient/locks.h"
#include "base/test_ok.h"
#include "rerave/conn/testing_facade.h"

namespace vox::agent {
namespace {

using rerave::testing::FacadeTest;
using rerave::testing::kPassword;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct outcome {
  int code = -1;
  std::string out, err;
};

class CliTest : public FacadeTest {
 protected:
  // Runs the program with its standard input from the text.
  outcome run(const std::vector<std::string>& args, const std::string& input = {}) {
    const std::string in = tmp.root() + "/stdin", out = tmp.root() + "/stdout",
                      err = tmp.root() + "/stderr";
    { std::ofstream(in, std::ios::trunc) << input; }
    pid_t pid = ::fork();
    if (pid == 0) {
      int i = ::open(in.c_str(), O_RDONLY);
      int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(i, 0);
      ::dup2(o, 1);
      ::dup2(e, 2);
      ::setenv("HOME", tmp.root().c_str(), 1);
      std::vector<char*> argv;
      std::string bin = VOX_AGENT_BINARY;
      argv.push_back(bin.data());
      std::vector<std::string> copy = args;
      for (auto& a : copy) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(bin.c_str(), argv.data());
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    outcome r;
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
  }
  std::string data() const { return tmp.root() + "/agent"; }
  std::string address() const {
    return "ws://127.0.0.1:" + std::to_string(listener->Port()) + "/rerave";
  }
  rerave::testing::TempDataDir tmp;
};

TEST_F(CliTest, CommandLineRefusals) {
  const std::string help = slurp(VOX_AGENT_HELP);
  ASSERT_FALSE(help.empty());
  struct tc {
    std::vector<std::string> args;
    int code;
    std::string out;  // the whole standard output
    bool helpFirst;   // standard error starts with the help text
  };
  const std::vector<tc> cases = {
      {{"get"}, 2, "{\"code\":\"view_required\",\"err\":\"view_required\",\"raw\":\"get\"}\n", true},
      {{"get", "chats", "tag=2"}, 2,
       "{\"code\":\"bad_param\",\"err\":\"bad_param\",\"raw\":\"get chats tag=2\"}\n", true},
      {{"Say", "x"}, 2,
       "{\"code\":\"unknown_command\",\"err\":\"unknown_command\",\"raw\":\"Say x\"}\n", true},
      {{"-h"}, 0, "", true},
      {{"-nope"}, 2, "", false},
  };
  for (const tc& c : cases) {
    outcome r = run(c.args);
    EXPECT_EQ(r.code, c.code) << c.args[0];
    EXPECT_EQ(r.out, c.out) << c.args[0];
    if (c.helpFirst) {
      EXPECT_EQ(r.err.substr(0, help.size() + 1), help + "\n") << c.args[0];
    } else {
      EXPECT_NE(r.err.find(help), std::string::npos) << c.args[0];
    }
  }
}

TEST_F(CliTest, NoWordsOpensTheBridgeAndFailsWithoutANode) {
  outcome r = run({"-data", data(), "-facade", "ws://127.0.0.1:1/rerave"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out.rfind(R"({"code":"client_failed","err":"client_failed","message":"the node at ws://127.0.0.1:1/rerave does not answer: )", 0), 0u) << r.out;
  EXPECT_EQ(r.err.rfind("[vox-agent] the node at ", 0), 0u) << r.err;
}

TEST_F(CliTest, ScriptDrivesTheNodeThroughLines) {
  serve(newServer());
  outcome r = run({"-data", data(), "-facade", address(), "-password", std::string(kPassword)},
                  "{\"do\":\"no.such\",\"tag\":1}\n{\"do\":\"no.such\"}\n"
                  "{\"cmd\":\"ping\",\"tag\":9}\n{\"cmd\":\"quit\"}\n");
  EXPECT_EQ(r.code, 0) << r.err;
  std::vector<std::string> lines;
  std::istringstream in(r.out);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 5u) << r.out;
  EXPECT_EQ(lines[0].rfind(R"({"event":"hello","hello":{)", 0), 0u);
  // Quit waits for both answers, whichever tag the untagged request drew
  // (2 while the script's 1 is awaited, else 1).
  int refusals = 0;
  for (int i = 1; i <= 3; ++i) refusals += lines[i].find(R"("code":"unknown_command")") != std::string::npos;
  EXPECT_EQ(refusals, 2) << r.out;
  std::string answers = lines[1] + lines[2] + lines[3];
  EXPECT_NE(answers.find(R"({"ok":9,"result":{"alive":true,"at":)"), std::string::npos);
  EXPECT_EQ(lines[4].rfind(R"({"ok":)", 0), 0u);
  EXPECT_NE(lines[4].find(R"("result":{"bye":true}})"), std::string::npos);
  EXPECT_EQ(r.out.find("answers_lost"), std::string::npos);
  EXPECT_EQ(r.out.find(std::string(kPassword)), std::string::npos);
}

TEST_F(CliTest, EndOfInputEndsAtOnceWithoutWaiting) {
  serve(newServer());
  outcome r = run({"-data", data(), "-facade", address(), "-password", std::string(kPassword)},
                  "{\"do\":\"no.such\"}\n");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out.rfind(R"({"event":"hello")", 0), 0u);
  EXPECT_EQ(r.out.find("bye"), std::string::npos);
}

TEST_F(CliTest, FirstRunIsAloneOnTheDirectory) {
  // Another first run holds the directory.
  auto held = agentclient::LockIdentity(data());
  VOX_ASSERT_OK(held);
  outcome r = run({"-data", data(), "get", "chats"});
  EXPECT_EQ(r.code, 1);
  const std::string want = "identity is held by process " + std::to_string(::getpid()) +
                           ": directory " + data();
  EXPECT_NE(r.out.find(want), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "[vox-agent] " + want + "\n");
}

}  // namespace
}  // namespace vox::agent
