// The facade's pools against stand-in relay processes: a Server in this
// process, set up as the node program sets it, reaches its home relay with
// the home and the personal pool, follows the pool commands to a second
// relay and back, and keeps a moved home relay across a restart.
// Assertions read the relays' frame logs and counters.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/format.h"
#include "base/test_ok.h"
#include "crypto/vault.h"
#include "rerave/conn/testing_facade.h"
#include "tests/e2e/node_process.h"
#include "tests/e2e/relay_log.h"

namespace vox::e2e {
namespace {

namespace fs = std::filesystem;
using rerave::Server;
using rerave::testing::fakeWire;
using rerave::testing::kPassword;
using rerave::testing::TempDataDir;

constexpr const char* kRelay = VOX_RELAY_PROGRAM;
const std::string kHomeID = crypto::PoolID("default", "k");
const std::string kFarID = crypto::PoolID("far", "f");

// A stand-in relay process serving the pools given as "slug:key".
class relayProcess {
 public:
  relayProcess(const fs::path& dir, const std::string& name, const std::vector<std::string>& pools)
      : log_(dir / (name + ".log")), stats_(dir / (name + ".stats")) {
    std::vector<std::string> args{"-listen", "127.0.0.1:0", "-log", log_.string(), "-stats",
                                  stats_.string()};
    for (const std::string& p : pools) {
      args.push_back("-pool");
      args.push_back(p);
    }
    proc_ = std::make_unique<Process>(kRelay, args);
    if (auto line = proc_->WaitLine("RELAY ws://")) url_ = line->substr(line->find("ws://"));
  }
  ~relayProcess() {
    proc_->Signal(SIGTERM);
    EXPECT_EQ(proc_->Wait(), 0) << proc_->Output();
  }
  const std::string& url() const { return url_; }
  std::string output() { return proc_->Output(); }

  // The connections that authorised every one of ids.
  size_t authorising(const std::vector<std::string>& ids) {
    size_t n = 0;
    for (const auto& [conn, seen] : ReadRelayLog(log_)) {
      bool all = true;
      for (const std::string& id : ids) all = all && seen.authorised.count(id) > 0;
      n += all;
    }
    return n;
  }
  RelayCounts counts() { return AskRelayCounts(*proc_, stats_); }
  // Whether every connection the relay took has ended.
  bool idle() {
    const RelayCounts c = counts();
    return c.accepted >= 0 && c.accepted == c.closed;
  }

 private:
  fs::path log_, stats_;
  std::unique_ptr<Process> proc_;
  std::string url_;
};

class PoolsWithRelays : public ::testing::Test {
 protected:
  // The node closes before the relays end, so it never sees them go.
  void TearDown() override {
    conn_.reset();
    if (srv_) srv_->Close();
    relays_.clear();
  }

  // A relay process that lives until the test's node is closed.
  relayProcess& relay(const std::string& name, const std::vector<std::string>& pools) {
    relays_.push_back(std::make_unique<relayProcess>(dir_.root(), name, pools));
    EXPECT_FALSE(relays_.back()->url().empty()) << relays_.back()->output();
    return *relays_.back();
  }

  // A Server on the data directory with the home relay at relayURL and the
  // home pool default:k, as the node's flags give them: a fresh one makes
  // its profile, a later one is unsealed by the password.
  void open(const std::string& relayURL, bool fresh) {
    conn_.reset();
    if (srv_) srv_->Close();
    auto made = Server::NewServer(dir_.data());
    VOX_ASSERT_OK(made);
    srv_ = std::move(*made);
    srv_->SetRelayURL(relayURL);
    srv_->PoolName = "default";
    srv_->PoolKey = "k";
    if (fresh) {
      VOX_ASSERT_OK(srv_->Init(kPassword, "первый", rerave::testing::NewClientKeyText(), ""));
      VOX_ASSERT_OK(srv_->openNodeWith("Анна", "ru"));
    } else {
      VOX_ASSERT_OK(srv_->Start());
      ASSERT_EQ(srv_->UnsealPassword(kPassword), std::nullopt);
      ASSERT_TRUE(srv_->Node());
    }
    conn_ = std::make_shared<rerave::connState>(*srv_, wire_);
  }

