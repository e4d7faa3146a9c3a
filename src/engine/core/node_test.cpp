#include "engine/core/node.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "crypto/crypto.h"
#include "engine/core/receiver.h"
#include "engine/core/testing_fakes.h"
#include "engine/core/testing_network.h"
#include "engine/history/reconciler_fake.h"
#include "protocol/envelope.h"
#include "sqlitestore/testing_fixture.h"

namespace vox::engine {
namespace VOX_FILE_LOCAL {

using namespace std::chrono_literals;
using sqlitestore::testing::TempStore;
using testing::FakeKeySource;
using testing::FakeQuarantine;
using testing::LoopbackHub;
using testing::RecordingBatchProjection;
using testing::RecordingProjection;

const std::string kChat = "loop:c1";

template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 60000ms) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return f();
}

identity::Identity newIdentity(const std::string& name) {
  auto id = identity::Generate(name);
  EXPECT_TRUE(id.ok());
  return *id;
}

struct peer {
  std::string name;
  identity::Identity id;
  TempStore store;
  std::shared_ptr<FakeKeySource> keys = std::make_shared<FakeKeySource>();
  std::shared_ptr<FakeQuarantine> quarantine = std::make_shared<FakeQuarantine>();
  std::shared_ptr<RecordingProjection> timeline =
      std::make_shared<RecordingProjection>(std::vector<std::string>{"M", "J"});
  std::unique_ptr<Node> node;
  std::shared_ptr<SafetyPort> safety;  // when set, in place of the node's own
  std::shared_ptr<FilesPort> files;    // the same
  std::shared_ptr<Projection> timelineAs;  // when set, in place of timeline

  explicit peer(std::string n) : name(std::move(n)), id(newIdentity(name)) {}

  NodeParts parts() {
    NodeParts p;
    if (safety) p.ports.safety = safety;
    if (files) p.ports.files = files;
    p.keys = keys;
    p.quarantine = quarantine;
    p.timeline = timelineAs ? timelineAs : timeline;
    // The recorder stands in for the node's timeline, its start-up check
    // included.
    p.ports.timeline = std::make_shared<TimelinePort>();
    return p;
  }
  void open() {
    auto n = Node::New(id, &store.store(), parts());
    ASSERT_TRUE(n.ok()) << n.error().text();
    node = std::move(n).value();
  }
};

// A basic chat both peers sit in, with the same keys.
void joinBasicChat(peer& a, peer& b, const std::string& mode = "basic") {
  const std::string meta(32, 'm'), content(32, 'c');
  for (peer* p : {&a, &b}) {
    p->keys->encryption[kChat] = mode;
    p->keys->form[kChat] = "group";
    p->keys->meta[kChat] = {{1, "m1", meta}};
    p->keys->content[kChat] = {{1, "c1", content}};
    for (peer* q : {&a, &b}) {
      p->keys->hotPubs[{kChat, q->id.DID}] = q->id.HotKey.PublicSPKIB64;
      p->keys->seats[{kChat, q->id.DID}] = SeatInfo{true, {"member"}};
    }
    storage::Chat c;
    c.ID = kChat;
    ASSERT_TRUE(p->store->UpsertChat(c).ok());
    ASSERT_TRUE(p->store->SetParticipation(kChat, {"member", 1, 0}).ok());
    ASSERT_TRUE(p->store->SetConfig("membership:genesis-mode:" + kChat, mode).ok());
    ASSERT_TRUE(p->store->SetConfig("membership:genesis-form:" + kChat, "group").ok());
  }
}

// The roster arrives in A's store: both seats with their keys.
void seatBoth(peer& a, peer& b) {
  for (peer* q : {&a, &b}) {
    storage::Introduction seat;
    seat.ChatID = kChat;
    seat.DID = q->id.DID;
    seat.HotPub = q->id.HotKey.PublicSPKIB64;
    seat.IsActive = true;
    ASSERT_TRUE(a.store->UpsertIntroduction(seat).ok());
  }
}

// A and B seated in the basic chat and open, A on a loopback of its own
// whose sent frames B takes by hand.
std::shared_ptr<testing::LoopbackNetwork> seatedSender(peer& a, peer& b) {
  joinBasicChat(a, b);
  seatBoth(b, a);
  a.open();
  b.open();
  auto netA = std::make_shared<LoopbackHub>()->Join();
  a.node->AttachTransport(netA);
  return netA;
}

// Holds a lane's worker in the first item that reaches it until released,
// recording what every item passed in.
struct laneHold {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::vector<std::string> seen;
  void enter(const std::string& what) {
    std::unique_lock lk(mu);
    seen.push_back(what);
    cv.notify_all();
    cv.wait(lk, [&] { return released; });
  }
  size_t count() {
    std::lock_guard lk(mu);
    return seen.size();
  }
  void release() {
    {
      std::lock_guard lk(mu);
      released = true;
    }
    cv.notify_all();
  }
};

