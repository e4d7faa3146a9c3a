// A member's new hot key and the chat key: the epochs wrapped to the key
// given up stay open to whoever holds it, so an administrator's node pays
// the chat one new epoch wrapped to the seats' current keys only, at a
// pace whatever the number of rotations, and keeps the debt across a
// restart.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/test_ok.h"
#include "crypto/crypto.h"
#include "crypto/wrap.h"
#include "engine/chatkeys/keysource.h"
#include "engine/chats/create.h"
#include "engine/chats/invites.h"
#include "engine/chats/join.h"
#include "engine/chats/testing_chats.h"
#include "engine/membership/rebuild.h"
#include "engine/membership/rotation_debt.h"
#include "engine/membership/testing_given_up.h"
#include "engine/profile/hot_rotation.h"
#include "engine/rotation/debt.h"
#include "engine/rotation/key_rotate.h"
#include "engine/pipeline/testing_wait.h"
#include "protocol/build.h"
#include "protocol/envelope.h"

namespace vox::engine {
namespace VOX_FILE_LOCAL {

using namespace testing;

// One account's node that can rotate its hot key, on a clock the test
// moves, and that can be started again over its store.
struct person {
  identity::Identity id;
  sqlitestore::testing::TempStore store;
  std::shared_ptr<hotKeyAccount> account = std::make_shared<hotKeyAccount>();
  std::shared_ptr<std::atomic<int64_t>> clock = std::make_shared<std::atomic<int64_t>>(
      storage::UnixMilli(std::chrono::system_clock::now()));
  std::unique_ptr<Node> node;
  std::vector<identity::KeyPair> given;  // every hot key given up, oldest first

  explicit person(const std::string& name) : id(identity::Generate(name).value()) {
    EXPECT_TRUE(store->SetConfig("storage:chat", kHotKeysStorage).ok());
    start();
  }
  void start() {
    NodeParts parts = kitNodeParts();
    parts.ports.collections = account;
    parts.nowMS = [c = clock] { return c->load(); };
    auto n = Node::New(id, &store.store(), std::move(parts));
    EXPECT_TRUE(n.ok()) << n.error().text();
    if (!n.ok()) return;
    node = std::move(n).value();
    node->hotRotation().SetIdentitySink([](identity::Identity) { return Error{}; });
  }
  void restart() {
    node->Close();
    node.reset();
    start();
  }
  ~person() {
    if (node) node->Close();
  }
  void rotate() {
    given.push_back(node->IdentitySnapshot().HotKey);
    HotKeyRotation out;
    VOX_EXPECT_OK(node->hotRotation().RotateHotKey(out));
  }
  identity::KeyPair current() { return node->IdentitySnapshot().HotKey; }
};

struct chatRig {
  std::shared_ptr<LoopbackHub> hub = std::make_shared<LoopbackHub>();
  person admin{"admin"}, y{"y"}, z{"z"};
  std::vector<std::shared_ptr<LoopbackNetwork>> nets;
  std::string chat;

