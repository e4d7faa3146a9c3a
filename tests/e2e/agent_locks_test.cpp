// The agent's directory locks between real agent processes: each run below
// holds its lock while it waits on a facade that accepts the connection and
// never answers, until the test ends it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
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

constexpr const char* kAgent = VOX_AGENT_PROGRAM;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A listener that takes connections into its backlog and never answers.
class silentFacade {
 public:
  silentFacade() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~silentFacade() { ::close(fd_); }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/rerave"; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

class AgentLocks : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("vox-agent-locks-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string data() const { return (dir_ / "agent").string(); }
  fs::path lockFile() const { return dir_ / "agent" / "agent.lock"; }

  // An agent run on the data directory against the silent facade.
  std::unique_ptr<Process> start(const std::vector<std::string>& words = {}) {
    std::vector<std::string> args{"-data", data(), "-facade", facade_.url()};
    args.insert(args.end(), words.begin(), words.end());
    return std::make_unique<Process>(kAgent, args, std::map<std::string, std::string>{
                                                       {"HOME", dir_.string()}});
  }
  // Waits until the lock file names a process; answers its number.
  std::string holder() {
    for (int i = 0; i < 250; ++i) {
      if (std::string pid = slurp(lockFile()); !pid.empty()) return pid;
      std::this_thread::sleep_for(20ms);
    }
    return "";
  }
  // A run that ends at once with the fail routine's two lines.
  void expectRefused(Process& p, const std::string& why) {
    EXPECT_EQ(p.Wait(), 1);
    const std::string out = p.Output();
    EXPECT_NE(out.find(R"({"code":"client_failed","err":"client_failed","message":")" + why +
                       "\"}"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("[vox-agent] " + why + "\n"), std::string::npos) << out;
  }
  // Whether the run is still waiting on the facade.
  static bool waiting(Process& p) { return !p.Wait(300ms).has_value(); }

  fs::path dir_;
  silentFacade facade_;
};

TEST_F(AgentLocks, TwoFirstRunsAtOnce) {
  // The run that may create the identity holds the directory alone.
  auto first = start();
  const std::string pid = holder();
  ASSERT_FALSE(pid.empty()) << first->Output();
  auto second = start();
  expectRefused(*second, "identity is held by process " + pid + ": directory " + data());
  EXPECT_TRUE(waiting(*first));

  // Once the identity exists, runs take the lock shared, and a run setting
  // the identity up still keeps them out.
  { std::ofstream(dir_ / "agent" / "identity.json") << "{}"; }
  auto shared = start();
  expectRefused(*shared, "identity is being set up by process " + pid + ": directory " + data());

  // The next exclusive holder writes its own number over the old one.
  first.reset();
  fs::remove(dir_ / "agent" / "identity.json");
  auto again = start();
  std::string next;
  for (int i = 0; i < 250 && (next.empty() || next == pid); ++i) {
    std::this_thread::sleep_for(20ms);
    next = slurp(lockFile());
  }
  EXPECT_FALSE(next.empty());
  EXPECT_NE(next, pid);
  EXPECT_TRUE(waiting(*again));
}

TEST_F(AgentLocks, SharedRunsCoexistAndKeepUpOut) {
  fs::create_directories(dir_ / "agent");
  { std::ofstream(dir_ / "agent" / "identity.json") << "{}"; }
  auto a = start();
  auto b = start();
  EXPECT_TRUE(waiting(*a)) << a->Output();
  EXPECT_TRUE(waiting(*b)) << b->Output();
  EXPECT_EQ(slurp(lockFile()), "") << "a shared holder writes nothing";
  // The refusal names a run that holds the directory now.
  auto up = start({"up"});
  EXPECT_EQ(up->Wait(), 1);
  const std::string out = up->Output();
  const std::string byA = "identity is held by process " + std::to_string(a->pid());
  const std::string byB = "identity is held by process " + std::to_string(b->pid());
  EXPECT_TRUE(out.find(byA + ": directory " + data()) != std::string::npos ||
              out.find(byB + ": directory " + data()) != std::string::npos)
      << out;
}


}  // namespace
}  // namespace vox::e2e