TEST(Node, TwoNodesPublishAndReceiveOverLoopback) {
  peer a("A"), b("B");
  joinBasicChat(a, b);
  a.open();
  b.open();
  auto hub = std::make_shared<LoopbackHub>();
  auto netA = hub->Join(), netB = hub->Join();
  a.node->AttachTransport(netA);
  b.node->AttachTransport(netB);
  netA->Authorise();
  netB->Authorise();
  ASSERT_TRUE(eventually([&] { return netA->subscribed(kChat) && netB->subscribed(kChat); }));

  Signal changes = b.node->Changes();
  auto id = a.node->SendWith(kChat, "привет", "", "", "");
  ASSERT_TRUE(id.ok()) << id.error().text();

  // A logged, projected and marked its own row delivered before sending.
  auto delivered = a.store->IsEnvelopeDelivered(kChat, *id);
  ASSERT_TRUE(delivered.ok());
  EXPECT_TRUE(*delivered);
  EXPECT_EQ(a.timeline->applied(), std::vector<std::string>{*id});

  // B received it through its lanes and pipeline.
  ASSERT_TRUE(eventually([&] { return b.timeline->count() == 1; }));
  EXPECT_EQ(b.timeline->applied(), std::vector<std::string>{*id});
  auto raw = b.store->RawEnvelopeByID(kChat, *id);
  ASSERT_TRUE(raw.ok() && raw->has_value());
  EXPECT_EQ((*raw)->Origin, "recv");
  EXPECT_EQ((*raw)->Sender, a.id.DID);
  // The transport hands on the parsed envelope; the log keeps the text A sent.
  const std::vector<std::string> sentByA = netA->sent();
  EXPECT_NE(std::find(sentByA.begin(), sentByA.end(), (*raw)->JSON), sentByA.end());
  EXPECT_TRUE(changes.WaitFor(2s));

  // The relay's copy of an envelope already logged is known.
  EXPECT_EQ(b.node->Receive((*raw)->JSON), kEndKnown);

  b.node->Close();
  a.node->Close();
}

// A copy of an envelope the quarantine held that opens now leaves the
// quarantine only once the envelope committed: a stop while it is written
// finds it still held. Both roads: the one that answers after the commit,
// and the chat lanes' one that may answer before it.
TEST(Node, AHeldEnvelopeLeavesTheQuarantineOnlyOnceCommitted) {
  peer a("A"), b("B");
  auto batched = std::make_shared<RecordingBatchProjection>(std::vector<std::string>{"M", "J"});
  b.timelineAs = batched;
  auto netA = seatedSender(a, b);
  std::map<std::string, bool> heldWhileWritten;
  std::mutex mu;
  batched->inner().rule = [&](const Event& ev) -> Error {
    const bool held = b.quarantine->Has(ev.ChatID, ev.ID);
    std::lock_guard g(mu);
    heldWhileWritten[ev.ID] = held;
    return {};
  };
  std::vector<protocol::Envelope> envs;
  for (int i = 0; i < 2; ++i) {
    auto id = a.node->SendWith(kChat, "привет " + std::to_string(i), "", "", "");
    ASSERT_TRUE(id.ok()) << id.error().text();
    for (const auto& frame : netA->sent()) {
      auto env = protocol::UnmarshalEnvelope(frame);
      if (env.ok() && env->ID == *id) envs.push_back(*env);
    }
    ASSERT_EQ(envs.size(), static_cast<size_t>(i + 1));
    storage::QuarantineEntry q;
    q.EnvelopeID = *id;
    q.ChatID = kChat;
    q.JSON = protocol::MarshalEnvelope(envs.back());
    b.quarantine->held[{kChat, *id}] = q;
  }

  EXPECT_EQ(b.node->Receive(protocol::MarshalEnvelope(envs[0])), kEndIntake);
  EXPECT_FALSE(b.quarantine->Has(kChat, envs[0].ID));
  EXPECT_EQ(b.node->ReceiveAhead(envs[1]), kEndIntake);
  ASSERT_TRUE(eventually([&] { return !b.quarantine->Has(kChat, envs[1].ID); }));
  EXPECT_EQ(batched->batched(), 2);
  std::lock_guard g(mu);
  EXPECT_EQ(heldWhileWritten,
            (std::map<std::string, bool>{{envs[0].ID, true}, {envs[1].ID, true}}));
}

// A member who replays a large exchange frame faster than the file lane
// serves it, straight from the transport, fills the lane only up to its
// byte bound: each frame weighs at least the bytes it carries.
TEST(Node, AnExchangeFloodKeepsTheFileLaneWithinItsBound) {
  struct heldFiles : FilesPort {
    laneHold hold;
    void wakeStalledOnExchange(const std::string& chat, const json::Value&) override {
      hold.enter(chat);
    }
  };
  peer a("A"), b("B");
  auto held = std::make_shared<heldFiles>();
  b.files = held;
  auto netA = seatedSender(a, b);

  json::Value rs = json::Value::MakeObject();
  rs.Set("pad", std::string(1 << 20, 'p'));
  ASSERT_TRUE(a.node->Publish(kChat, "BRS", rs).ok());
  ASSERT_EQ(netA->sent().size(), 1u);
  const std::string frame = netA->sent()[0];
  auto env = protocol::UnmarshalEnvelope(frame);
  ASSERT_TRUE(env.ok());
  const auto frameBytes = static_cast<int64_t>(frame.size());
  const int frames = static_cast<int>(2 * kFileLaneBytes / frameBytes);
  for (int i = 0; i < frames; ++i) {
    ASSERT_EQ(b.node->ReceiveAhead(*env), kEndFileSync);
    // The first frame holds the worker; the rest queue behind it.
    if (i == 0) {
      ASSERT_TRUE(eventually([&] { return held->hold.count() == 1; }));
    }
  }
  const int64_t queued = b.node->ReceiveLanes()[4];
  EXPECT_LE(queued * frameBytes, kFileLaneBytes + 2 * frameBytes);
  EXPECT_GT(queued * frameBytes, kFileLaneBytes / 2);
  held->hold.release();
  ASSERT_TRUE(eventually([&] { return b.node->ReceiveLanes()[4] == 0; }));
  EXPECT_EQ(static_cast<int64_t>(held->hold.count()), queued);
  netA->Stop();
}

