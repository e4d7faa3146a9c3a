#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "engine/core/node.h"
#include "engine/core/testing_fakes.h"
#include "protocol/build.h"
#include "sqlitestore/testing_fixture.h"

namespace vox::engine {
namespace VOX_FILE_LOCAL {

using namespace std::chrono_literals;

// A transport that keeps every hook the node installs and lets the test call
// them from any thread, as a relay connection would, for as long as it lives.
class hookNet final : public Network,
                      public relayAcker,
                      public evictedNotifier,
                      public tailReporter,
                      public heardHooker {
 public:
  std::vector<PoolCreds> KnownPools() override { return {}; }
  std::optional<int64_t> OffsetFor(int64_t) override { return std::nullopt; }
  Error Send(const std::string&) override { return {}; }
  void SetHooks(EnvelopeHook onEnvelope, std::function<void()> onState,
                std::function<void()> onAuthorised) override {
    std::lock_guard lk(mu_);
    envelope_ = std::move(onEnvelope);
    state_ = std::move(onState);
    authorised_ = std::move(onAuthorised);
  }
  void SetSelfDID(const std::string&) override {}
  std::vector<Status> Statuses() override { return {}; }
  Error Subscribe(const std::string&) override { return {}; }
  Error Unsubscribe(const std::string&) override { return {}; }
  void SetAckHook(std::function<void(const std::string&, const std::string&, int64_t)> h) override {
    std::lock_guard lk(mu_);
    ack_ = std::move(h);
  }
  void SetEvictedHook(std::function<void(const Evicted&)> h) override {
    std::lock_guard lk(mu_);
    evicted_ = std::move(h);
  }
  int64_t Backlog() override { return 0; }
  void SetBacklogClearHook(std::function<void()> h) override {
    std::lock_guard lk(mu_);
    cleared_ = std::move(h);
  }
  void SetHeardHook(std::function<void(std::chrono::system_clock::time_point)> h) override {
    std::lock_guard lk(mu_);
    heard_ = std::move(h);
  }

  // Calls every hook once, with none of the network's locks held.
  void fireAll(const protocol::Envelope& env) {
    std::unique_lock lk(mu_);
    auto envelope = envelope_;
    auto state = state_;
    auto authorised = authorised_;
    auto ack = ack_;
    auto evicted = evicted_;
    auto cleared = cleared_;
    auto heard = heard_;
    lk.unlock();
    envelope(env);
    state();
    authorised();
    ack(env.C, env.ID, 1);
    evicted(Evicted{{}, {{env.C, "lost-" + env.ID, 1}}, {}});
    cleared();
    heard(std::chrono::system_clock::now());
  }

 private:
  std::mutex mu_;
  EnvelopeHook envelope_;
  std::function<void()> state_, authorised_, cleared_;
  std::function<void(const std::string&, const std::string&, int64_t)> ack_;
  std::function<void(const Evicted&)> evicted_;
  std::function<void(std::chrono::system_clock::time_point)> heard_;
};

// An open envelope of chat c1 from a fresh member.
protocol::Envelope openEnvelope(int64_t n) {
  auto from = identity::Generate("m");
  EXPECT_TRUE(from.ok());
  protocol::BuildParams p;
  p.ChatID = "c1";
  p.HotPriv = from->HotKey.PrivatePKCS8B64;
  p.HotPub = from->HotKey.PublicSPKIB64;
  p.Open = true;
  p.Fields = json::Value::MakeObject();
  p.Fields.Set("T", "M");
  p.Fields.Set("S", from->DID);
  p.Fields.Set("n", n);
  auto env = protocol::BuildEnvelope(std::move(p));
  EXPECT_TRUE(env.ok()) << env.error().text();
  return *env;
}

// The transport outlives the node and goes on calling its hooks while the
// node closes, after it closed and after it is gone: no hook may then touch
// the node, and the envelope delivered after close is not taken in.
TEST(NodeHooks, TransportHooksDuringAndAfterCloseTouchNothing) {
  sqlitestore::testing::TempStore store;
  storage::ChatParticipation member;
  member.State = "member";
  ASSERT_TRUE(store.store().SetParticipation("c1", member).ok());
  auto id = identity::Generate("h");
  ASSERT_TRUE(id.ok());
  auto net = std::make_shared<hookNet>();
  const protocol::Envelope during = openEnvelope(1), after = openEnvelope(2);

  for (int round = 0; round < 3; ++round) {
    NodeParts parts;
    parts.keys = std::make_shared<testing::FakeKeySource>();
    parts.quarantine = std::make_shared<testing::FakeQuarantine>();
    auto n = Node::New(*id, &store.store(), std::move(parts));
    ASSERT_TRUE(n.ok()) << n.error().text();
    std::unique_ptr<Node> node = std::move(n).value();
    node->AttachTransport(net);

    std::atomic<bool> stop{false};
    std::atomic<int> fired{0};
    std::thread relay([&] {
      while (!stop) {
        net->fireAll(during);
        ++fired;
      }
    });
    while (fired < 2) std::this_thread::yield();
    node->Close();
    net->fireAll(after);
    auto known = store.store().HasRawEnvelope(after.C, after.ID);
    ASSERT_TRUE(known.ok());
    EXPECT_FALSE(*known) << "an envelope delivered after close was taken in";
    node.reset();
    net->fireAll(after);
    stop = true;
    relay.join();
  }
}

}  // namespace
}  // namespace vox::engine
