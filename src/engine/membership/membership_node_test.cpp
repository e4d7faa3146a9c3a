// Membership through the real pipeline of nodes: envelopes arrive over the
// loopback network or in seeded orders through the node's receive hook.
#include <gtest/gtest.h>

#include "base/test_ok.h"
#include "engine/core/testing_network.h"
#include "engine/membership/invite_mode.h"
#include "engine/membership/testing_kit.h"

namespace vox::engine {
namespace VOX_FILE_LOCAL {

using namespace testing;

constexpr int64_t kT0 = 1'700'000'000'000'000;

json::Value obj(std::string_view text) { return json::Parse(text).value(); }

std::string cfgOf(kitNode& n, const std::string& key) {
  return n.store->GetConfig(key).value().value_or("");
}

std::string rejectReason(kitNode& n, const std::string& id) {
  auto c = n.store.db().Acquire();
  auto r = (*c)->QueryRow("SELECT reject_reason FROM raw_envelopes WHERE envelope_id = ? AND rejected = 1",
                          {id});
  if (!r.ok() || !r->found()) return "";
  return r->Text(0);
}

bool delivered(kitNode& n, const built& e) {
  auto d = n.store->IsEnvelopeDelivered(e.env.C, e.id());
  return d.ok() && *d;
}

// Everything membership keeps about a chat and its members.
struct chatState {
  std::vector<storage::Introduction> seats;
  std::vector<storage::MembershipEvent> journal;
  std::map<std::string, std::string> cfg;
  bool operator==(const chatState&) const = default;
};

chatState stateOf(kitNode& n, const std::string& chat, const std::vector<std::string>& dids) {
  chatState s;
  s.seats = n.store->ListIntroductions(chat).value();
  s.journal = n.store->ListMembershipEvents(chat).value();
  for (const auto& key : {creatorKey(chat), genesisAppliedKey(chat), genesisFieldsKey(chat),
                          genesisFormKey(chat), genesisModeKey(chat), genesisInviteKey(chat),
                          registryKey(chat), chatTitleKey(chat), std::string("chat:names:") + chat}) {
    s.cfg[key] = cfgOf(n, key);
  }
  for (const auto& did : dids) {
    for (const auto& key : {hotPubAtKey(chat, did), langAtKey(chat, did), imageAtKey(chat, did),
                            roleAtKey(chat, did), periodBoundKey(chat, did), coldPubKey(did)}) {
      s.cfg[key] = cfgOf(n, key);
    }
  }
  return s;
}

TEST(MembershipNode, GenesisAndCreatorJoinOverLoopback) {
  kitMember c = newMember("C");
  // Without "pk", so that a copy with other fields still decodes and meets
  // the projection's own check.
  built g = buildGenesis(c, obj(R"({"ct":"group","em":"basic","im":"open","cn":"Чат","cat":5})"),
                         "default", false, kT0)
                .value();
  const std::string chat = g.env.C;
  built j = buildJoin(c, chat, {.ts = kT0 + 1}).value();

  kitNode b({chat}, kitOpenParts());
  auto hub = std::make_shared<LoopbackHub>();
  auto netB = hub->Join(), sender = hub->Join();
  b.node->AttachTransport(netB);
  netB->Authorise();
  ASSERT_TRUE(eventually([&] { return netB->subscribed(chat); }));

  // The creator's join first: it waits for the genesis, which then applies
  // and takes the join with it.
  VOX_ASSERT_OK(sender->Send(j.json));
  ASSERT_TRUE(eventually([&] { return netB->delivered() == 1; }));
  EXPECT_FALSE(delivered(b, j));
  VOX_ASSERT_OK(sender->Send(g.json));
  ASSERT_TRUE(eventually([&] { return delivered(b, g) && delivered(b, j); }));
  auto seat = b.store->GetIntroduction(chat, c.did()).value();
  ASSERT_TRUE(seat.has_value());
  EXPECT_EQ(seat->Roles, std::vector<std::string>{"creator"});
  EXPECT_EQ(cfgOf(b, chatTitleKey(chat)), "Чат");
  const chatState before = stateOf(b, chat, {c.did()});

  // The same genesis again, in another envelope: applied, nothing changes.
  built again = rewrap(g, chat, json::Value::MakeObject()).value();
  VOX_ASSERT_OK(sender->Send(again.json));
  ASSERT_TRUE(eventually([&] { return delivered(b, again); }));
  chatState after = stateOf(b, chat, {c.did()});
  EXPECT_EQ(after.seats, before.seats);
  EXPECT_EQ(after.cfg, before.cfg);

  // The same signature over other fields is refused for good.
  built forged = rewrap(g, chat, obj(R"({"cn":"Чужой"})")).value();
  VOX_ASSERT_OK(sender->Send(forged.json));
  ASSERT_TRUE(eventually([&] { return !rejectReason(b, forged.id()).empty(); }));
  EXPECT_NE(rejectReason(b, forged.id()).find("второй genesis чата"), std::string::npos);
  EXPECT_EQ(cfgOf(b, chatTitleKey(chat)), "Чат");
}

// The genesis and joins of three members, bound and unbound, one by invite
// token and one with a failing proof, reach fresh nodes in many orders with
// duplicates: every node ends in the same state.
TEST(MembershipNode, ArrivalOrderDoesNotMatter) {
  kitMember c = newMember("C"), b = newMember("B"), d = newMember("D");
  built g = buildGenesis(c, obj(R"({"ct":"group","em":"basic","im":"open","cn":"Три","cat":7})"),
                         "default", true, kT0)
                .value();
  const std::string chat = g.env.C;
  std::vector<built> frames{
      g,
      buildJoin(c, chat, {.name = "Си", .ts = kT0 + 10}).value(),
      // B joins unbound by C's token, then confirms bound with a language.
      buildJoin(b, chat, {.bound = false, .token = makeToken(chat, c).value(), .name = "Би", .ts = kT0 + 5})
          .value(),
      buildJoin(b, chat, {.proof = false, .ts = kT0 + 30, .extra = obj(R"({"lg":"en"})")}).value(),
      // D's proof fails: refused on every node.
      buildJoin(d, chat, {.badProof = true, .token = makeToken(chat, c).value(), .ts = kT0 + 20}).value(),
  };
  const std::vector<std::string> dids{c.did(), b.did(), d.did()};

  std::optional<chatState> first;
  for (uint64_t seed = 0; seed < 50; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    kitNode n({chat}, kitOpenParts());
    for (size_t i : seededOrder(frames.size(), seed, {.duplicate = 0.4})) {
      n.node->Receive(frames[i].json);
    }
    chatState s = stateOf(n, chat, dids);
    if (!first) {
      first = s;
      ASSERT_EQ(s.seats.size(), 2u);
      EXPECT_EQ(n.store->GetIntroduction(chat, c.did()).value().value().Roles,
                std::vector<std::string>{"creator"});
      auto bs = n.store->GetIntroduction(chat, b.did()).value().value();
      EXPECT_EQ(bs.InviterDID, c.did());
      EXPECT_EQ(bs.Lang, "en");
      EXPECT_EQ(storage::UnixMicro(bs.IntroducedAt), kT0 + 5);
      EXPECT_EQ(s.journal.size(), 4u);
      EXPECT_NE(rejectReason(n, frames[4].id()).find("DID ownership proof mismatch"), std::string::npos);
      continue;
    }
    EXPECT_EQ(s, *first);
  }
}

// A member's join without a token arrives before the token join that seats
// it: refused for want of a seat, it is replayed once that seat is granted.
TEST(MembershipNode, JoinRefusedBeforeItsSeatAppliesOnceSeated) {
  kitMember c = newMember("C"), b = newMember("B");
  built g = buildGenesis(c, obj(R"({"ct":"group","em":"basic","im":"open"})"), "default", true, kT0)
                .value();
  const std::string chat = g.env.C;
  built cj = buildJoin(c, chat, {.ts = kT0 + 1}).value();
  built plain = buildJoin(b, chat, {.ts = kT0 + 30, .extra = obj(R"({"lg":"en"})")}).value();
  built byToken = buildJoin(b, chat, {.token = makeToken(chat, c).value(), .ts = kT0 + 5}).value();

  kitNode n({chat}, kitOpenParts());
  for (const built* f : {&g, &cj, &plain}) n.node->Receive(f->json);
  EXPECT_NE(rejectReason(n, plain.id()).find("J without invite token"), std::string::npos);

  n.node->Receive(byToken.json);
  EXPECT_EQ(rejectReason(n, plain.id()), "");
  EXPECT_TRUE(delivered(n, plain));
  auto seat = n.store->GetIntroduction(chat, b.did()).value();
  ASSERT_TRUE(seat.has_value());
  EXPECT_EQ(seat->Lang, "en");
  EXPECT_EQ(seat->InviterDID, c.did());
  EXPECT_EQ(n.store->ListMembershipEvents(chat).value().size(), 4u);
}

TEST(MembershipNode, InviteModeRefusesUnknownModes) {
  kitNode n({"default:chat:x"}, kitOpenParts());
  Error err = SetInviteMode(*n.node, "default:chat:x", "Open");
  EXPECT_EQ(err.text(), "node: неизвестный режим приглашений \"Open\"");
  EXPECT_EQ(n.store->CountRawEnvelopes("default:chat:x").value(), 0);
  EXPECT_EQ(InviteMode(&n.store.store(), "default:chat:x"), "");
  VOX_ASSERT_OK(n.store->SetConfig(genesisInviteKey("default:chat:x"), "closed"));
  EXPECT_EQ(InviteMode(&n.store.store(), "default:chat:x"), "closed");
}

}  // namespace
}  // namespace vox::engine
