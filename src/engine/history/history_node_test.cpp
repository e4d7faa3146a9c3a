/*
 * Tests how a node drives its history asks, using a manual clock, a fake relay network and a fake
 * reconciler that records what it is told. A test triggers an event on the node or the network,
 * moves the clock with runDue or advance, and then reads the recorded calls. Because runDue moves
 * no time, an ask seen after it had no delay left to wait.
 */
#include <algorithm>
#include <mutex>
#include <set>

#include <gtest/gtest.h>

#include "engine/history/history_testing.h"
#include "protocol/build.h"
#include "engine/core/node.h"
#include "engine/history/reconciler_fake.h"
#include "engine/core/testing_fakes.h"
#include "sqlitestore/testing_fixture.h"

namespace vox::engine {
namespace VOX_FILE_LOCAL {

using namespace std::chrono_literals;

// A node on a manual clock with a fake reconciler and a relay network that
// offers the tail, acknowledgement and eviction abilities.
struct historyNode {
  // Both chats are stored as joined before the node is created, so it starts with c1 and c2 as its
  // own.
  historyNode() {
    auto id = identity::Generate("h");
    EXPECT_TRUE(id.ok());
    for (const char* c : {"c1", "c2"}) {
      storage::ChatParticipation p;
      p.State = "member";
      EXPECT_TRUE(store.store().SetParticipation(c, p).ok());
      storage::Chat row;
      row.ID = c;
      EXPECT_TRUE(store.store().UpsertChat(row).ok());
    }
    NodeParts parts;
    parts.keys = std::make_shared<testing::FakeKeySource>();
    parts.quarantine = std::make_shared<testing::FakeQuarantine>();
    parts.executor = exec;
    parts.ports.history = std::make_shared<ports>(this);
    parts.ports.safety = std::make_shared<silence>(this);
    auto n = Node::New(*id, &store.store(), parts);
    EXPECT_TRUE(n.ok()) << n.error().text();
    node = std::move(n).value();
    node->AttachTransport(net);
    // rec is set only inside makeReconciler, so the reconciler is asked for here, before a test
    // body reads rec.
    node->reconciler();
  }
  ~historyNode() { node->Close(); }

  // Makes the test's reconciler.
  struct ports : HistorySyncPort {
    explicit ports(historyNode* h) : h(h) {}
    // The caller owns the fake; rec is a plain pointer, good only while the node keeps its
    // reconciler.
    std::unique_ptr<Reconciler> makeReconciler(const ReconcilerConfig& cfg) override {
      EXPECT_NE(cfg.peer, nullptr);
      auto r = std::make_unique<testing::fakeReconciler>();
      h->rec = r.get();
      return r;
    }
    historyNode* h;
  };
  // The chats a keeper listens for.
  struct silence : SafetyPort {
    explicit silence(historyNode* h) : h(h) {}
    bool guardSilenced(const std::string& chat) override {
      std::lock_guard lk(h->mu);
      return h->silenced.count(chat) > 0;
    }
    historyNode* h;
  };

