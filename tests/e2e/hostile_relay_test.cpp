// A real node against a hostile relay: two node processes chat through the
// stand-in relay; the relay then runs its hostile script on every
// connection (value-dense, deeply nested and oversized frames, thousands of
// chats the node never named, floods of refusals and authorisation frames,
// knock terms, an overflowing STUN/TURN lifetime, envelopes forged into the
// chat). The node that took it keeps chatting with the honest one, its
// threads and resident memory stay within bounds, and it subscribes,
// proves and shows nothing the burst made up.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/test_ok.h"
#include "rerave/testclient/test_client.h"
#include "tests/e2e/node_process.h"
#include "tests/e2e/facade_node.h"
#include "tests/e2e/node_steps.h"
#include "tests/e2e/relay_log.h"

namespace vox::e2e {
namespace {

namespace fs = std::filesystem;
using rerave::testing::clientKey;
using rerave::testing::TestClient;
using namespace std::chrono_literals;

constexpr const char* kPassword = kFacadePassword;
// Bounds for the node that takes the burst: threads at any time, and the
// peak resident memory over its whole life.
constexpr int64_t kMaxThreads = 64;
constexpr int64_t kMaxPeakRSSKiB = int64_t{128} << 10;


using node = facadeNode;

class HostileRelay : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("vox-hostile-e2e-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
    relay_ = std::make_unique<Process>(
        VOX_RELAY_PROGRAM, std::vector<std::string>{"-listen", "127.0.0.1:0", "-pool",
                                                    "default:secret", "-log",
                                                    (root_ / "relay.log").string()});
    auto relayLine = relay_->WaitLine("RELAY ");
    ASSERT_TRUE(relayLine.has_value()) << relay_->Output();
    const std::string relayURL = relayLine->substr(relayLine->find("ws://"));
    site_ = std::make_unique<Process>(
        VOX_SITE_PROGRAM, std::vector<std::string>{"-listen", "127.0.0.1:0", "-relay", relayURL,
                                                   "-pool", "default", "-pool-key", "secret"});
    auto siteLine = site_->WaitLine("SITE ");
    ASSERT_TRUE(siteLine.has_value()) << site_->Output();
    siteURL_ = siteLine->substr(siteLine->find("http://"));
  }
  void TearDown() override {
    for (node* n : {&a_, &b_}) {
      if (HasFailure() && n->proc) std::cerr << "node output:\n" << n->proc->Output() << "\n";
      n->client.reset();
      n->proc.reset();
    }
    site_.reset();
    relay_.reset();
    fs::remove_all(root_);
  }

  void up(node& n, const std::string& name) { upFacadeNode(n, root_ / name, siteURL_, name); }


  // Whether a pushed state of the watch shows the text within the limit;
  // every state seen goes to *seen.
  static bool shows(TestClient& c, const std::string& what, std::chrono::seconds limit,
                    std::string* seen = nullptr, const std::function<void()>& tick = {}) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (tick) tick();
      auto f = c.Next(std::chrono::milliseconds(200));
      if (!f.ok()) continue;
      const std::string t = text(*f);
      if (seen) *seen += t;
      if (t.find(what) != std::string::npos) return true;
    }
    return false;
  }

  fs::path root_;
  std::unique_ptr<Process> relay_, site_;
  std::string siteURL_;
  node a_, b_;
};

