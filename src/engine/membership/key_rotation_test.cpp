// "K" applied to a member's seat: the order of its checks, what a stale
// "K" still changes, and the memory of the keys a seat gave up.
#include <gtest/gtest.h>

#include "base/test_ok.h"
#include "crypto/crypto.h"
#include "engine/chatkeys/keysource.h"
#include "engine/membership/membership.h"
#include "engine/pipeline/decoder.h"
#include "engine/pipeline/services.h"
#include "identity/identity.h"
#include "sqlitestore/testing_fixture.h"

namespace vox::engine {
namespace VOX_FILE_LOCAL {

constexpr char kChat[] = "p:chat:k";
constexpr int64_t kJoinAt = 1'000'000;

struct keyRotationRig {
  sqlitestore::testing::TempStore store;
  identity::Identity member = identity::Generate("m").value();
  Membership m{&store.store(), &store.store()};
  std::string newPub = crypto::GenerateP256KeyPair().value().pub;

  // The member holds an active seat from kJoinAt, with its key stamped
  // then.
  void seat(bool journal = true) {
    storage::Introduction in;
    in.ChatID = kChat;
    in.DID = member.DID;
    in.HotPub = member.HotKey.PublicSPKIB64;
    in.IsActive = true;
    in.IntroducedAt = storage::Time(std::chrono::microseconds(kJoinAt));
    VOX_ASSERT_OK(store->UpsertIntroduction(in));
    VOX_ASSERT_OK(m.saveKeyStampAt(kChat, member.DID, kJoinAt, true));
    if (!journal) return;
    storage::MembershipEvent j;
    j.ChatID = kChat;
    j.ID = "j1";
    j.TS = kJoinAt;
    j.Type = "J";
    j.Sender = member.DID;
    j.Subject = member.DID;
    j.Bound = true;
    VOX_ASSERT_OK(store->SaveMembershipEvent(j));
  }

  Event k(int64_t ts, bool verified = true) {
    Event ev;
    ev.ID = "k" + std::to_string(ts);
    ev.ChatID = kChat;
    ev.TS = ts;
    ev.Type = "K";
    ev.Sender = member.DID;
    ev.Meta = json::Value::MakeObject();
    ev.Meta.Set("verified", verified);
    ev.Meta.Set("tb", ts);
    ev.Meta.Set("opk", member.HotKey.PublicSPKIB64);
    ev.Meta.Set("npk", newPub);
    ev.Meta.Set("cpk", member.ColdKey.PublicSPKIB64);
    ev.Meta.Set("rs", crypto::SignP256(member.ColdKey.PrivatePKCS8B64,
                                       identity::DidOwnershipPayload(member.DID, newPub))
                          .value());
    return ev;
  }