TEST(Node, ReceiveOutcomes) {
  peer a("A"), b("B");
  joinBasicChat(a, b);
  a.open();
  b.open();
  auto hub = std::make_shared<LoopbackHub>();
  auto netA = hub->Join();
  a.node->AttachTransport(netA);
  ASSERT_TRUE(a.node->SendWith(kChat, "x", "", "", "").ok());
  ASSERT_EQ(netA->sent().size(), 1u);
  const std::string frame = netA->sent()[0];

  EXPECT_EQ(b.node->Receive("not json"), kEndBrokenFrame);
  EXPECT_EQ(b.node->Receive(R"({"v":3,"id":"","c":"x","ts":1})"), kEndNamelessFrame);

  // A chat the node left takes no new events (a fresh leave: the
  // evaluation moves it nowhere).
  const int64_t leftMS = storage::UnixMilli(std::chrono::system_clock::now());
  ASSERT_TRUE(b.store->SetParticipation(kChat, {"leaving", leftMS, leftMS}).ok());
  EXPECT_EQ(b.node->Receive(frame), kEndLeftChat);
  ASSERT_TRUE(b.store->SetParticipation(kChat, {"member", 1, 0}).ok());
  EXPECT_EQ(b.node->Receive(frame), kEndIntake);
  EXPECT_EQ(b.node->Receive(frame), kEndKnown);

  // Without a transport the stats say so, and the lanes are idle.
  auto st = b.node->ReceiveStats();
  EXPECT_EQ(st.TransportQueue, -1);
  EXPECT_TRUE(st.ChatLanes.empty());
}

TEST(Node, OpenCloseManyTimesLeavesNoTask) {
  peer a("A");
  for (int i = 0; i < 20; ++i) {
    a.open();
    auto hub = std::make_shared<LoopbackHub>();
    auto net = hub->Join();
    a.node->AttachTransport(net);
    net->Authorise();  // a resume task may be running at close
    a.node->SchedulePendingSendFlush();
    a.node->sending().Accept({{"f", kChat, "n", 1}});
    a.node->sending().Finish("f");  // a removal timer is pending at close
    Signal s = a.node->Changes();
    a.node->Close();
    EXPECT_TRUE(s.Closed());  // close ends with a general notice
    EXPECT_FALSE(a.node->goTask([] {}));
    a.node.reset();
    net->Stop();
  }
}

// Fails ListChats, so the participation start-up step fails.
class failingChats : public storage::testing::NullStore {
 public:
  Result<std::vector<storage::Chat>> ListChats() override { return Error::New("disk gone"); }
};

// The first start-up check fails.
class profileRefused : public SafetyPort {
 public:
  Error ensureProfileVersion() override { return Error::New("profile"); }
};

TEST(Node, StartupFailureLeavesNothingRunning) {
  failingChats store;
  auto keys = std::make_shared<FakeKeySource>();
  for (int i = 0; i < 10; ++i) {
    std::atomic<bool> ran{false};
    NodeParts p;
    p.keys = keys;
    p.quarantine = std::make_shared<FakeQuarantine>();
    p.ports.timeline = std::make_shared<TimelinePort>();
    // Without the version checks, which the store would fail first.
    p.ports.safety = std::make_shared<SafetyPort>();
    auto n = Node::New(newIdentity("X"), &store, p);
    ASSERT_FALSE(n.ok());
    EXPECT_EQ(n.error().text(), "node: список чатов для участия: disk gone");

    p.ports.safety = std::make_shared<profileRefused>();
    auto m = Node::New(newIdentity("X"), &store, p);
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().text(), "profile");
  }
}

// A guard that silences the chat while the node is subscribing to it.
class silencedMidway final : public SafetyPort {
 public:
  std::atomic<bool> silenced{false};
  // Set: the guard gives the chat to a keeper when next asked.
  std::atomic<bool> handsOver{false};
  bool guardSilenced(const std::string&) override { return silenced; }
  bool guardHoldsSubscription(const std::string&) override {
    if (handsOver) silenced = true;
    return handsOver;
  }
};

// The guard's unsubscribe reaches the relay before the node's subscribe.
class unsubscribedFirst final : public testing::LoopbackNetwork {
 public:
  unsubscribedFirst(std::shared_ptr<testing::LoopbackHub> hub, std::shared_ptr<silencedMidway> guard)
      : testing::LoopbackNetwork(std::move(hub)), guard_(std::move(guard)) {}
  Error Subscribe(const std::string& chat) override {
    if (!raced_.exchange(true)) {
      guard_->silenced = true;
      (void)testing::LoopbackNetwork::Unsubscribe(chat);
    }
    return testing::LoopbackNetwork::Subscribe(chat);
  }

 private:
  std::shared_ptr<silencedMidway> guard_;
  std::atomic<bool> raced_{false};
};

// A, in a chat with B, under a guard the test drives.
struct guardedPeer {
  peer a{"A"}, b{"B"};
  std::shared_ptr<silencedMidway> guard = std::make_shared<silencedMidway>();
  guardedPeer() {
    joinBasicChat(a, b);
    a.safety = guard;
    a.open();
  }
};

