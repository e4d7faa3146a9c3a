// A person's past under a key the person gave up, on the roads that bring
// a member's copy of it (the records of a state answer) and on the history
// this node serves on to devices catching up from it: judged by when it
// reached this node, as the live and history roads judge it.
#include <algorithm>
#include <atomic>
#include <chrono>

#include <gtest/gtest.h>

#include "base/test_ok.h"
#include "collections/collections.h"
#include "crypto/crypto.h"
#include "engine/chatkeys/keysource.h"
#include "engine/chats/create.h"
#include "engine/chats/testing_chats.h"
#include "engine/core/testing_network.h"
#include "engine/history/reconciler.h"
#include "engine/membership/late_given_up.h"
#include "engine/membership/testing_kit.h"
#include "engine/pipeline/testing_wait.h"

namespace vox::engine {
namespace VOX_FILE_LOCAL {

using namespace testing;

constexpr int64_t kMinuteMS = 60'000;

int64_t nowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A member's node with the node's own collections, on a clock running
// ahead of the system's by a lead the test moves.
struct clockedMember {
  kitMember self;
  sqlitestore::testing::TempStore store;
  std::atomic<int64_t> leadMS{0};
  std::unique_ptr<Node> node;
  explicit clockedMember(const std::string& name) : self(newMember(name)) {
    NodeParts parts = kitNodeParts();
    parts.nowMS = [this] { return nowMicros() / 1000 + leadMS.load(); };
    auto n = Node::New(self.id, &store.store(), std::move(parts));
    EXPECT_TRUE(n.ok()) << n.error().text();
    if (n.ok()) node = std::move(n).value();
  }
  ~clockedMember() {
    if (node) node->Close();
  }
  StatePeer& state() { return dynamic_cast<StatePeer&>(node->syncPeer()); }
};

// The person's envelopes of the chat, signed with the person's key, dated ts.
struct signer {
  Node& a;
  std::string chat;
  std::string make(json::Value fields, const identity::KeyPair& key, int64_t ts) const {
    auto args = a.envelopeArgs(chat, std::move(fields), ts);
    EXPECT_TRUE(args.ok()) << args.error().text();
    if (!args.ok()) return "";
    args->HotPriv = key.PrivatePKCS8B64;
    args->HotPub = key.PublicSPKIB64;
    auto env = protocol::BuildEnvelope(std::move(*args));
    EXPECT_TRUE(env.ok()) << env.error().text();
    return env.ok() ? protocol::MarshalEnvelope(*env) : "";
  }
};

json::Value fields(std::string_view type, const std::string& sender) {
  json::Value f = json::Value::MakeObject();
  f.Set("T", std::string(type));
  f.Set("S", sender);
  return f;
}

json::Value sv(const std::string& sender, const std::string& key, const std::string& v) {
  json::Value f = fields("SV", sender);
  f.Set("cc", "x.notes");
  f.Set("ck", key);
  json::Value state = json::Value::MakeObject();
  state.Set("o", v);
  f.Set("vs", std::move(state));
  json::Value pointer = json::Value::MakeObject();
  pointer.Set("y", "chat");
  pointer.Set("i", "default:chat:" + key);
  f.Set("vt", std::move(pointer));
  return f;
}

json::Value declaration(const std::string& owner) {
  json::Value sc = fields("SC", owner);
  sc.Set("co", owner);
  sc.Set("cc", "x.notes");
  sc.Set("cd", collections::DescriptionJSON(
                   collections::Description{"l", 0, 1, "o", {"chat"}, "order"}));
  return sc;
}

std::string idOf(const std::string& env) {
  return std::string(json::Parse(env).value().GetString("id"));
}

std::map<std::string, std::string> values(clockedMember& m, const std::string& chat,
                                          const std::string& owner) {
  std::map<std::string, std::string> out;
  auto got = m.store->CollectionValues(chat, owner, "x.notes");
  EXPECT_TRUE(got.ok());
  if (!got.ok()) return out;
  for (const auto& v : *got) out[v.Key] = std::string(json::Parse(v.State).value().GetString("o"));
  return out;
}

struct rotatedChat {
  std::shared_ptr<LoopbackHub> hub = std::make_shared<LoopbackHub>();
  chatNode a{"A"};
  clockedMember b{"B"};
  std::vector<std::shared_ptr<LoopbackNetwork>> nets;
  std::string chat;
  identity::KeyPair k1;
  std::string k2 = crypto::GenerateP256KeyPair().value().pub;