  std::string seatKey() { return store->GetIntroduction(kChat, member.DID).value()->HotPub; }
  std::string cold() { return store->GetConfig(coldPubKey(member.DID)).value().value_or(""); }
};

TEST(KeyRotationTest, ChecksInOrder) {
  struct row {
    const char* name;
    bool seated, journal, verified;
    std::function<void(Event&)> edit;
    bool wait, reject;
  };
  const std::vector<row> rows = {
      {"unverified waits before anything else", false, false, false, nullptr, true, false},
      {"no new key is refused", true, true, true, [](Event& e) { e.Meta.Set("npk", ""); }, false, true},
      {"no seat yet waits", false, false, true, nullptr, true, false},
      // A seat now but no stay at the event's time: refused for good.
      {"no period at the event time", true, false, true, nullptr, false, true},
      {"event before the stay began", true, true, true,
       [](Event& e) { e.TS = kJoinAt - 1; }, false, true},
      {"proof of another key", true, true, true,
       [](Event& e) { e.Meta.Set("npk", crypto::GenerateP256KeyPair().value().pub); }, false, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    keyRotationRig rig;
    if (r.seated) rig.seat(r.journal);
    Event ev = rig.k(kJoinAt + 10, r.verified);
    if (r.edit) r.edit(ev);
    Error err = rig.m.Apply(ev);
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(IsPermanentReject(err), r.reject) << err.text();
    EXPECT_EQ(err.text().find("(retry") != std::string::npos, r.wait) << err.text();
    if (r.seated) {
      EXPECT_EQ(rig.seatKey(), rig.member.HotKey.PublicSPKIB64);
    }
  }
}

TEST(KeyRotationTest, NewerKeyMovesTheSeatAndRemembersTheOldOnce) {
  keyRotationRig rig;
  rig.seat();
  const std::string old = rig.member.HotKey.PublicSPKIB64;
  VOX_ASSERT_OK(rig.m.Apply(rig.k(kJoinAt + 10)));
  EXPECT_EQ(rig.seatKey(), rig.newPub);
  EXPECT_EQ(rig.cold(), rig.member.ColdKey.PublicSPKIB64);
  EXPECT_TRUE(rig.m.isProven(kChat, rig.member.DID, rig.newPub).value());
  auto stamp = rig.m.keyStamp(kChat, rig.member.DID).value();
  EXPECT_EQ(stamp.At, kJoinAt + 10);
  EXPECT_TRUE(stamp.Bound);
  // The same "K" again changes nothing: the stamp is not older than it.
  VOX_ASSERT_OK(rig.m.Apply(rig.k(kJoinAt + 10)));
  EXPECT_EQ(previousHotPubs(rig.store.store(), kChat, rig.member.DID), std::vector<std::string>{old});

  // Keys given up are kept oldest first, without repeats.
  VOX_ASSERT_OK(rig.m.rememberPreviousKey(kChat, rig.member.DID, rig.newPub, kJoinAt + 20));
  VOX_ASSERT_OK(rig.m.rememberPreviousKey(kChat, rig.member.DID, old, kJoinAt + 30));
  VOX_ASSERT_OK(rig.m.rememberPreviousKey(kChat, rig.member.DID, "", kJoinAt + 40));
  EXPECT_EQ(previousHotPubs(rig.store.store(), kChat, rig.member.DID),
            (std::vector<std::string>{old, rig.newPub}));
}

// A holder of a key the seat gave up: a "K" that verified only through an
// earlier key still proves its key but never moves the seat, and no "K"
// moves a seat back to a key it gave up, however new.
TEST(KeyRotationTest, AKeyGivenUpNeverTakesTheSeatBack) {
  keyRotationRig rig;
  rig.seat();
  Event earlier = rig.k(kJoinAt + 10);
  earlier.Meta.Set(kVerifiedByEarlierKey, true);
  VOX_ASSERT_OK(rig.m.Apply(earlier));
  EXPECT_EQ(rig.seatKey(), rig.member.HotKey.PublicSPKIB64);
  EXPECT_TRUE(rig.m.isProven(kChat, rig.member.DID, rig.newPub).value());

  const std::string old = rig.member.HotKey.PublicSPKIB64;
  VOX_ASSERT_OK(rig.m.Apply(rig.k(kJoinAt + 20)));
  ASSERT_EQ(rig.seatKey(), rig.newPub);
  rig.newPub = old;  // the thief's "K" names the key given up
  VOX_ASSERT_OK(rig.m.Apply(rig.k(kJoinAt + 30)));
  EXPECT_NE(rig.seatKey(), old);
  EXPECT_EQ(previousHotPubs(rig.store.store(), kChat, rig.member.DID), std::vector<std::string>{old});
}

// A node that knows only the history of a chat the member joined after
// giving K1 up elsewhere (its "J" at K4, its "K" from K4 to K5) cannot tell
// K1 from a key never given up. A "J" naming K1, with a valid cold proof, a
// name and a mailbox of its own, leaves the seat as it stands and waits for
// a "K" that never comes; the member's next "J" at K5 applies. An honest
// "J" at K5 that arrives before the "K" to K5 waits for it, then applies.
TEST(KeyRotationTest, AJoinNeverMovesTheKeyOfAnActiveSeat) {
  auto rigAtK4 = [](keyRotationRig& rig) {
    rig.seat();
    VOX_ASSERT_OK(rig.store->SetConfig(creatorKey(kChat), "did:vox:creator"));
    VOX_ASSERT_OK(rig.store->SetConfig(genesisModeKey(kChat), "basic"));
  };
  auto join = [](keyRotationRig& rig, const std::string& pub, int64_t ts, const std::string& name,
                 const std::string& mailbox) {
    Event ev;
    ev.ID = "j" + std::to_string(ts);
    ev.ChatID = kChat;
    ev.TS = ts;
    ev.Type = "J";
    ev.Sender = rig.member.DID;
    ev.Name = name;
    ev.Meta = json::Value::MakeObject();
    ev.Meta.Set("verified", true);
    ev.Meta.Set("tb", ts);
    ev.Meta.Set("pk", pub);
    ev.Meta.Set("cpk", rig.member.ColdKey.PublicSPKIB64);
    ev.Meta.Set("cps", crypto::SignP256(rig.member.ColdKey.PrivatePKCS8B64,
                                        identity::DidOwnershipPayload(rig.member.DID, pub))
                           .value());
    if (!mailbox.empty()) ev.Meta.Set("mb", mailbox);
    return ev;
  };
  auto view = [](keyRotationRig& rig) {
    auto s = rig.store->GetIntroduction(kChat, rig.member.DID).value().value();
    return std::make_tuple(s.HotPub, s.Name, s.Mailbox, s.IsActive, s.MutedUntil);
  };
  const std::string k1 = crypto::GenerateP256KeyPair().value().pub;

  keyRotationRig rig;
  rigAtK4(rig);
  VOX_ASSERT_OK(rig.m.Apply(join(rig, rig.member.HotKey.PublicSPKIB64, kJoinAt + 5, "Анна",
                                 "p:mailbox:anna")));
  VOX_ASSERT_OK(rig.m.Apply(rig.k(kJoinAt + 10)));
  const auto seated = std::make_tuple(rig.newPub, std::string("Анна"),
                                      std::string("p:mailbox:anna"), true, int64_t{0});
  ASSERT_EQ(view(rig), seated);
  Event stolen = join(rig, k1, kJoinAt + 20, "Vor7", "p:mailbox:thief7");
  stolen.Meta.Set("mu", int64_t{4102444800000});
  Error err = rig.m.Apply(stolen);
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.text().find("(retry)"), std::string::npos) << err.text();
  EXPECT_EQ(view(rig), seated);
  VOX_ASSERT_OK(rig.m.Apply(join(rig, rig.newPub, kJoinAt + 30, "Анна Н", "")));
  EXPECT_EQ(view(rig), std::make_tuple(rig.newPub, std::string("Анна Н"),
                                       std::string("p:mailbox:anna"), true, int64_t{0}));
  // Once the seat gave K4 up, a "J" naming it has nothing left to wait for.
  Error back = rig.m.Apply(join(rig, rig.member.HotKey.PublicSPKIB64, kJoinAt + 40, "Вор", ""));
  EXPECT_TRUE(IsPermanentReject(back)) << back.text();
  EXPECT_EQ(std::get<1>(view(rig)), "Анна Н");

  keyRotationRig early;
  rigAtK4(early);
  const Event renamed = join(early, early.newPub, kJoinAt + 30, "Анна Н", "");
  Error wait = early.m.Apply(renamed);
  ASSERT_FALSE(wait.ok());
  EXPECT_FALSE(IsPermanentReject(wait)) << wait.text();
  EXPECT_EQ(std::get<0>(view(early)), early.member.HotKey.PublicSPKIB64);
  VOX_ASSERT_OK(early.m.Apply(early.k(kJoinAt + 10)));
  VOX_ASSERT_OK(early.m.Apply(renamed));
  EXPECT_EQ(std::get<0>(view(early)), early.newPub);
  EXPECT_EQ(std::get<1>(view(early)), "Анна Н");
}

TEST(KeyRotationTest, StaleKeyStillProvesAndBooksTheColdKey) {
  keyRotationRig rig;
  rig.seat();
  VOX_ASSERT_OK(rig.m.saveKeyStampAt(kChat, rig.member.DID, kJoinAt + 50, true));
  VOX_ASSERT_OK(rig.m.Apply(rig.k(kJoinAt + 10)));
  EXPECT_EQ(rig.seatKey(), rig.member.HotKey.PublicSPKIB64);
  EXPECT_TRUE(rig.m.isProven(kChat, rig.member.DID, rig.newPub).value());
  EXPECT_EQ(rig.cold(), rig.member.ColdKey.PublicSPKIB64);
  EXPECT_TRUE(previousHotPubs(rig.store.store(), kChat, rig.member.DID).empty());
}

}  // namespace
}  // namespace vox::engine