TEST(Node, ASubscriptionOvertakenByTheGuardsSilenceIsTakenBack) {
  guardedPeer g;
  Node* n = g.a.node.get();
  auto& guard = g.guard;
  auto net = std::make_shared<unsubscribedFirst>(std::make_shared<testing::LoopbackHub>(), guard);
  n->AttachTransport(net);
  n->TEST_ensureSubscribed(kChat);
  EXPECT_TRUE(guard->silenced);
  EXPECT_FALSE(net->subscribed(kChat));
  // Once the guard lets the chat go, the node subscribes afresh.
  guard->silenced = false;
  n->TEST_ensureSubscribed(kChat);
  EXPECT_TRUE(net->subscribed(kChat));
}

TEST(Node, AChatTheGuardHandsToAKeeperIsNoLongerSubscribed) {
  guardedPeer g;
  Node* n = g.a.node.get();
  auto& guard = g.guard;
  auto net = std::make_shared<testing::LoopbackHub>()->Join();
  n->AttachTransport(net);
  n->TEST_ensureSubscribed(kChat);
  ASSERT_TRUE(net->subscribed(kChat));
  // Asked again once a keeper listens: the node's own subscription goes.
  guard->handsOver = true;
  n->TEST_ensureSubscribed(kChat);
  EXPECT_TRUE(guard->silenced);
  EXPECT_FALSE(net->subscribed(kChat));
}

TEST(Node, HeldSendFlushesOnceRosterIsKnown) {
  peer a("A"), b("B");
  joinBasicChat(a, b, "enhanced");
  a.open();
  // No seats in A's store yet: the roster is pending, so the message waits.
  auto held = a.node->SendWith(kChat, "позже", "r1", "", "цитата");
  ASSERT_TRUE(held.ok()) << held.error().text();
  auto list = a.node->pendingSends(kChat);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].ID, *held);
  EXPECT_EQ(a.timeline->count(), 0);

  // The roster arrives: both seats with their keys.
  seatBoth(a, b);
  // Two triggers meet: the record is published once.
  std::thread t1([&] { a.node->flushPendingSends(kChat); });
  std::thread t2([&] { a.node->flushPendingSends(kChat); });
  t1.join();
  t2.join();
  EXPECT_TRUE(a.node->pendingSends(kChat).empty());
  ASSERT_EQ(a.timeline->count(), 1);
  auto raw = a.store->RawEnvelopeByID(kChat, a.timeline->applied()[0]);
  ASSERT_TRUE(raw.ok() && raw->has_value());
  EXPECT_EQ((*raw)->TS, list[0].PressedAt);
}

// A flush that throws (here a projection) gives the chat's place back: the
// next trigger publishes the held record.
TEST(Node, HeldSendFlushAfterAThrowingFlushStillPublishes) {
  peer a("A"), b("B");
  joinBasicChat(a, b, "enhanced");
  std::atomic<bool> throwOnce{true};
  a.timeline->rule = [&](const Event&) -> Error {
    if (throwOnce.exchange(false)) throw std::runtime_error("projection broke");
    return Error{};
  };
  a.open();
  ASSERT_TRUE(a.node->SendWith(kChat, "позже", "", "", "").ok());
  seatBoth(a, b);
  EXPECT_THROW(a.node->flushPendingSends(kChat), std::runtime_error);
  a.node->flushPendingSends(kChat);
  EXPECT_TRUE(a.node->pendingSends(kChat).empty());
}

// Held records go out in press order, each stamped with its press time and
// carrying the name and reply target they were held with. (The text, quote
// and format travel in the sealed content, which this fake cannot open.)
TEST(Node, HeldSendsPublishInPressOrderWithTheirFields) {
  peer a("A"), b("B");
  joinBasicChat(a, b, "enhanced");
  std::mutex mu;
  std::vector<Event> seen;
  a.timeline->rule = [&](const Event& ev) {
    std::lock_guard lk(mu);
    seen.push_back(ev);
    return Error{};
  };
  a.open();
  ASSERT_TRUE(a.node->SendWith(kChat, "первое", "r1", "", "цитата").ok());
  ASSERT_TRUE(a.node->SendWith(kChat, "второе", "", "md", "без ответа").ok());
  auto held = a.node->pendingSends(kChat);
  ASSERT_EQ(held.size(), 2u);
  ASSERT_LT(held[0].PressedAt, held[1].PressedAt);

  seatBoth(a, b);
  a.node->flushPendingSends(kChat);
  EXPECT_TRUE(a.node->pendingSends(kChat).empty());

  std::lock_guard lk(mu);
  ASSERT_EQ(seen.size(), 2u);
  auto field = [](const Event& ev, const char* key) -> std::string {
    for (const json::Value* v : {&ev.Meta, ev.Content ? &*ev.Content : nullptr}) {
      if (v == nullptr || !v->IsObject()) continue;
      if (const json::Value* f = v->Find(key); f != nullptr && f->IsString()) return f->str();
    }
    return "<none>";
  };
  EXPECT_EQ(seen[0].TS, held[0].PressedAt);
  EXPECT_EQ(seen[0].Name, "A");
  EXPECT_EQ(field(seen[0], "t"), "r1");
  EXPECT_EQ(seen[1].TS, held[1].PressedAt);
  EXPECT_EQ(field(seen[1], "t"), "<none>");
}