  // Runs a pool command; the "pool" of its answer, or the refusal.
  std::string command(const std::string& frame) {
    const size_t n = wire_->count();
    auto v = json::Parse(frame);
    EXPECT_TRUE(v.ok()) << frame;
    conn_->dispatch(*v);
    json::Value answer = wire_->frame(n);
    if (answer.Find("result")) return std::string(answer.Get("result").GetString("pool"));
    return "refused: " + std::string(answer.GetString("message"));
  }

  // The id of the personal vault pool, as the pools view lists it.
  std::string personalID() {
    const json::Value state = srv_->poolsState();
    for (const json::Value& row : state.Get("pools").array()) {
      if (row.GetString("kind") == "vault") return std::string(row.GetString("id"));
    }
    return "";
  }

  TempDataDir dir_;
  std::vector<std::unique_ptr<relayProcess>> relays_;
  std::unique_ptr<Server> srv_;
  std::shared_ptr<fakeWire> wire_ = std::make_shared<fakeWire>();
  std::shared_ptr<rerave::connState> conn_;
};

TEST_F(PoolsWithRelays, AnAddedPoolOnAnotherRelayGetsAConnectionOfItsOwn) {
  relayProcess& home = relay("home", {"default:k"});
  relayProcess& far = relay("far", {"far:f"});
  ASSERT_FALSE(HasFailure());

  open(home.url(), true);
  const std::string personal = personalID();
  ASSERT_EQ(personal.rfind("vlt:", 0), 0u) << personal;
  EXPECT_TRUE(WaitFor([&] { return home.authorising({kHomeID, personal}) == 1; }))
      << "the home pool and the personal pool on one connection";

  EXPECT_EQ(command(Sprintf(R"({"do":"pool.add","tag":1,"slug":"far","key":"f","serverUrl":%q})",
                            far.url())),
            kFarID);
  EXPECT_TRUE(WaitFor([&] { return far.authorising({kFarID}) == 1; }));
  EXPECT_EQ(far.authorising({kHomeID}), 0u) << "the home pools stay on the home relay";

  EXPECT_EQ(command(R"({"do":"pool.remove","tag":2,"pool":")" + kFarID + R"("})"), kFarID);
  EXPECT_TRUE(WaitFor([&] { return far.idle(); })) << "the far relay's connection ends";
  EXPECT_EQ(home.counts(), (RelayCounts{1, 0})) << "the home connection lives on";
}

TEST_F(PoolsWithRelays, AMovedHomeRelayOutlivesARestart) {
  relayProcess& first = relay("first", {"default:k"});
  relayProcess& moved = relay("moved", {"default:k"});
  ASSERT_FALSE(HasFailure());

  open(first.url(), true);
  const std::string personal = personalID();
  ASSERT_TRUE(WaitFor([&] { return first.authorising({kHomeID, personal}) == 1; }));

  EXPECT_EQ(command(Sprintf(R"({"do":"pool.update","tag":1,"pool":%q,"serverUrl":%q})", kHomeID,
                            moved.url())),
            kHomeID);
  EXPECT_EQ(srv_->RelayURL(), moved.url());
  EXPECT_TRUE(WaitFor([&] { return moved.authorising({kHomeID, personal}) == 1; }));
  EXPECT_TRUE(WaitFor([&] { return first.idle(); })) << "nothing is left on the first relay";

  // The flags still name the first relay; the remembered one wins.
  open(first.url(), false);
  EXPECT_EQ(srv_->RelayURL(), moved.url());
  EXPECT_TRUE(WaitFor([&] { return moved.authorising({kHomeID, personal}) == 2; }))
      << "a new connection after the restart";
  EXPECT_EQ(first.counts().accepted, 1) << "the first relay is not dialled again";
}

}  // namespace
}  // namespace vox::e2e
