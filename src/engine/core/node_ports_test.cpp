// The node's steps as its ports see them: recording ports show which
// neighbour is asked for what, in which order, when the node starts, closes,
// publishes, receives, is authorised and resumes its chats.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/encoding.h"
#include "base/test_ok.h"
#include "engine/core/node.h"
#include "engine/core/testing_fakes.h"
#include "engine/core/testing_ports.h"
#include "protocol/build.h"
#include "sqlitestore/testing_fixture.h"
#include "sync/reconciler.h"

namespace vox::engine {
namespace VOX_FILE_LOCAL {

using namespace std::chrono_literals;
using namespace testing;

template <class F>
bool eventually(F f) {
  auto until = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return f();
}

// A transport that records subscriptions and lets the test authorise.
class recNet final : public Network {
 public:
  std::vector<PoolCreds> KnownPools() override { return {}; }
  std::optional<int64_t> OffsetFor(int64_t) override { return std::nullopt; }
  Error Send(const std::string&) override { return {}; }
  void SetHooks(EnvelopeHook, std::function<void()>, std::function<void()> authorised) override {
    std::lock_guard g(mu);
    authorised_ = std::move(authorised);
  }
  void SetSelfDID(const std::string&) override {}
  std::vector<Status> Statuses() override { return {}; }
  Error Subscribe(const std::string& chat) override {
    std::lock_guard g(mu);
    subscribed.push_back(chat);
    return {};
  }
  Error Unsubscribe(const std::string&) override { return {}; }
  void authorise() {
    std::function<void()> a;
    {
      std::lock_guard g(mu);
      a = authorised_;
    }
    a();
  }

  std::mutex mu;
  Calls subscribed;

 private:
  std::function<void()> authorised_;
};

const std::string kMeta(32, 'm'), kContent(32, 'c');

struct rig {
  identity::Identity self = gen("A"), other = gen("B");
  sqlitestore::testing::TempStore store;
  std::shared_ptr<testing::FakeKeySource> keys = std::make_shared<testing::FakeKeySource>();
  std::shared_ptr<testing::FakeQuarantine> quarantine =
      std::make_shared<testing::FakeQuarantine>();
  std::shared_ptr<manualExecutor> exec = std::make_shared<manualExecutor>();
  recPorts rec;
  std::shared_ptr<recMembership> membership = std::make_shared<recMembership>(rec);
  std::shared_ptr<MembershipPort> membershipInstead;  // used when set
  std::shared_ptr<recTimeline> timeline = std::make_shared<recTimeline>(rec);
  std::shared_ptr<recSafety> safety = std::make_shared<recSafety>(rec);
  std::shared_ptr<recNet> net = std::make_shared<recNet>();
  std::unique_ptr<Node> node;

  static identity::Identity gen(const std::string& name) {
    auto id = identity::Generate(name);
    EXPECT_TRUE(id.ok());
    return *id;
  }

  // A third identity seated as a member in each chat given.
  identity::Identity seatedThief(std::initializer_list<const char*> chats) {
    identity::Identity thief = gen("T");
    for (const char* c : chats) {
      keys->hotPubs[{c, thief.DID}] = thief.HotKey.PublicSPKIB64;
      keys->seats[{c, thief.DID}] = SeatInfo{true, {"member"}};
    }
    return thief;
  }

  // A basic group chat both identities sit in.
  void chat(const std::string& id, const std::string& state) {
    keys->encryption[id] = "basic";
    keys->form[id] = "group";
    keys->meta[id] = {{1, "m1", kMeta}};
    keys->content[id] = {{1, "c1", kContent}};
    for (const auto* who : {&self, &other}) {
      keys->hotPubs[{id, who->DID}] = who->HotKey.PublicSPKIB64;
      keys->seats[{id, who->DID}] = SeatInfo{true, {"member"}};
    }
    storage::Chat c;
    c.ID = id;
    VOX_ASSERT_OK(store->UpsertChat(c));
    VOX_ASSERT_OK(store->SetParticipation(id, {state, 1, 0}));
    VOX_ASSERT_OK(store->SetConfig("membership:genesis-mode:" + id, "basic"));
    VOX_ASSERT_OK(store->SetConfig("membership:genesis-form:" + id, "group"));
  }

  void open() {
    NodeParts p;
    p.keys = keys;
    p.quarantine = quarantine;
    p.executor = exec;
    p.ports.membership = membershipInstead ? membershipInstead : membership;
    p.ports.timeline = timeline;
    p.ports.safety = safety;
    p.ports.collections = std::make_shared<recCollections>(rec);
    p.ports.transfer = std::make_shared<recTransfer>(rec);
    p.ports.files = std::make_shared<recFiles>(rec);
    p.ports.history = std::make_shared<recHistory>(rec);
    p.ports.calls = std::make_shared<recCalls>(rec);
    auto n = Node::New(self, &store.store(), std::move(p));
    ASSERT_TRUE(n.ok()) << n.error().text();
    node = std::move(n).value();
  }

  // The chat's held entries through the receive path, as the node's
  // quarantine recheck hands them (the recording safety port runs none).
  void recheckHeld(const std::string& chat) {
    for (const auto& [key, e] : quarantine->snapshot()) {
      if (e.ChatID != chat) continue;
      const int64_t at = storage::IsZero(e.ReceivedAt) ? 0 : storage::UnixMicro(e.ReceivedAt);
      (void)node->Receive(e.JSON, ReceiveOrigin::LiveHeldSince(at));
    }
  }