TEST(Node, PublishRefusals) {
  peer a("A"), b("B");
  joinBasicChat(a, b);
  a.open();
  EXPECT_TRUE(Is(a.node->Publish(kChat, "  ", json::Value::MakeObject()).error(), ErrTypeRequired));
  ASSERT_TRUE(a.store->SetParticipation(kChat, {"departed", 1, 2}).ok());
  auto left = a.node->Publish(kChat, "M", json::Value::MakeObject());
  ASSERT_FALSE(left.ok());
  EXPECT_TRUE(Is(left.error(), ErrChatLeft));
  ASSERT_TRUE(a.store->SetParticipation(kChat, {"member", 1, 0}).ok());
  // "  M " publishes "M".
  auto ok = a.node->Publish(kChat, "  M ", json::Value::MakeObject());
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  auto raw = a.store->RawEnvelopeByID(kChat, ok->ID);
  ASSERT_TRUE(raw.ok() && raw->has_value());
  EXPECT_EQ((*raw)->EventType, "M");
  // Nothing is left behind by a refusal before the build.
  auto count = a.store->CountRawEnvelopes(kChat);
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(*count, 1);
}

TEST(Node, ResendOncePerPeriodNewestTwoHundredOwn) {
  peer a("A"), b("B");
  joinBasicChat(a, b);
  a.open();
  // Published before any transport: logged, nothing sent.
  std::vector<std::string> ids;
  for (int i = 0; i < 250; ++i) {
    auto r = a.node->SendWith(kChat, "m" + std::to_string(i), "", "", "");
    ASSERT_TRUE(r.ok());
    ids.push_back(*r);
  }
  auto hub = std::make_shared<LoopbackHub>();
  auto net = hub->Join();
  a.node->AttachTransport(net);
  a.node->TEST_ensureSubscribed(kChat);
  a.node->TEST_ensureSubscribed(kChat);
  auto sent = net->sent();
  ASSERT_EQ(sent.size(), 200u);
  EXPECT_NE(sent.front().find(ids[50]), std::string::npos);
  EXPECT_NE(sent.back().find(ids[249]), std::string::npos);
  EXPECT_EQ(net->subscribeCalls(), 1);
  // A new authorisation period resends again. History sync may announce
  // the chat meanwhile: count only the resent messages.
  a.node->ResumeChats(true);
  size_t resent = 0;
  for (const auto& frame : net->sent()) {
    for (const auto& id : ids) {
      if (frame.find(id) != std::string::npos) {
        ++resent;
        break;
      }
    }
  }
  EXPECT_EQ(resent, 400u);
  EXPECT_EQ(net->subscribeCalls(), 2);
}

TEST(Node, ConnectionAndRoute) {
  struct fixed : testing::LoopbackNetwork {
    using LoopbackNetwork::LoopbackNetwork;
    std::vector<Status> st;
    std::vector<Status> Statuses() override { return st; }
  };
  peer a("A");
  a.open();
  EXPECT_EQ(a.node->Connection(), (std::pair<bool, std::vector<RelayInfo>>{false, {}}));
  EXPECT_EQ(a.node->Route("p:c").Reason, "no-server");
  auto net = std::make_shared<fixed>(std::make_shared<LoopbackHub>());
  Status connecting{"r1", true, {}, "", {}, {}, {}, {"p"}};
  Status failed{"r2", false, {}, "boom", {}, {}, {}, {}};
  net->st = {connecting, failed};
  a.node->AttachTransport(net);
  auto [online, relays] = a.node->Connection();
  EXPECT_FALSE(online);
  ASSERT_EQ(relays.size(), 2u);
  EXPECT_EQ(relays[0].State, "connecting");
  EXPECT_EQ(relays[1].State, "failed");
  EXPECT_EQ(a.node->Route("p:c").Reason, "no-server");  // r1 holds the slug
  EXPECT_EQ(a.node->Route("q:c").Reason, "no-pool");
  net->st[0].Pools = {"p"};
  net->st[0].Serving = {"p:c"};
  EXPECT_TRUE(a.node->Connection().first);
  auto r = a.node->Route("p:c");
  EXPECT_EQ(r.Reason, "");
  EXPECT_EQ(r.Serving, std::vector<std::string>{"r1"});
  net->Stop();
}

}  // namespace
}  // namespace vox::engine

namespace vox::engine {
namespace VOX_FILE_LOCAL {

// An in-memory log with a settable participation read and chat class.
class memNodeStore : public testing::MemLog {
 public:
  Error participationErr;
  Result<std::optional<storage::ChatParticipation>> GetParticipation(const std::string&) override {
    if (participationErr) return participationErr;
    return std::optional<storage::ChatParticipation>(storage::ChatParticipation{"member", 1, 0});
  }
  Result<std::optional<std::string>> GetConfig(const std::string& key) override {
    if (key == "membership:genesis-mode:" + kChat) return std::optional<std::string>("basic");
    return std::optional<std::string>();
  }
  Result<std::optional<storage::Introduction>> GetIntroduction(const std::string&,
                                                               const std::string&) override {
    return std::optional<storage::Introduction>();
  }
  Result<std::vector<storage::Chat>> ListChats() override { return std::vector<storage::Chat>{}; }
  // The start-up version stamps are taken and forgotten.
  Error SetConfig(const std::string&, const std::string&) override { return {}; }
};

TEST(Node, FailuresBeforeTheLogAreFailures) {
  memNodeStore store;
  peer a("A"), b("B");
  joinBasicChat(a, b);  // for the key source only
  auto n = Node::New(a.id, &store, a.parts());
  ASSERT_TRUE(n.ok()) << n.error().text();
  auto hub = std::make_shared<LoopbackHub>();
  auto net = hub->Join();
  (*n)->AttachTransport(net);

  // A participation that cannot be read is answered as such.
  const Error readErr = Error::New("read failed");
  store.participationErr = readErr;
  auto r = (*n)->Publish(kChat, "M", json::Value::MakeObject());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), readErr));
  EXPECT_FALSE(Is(r.error(), ErrChatLeft));
  EXPECT_EQ((*n)->Participation(kChat), "unknown");
  store.participationErr = Error();

  // An own event the log did not take is neither sent nor reported sent.
  const Error saveErr = Error::New("disk full");
  store.saveErr = saveErr;
  auto s = (*n)->Publish(kChat, "M", json::Value::MakeObject());
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(Is(s.error(), saveErr));
  EXPECT_TRUE(net->sent().empty());
  store.saveErr = Error();
  auto ok = (*n)->Publish(kChat, "M", json::Value::MakeObject());
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  EXPECT_EQ(net->sent().size(), 1u);
  (*n)->Close();
  net->Stop();
}