  void attach(Node& n) {
    nets.push_back(hub->Join());
    n.AttachTransport(nets.back());
    nets.back()->Authorise();
  }
  bool seated(clockedMember& m) {
    auto s = m.store->GetIntroduction(chat, a.self.did());
    return s.ok() && s->has_value() && (*s)->HotPub == k1.PublicSPKIB64 && (*s)->IsActive;
  }
  // This node learns now that the person gave k1 up at givenUpAt.
  void learnGivenUp(clockedMember& m, int64_t givenUpAt) {
    VOX_EXPECT_OK(noteGivenUpHotPub(m.store.store(), a.self.did(), k1.PublicSPKIB64, givenUpAt,
                                    nowMicros() + m.leadMS.load() * 1000, k2));
  }
};

// A member's state answer hands B records the person's old key signed
// before the rotation: one reaching B within ten minutes of B learning of
// the rotation is taken (an honest record may still be on its way), one
// reaching it later changes no value, is remembered as refused, and
// counts as nothing brought. To C, which came to the chat after the
// records were made, the same kind of record is the person's past and is
// taken however late.
TEST(LateGivenUpRoads, AStateAnswerJudgesARecordOfAGivenUpKeyByItsArrival) {
  rotatedChat t;
  t.attach(*t.a.node);
  t.attach(*t.b.node);
  auto chat = createChat(*t.a, "default", "g", "", "group", "basic", "open", "");
  VOX_ASSERT_OK(chat);
  t.chat = *chat;
  t.k1 = t.a.self.id.HotKey;
  const std::string did = t.a.self.did();
  VOX_ASSERT_OK(joinThroughLink(*t.b.node, *t.a, t.chat));
  ASSERT_TRUE(eventually([&] { return t.seated(t.b); }));
  const signer as{*t.a, t.chat};
  (void)t.b.node->Receive(as.make(declaration(did), t.k1, nowMicros()));

  // Made before the rotation, while B was in the chat.
  const int64_t made = nowMicros();
  const std::string inFlight = as.make(sv(did, "a", "in flight"), t.k1, made);
  const std::string late = as.make(sv(did, "b", "late"), t.k1, made);
  const std::string past = as.make(sv(did, "h", "past"), t.k1, made);
  const int64_t givenUpAt = made + 1000;

  clockedMember c{"C"};
  t.attach(*c.node);
  VOX_ASSERT_OK(joinThroughLink(*c.node, *t.a, t.chat));
  ASSERT_TRUE(eventually([&] { return t.seated(c); }));
  (void)c.node->Receive(as.make(declaration(did), t.k1, made - 1000));
  // Each takes only what the test hands it: B's state, served on, would
  // reach C as well.
  t.hub->SetFilter([](const protocol::Envelope&, const LoopbackNetwork*,
                      const LoopbackNetwork*) { return 0; });

  t.learnGivenUp(t.b, givenUpAt);
  t.learnGivenUp(c, givenUpAt);

  t.b.leadMS = 9 * kMinuteMS;
  EXPECT_EQ(t.b.state().StateReceive(t.chat, {inFlight}), 1u);
  t.b.leadMS = 11 * kMinuteMS;
  EXPECT_EQ(t.b.state().StateReceive(t.chat, {late}), 0u);
  using kv = std::map<std::string, std::string>;
  EXPECT_TRUE(eventually([&] { return values(t.b, t.chat, did) == kv{{"a", "in flight"}}; }))
      << ::testing::PrintToString(values(t.b, t.chat, did));
  const auto refused = refusedLate(t.b.store.store(), t.chat);
  EXPECT_TRUE(std::any_of(refused.begin(), refused.end(),
                          [&](const auto& r) { return r.first == idOf(late); }));
  EXPECT_TRUE(t.b.state().StateEnvelopes(t.chat, {idOf(late)}).empty());

  c.leadMS = 11 * kMinuteMS;
  EXPECT_EQ(c.state().StateReceive(t.chat, {past}), 1u);
  EXPECT_TRUE(eventually([&] { return values(c, t.chat, did) == kv{{"h", "past"}}; }))
      << ::testing::PrintToString(values(c, t.chat, did));
}

// B logged envelopes of the person's old key unread (a history answer
// brought them before their key was here) and has not read them yet:
// what it serves on to a device catching up holds the one its first read
// will take (it reached B within ten minutes of B learning of the
// rotation) and neither the one that reached B later nor a collection
// record, which the log never keeps. Once read, the log served holds the
// honest one alone.
TEST(LateGivenUpRoads, TheLogServedOnHoldsNoUnreadRowItsFirstReadWouldRefuse) {
  rotatedChat t;
  t.attach(*t.a.node);
  t.attach(*t.b.node);
  auto chat = createChat(*t.a, "default", "g", "", "group", "basic", "open", "");
  VOX_ASSERT_OK(chat);
  t.chat = *chat;
  t.k1 = t.a.self.id.HotKey;
  const std::string did = t.a.self.did();
  VOX_ASSERT_OK(joinThroughLink(*t.b.node, *t.a, t.chat));
  ASSERT_TRUE(eventually([&] { return t.seated(t.b); }));
  const signer as{*t.a, t.chat};

  const int64_t made = nowMicros();
  auto message = [&](const std::string& text) {
    json::Value m = fields("M", did);
    m.Set("m", text);
    return as.make(std::move(m), t.k1, made);
  };
  const std::string honest = message("честное");
  const std::string thief = message("вора");
  const std::string record = as.make(sv(did, "a", "record"), t.k1, made);
  t.learnGivenUp(t.b, made + 1000);
  const int64_t learnt = nowMicros();
  struct row {
    const std::string& env;
    int64_t arrived;
  };
  for (const row& r : {row{honest, learnt + 5 * kMinuteMS * 1000},
                       row{thief, learnt + 11 * kMinuteMS * 1000},
                       row{record, learnt}}) {
    auto env = protocol::UnmarshalEnvelope(r.env);
    VOX_ASSERT_OK(env);
    VOX_ASSERT_OK(t.b.store->SaveRawEnvelope(
        storage::RawEnvelope{env->ID, t.chat, env->TS, r.env, "recv", "", "", 0}));
    VOX_ASSERT_OK(NoteUnreadArrivals(t.b.store.store(), t.chat, {idOf(r.env)}, r.arrived));
  }
  t.b.leadMS = 30 * kMinuteMS;

  auto served = [&](auto events) {
    std::set<std::string> ids;
    EXPECT_TRUE(events.ok());
    if (events.ok()) {
      for (const auto& e : *events) ids.insert(e->GetID());
    }
    return ids;
  };
  Peer& peer = t.b.node->syncPeer();
  auto log = served(peer.Events(t.chat));
  EXPECT_TRUE(log.contains(idOf(honest)));
  EXPECT_FALSE(log.contains(idOf(thief)));
  EXPECT_FALSE(log.contains(idOf(record)));

  VOX_ASSERT_OK(peer.Sweep(t.chat));
  auto& days = dynamic_cast<dayKeptPeer&>(peer);
  auto day = served(days.DayEvents(t.chat, storage::HistoryDayOf(made)));
  EXPECT_TRUE(day.contains(idOf(honest)));
  EXPECT_FALSE(day.contains(idOf(thief)));
  EXPECT_FALSE(served(peer.Events(t.chat)).contains(idOf(thief)));
}

}  // namespace VOX_FILE_LOCAL
}  // namespace vox::engine