  sqlitestore::testing::TempStore store;
  std::shared_ptr<manualExecutor> exec = std::make_shared<manualExecutor>();
  std::shared_ptr<testing::fakeRelayNet> net = std::make_shared<testing::fakeRelayNet>();
  testing::fakeReconciler* rec = nullptr;
  std::mutex mu;
  std::set<std::string> silenced;  // chats a keeper listens for
  // Declared last so that it is destroyed first, while the store, clock and network it uses still
  // exist.
  std::unique_ptr<Node> node;
};

TEST(HistoryNode, EvictionsRecordTombstonesAndAskAtOnce) {
  historyNode h;
  ASSERT_TRUE(h.net->evicted);
  Evicted ev;
  // The node is no member of gone-chat, so of the two losses only the one in c1 may be recorded
  // and asked for.
  ev.Lost = {{"c1", "e1", 10}, {"gone-chat", "e2", 20}};
  h.net->evicted(ev);
  h.exec->runDue();
  ASSERT_EQ(h.rec->lost.size(), 1u);
  EXPECT_EQ(h.rec->lost[0].chat, "c1");
  EXPECT_EQ(h.rec->requests, (std::vector<std::string>{"c1"}));
}

TEST(HistoryNode, BacklogHoldsAsksUntilTheTailDrains) {
  historyNode h;
  auto* tp = dynamic_cast<tailPeer*>(&h.node->syncPeer());
  ASSERT_NE(tp, nullptr);
  h.net->backlog = 10;
  // With 10 messages still queued the ask is put off, and runDue must not release it. Only the
  // cleared signal, sent with the backlog at 0, lets the single ask for c2 through.
  EXPECT_TRUE(tp->DeferUntilDelivered("c2"));
  h.exec->runDue();
  EXPECT_TRUE(h.rec->requests.empty());
  h.net->backlog = 0;
  h.net->cleared();
  h.exec->runDue();
  EXPECT_EQ(h.rec->requests, (std::vector<std::string>{"c2"}));
}

TEST(HistoryNode, OpeningAChatWakesItsHistory) {
  historyNode h;
  h.node->WakeChat("c1");
  h.exec->runDue();
  EXPECT_EQ(h.rec->forgot, (std::vector<std::string>{"c1"}));
  // The wake reaches the fresh chase too: its first sleep ends at once.
  EXPECT_EQ(h.rec->requests, (std::vector<std::string>{"c1", "c1"}));
  // Set one second ahead of the clock, so the stamp is later than both asks above, which ran
  // before any time had passed.
  h.rec->inSync["c1"] = h.exec->wallNow() + 1s;
  h.exec->advance(4s);
  EXPECT_TRUE(h.node->historyCaughtUp("c1"));
}

TEST(HistoryNode, ResumeDelaysQuietChatsUnlessTheirAssemblyIsMissing) {
  historyNode h;
  // c2 is assembled: its class, its creator and the creator's seat are
  // known. c1 still lacks all of it.
  auto& st = h.store.store();
  // Only c2 gets these entries, so the two chats differ in assembly alone; their activity is made
  // equal below.
  for (const auto& [k, v] : std::vector<std::pair<std::string, std::string>>{
           {"membership:genesis-mode:c2", "basic"},
           {"membership:genesis-form:c2", "group"},
           {"membership:invite-mode:c2", "open"},
           {"membership:creator:c2", "did:creator"}}) {
    ASSERT_TRUE(st.SetConfig(k, v).ok());
  }
  storage::Introduction seat;
  seat.ChatID = "c2";
  seat.DID = "did:creator";
  seat.IsActive = true;
  ASSERT_TRUE(st.UpsertIntroduction(seat).ok());
  // Both were quiet for two hours: an assembled chat waits 2 min.
  const auto twoHoursAgo = h.exec->wallNow() - 2h;
  const int64_t at =
      std::chrono::duration_cast<std::chrono::microseconds>(twoHoursAgo.time_since_epoch())
          .count();
  h.node->aging().noteActivity("c1", at);
  h.node->aging().noteActivity("c2", at);

  auto asked = [&h](const std::string& chat) {
    std::lock_guard lk(h.rec->mu);
    return std::count(h.rec->requests.begin(), h.rec->requests.end(), chat);
  };
  h.node->ResumeChats(true);
  h.exec->runDue();
  EXPECT_EQ(asked("c1"), 1);
  EXPECT_EQ(asked("c2"), 0);
  // Checks both sides of the 2 min delay: at 119 s there is still no ask, and one second more, at
  // 120 s, brings exactly one.
  h.exec->advance(119s);
  EXPECT_EQ(asked("c2"), 0);
  h.exec->advance(1s);
  EXPECT_EQ(asked("c2"), 1);
}

// An open envelope of chat c1 from a fresh member, as a relay delivers it.
std::string openFrame(const std::string& type, const std::string& chat = "c1") {
  // Each call makes a new identity, so two frames never come from the same sender.
  auto from = identity::Generate("m");
  EXPECT_TRUE(from.ok());
  protocol::BuildParams p;
  p.ChatID = chat;
  p.HotPriv = from->HotKey.PrivatePKCS8B64;
  p.HotPub = from->HotKey.PublicSPKIB64;
  p.Open = true;
  p.Fields = json::Value::MakeObject();
  p.Fields.Set("T", type);
  p.Fields.Set("S", from->DID);
  // Only a J frame carries the sender's public key among its fields.
  if (type == "J") p.Fields.Set("pk", from->HotKey.PublicSPKIB64);
  auto env = protocol::BuildEnvelope(std::move(p));
  EXPECT_TRUE(env.ok()) << env.error().text();
  return protocol::MarshalEnvelope(*env);
}

TEST(HistoryNode, ReceivedSeatEventAnnouncesTheChatState) {
  historyNode h;
  // Runs the work left from start-up first, so that it is not mixed with what the frames cause.
  h.exec->runDue();
  // Both frames end in kEndIntake, so the type alone decides: M announces nothing, J announces c1
  // once.
  ASSERT_EQ(h.node->Receive(openFrame("M")), kEndIntake);
  h.exec->runDue();
  EXPECT_TRUE(h.rec->announces.empty());
  ASSERT_EQ(h.node->Receive(openFrame("J")), kEndIntake);
  h.exec->runDue();
  EXPECT_EQ(h.rec->announces, (std::vector<std::string>{"c1"}));
}

TEST(HistoryNode, ResumeSubscribesFreshestFirstAndSkipsSilencedChats) {
  historyNode h;
  // c2 has just logged an envelope, c1 never did.
  ASSERT_EQ(h.node->Receive(openFrame("J", "c2")), kEndIntake);
  h.node->ResumeChats(true);
  h.exec->runDue();
  {
    std::lock_guard lk(h.net->mu);
    EXPECT_EQ(h.net->subscribes, (std::vector<std::string>{"c2", "c1"}));
  }
  // Each new subscription makes the reconciler forget an empty answer.
  EXPECT_EQ(h.rec->forgot, (std::vector<std::string>{"c2", "c1"}));

  {
    // guardSilenced takes the same mutex, so this lock must be released before ResumeChats runs.
    std::lock_guard lk(h.mu);
    h.silenced.insert("c1");
  }
  h.node->ResumeChats(true);
  h.exec->runDue();
  {
    std::lock_guard lk(h.net->mu);
    // The list keeps growing across resumes: the first added c2 and c1, the second only c2,
    // because c1 is now silenced.
    EXPECT_EQ(h.net->subscribes, (std::vector<std::string>{"c2", "c1", "c2"}));
  }
  // A silenced chat reports the guard as its reason, while c2 gets as far as the missing server.
  EXPECT_EQ(h.node->Route("c1").Reason, "guarded");
  EXPECT_EQ(h.node->Route("c2").Reason, "no-server");
}

}  // namespace
}  // namespace vox::engine