TEST(Node, UnreadableParticipationStillTakesEnvelopeIn) {
  peer a("A"), b("B");
  joinBasicChat(a, b);
  a.open();
  auto hub = std::make_shared<LoopbackHub>();
  auto netA = hub->Join();
  a.node->AttachTransport(netA);
  ASSERT_TRUE(a.node->SendWith(kChat, "x", "", "", "").ok());
  const std::string frame = netA->sent().at(0);

  memNodeStore store;
  auto n = Node::New(b.id, &store, b.parts());
  ASSERT_TRUE(n.ok());
  store.participationErr = Error::New("busy");
  EXPECT_EQ((*n)->Receive(frame), kEndIntake);
  EXPECT_EQ(b.timeline->count(), 1);
  (*n)->Close();
  netA->Stop();
}

TEST(Node, CallFramesGoToTheSinkOnTheCallLane) {
  struct sink : CallSink {
    std::mutex mu;
    std::vector<std::string> seen;
    void Handle(const std::string& chat, const json::Value& f) override {
      std::lock_guard lk(mu);
      seen.push_back(chat + "/" + std::string(f.GetString("T")));
    }
    size_t size() {
      std::lock_guard lk(mu);
      return seen.size();
    }
  };
  peer a("A"), b("B");
  joinBasicChat(a, b);
  seatBoth(b, a);
  a.open();
  b.open();
  auto s = std::make_shared<sink>();
  b.node->SetCallSink(s);
  auto hub = std::make_shared<LoopbackHub>();
  auto netA = hub->Join();
  a.node->AttachTransport(netA);
  ASSERT_TRUE(a.node->Publish(kChat, "CJ", json::Value::MakeObject()).ok());
  ASSERT_EQ(netA->sent().size(), 1u);
  EXPECT_EQ(b.node->Receive(netA->sent()[0]), kEndCallFrame);
  ASSERT_TRUE(eventually([&] { return s->size() == 1; }));
  EXPECT_EQ(s->seen[0], kChat + "/CJ");
  netA->Stop();
}

// A member who floods presence frames faster than they are handled fills
// the ephemeral lane only up to its byte bound: the oldest go, the newest
// is still handled.
TEST(Node, APresenceFloodKeepsTheEphemeralLaneWithinItsBound) {
  struct heldPresence : SafetyPort {
    laneHold hold;
    void presence(const Event& ev) override { hold.enter(ev.ID); }
  };
  peer a("A"), b("B");
  auto held = std::make_shared<heldPresence>();
  b.safety = held;
  auto netA = seatedSender(a, b);

  json::Value pr = json::Value::MakeObject();
  pr.Set("pq", "pq-1");
  pr.Set("pad", std::string(64 << 10, 'p'));
  constexpr int kFrames = 400;  // about 35 MiB of frames
  for (int i = 0; i < kFrames; ++i) {
    ASSERT_TRUE(a.node->Publish(kChat, "PR", pr).ok());
  }
  const std::vector<std::string> frames = netA->sent();
  ASSERT_EQ(frames.size(), static_cast<size_t>(kFrames));
  int64_t frameBytes = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    frameBytes = std::max(frameBytes, static_cast<int64_t>(frames[i].size()));
    ASSERT_EQ(b.node->Receive(frames[i]), kEndPresence);
    // The first frame holds the worker; the rest queue behind it.
    if (i == 0) {
      ASSERT_TRUE(eventually([&] { return held->hold.count() == 1; }));
    }
  }
  const int64_t queued = b.node->ReceiveLanes()[2];
  EXPECT_LE(queued * frameBytes, kEphemeralLaneBytes + 2 * frameBytes);
  EXPECT_GT(queued, 1);

  const std::string newest = frames.back();
  held->hold.release();
  ASSERT_TRUE(eventually([&] { return b.node->ReceiveLanes()[2] == 0; }));
  std::lock_guard lk(held->hold.mu);
  EXPECT_EQ(static_cast<int64_t>(held->hold.seen.size()), queued);
  EXPECT_LT(held->hold.seen.size(), static_cast<size_t>(kFrames));
  auto env = protocol::UnmarshalEnvelope(newest);
  ASSERT_TRUE(env.ok());
  EXPECT_EQ(held->hold.seen.back(), env->ID);
  netA->Stop();
}

