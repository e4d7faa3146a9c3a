// Membership changes through the real pipeline of nodes on the loopback
// network: one history reaching three nodes in seeded orders, and a channel
// link join replayed once the author seats its sender.
#include <algorithm>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/test_ok.h"
#include "engine/chatkeys/testing_chatkeys.h"
#include "engine/core/testing_network.h"
#include "engine/membership/membership.h"
#include "engine/membership/rotation_debt.h"
#include "engine/membership/testing_kit.h"
#include "sqlitestore/testing_cut.h"

namespace vox::engine {
namespace VOX_FILE_LOCAL {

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

// Delivered and not rejected, read at once: a reset of the rejections
// between two reads would pass for an application.
bool applied(kitNode& n, const std::string& id) {
  auto conn = n.store.db().Acquire();
  auto row = (*conn)->QueryRow(
      "SELECT delivered = 1 AND rejected = 0 FROM raw_envelopes WHERE envelope_id = ?", {id});
  return row.ok() && row->found() && row->Int(0) == 1;
}

// The events not applied (by their place in the list), with why when they
// were rejected; empty when all were.
std::string notApplied(kitNode& n, const std::vector<built>& events) {
  std::string out;
  for (size_t i = 0; i < events.size(); ++i) {
    if (applied(n, events[i].id())) continue;
    auto logged = n.store->HasRawEnvelope(events[i].env.C, events[i].id());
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

// The node's own models, quarantine and rechecks, as a running node has
// them.
NodeParts nodeParts() { return kitNodeParts(); }

// Any event of m sealed under the chat's epoch.
built sealed(const kitMember& m, const std::string& chat, json::Value fields, int64_t ts,
             bool bound = true) {
  return buildSealed(m, chat, std::move(fields), kMetaKey, kContentKey, ts, bound).value();
}

// m's join with the proof of its key, by the token when one is given.
built sealedJoin(const kitMember& m, const std::string& chat, int64_t ts,
                 const std::string& token = "") {
  return sealed(m, chat, joinFields(m, token), ts);
}

// A node with a loopback network of its own, subscribed to the chat, and a
// sender on the same hub through which the test hands it frames.
struct linkedNode {
  kitNode n;
  std::shared_ptr<LoopbackHub> hub = std::make_shared<LoopbackHub>();
  std::shared_ptr<LoopbackNetwork> net = hub->Join();
  std::shared_ptr<LoopbackNetwork> sender = hub->Join();

  explicit linkedNode(const std::string& chat) : n({chat}, nodeParts()) {
    putKey(n.store.store(), chat, "meta", kEpoch, kMetaKey);
    putKey(n.store.store(), chat, "content", kEpoch, kContentKey);
    n.node->AttachTransport(net);
    net->Authorise();
    EXPECT_TRUE(eventually([&] { return net->subscribed(chat); }));
  }
  ~linkedNode() {
    net->Stop();
    sender->Stop();
  }
  void send(const built& b) { EXPECT_FALSE(sender->Send(b.json)); }
};

// The history of membershipChanges reaches each of three nodes in an order
// of its own, with duplicates, sealed as a basic chat's events travel after
// its genesis: every node ends alike.
TEST(MembershipChangesNode, ThreeNodesInSeededOrdersEndAlike) {
  const changesHistory h = membershipChanges(
      kT0, [](const kitMember& m, const std::string& chat, json::Value f, int64_t ts, bool bound) {
        return buildSealed(m, chat, std::move(f), kMetaKey, kContentKey, ts, bound);
      });
  const std::string& chat = h.chat;
  const std::vector<built>& history = h.events;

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
      // Three nodes take a few hundred envelopes at once: a sanitizer run
      // needs longer than the kit's usual wait.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (nodes[k]->net->delivered() != sent[k] && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      ASSERT_EQ(nodes[k]->net->delivered(), sent[k]);
      // What waits for something a later event changed in the past (a join
      // for the invite mode an AC set, and then that member's own events
      // held for its key) goes on at the chat's next sweep and quarantine
      // recheck, as a reconnection or a restart brings them.
      ASSERT_TRUE(eventually([&] {
        if (notApplied(n, history).empty()) return true;
        (void)n.node->Sweep(chat);
        n.node->ports().safety->recheckQuarantine(chat);
        return false;
      })) << notApplied(n, history);
      std::vector<std::string> state = membershipLines(n.store.store(), chat);
      if (first.empty()) {
        first = state;
        expectChangesOutcome(n.store.store(), h, kT0);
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
  json::Value linkFields = joinFields(b, makeToken(chat, c).value());
  linkFields.Set("lg", "en");
  built link = sealed(b, chat, std::move(linkFields), kT0 + 50);
  built seat = sealed(c, chat, about(R"({"T":"I"})", b.did()), kT0 + 40);

  linkedNode ln(chat);
  kitNode& n = ln.n;
  for (const built* f : {&g, &link}) ln.send(*f);
  ln.send(sealedJoin(c, chat, kT0 + 1));
  auto reason = [&] { return rejection(n, link.id()); };
  // The creator's own join proves its key, which re-examines the chat's
  // rejections: the link's rejection may be cleared and made again meanwhile.
  const std::string refused =
      "membership: J по ссылке в канал от " + b.did() + ": место в канале выдаёт автор (стр. 02)";
  ASSERT_TRUE(eventually([&] { return reason().find(refused) != std::string::npos; }))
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

// A member floods a node with membership events dated ahead: those past a
// day are refused at once, and of the rest no more than the member's share
// of waits stays unapplied for the sweeps to retry; the other members'
// events, and the member's own dated now, apply as ever.
TEST(MembershipChangesNode, EventsDatedAheadLeaveABoundedShareToRetry) {
  kitMember c = newMember("C"), b = newMember("B");
  built g = buildGenesis(c, obj(R"({"ct":"group","em":"basic","im":"open"})"), "default", true,
                         kT0)
                .value();
  const std::string chat = g.env.C;
  kitNode n({chat}, nodeParts());
  putKey(n.store.store(), chat, "meta", kEpoch, kMetaKey);
  putKey(n.store.store(), chat, "content", kEpoch, kContentKey);
  for (const built& e : {g, sealedJoin(c, chat, kT0 + 1),
                         sealedJoin(b, chat, kT0 + 2, makeToken(chat, c).value())}) {
    EXPECT_EQ(n.node->Receive(e.json), kEndIntake);
  }
  ASSERT_TRUE(eventually([&] {
    auto s = n.store->GetIntroduction(chat, b.did());
    return s.ok() && s->has_value() && (*s)->IsActive;
  }));

  auto pending = [&] {
    auto conn = n.store.db().Acquire();
    auto row = (*conn)->QueryRow(
        "SELECT COUNT(*) FROM raw_envelopes WHERE chat_id = ? AND delivered = 0 AND rejected = 0",
        {chat});
    return row.ok() && row->found() ? row->Int(0) : -1;
  };
  const int64_t now = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  constexpr int64_t kMinute = 60'000'000;
  for (int i = 0; i < 600; ++i) {
    const int64_t ts = i < 20 ? now + kMembershipFarAheadMicros + kMinute + i
                              : now + 20 * kMinute + (600 - i) * 1'000'000;
    (void)n.node->Receive(sealed(b, chat, obj(R"({"T":"L"})"), ts).json);
  }
  (void)n.node->Sweep(chat);
  EXPECT_EQ(pending(), static_cast<int64_t>(kMaxAheadWaitsPerSender));

  // Still a member: the flood's leaves wait or were refused.
  built msg = sealed(c, chat, obj(R"({"T":"M","m":"всё ещё тут"})"), now);
  built rename = sealedJoin(b, chat, now + 1);
  for (const built* e : {&msg, &rename}) EXPECT_EQ(n.node->Receive(e->json), kEndIntake);
  EXPECT_TRUE(eventually([&] { return applied(n, msg.id()) && applied(n, rename.id()); }))
      << notApplied(n, {msg, rename});
  EXPECT_TRUE(n.store->GetIntroduction(chat, b.did()).value().value().IsActive);
  EXPECT_EQ(pending(), static_cast<int64_t>(kMaxAheadWaitsPerSender));
}

// B's removal of D, refused while B is a plain member, waits for the I that
// makes B an admin. A node killed after any write of that I's handling (its
// apply and the replay that follows it), started again on the same store,
// swept and brought the I again, ends where a node never killed does.
TEST(MembershipChangesNode, RightGrowthCutOffByAKillIsReplayedAtTheNextStart) {
  using sqlitestore::testing::StoreCopy;
  const changesHistory h = membershipChanges(
      kT0, [](const kitMember& m, const std::string& chat, json::Value f, int64_t ts, bool bound) {
        return buildSealed(m, chat, std::move(f), kMetaKey, kContentKey, ts, bound);
      });
  const std::string& chat = h.chat;
  const built& promote = h.events[8];   // C's I making B an admin
  const built& removal = h.events[12];  // B's R of D

  kitNode base({chat}, nodeParts());
  putKey(base.store.store(), chat, "meta", kEpoch, kMetaKey);
  putKey(base.store.store(), chat, "content", kEpoch, kContentKey);
  for (const auto& e : h.events) {
    if (&e != &promote) base.node->Receive(e.json);
  }
  ASSERT_NE(rejection(base, removal.id()), "");
  base.node->Close();
  base.node.reset();
  auto start = [&](storage::Store& st) { return Node::New(base.self.id, &st, nodeParts()).value(); };

  StoreCopy whole(base.store);
  start(*whole.store)->Receive(promote.json);
  const std::vector<std::string> want = membershipLines(*whole.store, chat);
  ASSERT_NE(std::find(want.begin(), want.end(), removal.id() + " R " + h.d.did() + " "), want.end());

  const std::vector<std::string> tables{"raw_envelopes", "introductions", "membership_events",
                                        "config"};
  for (int n = 0;; ++n) {
    SCOPED_TRACE("killed after " + std::to_string(n) + " writes");
    ASSERT_LT(n, 100);
    StoreCopy cut(base.store);
    {
      auto node = start(*cut.store);
      ASSERT_TRUE(sqlitestore::testing::CutWritesAfter(*cut.db, n, tables).ok());
      node->Receive(promote.json);
      node->Close();
    }
    auto left = (*cut.db->Acquire())->QueryRow("SELECT n FROM cut_left");
    ASSERT_TRUE(left.ok());
    const bool wasCut = left->Int(0) <= 0;
    ASSERT_TRUE(sqlitestore::testing::LetWritesThrough(*cut.db, tables).ok());
    {
      auto node = start(*cut.store);
      // As the first resume on a relay sweeps every chat the node takes
      // part in, and the relay or a history answer brings the I again.
      VOX_EXPECT_OK(node->Sweep(chat));
      node->Receive(promote.json);
    }
    EXPECT_EQ(membershipLines(*cut.store, chat), want);
    if (!wasCut) {
      EXPECT_GT(n, 0) << "the I wrote nothing";
      return;
    }
  }
}

}  // namespace
}  // namespace vox::engine
