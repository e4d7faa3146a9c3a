// Membership changes through the real pipeline of nodes on the loopback
// network: one history reaching three nodes in seeded orders, and a channel
// link join replayed once the author seats its sender.
#include <gtest/gtest.h>

#include "base/test_ok.h"
#include "engine/chatkeys/testing_chatkeys.h"
#include "engine/core/testing_network.h"
#include "engine/membership/rotation_debt.h"
#include "engine/membership/testing_kit.h"

namespace vox::engine {
namespace {

using namespace testing;

constexpr int64_t kT0 = 1'700'000'000'000'000;

json::Value obj(std::string_view text) { return json::Parse(text).value(); }

json::Value about(const char* text, const std::string& p) {
  json::Value v = obj(text);
  v.Set("p", p);
  return v;
}

// Why the envelope was rejected; empty when it was not.
std::string rejection(kitNode& n, const std::string& id) {
  auto conn = n.store.db().Acquire();
  auto row = (*conn)->QueryRow(
      "SELECT reject_reason FROM raw_envelopes WHERE envelope_id = ? AND rejected = 1", {id});
  return row.ok() && row->found() ? row->Text(0) : std::string();
}

// Delivered and not rejected.
bool applied(kitNode& n, const std::string& id) {
  auto d = n.store->IsEnvelopeDelivered(id);
  return d.ok() && *d && rejection(n, id).empty();
}

// The events not applied (by their place in the list), with why when they
// were rejected; empty when all were.
std::string notApplied(kitNode& n, const std::vector<built>& events) {
  std::string out;
  for (size_t i = 0; i < events.size(); ++i) {
    if (applied(n, events[i].id())) continue;
    auto logged = n.store->HasRawEnvelope(events[i].id());
    out += std::to_string(i) + (logged.ok() && *logged ? ": logged " : ": not logged ") +
           rejection(n, events[i].id()) + "\n";
  }
  if (out.empty()) return out;
  const auto held = n.store->ListQuarantine(events[0].env.C).value_or({});
  for (const auto& q : held) {
    for (size_t i = 0; i < events.size(); ++i) {
      if (events[i].id() == q.EnvelopeID) out += std::to_string(i) + " held: " + q.Reason + "\n";
    }
  }
  return out;
}

// The chat's one key epoch, which every node holds: after the genesis every
// event of an encrypted chat travels sealed under it.
constexpr int64_t kEpoch = 1;
const std::string kMetaKey = keyBytes(1), kContentKey = keyBytes(101);

// Stands in for the quarantine's recheck, which comes with the safety
// subsystem: after a membership change of a chat the node is handed the
// chat's held envelopes again, and those that now open go on.
class recheckingSafety : public SafetyPort {
 public:
  void recheckQuarantine(const std::string& chat) override {
    Node* n = node.load();
    if (n == nullptr) return;
    for (const auto& q : store->ListQuarantine(chat).value_or({})) n->Receive(q.JSON);
  }
  storage::Store* store = nullptr;
  std::atomic<Node*> node{nullptr};
};

// The node's own models and quarantine, as a running node has them.
NodeParts nodeParts(std::shared_ptr<recheckingSafety> safety) {
  NodeParts p = kitNodeParts();
  p.quarantine = nullptr;
  p.ports.safety = std::move(safety);
  return p;
}

// Any event of m sealed under the chat's epoch.
built sealed(const kitMember& m, const std::string& chat, json::Value fields, int64_t ts,
             bool bound = true) {
  return buildSealed(m, chat, std::move(fields), kMetaKey, kContentKey, ts, bound).value();
}

// m's join with the proof of its key, by the token when one is given.
built sealedJoin(const kitMember& m, const std::string& chat, int64_t ts,
                 const std::string& token = "", const char* extra = "{}") {
  json::Value f = obj(extra);
  f.Set("T", "J");
  f.Set("pk", m.hotPub());
  f.Set("cpk", m.id.ColdKey.PublicSPKIB64);
  f.Set("cps", keyProof(m, m.hotPub()).GetString("cps"));
  if (!token.empty()) f.Set("it", token);
  return sealed(m, chat, std::move(f), ts);
}

// A node with a loopback network of its own, subscribed to the chat, and a
// sender on the same hub through which the test hands it frames.
struct linkedNode {
  std::shared_ptr<recheckingSafety> safety = std::make_shared<recheckingSafety>();
  kitNode n;
  std::shared_ptr<LoopbackHub> hub = std::make_shared<LoopbackHub>();
  std::shared_ptr<LoopbackNetwork> net = hub->Join();
  std::shared_ptr<LoopbackNetwork> sender = hub->Join();