// The sink sees the sender's call fields, whichever part of the envelope
// carried them, and only from a member whose seat is active.
TEST(Node, CallSinkGetsTheWholeFieldTableOfActiveSeats) {
  struct sink : CallSink {
    std::mutex mu;
    std::vector<json::Value> seen;
    void Handle(const std::string&, const json::Value& f) override {
      std::lock_guard lk(mu);
      seen.push_back(f);
    }
    std::vector<json::Value> frames() {
      std::lock_guard lk(mu);
      return seen;
    }
  };
  peer a("A"), b("B");
  joinBasicChat(a, b);
  seatBoth(b, a);
  a.open();
  b.open();
  auto s = std::make_shared<sink>();
  b.node->SetCallSink(s);
  auto hub = std::make_shared<LoopbackHub>();
  auto netA = hub->Join();
  a.node->AttachTransport(netA);

  json::Value cs = json::Value::MakeObject();
  cs.Set("cid", "c1");
  json::Value sd = json::Value::MakeObject();
  sd.Set("k", "offer");
  sd.Set("sdp", "v=0");
  cs.Set("sd", sd);
  cs.Set("pd", b.id.DID);
  cs.Set("pv", "devB");
  cs.Set("D", "devA");
  ASSERT_TRUE(a.node->Publish(kChat, "CS", cs).ok());
  ASSERT_EQ(b.node->Receive(netA->sent().back()), kEndCallFrame);
  ASSERT_TRUE(eventually([&] { return s->frames().size() == 1; }));
  const json::Value f = s->frames()[0];
  EXPECT_EQ(f.GetString("T"), "CS");
  EXPECT_EQ(f.GetString("S"), a.id.DID);
  EXPECT_EQ(f.GetString("cid"), "c1");
  EXPECT_EQ(f.Get("sd"), sd);
  EXPECT_EQ(f.GetString("pd"), b.id.DID);
  EXPECT_EQ(f.GetString("pv"), "devB");
  EXPECT_EQ(f.GetString("D"), "devA");
  int64_t st = 0;
  EXPECT_TRUE(f.GetInt64("st", &st));
  EXPECT_GT(st, 0);

  // The seat is no longer active: not even an offer gets through.
  storage::Introduction gone;
  gone.ChatID = kChat;
  gone.DID = a.id.DID;
  gone.HotPub = a.id.HotKey.PublicSPKIB64;
  gone.IsActive = false;
  ASSERT_TRUE(b.store->UpsertIntroduction(gone).ok());
  json::Value co = json::Value::MakeObject();
  co.Set("cid", "c2");
  co.Set("md", "audio");
  ASSERT_TRUE(a.node->Publish(kChat, "CO", co).ok());
  b.node->Receive(netA->sent().back());
  // The lane has judged the offer before the seat comes back; a frame sent
  // after that shows the lane passed the offer by.
  ASSERT_TRUE(eventually([&] { return b.node->ReceiveLanes()[0] == 0; }));
  seatBoth(b, a);
  ASSERT_TRUE(a.node->Publish(kChat, "CQ", cs).ok());
  ASSERT_EQ(b.node->Receive(netA->sent().back()), kEndCallFrame);
  ASSERT_TRUE(eventually([&] { return s->frames().size() >= 2; }));
  EXPECT_EQ(s->frames().size(), 2u);
  EXPECT_EQ(s->frames()[1].GetString("T"), "CQ");
  netA->Stop();
}

