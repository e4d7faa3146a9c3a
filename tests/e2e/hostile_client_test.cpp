// A hostile local process against a real node, all at once: a 63 MiB frame
// before admission, a flood of two million frames from a client that never
// reads, a thousand idle connections, and a claim of the owner's client id
// racing the owner's unsealing. Throughout the owner is served, the node's
// memory and threads stay bounded, its log keeps its earlier lines, and the
// owner's device envelope stays as it was.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/atomic_file.h"
#include "base/json.h"
#include "base/test_ok.h"
#include "rerave/testclient/test_client.h"
#include "tests/e2e/node_steps.h"

namespace vox::e2e {
namespace {

namespace fs = std::filesystem;
using rerave::testing::clientKey;
using rerave::testing::TestClient;
using namespace std::chrono_literals;

constexpr const char* kNode = VOX_NODE_PROGRAM;
constexpr const char* kPassword = "корректный-конь-батарейка";

// What the node may hold under the whole attack: its resident memory at its
// peak and its threads at any sample.
constexpr int64_t kPeakResidentBytes = int64_t{100} << 20;
constexpr int64_t kMostThreads = 64;

// A field of /proc/PID/status in its own unit ("kB" for sizes); -1 when
// absent.
int64_t procStatus(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) {
      std::istringstream rest(line.substr(field.size() + 1));
      int64_t v = -1;
      rest >> v;
      return v;
    }
  }
  return -1;
}

// A TCP socket to the facade that did the WebSocket upgrade and then reads
// nothing more; -1 when the upgrade was not answered 101.
int rawUpgrade(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  const std::string req =
      "GET /rerave HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    ::close(fd);
    return -1;
  }
  // The answer's head only, byte by byte, so nothing after it is taken.
  std::string head;
  char c;
  while (head.size() < 4096 && head.find("\r\n\r\n") == std::string::npos) {
    if (::recv(fd, &c, 1, 0) != 1) break;
    head += c;
  }
  if (head.rfind("HTTP/1.1 101", 0) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The header of one masked client text frame of n bytes (mask all zero, so
// the payload goes as it is).
std::string frameHeader(uint64_t n) {
  std::string h;
  h += static_cast<char>(0x81);
  if (n < 126) {
    h += static_cast<char>(0x80 | n);
  } else if (n < 65536) {
    h += static_cast<char>(0x80 | 126);
    h += static_cast<char>(n >> 8);
    h += static_cast<char>(n & 0xff);
  } else {
    h += static_cast<char>(0x80 | 127);
    for (int i = 7; i >= 0; --i) h += static_cast<char>((n >> (8 * i)) & 0xff);
  }
  h += std::string(4, '\0');
  return h;
}

// Sends all of bytes until done or the node closes; the bytes that went.
size_t sendAll(int fd, const std::string& bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n <= 0) break;
    at += static_cast<size_t>(n);
  }
  return at;
}

class HostileClient : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("vox-hostile-e2e-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // A thousand sockets on each side: the node inherits the limit.
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < 4096) {
      rl.rlim_cur = std::min<rlim_t>(4096, rl.rlim_max);
      ::setrlimit(RLIMIT_NOFILE, &rl);
    }
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string data() const { return (dir_ / "data").string(); }
  std::vector<std::string> nodeArgs() const {
    return {"-data", data(), "-listen", "127.0.0.1:0", "-no-web"};
  }

  fs::path dir_;
};