TEST_F(HostileRelay, NodeChatsOnWithinItsBoundsAndTakesNothingMadeUp) {
  up(a_, "anna");
  up(b_, "boris");
  if (HasFatalFailure()) return;
  const std::string kitchen(
      a_.ok("chat.create", args({{"title", json::Value("Кухня")}})).Get("chat").GetString("id"));
  ASSERT_EQ(kitchen.rfind("default:", 0), 0u);
  const std::string link(
      a_.ok("invite.create", args({{"chat", json::Value(kitchen)}})).GetString("url"));
  b_.ok("chat.join", args({{"invite", json::Value(link)}}));
  auto watch = watchTimeline(a_, kitchen);
  ASSERT_NE(watch, nullptr);
  b_.ok("send", args({{"chat", json::Value(kitchen)}, {"text", json::Value("до бури")}}));
  ASSERT_TRUE(shows(*watch, "до бури", 30s));

  const pid_t pid = a_.proc->pid();
  int64_t peakThreads = ProcStatusField(pid, "Threads");
  ASSERT_GT(peakThreads, 0);
  relay_->Signal(SIGUSR2);
  ASSERT_TRUE(relay_->WaitLine("RELAY-HOSTILE").has_value()) << relay_->Output();

  // The oversized frame ends both connections; the nodes redial, and A
  // takes what B writes after (B writes again until it shows: the relay
  // keeps nothing for a node between its connections). Threads are sampled
  // all along.
  auto sample = [&] { peakThreads = std::max(peakThreads, ProcStatusField(pid, "Threads")); };
  std::string seen;
  bool after = false;
  for (int round = 0; round < 18 && !after; ++round) {
    b_.ok("send", args({{"chat", json::Value(kitchen)},
                        {"text", json::Value("после бури " + std::to_string(round))}}));
    after = shows(*watch, "после бури", 5s, &seen, sample);
  }
  EXPECT_TRUE(after) << a_.proc->Output();
  for (int i = 0; i < 20; ++i) {
    sample();
    std::this_thread::sleep_for(50ms);
  }
  a_.ok("send", args({{"chat", json::Value(kitchen)}, {"text", json::Value("и я здесь")}}));
  auto bWatch = watchTimeline(b_, kitchen);
  ASSERT_NE(bWatch, nullptr);
  bool heard = shows(*bWatch, "и я здесь", 10s);
  for (int round = 0; round < 10 && !heard; ++round) {
    a_.ok("send", args({{"chat", json::Value(kitchen)}, {"text", json::Value("и я здесь")}}));
    heard = shows(*bWatch, "и я здесь", 5s);
  }
  EXPECT_TRUE(heard);

  EXPECT_LE(peakThreads, kMaxThreads);
  const int64_t peakRSS = ProcStatusField(pid, "VmHWM");
  EXPECT_GT(peakRSS, 0);
  EXPECT_LE(peakRSS, kMaxPeakRSSKiB);
  std::cout << "node under the burst: peak threads " << peakThreads << ", peak resident "
            << peakRSS / 1024 << " MiB\n";

  // Nothing made up went anywhere: no forged id in A's timeline, no chat of
  // the burst subscribed, no proof for a challenge nobody asked for.
  EXPECT_EQ(seen.find("hostile-"), std::string::npos);
  // The burst reached A: its client said so once, not per frame.
  const std::string out = a_.proc->Output();
  auto count = [&](const std::string& what) {
    size_t n = 0;
    for (size_t at = out.find(what); at != std::string::npos; at = out.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_GE(count("на который узел не подписан"), 1u);
  EXPECT_LE(count("на который узел не подписан"), 4u) << "one line per connection";
  EXPECT_LE(count("pool authorized"), 8u);
  EXPECT_NE(out.find("exceeded the locally configured limit"), std::string::npos);
  size_t proofs = 0, challenges = 0;
  std::ifstream log(root_ / "relay.log");
  std::string line;
  while (std::getline(log, line)) {
    auto entry = json::Parse(line);
    if (!entry.ok()) continue;
    const std::string_view type = entry->GetString("type");
    const std::string_view dir = entry->GetString("dir");
    const std::string body(entry->GetString("text"));
    if (dir == "in" && type == "subscribe") {
      EXPECT_EQ(body.find("hostile-"), std::string::npos) << body;
    }
    if (dir == "in" && type == "pool_proof") ++proofs;
    if (dir == "out" && type == "pool_challenge") ++challenges;
  }
  EXPECT_GE(challenges, 500u);
  EXPECT_LT(proofs, 20u) << "proofs answer requests, not the burst's challenges";
  relay_->Signal(SIGTERM);
}

}  // namespace
}  // namespace vox::e2e
