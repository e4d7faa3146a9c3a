// The node program with a relay: stand-in relay and site processes, real
// nodes that reach the relay through the site's configuration or through a
// relay name only the test's name server knows. Assertions read the relay's
// frame log.
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/test_ok.h"
#include "crypto/vault.h"
#include "netdns/testing_server.h"
#include "rerave/testclient/test_client.h"
#include "tests/e2e/node_steps.h"
#include "tests/e2e/relay_log.h"

namespace vox::e2e {
namespace {

namespace fs = std::filesystem;
using rerave::testing::clientKey;
using rerave::testing::TestClient;
using namespace std::chrono_literals;

constexpr const char* kNode = VOX_NODE_PROGRAM;
constexpr const char* kRelay = VOX_RELAY_PROGRAM;
constexpr const char* kSite = VOX_SITE_PROGRAM;
constexpr const char* kPassword = "корректный-конь-батарейка";

// A connection that authorised the home pool and a vault pool (the node's
// personal pool).
bool reachedAsNode(const RelayConn& c, const std::string& home) {
  bool vault = false;
  for (const std::string& id : c.authorised) vault = vault || id.rfind("vlt:", 0) == 0;
  return c.authorised.count(home) && vault;
}

class NodeWithRelay : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("vox-relay-e2e-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Starts the stand-in relay serving pool default:k; answers its port.
  uint16_t startRelay() {
    relay_ = std::make_unique<Process>(
        kRelay, std::vector<std::string>{"-listen", "127.0.0.1:0", "-pool", "default:k", "-log",
                                         relayLog().string()});
    auto line = relay_->WaitLine("RELAY ws://");
    return line ? PortOf(*line) : 0;
  }
  fs::path relayLog() const { return dir_ / "relay.log"; }

  // How many relay connections have reached the relay as a node does.
  size_t nodesReached() {
    size_t n = 0;
    for (const auto& [conn, seen] : ReadRelayLog(relayLog())) {
      n += reachedAsNode(seen, crypto::PoolID("default", "k"));
    }
    return n;
  }
  // How many of them also subscribed an account storage chat, which a fresh
  // profile makes in its personal pool.
  size_t storagesSubscribed() {
    size_t n = 0;
    for (const auto& [conn, seen] : ReadRelayLog(relayLog())) {
      bool storage = false;
      for (const std::string& chat : seen.subscribed) {
        storage = storage || (chat.rfind("__v", 0) == 0 && chat.find(":sync:") != std::string::npos);
      }
      n += storage && reachedAsNode(seen, crypto::PoolID("default", "k"));
    }
    return n;
  }

  // Starts a node with args and makes its profile with key; answers its
  // DID, or what failed.
  static std::string startProfiled(std::unique_ptr<Process>& p, const std::vector<std::string>& args,
                                   const clientKey& key) {
    p = std::make_unique<Process>(kNode, args);
    const uint16_t port = FacadePort(*p);
    if (port == 0) return "no facade: " + p->Output();
    return EnterAndReadDID(port, key, "init", kPassword, true);
  }

  fs::path dir_;
  std::unique_ptr<Process> relay_;
};

TEST_F(NodeWithRelay, TwoNodesThroughTheSite) {
  const uint16_t relayPort = startRelay();
  ASSERT_NE(relayPort, 0) << relay_->Output();
  auto site = std::make_unique<Process>(
      kSite, std::vector<std::string>{"-listen", "127.0.0.1:0", "-relay",
                                      "ws://127.0.0.1:" + std::to_string(relayPort) + "/ws",
                                      "-pool", "default", "-pool-key", "k"});
  auto siteLine = site->WaitLine("SITE http://127.0.0.1:");
  ASSERT_TRUE(siteLine.has_value()) << site->Output();
  const std::string siteURL = "http://127.0.0.1:" + std::to_string(PortOf(*siteLine));

  struct node {
    std::string data;
    clientKey key = clientKey::New();
    std::string did;
  } nodes[2];
  nodes[0].data = (dir_ / "a").string();
  nodes[1].data = (dir_ / "b").string();
  auto args = [&](const node& n) {
    return std::vector<std::string>{"-data", n.data, "-listen", "127.0.0.1:0", "-site", siteURL,
                                    "-no-web"};
  };
  for (node& n : nodes) {
    // Each node opens its own connection; it has reached the relay once that
    // connection authorised both its pools, and subscribed its storage chat.
    const size_t before = nodesReached();
    const size_t storagesBefore = storagesSubscribed();
    std::unique_ptr<Process> p;
    n.did = startProfiled(p, args(n), n.key);
    ASSERT_EQ(n.did.rfind("did:", 0), 0u) << n.did;
    ASSERT_TRUE(WaitFor([&] { return nodesReached() > before; })) << p->Output();
    ASSERT_TRUE(WaitFor([&] { return storagesSubscribed() > storagesBefore; })) << p->Output();
    StopNode(*p);
  }

  // A restart finds the node sealed; the password opens it on the same
  // profile.
  {
    Process p(kNode, args(nodes[0]));
    const uint16_t port = FacadePort(p);
    ASSERT_NE(port, 0) << p.Output();
    EXPECT_TRUE(p.WaitLine("узел в состоянии sealed").has_value()) << p.Output();
    EXPECT_EQ(EnterAndReadDID(port, nodes[0].key, "password", kPassword, false), nodes[0].did);
    StopNode(p);
  }

  // With the site gone, the node starts from the configuration it kept.
  site->Signal(SIGTERM);
  EXPECT_EQ(site->Wait(), 0);
  Process p(kNode, args(nodes[1]));
  ASSERT_NE(FacadePort(p), 0) << p.Output();
  EXPECT_TRUE(fs::exists(fs::path(nodes[1].data) / "site-config.json"));
  EXPECT_NE(p.Output().find("конфиг взят из памяти (снят с " + siteURL), std::string::npos)
      << p.Output();
  EXPECT_NE(p.Output().find("(relay=\"ws://127.0.0.1:" + std::to_string(relayPort) + "/ws\")"),
            std::string::npos)
      << p.Output();
  StopNode(p);
  relay_->Signal(SIGTERM);
  EXPECT_EQ(relay_->Wait(), 0);
}

// The relay's name is known only to a name server of the test: with -dns the
// node reaches the relay through it, without it the name does not resolve.
TEST_F(NodeWithRelay, NamedServersResolveTheRelay) {
  const uint16_t relayPort = startRelay();
  ASSERT_NE(relayPort, 0) << relay_->Output();
  netdns::testing::fakeServer dns("relay.test");
  const std::string relayURL = "ws://relay.test:" + std::to_string(relayPort) + "/";
  auto args = [&](const char* data, std::vector<std::string> more) {
    std::vector<std::string> a{"-data",  (dir_ / data).string(), "-listen",   "127.0.0.1:0",
                               "-no-web", "-relay",              relayURL,    "-pool",
                               "default", "-pool-key",           "k"};
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };
  {
    std::unique_ptr<Process> p;
    const std::string did = startProfiled(p, args("named", {"-dns", dns.address()}), clientKey::New());
    ASSERT_EQ(did.rfind("did:", 0), 0u) << did;
    EXPECT_TRUE(WaitFor([&] { return nodesReached() == 1; })) << p->Output();
    StopNode(*p);
  }
  std::unique_ptr<Process> p;
  const std::string did = startProfiled(p, args("system", {}), clientKey::New());
  ASSERT_EQ(did.rfind("did:", 0), 0u) << did;
  auto failed = p->WaitLine("связь с релеем не вышла");
  ASSERT_TRUE(failed.has_value()) << p->Output();
  EXPECT_NE(failed->find("lookup relay.test"), std::string::npos) << *failed;
  const size_t connsBefore = ReadRelayLog(relayLog()).size();
  StopNode(*p);
  EXPECT_EQ(ReadRelayLog(relayLog()).size(), connsBefore) << "the relay saw no other node";
  relay_->Signal(SIGTERM);
  EXPECT_EQ(relay_->Wait(), 0);
}

}  // namespace
}  // namespace vox::e2e
