// The agent against real node processes: the first run that initialises the
// node and pins its key, entry by signature, a node replaced at the same
// address, a sealed node opened through the device envelope, and a locked
// node opened with the PIN.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agentclient/link.h"
#include "base/json.h"
#include "base/test_ok.h"
#include "tests/e2e/node_steps.h"

namespace vox::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kNode = VOX_NODE_PROGRAM;
constexpr const char* kAgent = VOX_AGENT_PROGRAM;
constexpr const char* kPassword = "пароль-агента-верный";
constexpr const char* kPin = "2468";

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct agentRun {
  std::optional<int> code;
  std::string out;  // standard output and standard error together
};

class AgentOnNode : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("vox-agent-e2e-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Starts a node on data at listen; answers its facade port (0 when it did
  // not come up).
  uint16_t startNode(const std::string& data, const std::string& listen = "127.0.0.1:0") {
    node_ = std::make_unique<Process>(
        kNode, std::vector<std::string>{"-data", (dir_ / data).string(), "-listen", listen,
                                        "-no-web"});
    port_ = FacadePort(*node_);
    return port_;
  }
  void stopNode() {
    StopNode(*node_);
    node_.reset();
  }

  std::string facade() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/rerave"; }
  fs::path agentDir() const { return dir_ / "agent"; }
  fs::path identity() const { return agentDir() / "identity.json"; }

  // Runs the agent with the global flags, then words; input goes to its
  // standard input, which is closed after it.
  agentRun agent(std::vector<std::string> flags, const std::vector<std::string>& words,
                 const std::string& input = {}) {
    std::vector<std::string> args{"-data", agentDir().string(), "-facade", facade()};
    args.insert(args.end(), flags.begin(), flags.end());
    args.insert(args.end(), words.begin(), words.end());
    Process p(kAgent, args, {{"HOME", dir_.string()}});
    if (!input.empty()) p.Write(input);
    p.CloseStdin();
    agentRun r;
    r.code = p.Wait(20s);
    r.out = p.Output();
    EXPECT_EQ(r.out.find(kPassword), std::string::npos) << "a password reached the output";
    return r;
  }

  // A bridge run that enters and quits at once.
  agentRun enter(std::vector<std::string> flags) {
    return agent(std::move(flags), {}, "{\"cmd\":\"quit\"}\n");
  }
  // The state the node's hello named to a run that entered.
  static std::string helloState(const agentRun& r) {
    auto first = json::Parse(r.out.substr(0, r.out.find('\n')));
    if (!first.ok()) return "no hello: " + r.out;
    return std::string(first->Get("hello").GetString("state"));
  }

  fs::path dir_;
  std::unique_ptr<Process> node_;
  uint16_t port_ = 0;
};

TEST_F(AgentOnNode, FirstRunPinsTheNodeAndLaterRunsEnterBySignature) {
  ASSERT_NE(startNode("node"), 0) << node_->Output();

  agentRun first = enter({"-password", kPassword});
  ASSERT_EQ(first.code, 0) << first.out;
  EXPECT_EQ(helloState(first), "uninitialized");
  EXPECT_NE(first.out.find(R"("result":{"bye":true})"), std::string::npos) << first.out;
  const std::string text = slurp(identity());
  ASSERT_FALSE(text.empty());
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(text.rfind("{\n  \"key\": ", 0), 0u) << text;
  auto v = json::Parse(text);
  VOX_ASSERT_OK(v);
  std::vector<std::string> keys;
  for (const auto& m : v->object()) keys.push_back(m.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"key", "id", "nodeKey"}));
  struct stat st {};
  ASSERT_EQ(::stat(identity().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const ino_t inode = st.st_ino;
  ASSERT_EQ(::stat(agentDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // By signature: no password, and the file is not written again.
  agentRun again = enter({});
  ASSERT_EQ(again.code, 0) << again.out;
  EXPECT_EQ(helloState(again), "unsealed");
  ASSERT_EQ(::stat(identity().c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, inode);
  EXPECT_EQ(slurp(identity()), text);

  // The proof took counter 0: the first sealed frame after it takes 1, the
  // second 2, and the node opens both.
  {
    agentclient::credentials cred;
    cred.IdentityPath = identity().string();
    cred.Name = "vox-agent";
    auto link = agentclient::client::Dial(facade(), true, cred);
    VOX_ASSERT_OK(link);
    auto s = (*link)->sessionForTest();
    EXPECT_EQ(s->sendSeq(), 1u);
    // Both commands are unknown to the node: their refusals show it opened
    // each frame under its counter.
    auto unknown = json::Parse(R"({"do":"no.such","tag":5})");
    VOX_ASSERT_OK(unknown);
    for (uint64_t seq : {2u, 3u}) {
      auto r = (*link)->Do(*unknown);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text().rfind("the node refused (", 0), 0u) << r.error().text();
      EXPECT_EQ(s->sendSeq(), seq);
    }
    (*link)->Close();
  }

  // Another node at the same address: its key is not the pinned one.
  stopNode();
  const uint16_t port = port_;
  ASSERT_EQ(startNode("other", "127.0.0.1:" + std::to_string(port)), port) << node_->Output();
  agentRun replaced = enter({});
  EXPECT_EQ(replaced.code, 1) << replaced.out;
  EXPECT_NE(replaced.out.find("node key changed: the node at " + facade() +
                              " is not the node this identity was paired with; check -facade, "
                              "and delete " + identity().string() + " only if that node was wiped"),
            std::string::npos)
      << replaced.out;
  EXPECT_EQ(slurp(identity()), text);
  stopNode();
}

TEST_F(AgentOnNode, DeviceEnvelopeUnsealsAndThePinUnlocks) {
  ASSERT_NE(startNode("node"), 0) << node_->Output();
  agentRun enrolled = enter({"-password", kPassword, "-device"});
  ASSERT_EQ(enrolled.code, 0) << enrolled.out;
  auto v = json::Parse(slurp(identity()));
  VOX_ASSERT_OK(v);
  EXPECT_FALSE(v->GetString("device").empty());

  // After a restart the node is sealed.
  stopNode();
  ASSERT_NE(startNode("node"), 0) << node_->Output();
  agentRun plain = enter({});
  EXPECT_EQ(plain.code, 1) << plain.out;
  EXPECT_NE(plain.out.find("the node is sealed: run with -password"), std::string::npos)
      << plain.out;
  agentRun device = enter({"-device"});
  ASSERT_EQ(device.code, 0) << device.out;
  EXPECT_EQ(helloState(device), "sealed");
  EXPECT_EQ(helloState(enter({})), "unsealed");

  // A PIN is set and the node locked through the line bridge.
  agentRun locking = agent(
      {}, {},
      std::string(R"({"do":"vault.pin","tag":1,"password":")") + kPassword + R"(","pin":")" +
          kPin + "\"}\n" + R"({"do":"vault.lock","tag":2})" "\n" R"({"cmd":"quit"})" "\n");
  ASSERT_EQ(locking.code, 0) << locking.out;
  EXPECT_NE(locking.out.find(R"({"ok":2,"result":{)"), std::string::npos) << locking.out;
  EXPECT_EQ(locking.out.find(kPin), std::string::npos) << "a PIN reached the output";

  // Given both, the agent takes the PIN: the wrong password is never tried.
  agentRun unlocked = enter({"-pin", kPin, "-password", "не тот пароль"});
  ASSERT_EQ(unlocked.code, 0) << unlocked.out;
  EXPECT_EQ(helloState(unlocked), "locked");
  EXPECT_EQ(helloState(enter({})), "unsealed");
  stopNode();
}

}  // namespace
}  // namespace vox::e2e