TEST_F(HostileClient, AllAtOnceAgainstARealNode) {
  clientKey owner = clientKey::New();
  clientKey ownerDevice = clientKey::New();
  {
    Process p(kNode, nodeArgs());
    const uint16_t port = FacadePort(p);
    ASSERT_NE(port, 0) << p.Output();
    auto c = TestClient::Dial(port);
    VOX_ASSERT_OK(c);
    auto in = (*c)->Open(TestClient::proof("init", &owner, kPassword, ownerDevice.text));
    ASSERT_TRUE(in.ok() && in->Find("ok") != nullptr);
    json::Value name = json::Value::MakeObject();
    name.Set("name", "Анна");
    auto made = (*c)->Do("profile.create", name);
    ASSERT_TRUE(made.ok() && made->Find("ok") != nullptr);
    StopNode(p);
  }
  const std::string lockBefore = ReadFile(data() + "/seal.json").value_or("");
  ASSERT_NE(lockBefore.find(owner.id), std::string::npos) << "the owner's envelope is in the lock";

  Process p(kNode, nodeArgs());
  const uint16_t port = FacadePort(p);
  ASSERT_NE(port, 0) << p.Output();
  const std::string logPath = data() + "/vox-dozaz.log";
  const std::string firstLine = [&] {
    std::string log = ReadFile(logPath).value_or("");
    return log.substr(0, log.find('\n'));
  }();
  ASSERT_FALSE(firstLine.empty());
  const pid_t node = p.pid();
  const int64_t threadsIdle = procStatus(node, "Threads");
  const int64_t residentIdleKB = procStatus(node, "VmRSS");

  // The owner's client is connected before the attack begins; it unseals
  // in the middle of it.
  auto ownerClient = TestClient::Dial(port);
  VOX_ASSERT_OK(ownerClient);
  // The claimant takes the owner's id while the node is sealed.
  auto claimant = TestClient::Dial(port);
  VOX_ASSERT_OK(claimant);
  auto claimed = (*claimant)->Open(TestClient::proof("client", &owner));
  ASSERT_TRUE(claimed.ok() && claimed->Find("ok") != nullptr);

  std::atomic<bool> stop{false};
  std::atomic<int64_t> mostThreads{0};
  std::thread sampler([&] {
    while (!stop.load()) {
      const int64_t t = procStatus(node, "Threads");
      if (t > mostThreads.load()) mostThreads = t;
      std::this_thread::sleep_for(5ms);
    }
  });

  // 1,000 idle connections, upgraded and silent.
  std::vector<int> idle;
  std::thread idler([&] {
    for (int i = 0; i < 1000 && !stop.load(); ++i) {
      int fd = rawUpgrade(port);
      if (fd >= 0) idle.push_back(fd);
    }
  });
  // One frame of 63 MiB before admission.
  std::atomic<size_t> bigSent{0};
  std::thread big([&] {
    int fd = rawUpgrade(port);
    if (fd < 0) return;
    const uint64_t n = uint64_t{63} << 20;
    std::string bytes = frameHeader(n);
    bytes.append(n, ' ');
    bigSent = sendAll(fd, bytes);
    ::close(fd);
  });
  // Two million "{}" frames from a client that never reads.
  std::atomic<size_t> floodSent{0};
  std::thread flood([&] {
    int fd = rawUpgrade(port);
    if (fd < 0) return;
    std::string one = frameHeader(2) + "{}";
    std::string bytes;
    bytes.reserve(one.size() * 2000000);
    for (int i = 0; i < 2000000; ++i) bytes += one;
    floodSent = sendAll(fd, bytes);
    ::close(fd);
  });
  // The claimant asks to enrol its own device key while the owner unseals.
  clientKey theirs = clientKey::New();
  std::thread claim([&] {
    json::Value enrol = json::Value::MakeObject();
    enrol.Set("do", "access.device");
    enrol.Set("key", theirs.text);
    for (int i = 0; i < 5000 && !stop.load(); ++i) {
      enrol.Set("tag", i + 1);
      (*claimant)->SendSealed(enrol);
      std::this_thread::sleep_for(1ms);
    }
  });

  auto unsealed = (*ownerClient)->Open(TestClient::proof("password", &owner, kPassword));
  ASSERT_TRUE(unsealed.ok() && unsealed->Find("ok") != nullptr);
  for (int i = 0; i < 20; ++i) {
    auto pong = (*ownerClient)->Do("ping");
    ASSERT_TRUE(pong.ok()) << "ping " << i << ": " << pong.error().text();
    EXPECT_NE(pong->Find("ok"), nullptr);
  }
  EXPECT_TRUE((*claimant)->WaitClosed()) << "the claim ends with the unsealing";

  big.join();
  flood.join();
  idler.join();
  stop = true;
  claim.join();
  sampler.join();

  EXPECT_LT(bigSent.load(), size_t{63} << 20) << "the big frame was cut off";
  EXPECT_LT(floodSent.load(), size_t{16000000}) << "the flood was cut off";
  auto pong = (*ownerClient)->Do("ping");
  ASSERT_TRUE(pong.ok());
  const int64_t peakKB = procStatus(node, "VmHWM");
  EXPECT_LT(peakKB * 1024, kPeakResidentBytes) << "peak resident";
  EXPECT_LT(mostThreads.load(), kMostThreads);
  std::printf("hostile: idle %lld kB %lld threads; peak %lld kB, most threads %lld; "
              "idle sockets held %zu\n",
              static_cast<long long>(residentIdleKB), static_cast<long long>(threadsIdle),
              static_cast<long long>(peakKB), static_cast<long long>(mostThreads.load()),
              idle.size());
  for (int fd : idle) ::close(fd);

  const std::string log = ReadFile(logPath).value_or("");
  EXPECT_EQ(log.rfind(firstLine, 0), 0u) << "the log keeps its first line";
  ownerClient->reset();
  StopNode(p);
  // The owner's device envelope is the one it had: the unsealing by
  // password writes nothing for a client the lock knows, and the claim
  // wrote nothing at all.
  EXPECT_EQ(ReadFile(data() + "/seal.json").value_or(""), lockBefore);
}

}  // namespace
}  // namespace vox::e2e