  explicit chatRig(const std::string& encryption = "basic", const std::string& invites = "open") {
    for (person* p : {&admin, &y, &z}) attach(*p);
    chat = createChat(*admin.node, "default", "g", "", "group", "basic", "open", "").value();
    for (person* p : {&y, &z}) VOX_EXPECT_OK(joinThroughLink(*p->node, *admin.node, chat));
    if (invites == "closed") {
      // A closed chat's links are personal, sealed to the cold keys the
      // administrator learnt in the open one; its seats are made by the
      // invitation before the invitee's own join.
      EXPECT_TRUE(eventually([&] {
        return !admin.node->coldKeys().ColdPubOf(y.id.DID).empty() &&
               !admin.node->coldKeys().ColdPubOf(z.id.DID).empty();
      }));
      chat = createChat(*admin.node, "default", "c", "", "group", encryption, "closed", "").value();
      for (person* p : {&y, &z}) {
        auto link = CreatePersonalInvite(*admin.node, chat, p->id.DID, p->id.Name,
                                         "https://vox.example", {"invite", true});
        VOX_EXPECT_OK(link);
        if (link.ok()) {
          VOX_EXPECT_OK(JoinByInvite(*p->node, *link));
        }
      }
    }
    EXPECT_TRUE(eventually([&] {
      for (person* on : {&admin, &y, &z}) {
        for (person* of : {&admin, &y, &z}) {
          if (seatKey(*on, *of).empty()) return false;
        }
      }
      return true;
    }));
  }
  void attach(person& p) {
    nets.push_back(hub->Join());
    p.node->AttachTransport(nets.back());
    nets.back()->Authorise();
  }
  std::string seatKey(person& on, person& of) {
    auto s = on.store->GetIntroduction(chat, of.id.DID);
    if (!s.ok() || !s->has_value() || !(*s)->IsActive) return "";
    return (*s)->HotPub;
  }
  // Every node holds of's current key.
  bool followed(person& of) {
    const std::string want = of.current().PublicSPKIB64;
    for (person* on : {&admin, &y, &z}) {
      if (seatKey(*on, of) != want) return false;
    }
    return true;
  }
  std::vector<storage::RawEnvelope> cks(person& on, person& by) {
    std::vector<storage::RawEnvelope> out;
    for (auto& r : on.store->ListRawEnvelopesOfTypes(chat, {"CK"}).value()) {
      if (r.Sender == by.id.DID) out.push_back(r);
    }
    return out;
  }
  // Whether the holder of key, as did, opens the "CK"'s wrapped content
  // key: the kit's own unwrapping, entry by entry.
  bool opens(const storage::RawEnvelope& raw, const std::string& did,
             const identity::KeyPair& key) {
    storage::RawEnvelope r = raw;
    r.Origin = "recv";
    auto ck = admin.node->engine().decoder().Decode(r);
    EXPECT_TRUE(ck.ok()) << ck.error().text();
    if (!ck.ok()) return false;
    const json::Value* k = ck->Meta.Find("k");
    if (k == nullptr || !k->IsArray()) return false;
    for (const auto& entry : k->array()) {
      if (crypto::UnwrapKeyForRecipient(entry.GetString("d"), entry.GetString("k"), did,
                                        key.PrivatePKCS8B64, ck->ID)
              .ok()) {
        return true;
      }
    }
    return false;
  }
  std::string debt(person& on) { return on.store->GetConfig(rotationDueKey(chat)).value().value_or(""); }
};

// A member's rotation, and the administrator's own: the administrator's
// node pays the debt with one "CK" whose epoch the current keys open and
// the key given up does not; a member without the right waits for it and
// clears its debt when the epoch arrives.
TEST(HotKeyDebt, AnAdministratorPaysOneEpochTheGivenUpKeyCannotOpen) {
  for (const bool ownRotation : {false, true}) {
    SCOPED_TRACE(ownRotation ? "the administrator rotates" : "a member rotates");
    chatRig rig;
    person& rotating = ownRotation ? rig.admin : rig.y;
    rotating.rotate();
    ASSERT_TRUE(eventually([&] { return rig.followed(rotating); }));
    ASSERT_TRUE(eventually([&] { return rig.cks(rig.admin, rig.admin).size() == 1; }));
    const storage::RawEnvelope ck = rig.cks(rig.admin, rig.admin).front();
    EXPECT_FALSE(rig.opens(ck, rotating.id.DID, rotating.given.front()));
    EXPECT_TRUE(rig.opens(ck, rotating.id.DID, rotating.current()));
    for (person* p : {&rig.admin, &rig.y, &rig.z}) {
      if (p != &rotating) {
        EXPECT_TRUE(rig.opens(ck, p->id.DID, p->current()));
      }
    }
    // The "CK" is logged before its sender stores the epoch.
    ASSERT_TRUE(eventually([&] { return CurrentKeyVersion(*rig.admin.node, rig.chat).value() > 1; }));
    const int64_t version = CurrentKeyVersion(*rig.admin.node, rig.chat).value();
    for (person* p : {&rig.admin, &rig.y, &rig.z}) {
      SCOPED_TRACE(p->id.Name);
      EXPECT_TRUE(eventually([&] {
        return CurrentKeyVersion(*p->node, rig.chat).value() == version &&
               KeyRotationState(*p->node, rig.chat) == kRotated;
      }));
    }
    // The members without the right made no epoch of their own; their
    // stored debt goes at their next settle.
    EXPECT_TRUE(rig.cks(rig.admin, rig.y).empty());
    EXPECT_TRUE(rig.cks(rig.admin, rig.z).empty());
    EXPECT_EQ(rig.debt(rig.admin), "");
    settleRotationDebt(*rig.z.node, rig.chat);
    EXPECT_EQ(rig.debt(rig.z), "");
    EXPECT_EQ(rig.cks(rig.admin, rig.admin).size(), 1u);
  }
}

// What a member said before giving its key up stays its own on every node
// once the administrator paid the epoch the rotation owed, also when the
// timeline is filled again from the log. In a closed chat the member is in
// the open one too: the rotation's "K" there is dated first, so the one in
// the closed chat comes after the key's give-up time; read again after
// the seat moved it holds only under the key given up, yet it is the
// rotation itself and asks for no rebuild. A rebuild asked for otherwise
// seats the invitee again with the key its own join named before the
// rotation.
TEST(HotKeyDebt, WhatAMemberSaidBeforeItsRotationStaysAfterTheEpochItOwed) {
  const std::pair<const char*, const char*> classes[] = {
      {"basic", "open"}, {"basic", "closed"}, {"enhanced", "closed"}};
  for (const auto& [encryption, invites] : classes) {
    SCOPED_TRACE(std::string(encryption) + " " + invites);
    chatRig rig(encryption, invites);
    auto kept = [&](person& on) {
      auto conn = on.store.db().Acquire();
      auto row = (*conn)->QueryRow(
          "SELECT COUNT(*) FROM timeline_events WHERE chat_id = ? AND sender = ? AND type = 'M' "
          "AND in_timeline = 1",
          {rig.chat, rig.y.id.DID});
      return row.ok() && row->found() ? row->Int(0) : -1;
    };
    VOX_ASSERT_OK(rig.y.node->SendWith(rig.chat, "before", "", "", ""));
    for (person* p : {&rig.admin, &rig.y, &rig.z}) {
      ASSERT_TRUE(eventually([&] { return kept(*p) == 1; })) << p->id.Name;
    }
    rig.y.rotate();
    ASSERT_TRUE(eventually([&] { return rig.followed(rig.y); }));
    ASSERT_TRUE(eventually([&] { return rig.cks(rig.admin, rig.admin).size() == 1; }));
    ASSERT_TRUE(eventually([&] { return CurrentKeyVersion(*rig.admin.node, rig.chat).value() > 1; }));
    VOX_ASSERT_OK(rig.y.node->SendWith(rig.chat, "after", "", "", ""));
    // Past the delay of any rebuild the rotation asked for.
    std::this_thread::sleep_for(3 * kMembershipRebuildDelay);
    for (person* p : {&rig.admin, &rig.y, &rig.z}) {
      SCOPED_TRACE(p->id.Name);
      EXPECT_TRUE(eventually([&] { return kept(*p) == 2; })) << kept(*p);
      // The rotation's own "K" asks no node for a rebuild.
      EXPECT_EQ(p->node->membershipRebuilds(), 0);
      VOX_EXPECT_OK(p->node->filler().fillTimeline(rig.chat));
      EXPECT_EQ(kept(*p), 2);
      // Nor does a rebuild another cause asks for take anything away.
      auto at = hotPubGivenUpAt(p->store.store(), rig.y.id.DID, rig.y.given.front().PublicSPKIB64);
      ASSERT_TRUE(at.has_value());
      VOX_EXPECT_OK(RebuildChatMembership(*p->node, rig.chat, {{rig.y.id.DID, *at}}));
      // The rebuild fills the timeline again in the background.
      EXPECT_TRUE(eventually([&] { return kept(*p) == 2; })) << kept(*p);
      VOX_EXPECT_OK(p->node->filler().fillTimeline(rig.chat));
      EXPECT_TRUE(eventually([&] { return kept(*p) == 2; })) << kept(*p);
      EXPECT_EQ(rig.seatKey(*p, rig.y), rig.y.current().PublicSPKIB64);
    }
  }
}

// A newcomer that heard nothing before the debt's epoch came holds only
// the epoch its link carried: its history requests are answered under
// that one, so it learns the chat, the rotation and the epoch after it.
TEST(HotKeyDebt, ANewcomerCutOffBeforeTheDebtsEpochCatchesUp) {
  chatRig rig;
  person w{"w"};
  rig.attach(w);
  const LoopbackNetwork* toW = rig.nets.back().get();
  rig.hub->SetFilter([toW](const protocol::Envelope&, const LoopbackNetwork*,
                           const LoopbackNetwork* to) { return to == toW ? 0 : 1; });
  VOX_ASSERT_OK(joinThroughLink(*w.node, *rig.admin.node, rig.chat));
  ASSERT_TRUE(eventually([&] { return !rig.seatKey(rig.admin, w).empty(); }));
  rig.y.rotate();
  ASSERT_TRUE(eventually([&] { return rig.cks(rig.admin, rig.admin).size() == 1; }));
  ASSERT_TRUE(eventually([&] { return CurrentKeyVersion(*rig.admin.node, rig.chat).value() > 1; }));
  const int64_t version = CurrentKeyVersion(*rig.admin.node, rig.chat).value();
  ASSERT_LT(CurrentKeyVersion(*w.node, rig.chat).value(), version);

  rig.hub->SetFilter({});
  EXPECT_TRUE(eventually([&] {
    return rig.seatKey(w, rig.y) == rig.y.current().PublicSPKIB64 &&
           CurrentKeyVersion(*w.node, rig.chat).value() == version;
  }));
}

// A member that had not yet taken the "K" wraps its epoch to the key
// given up: that epoch, though dated after the rotation, pays nothing, and
// the administrator's node still makes its own.
TEST(HotKeyDebt, AnEpochMadeBeforeTheRotationWasKnownDoesNotPay) {
  chatRig rig;
  const LoopbackNetwork* toAdmin = rig.nets[0].get();
  const LoopbackNetwork* toZ = rig.nets[2].get();
  rig.hub->SetFilter([=](const protocol::Envelope&, const LoopbackNetwork*,
                         const LoopbackNetwork* to) { return to == toAdmin || to == toZ ? 0 : 1; });
  rig.y.rotate();
  VOX_ASSERT_OK(RotateChatKey(*rig.z.node, rig.chat, "manual"));
  const auto byZ = rig.cks(rig.z, rig.z);
  ASSERT_EQ(byZ.size(), 1u);
  ASSERT_TRUE(rig.opens(byZ.front(), rig.y.id.DID, rig.y.given.front()));
  auto k = rig.y.store->ListRawEnvelopesOfTypes(rig.chat, {"K"}).value();
  ASSERT_EQ(k.size(), 1u);
  ASSERT_GT(byZ.front().TS, k.front().TS);

  // The epoch comes first, then the rotation it did not know.
  (void)rig.admin.node->Receive(byZ.front().JSON);
  ASSERT_TRUE(eventually([&] { return readEpochAt(rig.admin.store.store(), rig.chat) == byZ.front().TS; }));
  (void)rig.admin.node->Receive(k.front().JSON);
  ASSERT_TRUE(eventually([&] {
    return rig.seatKey(rig.admin, rig.y) == rig.y.current().PublicSPKIB64;
  }));
  ASSERT_TRUE(eventually([&] { return rig.cks(rig.admin, rig.admin).size() == 1; }));
  const storage::RawEnvelope paid = rig.cks(rig.admin, rig.admin).front();
  EXPECT_FALSE(rig.opens(paid, rig.y.id.DID, rig.y.given.front()));
  EXPECT_TRUE(rig.opens(paid, rig.y.id.DID, rig.y.current()));
  EXPECT_TRUE(eventually([&] { return rig.debt(rig.admin).empty(); }));
}

// A seat still naming a key its member gave up (a join of the key's holder
// waiting for the rebuild) is wrapped nothing: no message key, no chat-key
// give or answer.
TEST(HotKeyDebt, NothingIsSealedToASeatKeyGivenUp) {
  chatRig rig;
  const std::string stale = rig.y.current().PublicSPKIB64;
  auto keyOf = [&](const std::string& did) {
    auto to = rig.admin.node->recipientsFor(rig.chat);
    EXPECT_TRUE(to.ok()) << to.error().text();
    for (const auto& r : to.value_or(std::vector<protocol::Recipient>{})) {
      if (r.DID == did) return r.HotPub;
    }
    return std::string();
  };
  // Whether a give to y, its mailbox named by the ask, is refused for want
  // of a key to seal to (the kit's relay may refuse it later for other
  // reasons).
  auto noSealKey = [&] {
    json::Value content = json::Value::MakeObject();
    content.Set("t", "probe");
    const Error err = rig.admin.node->ports().safety->sealToReturn(rig.y.id.DID, "mb-y", content);
    return !err.ok() && err.text().find("ключ печати") != std::string::npos;
  };
  EXPECT_EQ(keyOf(rig.y.id.DID), stale);
  EXPECT_FALSE(noSealKey());

  VOX_ASSERT_OK(noteGivenUpHotPub(rig.admin.store.store(), rig.y.id.DID, stale, 1));
  ASSERT_EQ(rig.seatKey(rig.admin, rig.y), stale);
  EXPECT_EQ(keyOf(rig.y.id.DID), "");
  EXPECT_EQ(keyOf(rig.z.id.DID), rig.z.current().PublicSPKIB64);
  EXPECT_EQ(keyOf(rig.admin.id.DID), rig.admin.current().PublicSPKIB64);
  EXPECT_TRUE(noSealKey());
}

// A member without an administrator in reach: the debt waits, told as
// left to an administrator.
TEST(HotKeyDebt, AMemberWithoutTheRightLeavesItToAnAdministrator) {
  chatRig rig;
  const LoopbackNetwork* toAdmin = rig.nets[0].get();
  rig.hub->SetFilter([toAdmin](const protocol::Envelope&, const LoopbackNetwork*,
                               const LoopbackNetwork* to) { return to == toAdmin ? 0 : 1; });
  rig.y.rotate();
  ASSERT_TRUE(eventually([&] { return rig.seatKey(rig.z, rig.y) == rig.y.current().PublicSPKIB64; }));
  EXPECT_EQ(KeyRotationState(*rig.z.node, rig.chat), kPendingAdmin);
  EXPECT_EQ(PendingKeyRotationCause(*rig.z.node, rig.chat),
            (pendingCause{kHotKeyCause, rig.y.id.DID, ""}));
  EXPECT_TRUE(rig.cks(rig.z, rig.z).empty());
  EXPECT_TRUE(rig.cks(rig.y, rig.y).empty());
  // Kept across a restart.
  rig.z.restart();
  EXPECT_EQ(KeyRotationState(*rig.z.node, rig.chat), kPendingAdmin);
}

// Forty rotations, by one member or by two, cost the chat one epoch per
// window on the administrator's node; what the window held back is paid
// once when it passes, and a debt held back outlives a restart.
TEST(HotKeyDebt, ABurstOfRotationsCostsOneEpochPerWindow) {
  constexpr int kRotations = 40;
  for (const bool twoMembers : {false, true}) {
    SCOPED_TRACE(twoMembers ? "two members" : "one member");
    chatRig rig;
    for (int i = 0; i < kRotations; ++i) ((twoMembers && i % 2 == 1) ? rig.z : rig.y).rotate();
    ASSERT_TRUE(eventually([&] { return rig.followed(rig.y) && rig.followed(rig.z); }));
    ASSERT_TRUE(eventually([&] { return !rig.cks(rig.admin, rig.admin).empty(); }));
    EXPECT_EQ(rig.cks(rig.admin, rig.admin).size(), 1u);
    EXPECT_EQ(KeyRotationState(*rig.admin.node, rig.chat), kRotationDue);

    // What the settle the window's end runs.
    rig.admin.node->ports().membership->FlushDueKeyRotations();
    EXPECT_EQ(rig.cks(rig.admin, rig.admin).size(), 1u);
    *rig.admin.clock += kHotKeyDebtPace.count();
    rig.admin.node->ports().membership->FlushDueKeyRotations();
    const auto paid = rig.cks(rig.admin, rig.admin);
    ASSERT_EQ(paid.size(), 2u);
    for (person* p : {&rig.y, &rig.z}) {
      for (const auto& k : p->given) EXPECT_FALSE(rig.opens(paid.back(), p->id.DID, k));
      EXPECT_TRUE(rig.opens(paid.back(), p->id.DID, p->current()));
    }
    EXPECT_EQ(KeyRotationState(*rig.admin.node, rig.chat), kRotated);
    rig.admin.node->ports().membership->FlushDueKeyRotations();
    EXPECT_EQ(rig.cks(rig.admin, rig.admin).size(), 2u);

    // One more inside the next window is held back, and paid by the
    // restarted node.
    rig.y.rotate();
    ASSERT_TRUE(eventually([&] { return rig.followed(rig.y); }));
    EXPECT_EQ(KeyRotationState(*rig.admin.node, rig.chat), kRotationDue);
    EXPECT_EQ(rig.cks(rig.admin, rig.admin).size(), 2u);
    rig.admin.restart();
    const auto after = rig.cks(rig.admin, rig.admin);
    ASSERT_EQ(after.size(), 3u);
    EXPECT_FALSE(rig.opens(after.back(), rig.y.id.DID, rig.y.given.back()));
    EXPECT_EQ(KeyRotationState(*rig.admin.node, rig.chat), kRotated);
  }
}

// The administrator's node killed between logging a rotation's "K" and
// applying it: the members took the "K", the node starts again with the
// key it gives up still current, its seat naming that key, and an epoch
// an earlier rotation owes. The epoch waits for the logged "K": signed
// with the key the "K" gives up, the members would refuse it.
TEST(HotKeyDebt, AnEpochOwedAtStartWaitsForTheOwnLoggedK) {
  chatRig rig;
  person& a = rig.admin;
  a.rotate();
  ASSERT_TRUE(eventually([&] { return rig.followed(a) && rig.cks(a, a).size() == 1; }));
  // Within the window: its epoch is held back.
  a.rotate();
  ASSERT_TRUE(eventually([&] { return rig.followed(a); }));
  ASSERT_EQ(KeyRotationState(*a.node, rig.chat), kRotationDue);
  ASSERT_EQ(rig.cks(a, a).size(), 1u);

  // The next rotation as the kill left it: the identity written with the
  // new key beside the current one, the "K" logged as sent and out.
  const std::string giving = a.current().PublicSPKIB64;
  auto next = crypto::GenerateP256KeyPair();
  VOX_ASSERT_OK(next);
  json::Value f = json::Value::MakeObject();
  f.Set("T", "K");
  f.Set("S", a.id.DID);
  f.Set("opk", giving);
  f.Set("npk", next->pub);
  f.Set("cpk", a.id.ColdKey.PublicSPKIB64);
  f.Set("rs", crypto::SignP256(a.id.ColdKey.PrivatePKCS8B64,
                               identity::DidOwnershipPayload(a.id.DID, next->pub))
                  .value());
  auto args = a.node->envelopeArgs(rig.chat, std::move(f), 0);
  VOX_ASSERT_OK(args);
  auto k = protocol::BuildEnvelope(std::move(*args));
  VOX_ASSERT_OK(k);
  const std::string kText = protocol::MarshalEnvelope(*k);
  identity::Identity written = a.node->IdentitySnapshot();
  VOX_ASSERT_OK(written.AdoptHotKey(next->priv, next->pub));
  a.node->Close();
  a.node.reset();
  VOX_ASSERT_OK(a.store->SaveRawEnvelope({k->ID, rig.chat, k->TS, kText, "sent", "K", a.id.DID, 0}));
  for (person* p : {&rig.y, &rig.z}) {
    (void)p->node->Receive(kText);
    ASSERT_TRUE(eventually([&] { return rig.seatKey(*p, a) == next->pub; })) << p->id.Name;
  }

  *a.clock += 1000;
  a.id = written;
  a.start();
  ASSERT_TRUE(a.node);
  rig.attach(a);
  ASSERT_TRUE(eventually([&] { return a.current().PublicSPKIB64 == next->pub; }));
  ASSERT_TRUE(eventually([&] { return rig.cks(a, a).size() == 2; }));
  const int64_t version = CurrentKeyVersion(*a.node, rig.chat).value();
  for (person* p : {&rig.y, &rig.z}) {
    SCOPED_TRACE(p->id.Name);
    EXPECT_TRUE(eventually([&] { return CurrentKeyVersion(*p->node, rig.chat).value() == version; }))
        << "the member holds " << CurrentKeyVersion(*p->node, rig.chat).value() << " of "
        << version;
  }
  EXPECT_TRUE(rig.opens(rig.cks(a, a).back(), a.id.DID, a.current()));
}

// Rotations of one chat started at once, as a settle and a rotation asked
// by hand may be, on a clock that stands still: each publishes a version of
// its own, so that no two keys stand under one epoch.
TEST(HotKeyDebt, RotationsAtOnceEachTakeAVersionOfTheirOwn) {
  chatRig rig;
  constexpr int kAtOnce = 6;
  std::vector<std::thread> threads;
  for (int i = 0; i < kAtOnce; ++i) {
    threads.emplace_back([&] { VOX_EXPECT_OK(RotateChatKey(*rig.admin.node, rig.chat, "manual")); });
  }
  for (auto& t : threads) t.join();
  for (const char* stream : {"meta", "content"}) {
    auto keys = rig.admin.store->ListChatKeys(rig.chat, stream);
    VOX_ASSERT_OK(keys);
    std::set<int64_t> versions;
    for (const auto& k : *keys) versions.insert(k.Version);
    EXPECT_EQ(versions.size(), keys->size()) << stream;
    EXPECT_EQ(keys->size(), 1u + kAtOnce) << stream;
  }
}

// The pace keeps at most kMaxPacedChats chats: windows already passed
// make room, and a chat beyond the bound is paced from its next rotation.
TEST(HotKeyDebt, ThePaceKeepsABoundedNumberOfChats) {
  debtPace pace;
  auto take = [&pace](const std::string& chat, int64_t now) {
    int64_t at = 0;
    const int64_t wait = pace.take(chat, [now] { return now; }, &at);
    EXPECT_EQ(at, now);
    return wait;
  };
  const int64_t t0 = 1'000'000;
  const size_t hostile = debtPace::kMaxPacedChats + 500;
  for (size_t i = 0; i < hostile; ++i) EXPECT_EQ(take("c" + std::to_string(i), t0), 0);
  EXPECT_EQ(pace.kept(), debtPace::kMaxPacedChats);
  EXPECT_EQ(take("c0", t0 + 10), kHotKeyDebtPace.count() - 10);
  // A clock set back counts from now.
  EXPECT_EQ(take("c0", t0 - 5000), kHotKeyDebtPace.count());
  const int64_t later = t0 + kHotKeyDebtPace.count();
  EXPECT_EQ(take("fresh", later), 0);
  EXPECT_EQ(pace.kept(), 1u);
  EXPECT_GT(take("fresh", later + 1), 0);
  // A failed rotation gives its count back.
  pace.release("fresh", later);
  EXPECT_EQ(take("fresh", later + 1), 0);
  EXPECT_TRUE(pace.claimWait());
  EXPECT_FALSE(pace.claimWait());
  pace.waitRan();
  EXPECT_TRUE(pace.claimWait());
}

}  // namespace
}  // namespace vox::engine