  // An envelope of the other identity; a wrong key makes it undecodable.
  std::string from(const std::string& chat, const std::string& type,
                   const std::string& cls = "", bool wrongKey = false) {
    protocol::BuildParams p;
    p.ChatID = chat;
    p.HotPriv = other.HotKey.PrivatePKCS8B64;
    p.HotPub = other.HotKey.PublicSPKIB64;
    p.MetaKey = wrongKey ? std::string(32, 'x') : kMeta;
    p.ContentKey = kContent;
    p.Class = cls;
    p.Fields = json::Value::MakeObject();
    p.Fields.Set("T", type);
    p.Fields.Set("S", other.DID);
    // A join is signed by the key it names.
    if (type == "J") p.Fields.Set("pk", other.HotKey.PublicSPKIB64);
    auto env = protocol::BuildEnvelope(std::move(p));
    EXPECT_TRUE(env.ok()) << env.error().text();
    return protocol::MarshalEnvelope(*env);
  }
  // A message of the other member's sealed under a metadata key this node
  // does not hold yet: a history answer logs it unread.
  std::string sealedUnder(const std::string& metaKey, const std::string& chat,
                          const std::string& text) {
    protocol::BuildParams p;
    p.ChatID = chat;
    p.HotPriv = other.HotKey.PrivatePKCS8B64;
    p.HotPub = other.HotKey.PublicSPKIB64;
    p.MetaKey = metaKey;
    p.ContentKey = kContent;
    p.Fields = json::Value::MakeObject();
    p.Fields.Set("T", "M");
    p.Fields.Set("S", other.DID);
    p.Fields.Set("m", text);
    auto env = protocol::BuildEnvelope(std::move(p));
    EXPECT_TRUE(env.ok()) << env.error().text();
    return protocol::MarshalEnvelope(*env);
  }
  // An envelope of by's (the other member when none) under the id given,
  // its metadata binding no id, as a member who reuses an id it saw
  // writes it.
  std::string under(const std::string& id, const std::string& chat, const std::string& type,
                    const identity::Identity* by = nullptr) {
    if (by == nullptr) by = &other;
    protocol::BuildParams p;
    p.ChatID = chat;
    p.HotPriv = by->HotKey.PrivatePKCS8B64;
    p.HotPub = by->HotKey.PublicSPKIB64;
    p.MetaKey = kMeta;
    p.ContentKey = kContent;
    p.TEST_Unbound = true;
    p.Fields = json::Value::MakeObject();
    p.Fields.Set("T", type);
    p.Fields.Set("S", by->DID);
    auto env = protocol::BuildEnvelope(std::move(p));
    EXPECT_TRUE(env.ok()) << env.error().text();
    json::Value v = json::Parse(protocol::MarshalEnvelope(*env)).value();
    v.Set("id", id);
    return json::Marshal(v).value();
  }
};

TEST(NodePorts, NewAndCloseCallThePortsInOrder) {
  rig r;
  r.chat("c1", "member");
  r.open();
  EXPECT_EQ(r.rec.log.all(),
            (Calls{"loadLastSeen", "chatStatesWorker", "timelineFillWorker", "fillPastNames",
                   "backfillBlindRows", "folderLoop", "downloadLoop", "retentionLoop",
                   "ensureProfileVersion", "ensureTimelineSetVersion", "ensureSearchTermsVersion",
                   "evaluateParticipation c1", "recheckQuarantineAll", "claimChannelSeats",
                   "queueAllChatStates", "stampMaterializationProfile",
                   "RecheckAfterRulesChange", "FlushDueKeyRotations", "ReplayGrownRights"}));
  ASSERT_TRUE(eventually([&] { return r.rec.running == 7; }));

  // A file frame makes the file exchange, which close stops.
  EXPECT_EQ(r.node->Receive(r.from("c1", "BRQ")), kEndFileSync);
  ASSERT_TRUE(eventually([&] { return r.rec.log.has("wakeStalledOnExchange BRQ"); }));
  r.rec.log.clear();
  r.node->Close();
  EXPECT_EQ(r.rec.log.all(),
            (Calls{"FlushCollectionWrites", "stop retentionLoop", "stop downloadLoop",
                   "stop folderLoop", "stop backfillBlindRows", "stop fillPastNames",
                   "stop timelineFillWorker", "stop chatStatesWorker", "transferStop"}));
  EXPECT_EQ(r.rec.running, 0) << "close returned before its workers ended";

  // The executor the caller gave goes on after close.
  std::atomic<bool> ran{false};
  r.exec->post([&] { ran = true; });
  r.exec->runDue();
  EXPECT_TRUE(ran);
}

TEST(NodePorts, StartupCheckFailureFlushesNothingAndStopsWorkers) {
  rig r;
  struct refuse : SafetyPort {
    Error ensureProfileVersion() override { return Error::New("profile"); }
  };
  NodeParts p;
  p.keys = r.keys;
  p.quarantine = r.quarantine;
  p.executor = r.exec;
  p.ports.timeline = r.timeline;
  p.ports.safety = std::make_shared<refuse>();
  p.ports.collections = std::make_shared<recCollections>(r.rec);
  auto n = Node::New(r.self, &r.store.store(), std::move(p));
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().text(), "profile");
  EXPECT_EQ(r.rec.running, 0);
  EXPECT_FALSE(r.rec.log.has("FlushCollectionWrites"));
  // The executor the caller gave goes on.
  std::atomic<bool> ran{false};
  r.exec->post([&] { ran = true; });
  r.exec->runDue();
  EXPECT_TRUE(ran);
}

TEST(NodePorts, PublishingCallsOut) {
  rig r;
  r.chat("c1", "member");
  VOX_ASSERT_OK(r.store->SetConfig("membership:creator:c1", r.self.DID));
  // Seated: a seatless creator's deletion is refused, as no node would
  // fold it in.
  storage::Introduction seat;
  seat.ChatID = "c1";
  seat.DID = r.self.DID;
  seat.IsActive = true;
  VOX_ASSERT_OK(r.store->UpsertIntroduction(seat));
  r.open();
  const std::set<std::string> steps{
      "evaluateParticipation", "forwardToVault",   "followHotKey",
      "recheckQuarantine",     "claimChannelSeat", "settleRotationDebt",
      "silenceIfGuarded",      "timelineItemByID", "ResolveMessageDeleteRight",
      "DeleteFile"};
  const Calls seatSteps{"evaluateParticipation c1", "recheckQuarantine c1", "claimChannelSeat c1",
                        "settleRotationDebt c1", "silenceIfGuarded c1"};

  r.rec.log.clear();
  VOX_ASSERT_OK(r.node->Publish("c1", "M", json::Value::MakeObject()));
  EXPECT_EQ(r.rec.log.only(steps), (Calls{"evaluateParticipation c1", "forwardToVault c1"}));

  // A membership event is not checked against participation, and its
  // follow-up runs after the vault forward.
  r.rec.log.clear();
  json::Value join = json::Value::MakeObject();
  join.Set("pk", r.self.HotKey.PublicSPKIB64);
  VOX_ASSERT_OK(r.node->Publish("c1", "J", join));
  Calls want{"forwardToVault c1"};
  want.insert(want.end(), seatSteps.begin(), seatSteps.end());
  EXPECT_EQ(r.rec.log.only(steps), want);

  forwardItem item;
  item.ID = "m1";
  item.AuthorID = r.self.DID;
  item.Files = {"f-ok", "f-gone"};
  {
    std::lock_guard g(r.timeline->mu);
    r.timeline->item = item;
  }
  r.rec.log.clear();
  VOX_ASSERT_OK(r.node->EditMessage("c1", "m1", "  ", ""));
  EXPECT_EQ(r.rec.log.only(steps), (Calls{"timelineItemByID m1", "evaluateParticipation c1",
                                          "forwardToVault c1"}));

  // A file that cannot be deleted locally is only logged.
  r.rec.log.clear();
  VOX_ASSERT_OK(r.node->DeleteMessage("c1", "m1"));
  EXPECT_EQ(r.rec.log.only(steps),
            (Calls{"timelineItemByID m1", "ResolveMessageDeleteRight " + r.self.DID,
                   "evaluateParticipation c1", "forwardToVault c1", "DeleteFile f-ok",
                   "DeleteFile f-gone"}));

  r.rec.log.clear();
  r.node->afterMembershipChange("c1", "K");
  want = {"followHotKey c1"};
  want.insert(want.end(), seatSteps.begin(), seatSteps.end());
  EXPECT_EQ(r.rec.log.only(steps), want);
  r.rec.log.clear();
  r.node->afterMembershipChange("c1", "M");
  EXPECT_EQ(r.rec.log.only(steps), Calls{});
}

TEST(NodePorts, EditAndDeleteRights) {
  rig r;
  r.chat("c1", "member");
  r.open();
  forwardItem item;
  item.ID = "m1";
  item.AuthorID = r.other.DID;
  auto setItem = [&](std::optional<forwardItem> it) {
    std::lock_guard g(r.timeline->mu);
    r.timeline->item = std::move(it);
  };
  setItem(item);
  // No seat in the store and not the creator: not a member.
  EXPECT_EQ(DenialOf(r.node->EditMessage("c1", "m1", "x", "")), "actor_not_member");
  EXPECT_EQ(DenialOf(r.node->DeleteMessage("c1", "m1")), "actor_not_member");

  storage::Introduction seat;
  seat.ChatID = "c1";
  seat.DID = r.self.DID;
  seat.IsActive = true;
  VOX_ASSERT_OK(r.store->UpsertIntroduction(seat));
  EXPECT_EQ(DenialOf(r.node->EditMessage("c1", "m1", "x", "")), "not_author");
  // A seat without roles counts as "member", which may not delete others'.
  EXPECT_EQ(DenialOf(r.node->DeleteMessage("c1", "m1")), "no_delete_permission");

  item.AuthorID = r.self.DID;
  item.Deleted = true;
  setItem(item);
  EXPECT_EQ(DenialOf(r.node->EditMessage("c1", "m1", "x", "")), "message_deleted");
  item.Deleted = false;
  setItem(item);
  auto blank = r.node->EditMessage("c1", "m1", " ", "");
  EXPECT_EQ(blank.text(), "node: пустая правка сообщения без вложений — это удаление, а не правка");
  setItem(std::nullopt);
  EXPECT_EQ(r.node->EditMessage("c1", "m9", "x", "").text(), "node: сообщения m9 нет в чате");
}

TEST(NodePorts, ReceiveRoutes) {
  rig r;
  r.chat("c1", "member");
  r.chat("left", "left");
  r.open();
  const std::string knock =
      R"({"v":3,"id":"k1","c":"box","ts":1,"route":"knock","e":"sealed"})";
  const std::string heldKnock =
      R"({"v":3,"id":"k2","c":"held-box","ts":1,"route":"knock","e":"sealed"})";
  const std::string twice = r.from("c1", "M");
  ASSERT_EQ(r.node->Receive(twice), kEndIntake);
  // Call frames reach the sink from an active seat only.
  storage::Introduction seat;
  seat.ChatID = "c1";
  seat.DID = r.other.DID;
  seat.IsActive = true;
  VOX_ASSERT_OK(r.store->UpsertIntroduction(seat));

  struct Case {
    const char* name;
    std::string json;
    ReceiveEnd want;
    std::string call;  // a port call the route makes; "" for none
  };
  const Case cases[] = {
      {"not json", "{", kEndBrokenFrame, ""},
      {"no id", R"({"v":3,"c":"c1"})", kEndNamelessFrame, ""},
      {"knock to the mailbox", knock, kEndKnock, "handleKnock"},
      {"knock to a held mailbox", heldKnock, kEndKnockHeld, "heldMailbox"},
      {"no participation", r.from("nowhere", "M"), kEndChatGone, ""},
      {"logged already", twice, kEndKnown, ""},
      // A sync ask from a chat the node left still reaches history sync.
      {"sync ask, left chat", r.from("left", "CRQ"), kEndReconcile, "reconcile CRQ"},
      {"message, left chat", r.from("left", "M"), kEndLeftChat, ""},
      {"join, left chat", r.from("left", "J"), kEndIntake, "forwardToVault left"},
      {"file frame", r.from("c1", "BRS"), kEndFileSync, "transferHandle BRS"},
      {"state value", r.from("c1", "SV"), kEndStateValue, "stateValue SV"},
      {"presence", r.from("c1", "PR"), kEndPresence, "presence PR"},
      {"forward", r.from("c1", "FW"), kEndForward, "forward FW"},
      {"call join", r.from("c1", "CJ"), kEndCallFrame, "call CJ"},
      // A logged call frame goes to the call lane and the pipeline.
      {"call offer", r.from("c1", "CO"), kEndIntake, "call CO"},
      {"typing", r.from("c1", "TY"), kEndEphemeral, ""},
      // Counted ephemeral by the protocol, yet logged.
      {"receipt", r.from("c1", "RR"), kEndIntake, "forwardToVault c1"},
      {"sync frame that does not open", r.from("c1", "CRQ", "q", true), kEndSyncUnparsed, ""},
      {"undecodable, left chat", r.from("left", "M", "", true), kEndLeftChatUnparsed, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    r.rec.log.clear();
    EXPECT_EQ(r.node->Receive(c.json), c.want);
    if (!c.call.empty()) {
      EXPECT_TRUE(eventually([&] { return r.rec.log.has(c.call); })) << c.call;
    }
  }
}

TEST(NodePorts, ModelsSeeTheCurrentHotKeys) {
  rig r;
  std::shared_ptr<ChatKeyIdentity> seen;
  NodeParts p;
  p.quarantine = r.quarantine;
  p.executor = r.exec;
  p.makeKeys = [&](storage::Store* store, std::shared_ptr<ChatKeyIdentity> self) {
    EXPECT_EQ(store, &r.store.store());
    seen = self;
    return NewDefaultKeySource(store, self);
  };
  auto n = Node::New(r.self, &r.store.store(), p);
  ASSERT_TRUE(n.ok()) << n.error().text();
  ASSERT_NE(seen, nullptr);
  EXPECT_EQ(seen->DID(), r.self.DID);
  EXPECT_EQ((*n)->keys().HotPub("c1", r.self.DID), r.self.HotKey.PublicSPKIB64);

  const identity::Identity later = rig::gen("A2");
  const identity::KeyPair first = r.self.HotKey;
  (*n)->updateIdentity([&](identity::Identity& id) {
    id.HotHistory.push_back(id.HotKey);
    id.HotHistory.push_back(later.HotKey);
    id.HotKey = identity::KeyPair{};
  });
  // No current private key: the history only, last entry first.
  EXPECT_EQ(seen->HotPrivateKeys(),
            (std::vector<std::string>{later.HotKey.PrivatePKCS8B64, first.PrivatePKCS8B64}));
  (*n)->updateIdentity([&](identity::Identity& id) { id.HotKey = later.HotKey; });
  EXPECT_EQ(seen->HotPubSPKIB64(), later.HotKey.PublicSPKIB64);
  EXPECT_EQ((*n)->keys().HotPub("c1", r.self.DID), later.HotKey.PublicSPKIB64);

  // Without a quarantine the node makes the default one over the store.
  NodeParts bare;
  bare.executor = r.exec;
  auto m = Node::New(r.self, &r.store.store(), bare);
  VOX_ASSERT_OK(m);
  (*m)->Close();
}

// Each road into Receive carries only what its table allows: a knock only
// live; sync, file and unlogged frames only live; "SV" live, in a local
// apply, and in a state answer of its own chat only; chat events live,
// forwarded and in history answers. A refused envelope reaches no port.
TEST(NodePorts, EachRoadCarriesOnlyWhatItsTableAllows) {
  rig r;
  r.chat("c1", "member");
  r.chat("c2", "member");
  r.open();
  const std::string knock =
      R"({"v":3,"id":"k1","c":"box","ts":1,"route":"knock","e":"sealed"})";
  struct kind {
    const char* name;
    std::function<std::string()> make;  // a fresh envelope each time
    std::string call;                   // the port call that shows it was taken
  };
  auto from = [&](std::string chat, std::string type, std::string cls = "", bool wrong = false) {
    return [&r, chat, type, cls, wrong] { return r.from(chat, type, cls, wrong); };
  };
  const std::vector<kind> kinds = {
      {"knock", [&] { return knock; }, "handleKnock"},
      {"sync ask", from("c1", "CRQ"), "reconcile CRQ"},
      {"undecodable sync frame", from("c1", "CRS", "r", true), ""},
      {"file frame", from("c1", "BRS"), "transferHandle BRS"},
      {"state value", from("c1", "SV"), "stateValue SV"},
      {"another chat's state value", from("c2", "SV"), "stateValue SV"},
      {"presence", from("c1", "PR"), "presence PR"},
      {"message", from("c1", "M"), ""},
      {"undecodable message", from("c1", "M", "", true), ""},
  };
  const std::vector<std::pair<const char*, ReceiveOrigin>> roads = {
      {"live", ReceiveOrigin::Live()},
      {"forwarded", ReceiveOrigin::Forwarded()},
      {"history answer", ReceiveOrigin::HistoryAnswer()},
      {"state answer of c1", ReceiveOrigin::StateAnswer("c1")},
      {"local apply", ReceiveOrigin::LocalApply(nullptr)},
  };
  // Per kind, per road in the order above: 1 taken, 0 refused.
  const std::map<std::string, std::string> table = {
      {"knock", "10000"},
      {"sync ask", "10000"},
      {"undecodable sync frame", "10000"},
      {"file frame", "10000"},
      {"state value", "10011"},
      {"another chat's state value", "10001"},
      {"presence", "10000"},
      {"message", "11100"},
      {"undecodable message", "11100"},
  };
  // History answers come through history sync's own road into the
  // engine, never through Receive: what it takes is what the log holds.
  auto& history = dynamic_cast<GroupIngester&>(r.node->syncPeer());
  auto idOf = [](const std::string& text) {
    return std::string(json::Parse(text).value().GetString("id"));
  };
  for (const auto& k : kinds) {
    for (size_t i = 0; i < roads.size(); ++i) {
      SCOPED_TRACE(std::string(k.name) + " by " + roads[i].first);
      const bool taken = table.at(k.name)[i] == '1';
      r.rec.log.clear();
      if (roads[i].second.road == receiveRoad::historyAnswer) {
        std::string text = k.make();
        if (std::string_view(k.name) == "knock") {
          text = R"({"v":3,"id":"k1h","c":"c1","ts":1,"route":"knock","e":"sealed"})";
        }
        const std::string chat(json::Parse(text).value().GetString("c"));
        (void)history.IngestGroup(chat, {{text, ""}});
        EXPECT_EQ(r.store->HasRawEnvelope(chat, idOf(text)).value(), taken);
        if (!k.call.empty()) {
          EXPECT_FALSE(r.rec.log.has(k.call));
        }
        continue;
      }
      const ReceiveEnd end = r.node->Receive(k.make(), roads[i].second);
      EXPECT_EQ(end == refusedEnd(roads[i].second.road), !taken) << end;
      if (!k.call.empty()) {
        if (taken) {
          EXPECT_TRUE(eventually([&] { return r.rec.log.has(k.call); })) << k.call;
        } else {
          EXPECT_FALSE(r.rec.log.has(k.call));
        }
      }
    }
  }
  EXPECT_EQ(refusedEnd(receiveRoad::forwarded), kEndForwardRefused);

  // A member's "SV" inside a history answer is not logged, so the real
  // record still comes in live (or by a state answer) afterwards.
  const std::string sv = r.from("c1", "SV");
  VOX_EXPECT_OK(history.IngestGroup("c1", {{sv, "M"}}));
  EXPECT_FALSE(r.store->HasRawEnvelope("c1", idOf(sv)).value());
  r.rec.log.clear();
  EXPECT_EQ(r.node->Receive(sv), kEndStateValue);
  EXPECT_TRUE(eventually([&] { return r.rec.log.has("stateValue SV"); }));

  // A copy of a held envelope on a road that may not carry it leaves the
  // held one held.
  const std::string held = r.from("c1", "M");
  const std::string heldID(json::Parse(held).value().GetString("id"));
  storage::QuarantineEntry e;
  e.EnvelopeID = heldID;
  e.ChatID = "c1";
  VOX_ASSERT_OK(r.quarantine->Hold(e));
  EXPECT_EQ(r.node->Receive(held, ReceiveOrigin::StateAnswer("c1")), kEndRoadRefused);
  EXPECT_TRUE(r.quarantine->Has("c1", heldID));
}

// A frame that ends short of the log frees a held copy only when it is
// that very envelope: a member's typing frame under another's held id
// frees nothing.
TEST(NodePorts, OnlyTheHeldEnvelopeItselfFreesItsHeldCopy) {
  rig r;
  r.chat("c1", "member");
  r.open();
  const std::string held = r.from("c1", "TY");
  json::Value parsed = json::Parse(held).value();
  const std::string heldID(parsed.GetString("id"));
  storage::QuarantineEntry e;
  e.EnvelopeID = heldID;
  e.ChatID = "c1";
  e.JSON = held;
  VOX_ASSERT_OK(r.quarantine->Hold(e));
  for (const char* type : {"TY", "PR"}) {
    SCOPED_TRACE(type);
    json::Value forged = json::Parse(r.from("c1", type)).value();
    forged.Set("id", heldID);
    (void)r.node->Receive(json::Marshal(forged).value());
    EXPECT_TRUE(r.quarantine->Has("c1", heldID));
  }
  EXPECT_EQ(r.node->Receive(held), kEndEphemeral);
  EXPECT_FALSE(r.quarantine->Has("c1", heldID));
}

// Ids are drawn by senders, and the log knows each id once in a chat: a
// member's envelope of its own under the id of another's held envelope in
// the same chat is never logged, and the held one still lands. Held in
// another chat, the entry keeps nothing out: that chat's envelope under
// the id is its own and is logged there.
TEST(NodePorts, AnotherEnvelopeNeverTakesAHeldID) {
  rig r;
  r.chat("c1", "member");
  r.chat("c2", "member");
  r.open();
  const std::string held = r.from("c1", "M");
  const std::string heldID(json::Parse(held).value().GetString("id"));
  storage::QuarantineEntry e;
  e.EnvelopeID = heldID;
  e.ChatID = "c1";
  e.JSON = held;
  VOX_ASSERT_OK(r.quarantine->Hold(e));
  for (const char* chat : {"c1", "c2"}) {
    SCOPED_TRACE(chat);
    (void)r.node->Receive(r.under(heldID, chat, "M"));
    EXPECT_EQ(r.store->HasRawEnvelope(chat, heldID).value(), std::string(chat) == "c2");
    EXPECT_TRUE(r.quarantine->Has("c1", heldID));
    EXPECT_FALSE(r.quarantine->Has("c2", heldID));
  }
  EXPECT_EQ(r.node->Receive(held), kEndIntake);
  EXPECT_TRUE(r.store->HasRawEnvelope("c1", heldID).value());
  EXPECT_FALSE(r.quarantine->Has("c1", heldID));
}

// A member's history answer may bring an envelope that never opens here
// under the id of another member's envelope this node has not met yet (a
// newcomer catching up, a record a state answer will bring), in that
// envelope's chat or in another chat the member shares with this node.
// The unread row is no envelope the node took: the real one, opening and
// verified, must still land by every road that carries it, and not be
// kept out as known for good. A message meeting the plant in its own
// chat cannot tell it from a real envelope waiting for its epoch: it
// waits behind it in the quarantine, and takes its place once the wait
// is over and the plant never opened.
TEST(NodePorts, AnUnreadRowUnderAnotherEnvelopesIDKeepsNothingOut) {
  struct road {
    const char* name;
    const char* type;
    ReceiveOrigin origin;
    const char* plantChat;
  };
  const std::vector<road> roads = {
      {"record live", "SV", ReceiveOrigin::Live(), "c1"},
      {"record by a state answer", "SV", ReceiveOrigin::StateAnswer("c1"), "c1"},
      {"message live", "M", ReceiveOrigin::Live(), "c1"},
      {"message by another member's history answer", "M", ReceiveOrigin::HistoryAnswer(), "c1"},
      {"message live, planted in another chat", "M", ReceiveOrigin::Live(), "c2"},
  };
  for (const auto& rd : roads) {
    SCOPED_TRACE(rd.name);
    rig r;
    r.chat("c1", "member");
    r.chat("c2", "member");
    r.open();
    auto& history = dynamic_cast<GroupIngester&>(r.node->syncPeer());
    const std::string real = r.from("c1", rd.type);
    const std::string id(json::Parse(real).value().GetString("id"));
    // Sealed under no key this node holds: it stays unread.
    json::Value plant = json::Parse(r.from(rd.plantChat, "M", "", true)).value();
    plant.Set("id", id);
    (void)history.IngestGroup(rd.plantChat, {{json::Marshal(plant).value(), "M"}});
    ASSERT_TRUE(r.store->HasRawEnvelope(rd.plantChat, id).value()) << "the plant was not logged unread";
    r.rec.log.clear();
    if (rd.origin.road == receiveRoad::historyAnswer) {
      (void)history.IngestGroup("c1", {{real, "M"}});
    } else {
      (void)r.node->Receive(real, rd.origin);
    }
    if (std::string_view(rd.type) == "SV") {
      EXPECT_TRUE(eventually([&] { return r.rec.log.has("stateValue SV"); }))
          << "the real record was kept out as known";
    } else {
      if (std::string_view(rd.plantChat) == "c1") {
        EXPECT_TRUE(r.quarantine->Has("c1", id)) << "the real one was not held behind the plant";
        EXPECT_TRUE(r.store->RawEnvelopeByID("c1", id).value()->EventType.empty());
        // Retried within the wait, it stays held and the plant stays.
        r.exec->advance(kUnreadRowWait - 1s);
        r.recheckHeld("c1");
        EXPECT_TRUE(r.quarantine->Has("c1", id));
        EXPECT_TRUE(r.store->RawEnvelopeByID("c1", id).value()->EventType.empty());
        r.rec.log.clear();
        r.exec->advance(1s);
        EXPECT_TRUE(eventually([&] { return r.rec.log.has("recheckQuarantine c1"); }))
            << "nothing rechecks the chat once the wait is over";
        r.recheckHeld("c1");
        EXPECT_FALSE(r.quarantine->Has("c1", id));
      }
      auto row = r.store->RawEnvelopeByID("c1", id);
      ASSERT_TRUE(row.ok());
      ASSERT_TRUE(row->has_value());
      EXPECT_EQ((*row)->ChatID, "c1");
      EXPECT_EQ((*row)->EventType, "M") << "the log still holds the unread plant";
      EXPECT_EQ((*row)->JSON, real);
    }
  }
}

// Ids are drawn by senders: a member who shares a second chat with this
// node sends there, live, a message of its own under the id of an
// envelope of the first chat this node has not met yet (a newcomer's
// catch-up, a node back from being away). What one chat's log holds says
// nothing of another's: the first chat's envelope still lands, live or by
// a history answer.
TEST(NodePorts, AnotherChatsEnvelopeUnderAnIDKeepsNothingOut) {
  for (const bool byHistory : {false, true}) {
    SCOPED_TRACE(byHistory ? "real one by a history answer" : "real one live");
    rig r;
    r.chat("c1", "member");
    r.chat("c2", "member");
    r.open();
    const std::string real = r.from("c1", "M");
    const std::string id(json::Parse(real).value().GetString("id"));
    ASSERT_EQ(r.node->Receive(r.under(id, "c2", "M")), kEndIntake);
    if (byHistory) {
      auto& history = dynamic_cast<GroupIngester&>(r.node->syncPeer());
      (void)history.IngestGroup("c1", {{real, "M"}});
    } else {
      EXPECT_NE(r.node->Receive(real), kEndKnown);
    }
    auto logged = r.store->ListRawEnvelopes("c1");
    ASSERT_TRUE(logged.ok());
    EXPECT_TRUE(std::any_of(logged->begin(), logged->end(),
                            [&](const storage::RawEnvelope& e) { return e.EnvelopeID == id; }))
        << "the first chat's envelope was kept out by the second chat's";
  }
}

// A collection record is never logged, so its id is never known to the
// log: any member who saw a record may send a message of its own under
// that id at any time after, with no race to win. What the log then holds
// under the id is another envelope, which says nothing of the record: the
// record still reaches the collections live, by a state answer, and when
// its copy waiting here (for a declaration, a seat) is applied again.
TEST(NodePorts, ALoggedMessageUnderARecordsIDKeepsTheRecordOut) {
  const std::vector<std::pair<const char*, ReceiveOrigin>> roads = {
      {"live", ReceiveOrigin::Live()},
      {"state answer", ReceiveOrigin::StateAnswer("c1")},
      {"local apply", ReceiveOrigin::LocalApply(nullptr)},
  };
  for (const auto& [name, origin] : roads) {
    SCOPED_TRACE(name);
    rig r;
    r.chat("c1", "member");
    r.open();
    const std::string record = r.from("c1", "SV");
    const std::string id(json::Parse(record).value().GetString("id"));
    ASSERT_EQ(r.node->Receive(r.under(id, "c1", "M")), kEndIntake);
    r.rec.log.clear();
    EXPECT_EQ(r.node->Receive(record, origin), kEndStateValue);
    EXPECT_TRUE(eventually([&] { return r.rec.log.has("stateValue SV"); }));
  }
}

// A history answer checked against the log before an envelope under one
// of its ids landed live is taken after it: another member's envelope
// under that id, its type left unnamed, reaches the log's write as a
// repeat. The logged row stays the live envelope's, its type and sender
// too: a repeat under an id is of the same envelope, or of none.
TEST(NodePorts, AnotherEnvelopeUnderALoggedIDRewritesNothingOfItsRow) {
  rig r;
  r.chat("c1", "member");
  const identity::Identity thief = r.seatedThief({"c1"});
  r.open();
  const std::string real = r.from("c1", "M");
  const std::string id(json::Parse(real).value().GetString("id"));
  ASSERT_EQ(r.node->Receive(real), kEndIntake);
  auto& history = dynamic_cast<GroupIngester&>(r.node->syncPeer());
  (void)history.IngestGroup("c1", {{r.under(id, "c1", "R", &thief), ""}});
  auto row = r.store->RawEnvelopeByID("c1", id);
  ASSERT_TRUE(row.ok());
  ASSERT_TRUE(row->has_value());
  EXPECT_EQ((*row)->JSON, real);
  EXPECT_EQ((*row)->Sender, r.other.DID);
  EXPECT_EQ((*row)->EventType, "M");
}

// Another member's envelope of an epoch this node does not hold yet,
// taken unread from a history answer, waits for its key: nothing proves
// it wrong. A member who reads that epoch sends, under its id, a message
// of its own that opens here (in the same chat live, in another chat it
// shares with this node, or in its own history answer). Once the epoch
// comes, the row opens to what its sender wrote; the member's message
// took nothing of it.
TEST(NodePorts, AMembersEnvelopeNeverReplacesAnUnreadRowUnderItsID) {
  struct road {
    const char* name;
    const char* chat;
    bool byHistory;
  };
  for (const road& rd : {road{"same chat, live", "c1", false},
                         road{"another chat, live", "c2", false},
                         road{"same chat, by a history answer", "c1", true}}) {
    SCOPED_TRACE(rd.name);
    rig r;
    r.chat("c1", "member");
    r.chat("c2", "member");
    const identity::Identity thief = r.seatedThief({"c1", "c2"});
    r.open();
    const std::string later(32, 'y');
    const std::string real = r.sealedUnder(later, "c1", "под новой эпохой");
    const std::string id(json::Parse(real).value().GetString("id"));
    auto& peer = r.node->syncPeer();
    auto& history = dynamic_cast<GroupIngester&>(peer);
    (void)history.IngestGroup("c1", {{real, "M"}});
    ASSERT_TRUE(r.store->HasRawEnvelope("c1", id).value()) << "the real one was not logged unread";

    const std::string forged = r.under(id, rd.chat, "M", &thief);
    if (rd.byHistory) {
      (void)history.IngestGroup(rd.chat, {{forged, "M"}});
    } else {
      (void)r.node->Receive(forged);
    }
    r.keys->meta["c1"].push_back({2, "m2", later});
    (void)peer.Sweep("c1");
    // Its wait over, the member's envelope meets the opened row and is
    // refused.
    r.exec->advance(kUnreadRowWait);
    r.recheckHeld(rd.chat);
    EXPECT_FALSE(r.quarantine->Has(rd.chat, id));
    auto row = r.store->RawEnvelopeByID("c1", id);
    ASSERT_TRUE(row.ok());
    ASSERT_TRUE(row->has_value()) << "nothing logged under the id";
    EXPECT_EQ((*row)->ChatID, "c1");
    EXPECT_EQ((*row)->JSON, real) << "the member's envelope took the unread row's place";
    EXPECT_EQ((*row)->Sender, r.other.DID);
    EXPECT_EQ((*row)->EventType, "M");
  }
}

// The same chat's counterpart of the cross-chat case above: while this
// node is away, a member sees another's envelope go by and sends, live,
// one of its own under that id, its metadata binding no id. The real
// envelope, whose signed metadata binds the id, comes later, live or by a
// history answer: it is the one the id names, and the unbound one keeps
// it out of nothing.
TEST(NodePorts, DISABLED_AnUnboundEnvelopeUnderAnIDKeepsTheOneBindingItOut) {
  for (const bool byHistory : {false, true}) {
    SCOPED_TRACE(byHistory ? "real one by a history answer" : "real one live");
    rig r;
    r.chat("c1", "member");
    const identity::Identity thief = r.seatedThief({"c1"});
    r.open();
    const std::string real = r.from("c1", "M");
    const std::string id(json::Parse(real).value().GetString("id"));
    ASSERT_EQ(r.node->Receive(r.under(id, "c1", "M", &thief)), kEndIntake);
    if (byHistory) {
      auto& history = dynamic_cast<GroupIngester&>(r.node->syncPeer());
      (void)history.IngestGroup("c1", {{real, "M"}});
    } else {
      (void)r.node->Receive(real);
    }
    auto row = r.store->RawEnvelopeByID("c1", id);
    ASSERT_TRUE(row.ok());
    ASSERT_TRUE(row->has_value());
    EXPECT_EQ((*row)->JSON, real) << "the unbound envelope kept the real one out";
    EXPECT_EQ((*row)->Sender, r.other.DID);
  }
}

// An event with no content carries no "p". A member answering this
// node's history ask copies another's such event (a join, a plain
// message) and adds a "P": the envelope reader takes keys in any case,
// the rule for "one envelope" reads "p" only. The copy never opens and
// lies in the log unread. The real event that follows, live, is met as a
// repeat of the copy and never taken; by another member's answer it is
// applied, but the row keeps the copy's text, which no rebuild opens. It
// is another envelope: the real event waits behind the unread copy as
// behind any unread row under its id, and takes its place once the wait
// is over.
TEST(NodePorts, ACopyWithAnAddedUpperCaseHalfKeepsTheRealEventOut) {
  for (const char* type : {"M", "J"}) {
    for (const bool byHistory : {false, true}) {
      SCOPED_TRACE(std::string(type) + (byHistory ? ", real by a history answer" : ", real live"));
      rig r;
      r.chat("c1", "member");
      r.open();
      const std::string real = r.from("c1", type);
      json::Value copy = json::Parse(real).value();
      ASSERT_EQ(copy.Find("p"), nullptr);
      const std::string id(copy.GetString("id"));
      copy.Set("P", Base64StdEncode(std::string(48, 'x')));
      auto& history = dynamic_cast<GroupIngester&>(r.node->syncPeer());
      (void)history.IngestGroup("c1", {{json::Marshal(copy).value(), type}});
      if (byHistory) {
        (void)history.IngestGroup("c1", {{real, type}});
      } else {
        (void)r.node->Receive(real);
      }
      EXPECT_TRUE(r.quarantine->Has("c1", id)) << "the real event was met as a repeat of the copy";
      r.exec->advance(kUnreadRowWait);
      r.recheckHeld("c1");
      auto row = r.store->RawEnvelopeByID("c1", id);
      ASSERT_TRUE(row.ok());
      ASSERT_TRUE(row->has_value()) << "nothing logged under the id";
      EXPECT_EQ((*row)->EventType, type) << "the real event was met as a repeat of the copy";
      EXPECT_EQ((*row)->JSON, real);
    }
  }
}

// A node on its way out of a chat takes only the membership journal from
// history; an envelope that does not open yet is taken on the answer's
// word for its type. Opened later, it is judged as a history answer would
// have judged it opened: a message is no part of the journal, and is not
// applied.
TEST(NodePorts, AnUnreadRowOfALeftChatOpensToNoMessage) {
  for (const char* state : {"member", "leaving"}) {
    SCOPED_TRACE(state);
    rig r;
    r.chat("c1", state);
    r.open();
    const std::string later(32, 'y');
    const std::string text = r.sealedUnder(later, "c1", "после ухода");
    const std::string id(json::Parse(text).value().GetString("id"));
    auto& peer = r.node->syncPeer();
    (void)dynamic_cast<GroupIngester&>(peer).IngestGroup("c1", {{text, "J"}});
    ASSERT_TRUE(r.store->HasRawEnvelope("c1", id).value());
    r.keys->meta["c1"].push_back({2, "m2", later});
    (void)peer.Sweep("c1");
    // Delivered, and still part of the chat's history (a refused row is
    // settled as delivered too, and leaves the history).
    const bool delivered = r.store->IsEnvelopeDelivered("c1", id).value();
    const bool inHistory = r.store->RawEnvelopeByID("c1", id).value().has_value();
    if (std::string_view(state) == "member") {
      EXPECT_TRUE(delivered && inHistory) << "the rig applies no message";
    } else {
      EXPECT_FALSE(delivered && inHistory) << "a message was applied in a chat the node is leaving";
    }
  }
}

// The relay dropped an envelope before this node had it: its tombstone asks
// members for it by id. A member's frame under that id whose signed id
// binding names another id is refused for good, but it is not the lost
// envelope, and says nothing of it: the tombstone stays open.
TEST(NodePorts, AFrameRefusedForItsIDBindingClosesNoTombstone) {
  rig r;
  r.chat("c1", "member");
  r.open();
  auto* rec = dynamic_cast<sync::Reconciler*>(r.node->reconciler());
  ASSERT_NE(rec, nullptr);
  const std::string lost(32, 'a');
  rec->NoteLost("c1", {{lost, 1'700'000'000'000'000}}, 0);
  ASSERT_EQ(rec->TEST_lost().TEST_ids("c1"), std::vector<std::string>{lost});
  json::Value forged = json::Parse(r.from("c1", "M")).value();
  forged.Set("id", lost);
  (void)r.node->Receive(json::Marshal(forged).value());
  EXPECT_FALSE(r.store->HasRawEnvelope("c1", lost).value());
  EXPECT_EQ(rec->TEST_lost().TEST_ids("c1"), std::vector<std::string>{lost})
      << "another envelope's refusal closed the lost one's tombstone";
}

// An envelope id is the sender's to draw, and every road keeps it: in the
// log, the quarantine, the lists of history sync and every reference to
// the envelope. One of 4 KiB is no id an honest node draws; it is refused
// at the door, by every road, and nothing keeps it.
TEST(NodePorts, AnEnvelopeIDOfKibibytesIsRefusedByEveryRoad) {
  rig r;
  r.chat("c1", "member");
  r.open();
  auto& history = dynamic_cast<GroupIngester&>(r.node->syncPeer());
  auto longID = [&](char fill) {
    const std::string id(4096, fill);
    return std::make_pair(id, r.under(id, "c1", "M"));
  };
  {
    auto [id, text] = longID('a');
    EXPECT_NE(r.node->Receive(text), kEndIntake);
    EXPECT_FALSE(r.store->HasRawEnvelope("c1", id).value()) << "live";
    EXPECT_FALSE(r.quarantine->Has("c1", id));
  }
  {
    auto [id, text] = longID('b');
    (void)history.IngestGroup("c1", {{text, "M"}});
    EXPECT_FALSE(r.store->HasRawEnvelope("c1", id).value()) << "history answer";
  }
}

// A received seat event: participation first, then the membership
// follow-up, then the vault forward.
TEST(NodePorts, ReceivedSeatEventCallsOutInOrder) {
  rig r;
  r.chat("c1", "member");
  r.open();
  r.rec.log.clear();
  ASSERT_EQ(r.node->Receive(r.from("c1", "K")), kEndIntake);
  EXPECT_EQ(r.rec.log.only({"evaluateParticipation", "followHotKey", "recheckQuarantine",
                            "claimChannelSeat", "settleRotationDebt", "silenceIfGuarded",
                            "forwardToVault"}),
            (Calls{"evaluateParticipation c1", "followHotKey c1",
                   "evaluateParticipation c1", "recheckQuarantine c1", "claimChannelSeat c1",
                   "settleRotationDebt c1", "silenceIfGuarded c1", "forwardToVault c1"}));
}

// Counts the sender-key lookups that each signature check makes.
class countingKeys final : public testing::FakeKeySource {
 public:
  std::optional<std::string> HotPub(const std::string& chat, const std::string& did) override {
    ++lookups;
    return FakeKeySource::HotPub(chat, did);
  }
  std::atomic<int> lookups{0};
};

TEST(NodePorts, LiveEnvelopeIsOpenedAndVerifiedOnce) {
  rig r;
  auto keys = std::make_shared<countingKeys>();
  r.keys = keys;
  r.chat("c1", "member");
  r.open();
  const std::string json = r.from("c1", "M");
  keys->lookups = 0;
  ASSERT_EQ(r.node->Receive(json), kEndIntake);
  const int live = keys->lookups;

  keys->lookups = 0;
  auto env = protocol::UnmarshalEnvelope(json);
  ASSERT_TRUE(env.ok());
  storage::RawEnvelope raw{env->ID, "c1", env->TS, json, "recv", "", "", 0};
  ASSERT_TRUE(NewStoreDecoder(keys)->Decode(raw).ok());
  ASSERT_GT(keys->lookups, 0);
  EXPECT_EQ(live, keys->lookups);
  auto logged = r.store->HasRawEnvelope(env->C, env->ID);
  ASSERT_TRUE(logged.ok());
  EXPECT_TRUE(*logged);
}

// Asks for a chat's key, each held until the test lets it go.
class heldAsks final : public MembershipPort {
 public:
  Result<int> askChatKey(const std::string&) override {
    std::unique_lock lk(mu);
    ++asks;
    cv.wait(lk, [&] { return open; });
    return 1;
  }
  void release() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
  int count() {
    std::lock_guard lk(mu);
    return asks;
  }
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int asks = 0;
};

// A burst of frames no held epoch opens starts one ask task for the chat,
// not one per frame; once it ends, the next frame asks again.
TEST(NodePorts, FramesWithoutTheirEpochStartOneAskAtATime) {
  rig r;
  auto asks = std::make_shared<heldAsks>();
  r.membershipInstead = asks;
  r.chat("c1", "member");
  r.open();
  for (int i = 0; i < 20; ++i) {
    (void)r.node->Receive(r.from("c1", "M", "", true));
  }
  EXPECT_TRUE(eventually([&] { return asks->count() >= 1; }));
  std::this_thread::sleep_for(20ms);
  const int whileHeld = asks->count();
  asks->release();
  EXPECT_EQ(whileHeld, 1);
  EXPECT_TRUE(eventually([&] {
    (void)r.node->Receive(r.from("c1", "M", "", true));
    return asks->count() >= 2;
  }));
  r.node->Close();
}

TEST(NodePorts, AuthorisationAndResume) {
  rig r;
  r.chat("c1", "member");
  r.chat("left", "left");
  r.chat("blocked", "member");
  r.safety->blocked = {{"blocked"}};
  r.open();
  r.node->AttachTransport(r.net);

  r.rec.log.clear();
  r.node->ResumeChats(true);
  {
    std::lock_guard g(r.net->mu);
    ASSERT_FALSE(r.net->subscribed.empty());
    EXPECT_EQ(r.net->subscribed[0], "box");
  }
  EXPECT_EQ(r.rec.log.all().front(), "BlockedChats");
  EXPECT_EQ(r.rec.log.about("blocked"), Calls{"PurgeChat blocked"});
  EXPECT_EQ(r.rec.log.about("left"), Calls{"evaluateParticipation left"});
  // A left chat is subscribed but neither swept nor asked.
  EXPECT_EQ(r.rec.log.about("c1"),
            (Calls{"evaluateParticipation c1", "askIfMeta c1", "ReissueJoinProof c1"}));

  r.rec.log.clear();
  r.net->authorise();
  EXPECT_EQ(r.rec.log.only({"releaseGuardSilence", "wakeAllStalled", "askGuard"}),
            (Calls{"releaseGuardSilence", "wakeAllStalled", "askGuard"}));
  EXPECT_TRUE(eventually([&] { return r.rec.log.has("ReissueJoinProof c1"); }));

  r.rec.log.clear();
  r.node->SetReceivePriority({"c1"}, false);
  EXPECT_EQ(r.rec.log.only({"SetOpen"}), Calls{"SetOpen c1"});
}

}  // namespace
}  // namespace vox::engine