  explicit linkedNode(const std::string& chat) : n({chat}, nodeParts(safety)) {
    safety->store = &n.store.store();
    safety->node = n.node.get();
    putKey(n.store.store(), chat, "meta", kEpoch, kMetaKey);
    putKey(n.store.store(), chat, "content", kEpoch, kContentKey);
    n.node->AttachTransport(net);
    net->Authorise();
    EXPECT_TRUE(eventually([&] { return net->subscribed(chat); }));
  }
  ~linkedNode() {
    safety->node = nullptr;
    net->Stop();
    sender->Stop();
  }
  void send(const built& b) { EXPECT_FALSE(sender->Send(b.json)); }
};

// Seats, roles, class pin, invite mode, title, journal and removal debt of
// the chat, as text lines a failing comparison shows in full.
std::vector<std::string> membershipOf(kitNode& n, const std::string& chat) {
  std::vector<std::string> out;
  const auto seats = n.store->ListIntroductions(chat).value();
  const auto journal = n.store->ListMembershipEvents(chat).value();
  for (const auto& s : seats) {
    std::string line = s.DID + (s.IsActive ? " active " : " former ") +
                       std::to_string(storage::UnixMicro(s.IntroducedAt)) + " " +
                       std::to_string(storage::UnixMicro(s.LeftAt)) + " " + s.LeftReason + " " +
                       s.RemovedBy + " " + s.InviterDID + " " + s.HotPub;
    for (const auto& r : s.Roles) line += " " + r;
    out.push_back(line);
  }
  for (const auto& r : journal) {
    out.push_back(r.ID + " " + r.Type + " " + r.Subject + " " + r.Role);
  }
  for (const auto& key : {genesisFormKey(chat), genesisModeKey(chat), genesisInviteKey(chat),
                          inviteChangedKey(chat), declarationsKey(chat), chatTitleKey(chat),
                          chatNameAtKey(chat), rotationDueKey(chat)}) {
    out.push_back(key + "=" + n.store->GetConfig(key).value().value_or(""));
  }
  return out;
}

// One history with growing rights only (the right checks read current
// seats, so a demotion could leave two orders apart): a genesis without its
// invite mode, completed by the creator's declaration; two title edits with
// one "cat"; an I that makes B an admin; a bound and an unbound AC at one
// time; E leaving; B, as admin, removing D; and D seated again.
TEST(MembershipChangesNode, ThreeNodesInSeededOrdersEndAlike) {
  kitMember c = newMember("C"), b = newMember("B"), d = newMember("D"), e = newMember("E");
  built g = buildGenesis(c, obj(R"({"ct":"group","em":"basic","cn":"Чат","cat":1})"), "default",
                         true, kT0)
                .value();
  const std::string chat = g.env.C;
  auto ev = [&](const kitMember& m, json::Value f, int64_t ts, bool bound = true) {
    return sealed(m, chat, std::move(f), ts, bound);
  };
  json::Value decl = obj(R"({"T":"CM","im":"open"})");
  decl.Set("pk", c.hotPub());
  decl.Set("cpk", c.id.ColdKey.PublicSPKIB64);
  decl.Set("cps", crypto::SignP256(c.id.ColdKey.PrivatePKCS8B64,
                                   identity::DidOwnershipPayload(c.did(), c.hotPub()))
                      .value());
  const std::string token = makeToken(chat, c).value();
  const std::vector<built> history{
      g,
      sealedJoin(c, chat, kT0 + 1),
      ev(c, decl, kT0 + 2),
      sealedJoin(b, chat, kT0 + 5, token),
      sealedJoin(d, chat, kT0 + 20, token),
      sealedJoin(e, chat, kT0 + 25, token),
      ev(c, obj(R"({"T":"CM","cn":"Один","cat":100})"), kT0 + 30),
      ev(c, obj(R"({"T":"CM","cn":"Два","cat":100})"), kT0 + 31),
      ev(c, about(R"({"T":"I","rl":"admin"})", b.did()), kT0 + 40),
      ev(c, obj(R"({"T":"AC","im":"closed"})"), kT0 + 50),
      ev(c, obj(R"({"T":"AC","im":"open"})"), kT0 + 50, false),
      ev(e, obj(R"({"T":"L"})"), kT0 + 60),
      ev(b, about(R"({"T":"R"})", d.did()), kT0 + 70),
      ev(c, about(R"({"T":"I"})", d.did()), kT0 + 80),  // D seated again
  };

  std::vector<std::string> first;
  for (uint64_t round = 0; round < 4; ++round) {
    std::vector<std::unique_ptr<linkedNode>> nodes;
    for (int k = 0; k < 3; ++k) nodes.push_back(std::make_unique<linkedNode>(chat));
    // Each node gets its own order of the history, with duplicates; all
    // three are fed at once.
    std::vector<int> sent(nodes.size());
    for (size_t k = 0; k < nodes.size(); ++k) {
      for (size_t i : seededOrder(history.size(), round * 3 + k, {.duplicate = 0.3})) {
        nodes[k]->send(history[i]);
        ++sent[k];
      }
    }
    for (size_t k = 0; k < nodes.size(); ++k) {
      const uint64_t seed = round * 3 + k;
      SCOPED_TRACE("seed " + std::to_string(seed));
      kitNode& n = nodes[k]->n;
      ASSERT_TRUE(eventually([&] { return nodes[k]->net->delivered() == sent[k]; }));
      // What waits for something a later event changed in the past (a join
      // for the invite mode an AC set, and then that member's own events
      // held for its key) goes on at the chat's next sweep and quarantine
      // recheck, as a reconnection or a restart brings them.
      ASSERT_TRUE(eventually([&] {
        if (notApplied(n, history).empty()) return true;
        (void)n.node->Sweep(chat);
        nodes[k]->safety->recheckQuarantine(chat);
        return false;
      })) << notApplied(n, history);
      std::vector<std::string> state = membershipOf(n, chat);
      if (first.empty()) {
        first = state;
        EXPECT_EQ(n.store->GetConfig(genesisInviteKey(chat)).value(), "closed");
        EXPECT_EQ(n.store->GetConfig(chatTitleKey(chat)).value(),
                  history[6].id() > history[7].id() ? "Один" : "Два");
        EXPECT_EQ(n.store->GetIntroduction(chat, b.did()).value()->Roles,
                  std::vector<std::string>{"admin"});
        EXPECT_FALSE(n.store->GetIntroduction(chat, e.did()).value()->IsActive);
        auto ds = n.store->GetIntroduction(chat, d.did()).value().value();
        EXPECT_TRUE(ds.IsActive);
        EXPECT_EQ(storage::UnixMicro(ds.IntroducedAt), kT0 + 80);
        EXPECT_EQ(n.store->GetConfig(rotationDueKey(chat)).value(),
                  "removal|" + std::to_string(kT0 + 70) + "|" + b.did() + "|" + d.did());
        continue;
      }
      EXPECT_EQ(state, first);
    }
  }
}

// A link join into a channel from someone the author has not seated is
// rejected; the author's later I seats the sender, the growth of rights
// resets the chat's rejections, and the same join applies.
TEST(MembershipChangesNode, ChannelLinkJoinAcceptedOnceSeated) {
  kitMember c = newMember("C"), b = newMember("B");
  built g = buildGenesis(c, obj(R"({"ct":"channel","em":"basic","im":"open"})"), "default", true,
                         kT0)
                .value();
  const std::string chat = g.env.C;
  built link = sealedJoin(b, chat, kT0 + 50, makeToken(chat, c).value(), R"({"lg":"en"})");
  built seat = sealed(c, chat, about(R"({"T":"I"})", b.did()), kT0 + 40);

  linkedNode ln(chat);
  kitNode& n = ln.n;
  for (const built* f : {&g, &link}) ln.send(*f);
  ln.send(sealedJoin(c, chat, kT0 + 1));
  auto reason = [&] { return rejection(n, link.id()); };
  ASSERT_TRUE(eventually([&] { return !reason().empty(); }));
  EXPECT_NE(reason().find("membership: J по ссылке в канал от " + b.did() +
                          ": место в канале выдаёт автор (стр. 02)"),
            std::string::npos)
      << reason();
  EXPECT_FALSE(n.store->GetIntroduction(chat, b.did()).value().has_value());

  ln.send(seat);
  ASSERT_TRUE(eventually([&] { return applied(n, link.id()); }))
      << notApplied(n, {g, seat, link});
  EXPECT_EQ(reason(), "");
  auto s = n.store->GetIntroduction(chat, b.did()).value().value();
  EXPECT_TRUE(s.IsActive);
  EXPECT_EQ(s.Lang, "en");
  EXPECT_EQ(s.InviterDID, c.did());
}

}  // namespace
}  // namespace vox::engine