// Without a call engine the node declines fresh offers of others itself,
// once per call id, from the envelope's own time and metadata.
TEST(Node, WithoutACallEngineFreshOffersAreDeclinedOnce) {
  peer a("A"), b("B");
  joinBasicChat(a, b);
  seatBoth(b, a);
  a.open();
  b.open();
  // Two hubs: each side hears the other only through Receive below.
  auto hubA = std::make_shared<LoopbackHub>(), hubB = std::make_shared<LoopbackHub>();
  auto netA = hubA->Join(), netB = hubB->Join();
  a.node->AttachTransport(netA);
  b.node->AttachTransport(netB);

  // A hears what B answers through a sink of its own.
  seatBoth(a, b);
  struct sink : CallSink {
    std::mutex mu;
    std::vector<std::string> seen;  // type/cid/dr/D
    void Handle(const std::string&, const json::Value& f) override {
      std::lock_guard lk(mu);
      seen.push_back(std::string(f.GetString("T")) + "/" + std::string(f.GetString("cid")) + "/" +
                     std::string(f.GetString("dr")) + "/" + std::string(f.GetString("D")));
    }
    std::vector<std::string> frames() {
      std::lock_guard lk(mu);
      return seen;
    }
  };
  auto heard = std::make_shared<sink>();
  a.node->SetCallSink(heard);
  const int64_t nowUS = b.node->nowMS() * 1000;
  struct offer {
    std::string name, cid, type;
    int64_t ageMS;
    std::optional<int64_t> contentSt;  // an "st" the sender put in the content
  };
  const std::vector<offer> offers = {
      {"fresh", "c1", "CO", 0, {}},
      {"the same id again", "c1", "CO", 1000, {}},
      {"61 s old", "c2", "CO", 61'000, {}},
      {"fresh st, old envelope", "c3", "CO", 61'000, nowUS / 1000},
      {"not an offer", "c4", "CJ", 0, {}},
  };
  for (const auto& o : offers) {
    SCOPED_TRACE(o.name);
    json::Value f = json::Value::MakeObject();
    f.Set("cid", o.cid);
    if (o.contentSt) f.Set("st", *o.contentSt);
    ASSERT_TRUE(a.node->publishAt(kChat, o.type, f, nowUS - o.ageMS * 1000).ok());
    b.node->Receive(netA->sent().back());
  }
  // Every frame above went through the lane before this one is handled.
  json::Value last = json::Value::MakeObject();
  last.Set("cid", "c5");
  ASSERT_TRUE(a.node->Publish(kChat, "CO", last).ok());
  b.node->Receive(netA->sent().back());
  ASSERT_TRUE(eventually([&] { return netB->sent().size() >= 4; }));
  for (const auto& raw : netB->sent()) a.node->Receive(raw);
  const std::string dev = b.node->Device();
  const std::vector<std::string> want = {"CD/c1/unsupported/" + dev, "CR/c1/unsupported/" + dev,
                                         "CD/c5/unsupported/" + dev, "CR/c5/unsupported/" + dev};
  ASSERT_TRUE(eventually([&] { return heard->frames().size() >= want.size(); }));
  EXPECT_EQ(heard->frames(), want);
  EXPECT_EQ(netB->sent().size(), 4u);
  netA->Stop();
  netB->Stop();
}

TEST(Node, DeclinedOffersKeepOneBoundedWindow) {
  declinedOffers d;
  EXPECT_TRUE(d.mark("c1", 0));
  EXPECT_FALSE(d.mark("c1", 60'000));  // the same id within the window
  // A flood fills the window and is answered no further.
  for (size_t i = 1; i < kMaxDeclinedOffers; ++i) EXPECT_TRUE(d.mark("f" + std::to_string(i), 1));
  EXPECT_FALSE(d.mark("one-more", 2));
  EXPECT_EQ(d.size(), kMaxDeclinedOffers);
  // Past the window the old ids go, and new ones are declined again.
  EXPECT_TRUE(d.mark("later", 60'002));
  EXPECT_EQ(d.size(), 1u);
  EXPECT_TRUE(d.mark("c1", 60'003));
}

// Close on the real thread executor does not wait for a whole-log sweep, a
// whole history group or a chase's pacing: each ends at its next step.
// Every apply takes a while, so running to the end would apply all.
TEST(Node, CloseEndsASweepAGroupAndAChasePromptly) {
  constexpr int kMessages = 60;
  for (std::string what : {"sweep", "group", "chase"}) {
    SCOPED_TRACE(what);
    peer a("A"), b("B");
    joinBasicChat(a, b);
    a.open();
    std::vector<std::string> ids;
    for (int i = 0; i < kMessages; ++i) {
      auto id = a.node->SendWith(kChat, "m" + std::to_string(i), "", "", "");
      ASSERT_TRUE(id.ok()) << id.error().text();
    }
    std::atomic<int> applied{0};
    auto slow = [&](const Event&) -> Error {
      ++applied;
      std::this_thread::sleep_for(20ms);
      return {};
    };

    // Made on an executor thread.
    std::atomic<testing::fakeReconciler*> rec{nullptr};
    if (what == "chase") {
      b.keys = a.keys;
      NodeParts parts = b.parts();
      struct recPort : HistorySyncPort {
        explicit recPort(std::atomic<testing::fakeReconciler*>* rec) : rec(rec) {}
        std::unique_ptr<Reconciler> makeReconciler(const ReconcilerConfig&) override {
          auto r = std::make_unique<testing::fakeReconciler>();
          *rec = r.get();
          return r;
        }
        std::atomic<testing::fakeReconciler*>* rec;
      };
      parts.ports.history = std::make_shared<recPort>(&rec);
      auto n = Node::New(b.id, &b.store.store(), std::move(parts));
      ASSERT_TRUE(n.ok()) << n.error().text();
      b.node = std::move(n).value();
    } else {
      b.open();
    }
    b.timeline->rule = slow;

    if (what == "sweep") {
      auto raws = a.store->ListRawEnvelopes(kChat);
      ASSERT_TRUE(raws.ok());
      for (auto r : *raws) {
        r.Origin = "recv";
        ASSERT_FALSE(b.store->SaveRawEnvelope(r));
      }
      b.node->executor().post([&] { (void)b.node->Sweep(kChat); });
    } else if (what == "group") {
      auto raws = a.store->ListRawEnvelopes(kChat);
      ASSERT_TRUE(raws.ok());
      std::vector<IngestItem> items;
      for (const auto& r : *raws) items.push_back(IngestItem{r.JSON, r.EventType});
      auto* ingester = dynamic_cast<GroupIngester*>(&b.node->syncPeer());
      ASSERT_NE(ingester, nullptr);
      b.node->executor().post([ingester, items] { (void)ingester->IngestGroup(kChat, items); });
    } else {
      b.node->WakeChat(kChat);
      ASSERT_TRUE(eventually([&] { return rec.load() != nullptr && rec.load()->requestCount() >= 1; }));
    }
    if (what != "chase") {
      ASSERT_TRUE(eventually([&] { return applied.load() >= 2; }));
    }

    auto start = std::chrono::steady_clock::now();
    b.node->Close();
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(applied.load(), kMessages / 2);
    // The chase sleeps seconds between its passes; the others would run for
    // more than a second to the end.
    EXPECT_LT(took, 1s);
    if (rec.load() != nullptr) {
      EXPECT_LE(rec.load()->requestCount(), 2u);  // the first ask, woken at once by the wake
    }
  }
}

}  // namespace
}  // namespace vox::engine
