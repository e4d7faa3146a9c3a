#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "agentclient/locks.h"
#include "rerave/session/frame_limit.h"
#include "base/test_ok.h"
#include "base/testing_temp_dir.h"
#include "rerave/conn/testing_facade.h"

namespace vox::agent {
namespace VOX_FILE_LOCAL {

using rerave::testing::FacadeTest;
using rerave::testing::kPassword;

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
    r.out = vox::testing::ReadFileBytes(out);
    r.err = vox::testing::ReadFileBytes(err);
    return r;
  }
  // Starts the program with standard input on a pipe: a run that goes on
  // until the test closes *input.
  pid_t start(const std::vector<std::string>& args, int* input) {
    int fds[2];
    if (::pipe(fds) != 0) return -1;
    const std::string out = tmp.root() + "/stdout", err = tmp.root() + "/stderr";
    pid_t pid = ::fork();
    if (pid == 0) {
      int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fds[0], 0);
      ::dup2(o, 1);
      ::dup2(e, 2);
      ::close(fds[1]);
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
    ::close(fds[0]);
    *input = fds[1];
    return pid;
  }
  std::string data() const { return tmp.root() + "/agent"; }
  std::string address() const {
    return "ws://127.0.0.1:" + std::to_string(listener->Port()) + "/rerave";
  }
  rerave::testing::TempDataDir tmp;
};

TEST_F(CliTest, CommandLineRefusals) {
  const std::string help = vox::testing::ReadFileBytes(VOX_AGENT_HELP);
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
    if (c.args[0] == "-h") {
      EXPECT_NE(r.err.find("docs/facade.md"), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("a program reads watch -json"), std::string::npos) << r.err;
    }
  }
}

// Words a verb does not use are refused with 2, naming them, before
// anything is sent; global flags after the verb are taken as meant.
TEST_F(CliTest, WordsAVerbDoesNotUse) {
  struct tc {
    std::vector<std::string> args;
    std::string input;
    std::string err;  // what standard error holds
  };
  const std::vector<tc> cases = {
      {{"chats", "extra"}, "", "[vox-agent] chats: not used: extra"},
      {{"health", "-json"}, "", "[vox-agent] health: not used: -json"},
      {{"up", "-install"}, "", "[vox-agent] up: not used: -install"},
      {{"down", "now"}, "", "[vox-agent] down: not used: now"},
      {{"read", "c1", "-all"}, "", "[vox-agent] read: not used: -all"},
      {{"say", "c1", "hello", "world"}, "hi", "[vox-agent] say: not used: hello world"},
      {{"say", "c1", "-reply", "m1", "x"}, "hi", "[vox-agent] say: not used: x"},
      {{"send-file", "c1", "f", "-text", "t", "more"}, "", "[vox-agent] send-file: not used: more"},
      {{"join", "link", "-secret", "s", "more"}, "", "[vox-agent] join: not used: more"},
      {{"say", "c1"}, std::string(kFacadeFrameLimit / 4 * 3 + 1, 'x'),
       "[vox-agent] say: the text is 50331649 bytes; a frame to the node holds at most 64 MiB"},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    outcome r = run(c.args, c.input);
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  // A global flag after the verb counts: this run dials the address given.
  outcome r = run({"chats", "-facade", "ws://127.0.0.1:1/rerave", "-data", data()});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("[vox-agent] the node at ws://127.0.0.1:1/rerave does not answer"),
            std::string::npos)
      << r.err;
}

// An empty node address (a script that read it before its node wrote it) is
// named as such, on every road that dials, before the directory is touched.
TEST_F(CliTest, EmptyFacadeIsRefusedByName) {
  const std::vector<std::vector<std::string>> verbs = {
      {},  // the line bridge
      {"chats"},
      {"get", "chats"},
      {"health"},
      {"up"},
  };
  for (const auto& verb : verbs) {
    SCOPED_TRACE(verb.empty() ? "bridge" : verb[0]);
    std::vector<std::string> args = {"-data", data(), "-facade", ""};
    args.insert(args.end(), verb.begin(), verb.end());
    outcome r = run(args, "{\"cmd\":\"quit\"}\n");
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_EQ(r.err.rfind("[vox-agent] -facade is empty: ", 0), 0u) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(std::filesystem::exists(data()));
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

// A first-run line bridge holds the directory alone only until its identity
// is written; then other runs share it, and a run that needs it alone is
// told which process holds it now, not the pid an older run left behind.
TEST_F(CliTest, FirstRunSharesTheDirectoryOnceTheIdentityIsWritten) {
  serve(newServer());
  ::mkdir(data().c_str(), 0700);
  { std::ofstream(data() + "/agent.lock") << "999999"; }
  int input = -1;
  const pid_t bridge =
      start({"-data", data(), "-facade", address(), "-password", std::string(kPassword)}, &input);
  ASSERT_GT(bridge, 0);
  // The first run takes the directory alone (its number in the file)…
  const std::string own = std::to_string(bridge);
  for (int i = 0; i < 500 && vox::testing::ReadFileBytes(data() + "/agent.lock") != own; ++i) ::usleep(20000);
  ASSERT_EQ(vox::testing::ReadFileBytes(data() + "/agent.lock"), own);
  // …and shares it once the entry wrote the identity.
  bool shared = false;
  for (int i = 0; i < 500 && !shared; ++i) {
    shared = agentclient::LockIdentityShared(data()).ok();
    if (!shared) ::usleep(20000);
  }
  EXPECT_TRUE(shared) << vox::testing::ReadFileBytes(tmp.root() + "/stderr");
  EXPECT_FALSE(vox::testing::ReadFileBytes(data() + "/identity.json").empty());
  auto alone = agentclient::LockIdentity(data());
  ASSERT_FALSE(alone.ok());
  EXPECT_EQ(alone.error().text(), "identity is held by process " + std::to_string(bridge) +
                                      ": directory " + data());
  ::close(input);
  int status = 0;
  ::waitpid(bridge, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // The file still names a process long gone; the run holding the lock
  // now is the one named.
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  { std::ofstream(data() + "/agent.lock", std::ios::trunc) << gone; }
  // The first run's hello must not stand for the second's.
  std::remove((tmp.root() + "/stdout").c_str());
  const pid_t second = start({"-data", data(), "-facade", address()}, &input);
  ASSERT_GT(second, 0);
  for (int i = 0; i < 500 && vox::testing::ReadFileBytes(tmp.root() + "/stdout").find(R"("event":"hello")") ==
                                 std::string::npos;
       ++i) {
    ::usleep(20000);
  }
  alone = agentclient::LockIdentity(data());
  ASSERT_FALSE(alone.ok());
  EXPECT_EQ(alone.error().text(), "identity is held by process " + std::to_string(second) +
                                      ": directory " + data());
  ::close(input);
  ::waitpid(second, &status, 0);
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
