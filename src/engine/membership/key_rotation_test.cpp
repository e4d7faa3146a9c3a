// "K" applied to a member's seat: the order of its checks, what a stale
// "K" still changes, and the memory of the keys a seat gave up.
#include <optional>

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/test_ok.h"
#include "crypto/crypto.h"
#include "engine/chatkeys/keysource.h"
#include "engine/membership/late_given_up.h"
#include "engine/membership/membership.h"
#include "engine/membership/rotation_debt.h"
#include "engine/pipeline/decoder.h"
#include "engine/pipeline/services.h"
#include "identity/identity.h"
#include "invite/token.h"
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

  // The member's "J" naming pub, with the cold proof of pub (public once
  // the member used pub anywhere).
  Event join(const std::string& pub, int64_t ts, const std::string& name,
             const std::string& mailbox) {
    Event ev;
    ev.ID = "j" + std::to_string(ts);
    ev.ChatID = kChat;
    ev.TS = ts;
    ev.Type = "J";
    ev.Sender = member.DID;
    ev.Name = name;
    ev.Meta = json::Value::MakeObject();
    ev.Meta.Set("verified", true);
    ev.Meta.Set("tb", ts);
    ev.Meta.Set("pk", pub);
    ev.Meta.Set("cpk", member.ColdKey.PublicSPKIB64);
    ev.Meta.Set("cps", crypto::SignP256(member.ColdKey.PrivatePKCS8B64,
                                        identity::DidOwnershipPayload(member.DID, pub))
                           .value());
    if (!mailbox.empty()) ev.Meta.Set("mb", mailbox);
    return ev;
  }

  std::string debt() { return store->GetConfig(rotationDueKey(kChat)).value().value_or(""); }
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

// A "K" whose apply stopped at any one of its writes (the store refused
// it, or the program died there) leaves the envelope to be applied again:
// that apply must end where an uncut one does, the seat on the new key.
// Cut between the key's time and the seat, the time alone once read as a
// later event that had set the seat, and the seat never moved; cut between
// the note of the key given up and the rebuild mark, the note alone once
// read as no news, and the rebuild was never marked.
TEST(KeyRotationTest, AKCutAtAnyOfItsWritesEndsWhereAnUncutOneDoesOnceAppliedAgain) {
  // Which row the cut refuses, for the rig's member.
  struct cut {
    const char* name;
    const char* table;
    std::function<std::string(const std::string& did)> when;
  };
  auto configKey = [](std::function<std::string(const std::string&)> key) {
    return [key](const std::string& did) { return "NEW.key = '" + key(did) + "'"; };
  };
  const std::vector<cut> rows = {
      {"the debt", "config", configKey([](const std::string&) { return rotationDueKey(kChat); })},
      {"the rebuild mark", "config", configKey(rebuildDueKey)},
      {"the key given up", "config", configKey(givenUpHotPubsKey)},
      {"the seat's earlier keys", "config",
       configKey([](const std::string& did) { return prevHotPubsKey(kChat, did); })},
      {"the key's time", "config",
       configKey([](const std::string& did) { return hotPubAtKey(kChat, did); })},
      {"the seat", "introductions",
       [](const std::string& did) { return "NEW.did = '" + did + "'"; }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    keyRotationRig rig;
    rig.seat();
    const std::string old = rig.member.HotKey.PublicSPKIB64;
    auto c = rig.store.db().Acquire();
    ASSERT_TRUE(c.ok());
    for (const std::string op : {"INSERT", "UPDATE"}) {
      VOX_ASSERT_OK((*c)->Exec("CREATE TRIGGER cut_" + op + " BEFORE " + op + " ON " + r.table +
                               " WHEN " + r.when(rig.member.DID) +
                               " BEGIN SELECT RAISE(ABORT, 'cut'); END")
                        .error());
    }
    ASSERT_FALSE(rig.m.Apply(rig.k(kJoinAt + 10)).ok());
    for (const std::string op : {"INSERT", "UPDATE"}) {
      VOX_ASSERT_OK((*c)->Exec("DROP TRIGGER cut_" + op).error());
    }

    VOX_ASSERT_OK(rig.m.Apply(rig.k(kJoinAt + 10)));
    EXPECT_EQ(rig.seatKey(), rig.newPub);
    EXPECT_EQ(rig.m.keyStamp(kChat, rig.member.DID).value().At, kJoinAt + 10);
    EXPECT_EQ(previousHotPubs(rig.store.store(), kChat, rig.member.DID),
              std::vector<std::string>{old});
    EXPECT_FALSE(rig.debt().empty());
    // The events of the key's holder since the rotation are judged again.
    EXPECT_EQ(rebuildDueFrom(
                  rig.store->GetConfig(rebuildDueKey(rig.member.DID)).value().value_or("")),
              kJoinAt + 10);
  }
}

// A rebuild pass reads the marks, judges the chats, then clears each mark
// still as it read it. A key learnt after the pass judged a chat, later
// than the time the mark holds, must leave the mark changed: kept at that
// time, the pass cleared it, and what the key's holder did since the
// rotation stayed in the chat for good.
TEST(KeyRotationTest, ARebuildMarkNotedAgainLaterChangesAndKeepsItsEarliestTime) {
  sqlitestore::testing::TempStore store;
  const std::string did = "did:vox:a";
  auto mark = [&] { return store->GetConfig(rebuildDueKey(did)).value().value_or(""); };
  VOX_ASSERT_OK(noteMembershipRebuildDue(store.store(), did, 200));
  const std::string read = mark();
  EXPECT_EQ(rebuildDueFrom(read), 200);
  for (const int64_t at : {300, 200, 100}) {
    const std::string before = mark();
    VOX_ASSERT_OK(noteMembershipRebuildDue(store.store(), did, at));
    EXPECT_NE(mark(), before) << at;
  }
  EXPECT_EQ(rebuildDueFrom(mark()), 100);
  // A bare time, as an earlier release wrote it, still reads.
  EXPECT_EQ(rebuildDueFrom("12345"), 12345);
  EXPECT_EQ(rebuildDueFrom(""), std::nullopt);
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

// An accepted "K" leaves the chat a key-rotation debt: epochs wrapped to
// the key given up stay open to its holder. The same "K" again, once the
// debt is paid, owes nothing new; a refused "K" owes nothing.
TEST(KeyRotationTest, AnAcceptedRotationOwesTheChatANewEpoch) {
  keyRotationRig rig;
  rig.seat();
  VOX_ASSERT_OK(rig.m.Apply(rig.k(kJoinAt + 10)));
  EXPECT_EQ(rig.debt(), "hot-key|" + std::to_string(kJoinAt + 10) + "|" + rig.member.DID + "|" +
                            rig.member.DID);
  VOX_ASSERT_OK(rig.store->SetConfig(rotationDueKey(kChat), ""));
  VOX_ASSERT_OK(rig.m.Apply(rig.k(kJoinAt + 10)));
  EXPECT_EQ(rig.debt(), "");

  struct row {
    const char* name;
    std::function<void(keyRotationRig&, Event&)> edit;
  };
  const std::vector<row> refused = {
      {"signed only with a key given up",
       [](keyRotationRig&, Event& e) { e.Meta.Set(kVerifiedByEarlierKey, true); }},
      {"dated before the stay", [](keyRotationRig&, Event& e) { e.TS = kJoinAt - 1; }},
      {"naming a key given up",
       [](keyRotationRig& r, Event& e) {
         VOX_ASSERT_OK(r.m.rememberPreviousKey(kChat, r.member.DID, r.newPub, kJoinAt + 1));
         e.Meta.Set("npk", r.newPub);
       }},
      {"dated far before the rotation it repeats",
       [](keyRotationRig& r, Event& e) {
         VOX_ASSERT_OK(noteGivenUpHotPub(r.store.store(), r.member.DID,
                                         r.member.HotKey.PublicSPKIB64,
                                         e.TS + kRotationPassSpread + 1, 0, r.newPub));
       }},
      {"proof of another key",
       [](keyRotationRig&, Event& e) {
         e.Meta.Set("npk", crypto::GenerateP256KeyPair().value().pub);
       }},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.name);
    keyRotationRig fresh;
    fresh.seat();
    Event ev = fresh.k(kJoinAt + 10);
    r.edit(fresh, ev);
    Error err = fresh.m.Apply(ev);
    EXPECT_TRUE(IsPermanentReject(err)) << err.text();
    EXPECT_EQ(fresh.debt(), "");
  }
}

// A holder of a key the seat gave up: a "K" that verified only through an
// earlier key is refused whole, whatever its time, and proves nothing; no
// "K" moves a seat back to a key it gave up, however new.
TEST(KeyRotationTest, AKeyGivenUpNeverTakesTheSeatBack) {
  keyRotationRig rig;
  rig.seat();
  for (int64_t ts : {kJoinAt - 5, kJoinAt + 10}) {
    Event earlier = rig.k(ts);
    earlier.Meta.Set(kVerifiedByEarlierKey, true);
    Error err = rig.m.Apply(earlier);
    EXPECT_TRUE(IsPermanentReject(err)) << err.text();
    EXPECT_EQ(rig.seatKey(), rig.member.HotKey.PublicSPKIB64);
    EXPECT_FALSE(rig.m.isProven(kChat, rig.member.DID, rig.newPub).value());
  }

  const std::string old = rig.member.HotKey.PublicSPKIB64;
  VOX_ASSERT_OK(rig.m.Apply(rig.k(kJoinAt + 20)));
  ASSERT_EQ(rig.seatKey(), rig.newPub);
  rig.newPub = old;  // the thief's "K" names the key given up
  EXPECT_TRUE(IsPermanentReject(rig.m.Apply(rig.k(kJoinAt + 30))));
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
                 const std::string& mailbox) { return rig.join(pub, ts, name, mailbox); };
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

// A "J" naming a key given up, dated before the give-up, is the person's
// past only where there was a seat to fill then: one an invitation made
// before the give-up, or one the chat's genesis names when the chat was
// made before it. Into a chat or an invitation's seat that came to be
// after the give-up, the date is its signer's lie: no key, name or
// mailbox is taken.
TEST(KeyRotationTest, AJoinOfAGivenUpKeyFillsOnlyASeatThatWasThereBeforeTheGiveUp) {
  constexpr int64_t kGaveUpAt = kJoinAt + 100;
  constexpr char kCreator[] = "did:vox:creator";
  struct row {
    const char* name;
    int64_t genesisAt;
    std::optional<int64_t> invitedAt;  // none: the genesis names the seat
    bool filled;
  };
  const std::vector<row> rows = {
      {"an invitation made before the give-up", kJoinAt - 10, kJoinAt, true},
      {"an invitation made after the give-up", kJoinAt - 10, kGaveUpAt + 10, false},
      {"the seat of a chat made before the give-up", kJoinAt - 10, std::nullopt, true},
      {"the seat of a chat made after the give-up", kGaveUpAt + 5, std::nullopt, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    keyRotationRig rig;
    const std::string k1 = rig.member.HotKey.PublicSPKIB64;
    VOX_ASSERT_OK(rig.store->SetConfig(creatorKey(kChat), kCreator));
    VOX_ASSERT_OK(rig.store->SetConfig(genesisModeKey(kChat), "basic"));
    storage::MembershipEvent g;
    g.ChatID = kChat;
    g.ID = "g";
    g.TS = r.genesisAt;
    g.Type = "G";
    g.Sender = kCreator;
    g.Subject = kCreator;
    VOX_ASSERT_OK(rig.store->SaveMembershipEvent(g));
    if (r.invitedAt) {
      storage::Introduction in;
      in.ChatID = kChat;
      in.DID = rig.member.DID;
      in.IsActive = true;
      in.InviterDID = kCreator;
      in.Roles = {"member"};
      in.IntroducedAt = storage::Time(std::chrono::microseconds(*r.invitedAt));
      VOX_ASSERT_OK(rig.store->UpsertIntroduction(in));
    } else {
      VOX_ASSERT_OK(rig.store->SetConfig(genesisTargetKey(kChat), rig.member.DID));
    }
    VOX_ASSERT_OK(noteGivenUpHotPub(rig.store.store(), rig.member.DID, k1, kGaveUpAt));

    Error err = rig.m.Apply(rig.join(k1, kGaveUpAt - 1, "Вор", "p:mailbox:thief"));
    auto s = rig.store->GetIntroduction(kChat, rig.member.DID).value();
    if (r.filled) {
      VOX_EXPECT_OK(err);
      ASSERT_TRUE(s.has_value());
      EXPECT_EQ(s->HotPub, k1);
      EXPECT_EQ(s->Mailbox, "p:mailbox:thief");
      continue;
    }
    EXPECT_TRUE(IsPermanentReject(err)) << err.text();
    if (s) {
      EXPECT_EQ(s->HotPub, "");
      EXPECT_EQ(s->Name, "");
      EXPECT_EQ(s->Mailbox, "");
    }
  }
}

// Holes still open in the rule above: every date it reads is a claim. A
// "J" of the key given up, dated just before the give-up, into a seat an
// invitation made before it that the person never joined, fills it with
// the thief's name and mailbox; and an accomplice's "I" dated before the
// give-up moves a later invitation's time back past the check. In neither
// chat is there a "K" of the person's off the key, so neither can hold the
// person's past under it. Disabled until the rule stops trusting dates.
TEST(KeyRotationTest, DISABLED_AJoinOfAGivenUpKeyFillsNoSeatInAChatWithoutThePersonsK) {
  constexpr int64_t kGaveUpAt = kJoinAt + 100;
  constexpr char kCreator[] = "did:vox:creator";
  struct row {
    const char* name;
    int64_t invitedAt;
    std::optional<int64_t> movedBackTo;  // an accomplice's "I" dates the seat back
  };
  const std::vector<row> rows = {
      {"an invitation made before the give-up, never joined", kJoinAt, {}},
      {"an invitation made after the give-up, dated back by an accomplice's I", kGaveUpAt + 10,
       kGaveUpAt - 5},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    keyRotationRig rig;
    const std::string k1 = rig.member.HotKey.PublicSPKIB64;
    const std::string did = rig.member.DID;
    VOX_ASSERT_OK(rig.store->SetConfig(creatorKey(kChat), kCreator));
    VOX_ASSERT_OK(PinChatClass(rig.store.store(), kChat, "group", "basic", "open"));
    storage::MembershipEvent g;
    g.ChatID = kChat;
    g.ID = "g";
    g.TS = kJoinAt - 10;
    g.Type = "G";
    g.Sender = kCreator;
    g.Subject = kCreator;
    VOX_ASSERT_OK(rig.store->SaveMembershipEvent(g));
    storage::Introduction creator;
    creator.ChatID = kChat;
    creator.DID = kCreator;
    creator.IsActive = true;
    creator.Roles = {"creator"};
    creator.IntroducedAt = storage::Time(std::chrono::microseconds(kJoinAt - 10));
    VOX_ASSERT_OK(rig.store->UpsertIntroduction(creator));
    storage::Introduction in;
    in.ChatID = kChat;
    in.DID = did;
    in.IsActive = true;
    in.InviterDID = kCreator;
    in.Roles = {"member"};
    in.IntroducedAt = storage::Time(std::chrono::microseconds(r.invitedAt));
    VOX_ASSERT_OK(rig.store->UpsertIntroduction(in));
    VOX_ASSERT_OK(noteGivenUpHotPub(rig.store.store(), did, k1, kGaveUpAt));
    if (r.movedBackTo) {
      Event i;
      i.ID = "i-back";
      i.ChatID = kChat;
      i.TS = *r.movedBackTo;
      i.Type = "I";
      i.Sender = kCreator;
      i.Meta = json::Value::MakeObject();
      i.Meta.Set("verified", true);
      i.Meta.Set("p", did);
      VOX_ASSERT_OK(rig.m.Apply(i));
      ASSERT_EQ(storage::UnixMicro(rig.store->GetIntroduction(kChat, did).value()->IntroducedAt),
                *r.movedBackTo);
    }

    Error err = rig.m.Apply(rig.join(k1, kGaveUpAt - 1, "Вор", "p:mailbox:thief"));
    EXPECT_FALSE(err.ok());
    auto s = rig.store->GetIntroduction(kChat, did).value();
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->HotPub, "");
    EXPECT_EQ(s->Name, "");
    EXPECT_EQ(s->Mailbox, "");
  }
}

// The cold proof of an old key is public, so a proof taken from an event
// says only that the key was once the person's. A "J" that can only wait or
// be refused for its key proves nothing (a node that never saw the
// rotation took K1 from the thief's "J" and let K1's tokens seat anyone);
// what a refused "J" proved is taken back; and a proof taken before the
// node learnt that its key was given up proves nothing from then on.
TEST(KeyRotationTest, AProofOutlivesNeitherItsEventNorItsKey) {
  const crypto::P256KeyPair k1 = crypto::GenerateP256KeyPair().value();
  // A token of the member's, signed with K1.
  auto tokenPasses = [&](keyRotationRig& rig) {
    const invite::Token t{kChat, rig.member.DID, 1700000000000, 0};
    const std::string payload = invite::MarshalTokenPayload(t).value();
    json::Value v = json::Parse(payload).value();
    v.Set("sig", crypto::SignP256(k1.priv, payload).value());
    const std::string it = Base64StdEncode(json::Marshal(v).value());
    auto bad = TokenRefusal(rig.store.store(), it, kChat, rig.member.DID, rig.seatKey(),
                            1700000000000, kJoinAt + 30);
    return bad.ok() && !bad->has_value();
  };

  keyRotationRig rig;
  rig.seat();
  VOX_ASSERT_OK(rig.store->SetConfig(creatorKey(kChat), "did:vox:creator"));
  VOX_ASSERT_OK(rig.store->SetConfig(genesisModeKey(kChat), "basic"));
  VOX_ASSERT_OK(rig.m.Apply(rig.k(kJoinAt + 10)));
  // The engine harvests a self-signed event before applying it.
  const Event stolen = rig.join(k1.pub, kJoinAt + 20, "Vor", "p:mailbox:thief");
  VOX_ASSERT_OK(rig.m.HarvestProofs(stolen));
  EXPECT_FALSE(rig.m.Apply(stolen).ok());
  EXPECT_FALSE(rig.m.isProven(kChat, rig.member.DID, k1.pub).value());
  EXPECT_FALSE(tokenPasses(rig));
  EXPECT_TRUE(LoadPairRegistry(rig.store.store(), kChat).value().Witnessed.empty());

  // No seat here: the proof is taken, then the "J" is refused for good (a
  // token of another chat).
  keyRotationRig seatless;
  VOX_ASSERT_OK(seatless.store->SetConfig(creatorKey(kChat), "did:vox:creator"));
  VOX_ASSERT_OK(seatless.store->SetConfig(genesisModeKey(kChat), "basic"));
  Event lone = seatless.join(k1.pub, kJoinAt + 20, "Vor", "");
  {
    const invite::Token t{"p:chat:other", "did:vox:creator", 1700000000000, 0};
    const std::string payload = invite::MarshalTokenPayload(t).value();
    json::Value v = json::Parse(payload).value();
    v.Set("sig", crypto::SignP256(k1.priv, payload).value());
    lone.Meta.Set("it", Base64StdEncode(json::Marshal(v).value()));
  }
  VOX_ASSERT_OK(seatless.m.HarvestProofs(lone));
  EXPECT_TRUE(seatless.m.isProven(kChat, seatless.member.DID, k1.pub).value());
  Error refused = seatless.m.Apply(lone);
  EXPECT_TRUE(IsPermanentReject(refused) && !IsRejectByRight(refused)) << refused.text();
  EXPECT_FALSE(seatless.m.isProven(kChat, seatless.member.DID, k1.pub).value());
  EXPECT_EQ(LoadPairRegistry(seatless.store.store(), kChat).value(), pairRegistry{});

  // Proven by the member's own old "J" before its seat existed; learnt
  // given up afterwards, from another chat.
  keyRotationRig late;
  VOX_ASSERT_OK(late.m.HarvestProofs(late.join(k1.pub, kJoinAt - 20, "Анна", "")));
  ASSERT_TRUE(late.m.isProven(kChat, late.member.DID, k1.pub).value());
  VOX_ASSERT_OK(noteGivenUpHotPub(late.store.store(), late.member.DID, k1.pub, kJoinAt));
  EXPECT_FALSE(late.m.isProven(kChat, late.member.DID, k1.pub).value());
}

// A node that learns from another chat that the creator gave K1 up, then
// reads a chat made with K1: the creator's own first "J" and every join
// made with the creator's link before the rotation keep their seats; a
// join with that link from the rotation on seats nobody.
TEST(KeyRotationTest, ATokenSeatsTheJoinsMadeBeforeItsKeyWasGivenUp) {
  constexpr int64_t kGaveUpAt = kJoinAt + 10;
  keyRotationRig rig;
  const std::string k1 = rig.member.HotKey.PublicSPKIB64;
  VOX_ASSERT_OK(rig.store->SetConfig(creatorKey(kChat), rig.member.DID));
  VOX_ASSERT_OK(rig.store->SetConfig(genesisModeKey(kChat), "basic"));
  VOX_ASSERT_OK(noteGivenUpHotPub(rig.store.store(), rig.member.DID, k1, kGaveUpAt));
  std::string link;
  {
    const invite::Token t{kChat, rig.member.DID, kJoinAt / 1000 - 1, 0};
    const std::string payload = invite::MarshalTokenPayload(t).value();
    json::Value v = json::Parse(payload).value();
    v.Set("sig", crypto::SignP256(rig.member.HotKey.PrivatePKCS8B64, payload).value());
    link = Base64StdEncode(json::Marshal(v).value());
  }
  auto joinOf = [&](const identity::Identity& who, int64_t ts) {
    Event ev;
    ev.ID = "j-" + who.DID + "-" + std::to_string(ts);
    ev.ChatID = kChat;
    ev.TS = ts;
    ev.Type = "J";
    ev.Sender = who.DID;
    ev.Meta = json::Value::MakeObject();
    ev.Meta.Set("verified", true);
    ev.Meta.Set("pk", who.HotKey.PublicSPKIB64);
    ev.Meta.Set("cpk", who.ColdKey.PublicSPKIB64);
    ev.Meta.Set("cps", crypto::SignP256(who.ColdKey.PrivatePKCS8B64,
                                        identity::DidOwnershipPayload(who.DID,
                                                                      who.HotKey.PublicSPKIB64))
                           .value());
    ev.Meta.Set("it", link);
    return ev;
  };
  auto seated = [&](const identity::Identity& who) {
    auto s = rig.store->GetIntroduction(kChat, who.DID).value();
    return s && s->IsActive;
  };

  VOX_ASSERT_OK(rig.m.Apply(joinOf(rig.member, kJoinAt)));
  EXPECT_TRUE(seated(rig.member));
  const identity::Identity early = identity::Generate("early").value();
  VOX_ASSERT_OK(rig.m.Apply(joinOf(early, kGaveUpAt - 1)));
  EXPECT_TRUE(seated(early));
  EXPECT_EQ(rig.store->GetIntroduction(kChat, early.DID).value()->InviterDID, rig.member.DID);
  for (int64_t ts : {kGaveUpAt, kGaveUpAt + 5}) {
    const identity::Identity late = identity::Generate("late").value();
    Error err = rig.m.Apply(joinOf(late, ts));
    EXPECT_TRUE(IsPermanentReject(err)) << err.text();
    EXPECT_NE(err.text().find("отказался"), std::string::npos) << err.text();
    EXPECT_FALSE(seated(late));
  }
}

// A holder of old keys floods "J" that name them for a seat holding
// another key, each of which waits for a "K" and is retried at every sweep.
// Per seat, only the newest "J" naming each key keeps waiting, for at most
// kMaxKeysPerDID keys; the seat's own "J" at its key still applies.
TEST(KeyRotationTest, AFloodOfJoinsNamingOldKeysLeavesOneWaitPerKey) {
  keyRotationRig rig;
  rig.seat();
  VOX_ASSERT_OK(rig.store->SetConfig(creatorKey(kChat), "did:vox:creator"));
  VOX_ASSERT_OK(rig.store->SetConfig(genesisModeKey(kChat), "basic"));
  std::vector<std::string> old;
  for (int i = 0; i < 3; ++i) old.push_back(crypto::GenerateP256KeyPair().value().pub);
  std::vector<Event> flood;
  for (int i = 0; i < 200; ++i) {
    flood.push_back(rig.join(old[i % 3], kJoinAt + 100 + (i * 7919) % 200, "Vor", "p:mailbox:thief"));
    flood.back().ID = "flood" + std::to_string(i);
  }
  auto sweep = [&] {
    int waiting = 0;
    for (const auto& ev : flood) {
      Error err = rig.m.Apply(ev);
      EXPECT_FALSE(err.ok());
      if (!IsPermanentReject(err)) ++waiting;
    }
    return waiting;
  };
  // Keys of anyone's, in the member's name, without the member's proof.
  const identity::Identity stranger = identity::Generate("s").value();
  for (int i = 0; i < 100; ++i) {
    const crypto::P256KeyPair own = crypto::GenerateP256KeyPair().value();
    Event forged = rig.join(own.pub, kJoinAt + 100 + i, "Vor", "");
    forged.ID = "forged" + std::to_string(i);
    forged.Meta.Set("cps", crypto::SignP256(stranger.ColdKey.PrivatePKCS8B64,
                                            identity::DidOwnershipPayload(rig.member.DID, own.pub))
                               .value());
    if (i % 2 == 0) forged.Meta.Set("cps", "");
    flood.push_back(forged);
  }
  sweep();
  EXPECT_EQ(sweep(), 3);
  EXPECT_EQ(sweep(), 3);
  const auto waits =
      parseRekeyWaits(rig.store->GetConfig(rekeyWaitKey(kChat, rig.member.DID)).value().value_or(""));
  ASSERT_EQ(waits.size(), 3u);
  for (const auto& w : waits) {
    int64_t newest = 0;
    for (const auto& ev : flood) {
      if (ev.Meta.GetString("pk") == w.Pub) newest = std::max(newest, ev.TS);
    }
    EXPECT_EQ(w.TS, newest);
  }

  // Distinct keys: the bound, then refused at once.
  for (size_t i = 3; i < kMaxKeysPerDID; ++i) {
    Error err = rig.m.Apply(rig.join(crypto::GenerateP256KeyPair().value().pub, kJoinAt + 400 + i, "", ""));
    EXPECT_FALSE(IsPermanentReject(err)) << err.text();
  }
  Error over = rig.m.Apply(rig.join(crypto::GenerateP256KeyPair().value().pub, kJoinAt + 500, "", ""));
  EXPECT_TRUE(IsPermanentReject(over)) << over.text();
  EXPECT_EQ(rig.seatKey(), rig.member.HotKey.PublicSPKIB64);
  VOX_EXPECT_OK(rig.m.Apply(rig.join(rig.member.HotKey.PublicSPKIB64, kJoinAt + 600, "Анна", "")));

  // The "K" to a waiting key lets its "J" apply, and its wait goes.
  rig.newPub = old[0];
  VOX_ASSERT_OK(rig.m.Apply(rig.k(kJoinAt + 700)));
  const Event* newest = nullptr;
  for (const auto& ev : flood) {
    if (ev.Meta.GetString("pk") == old[0] && (newest == nullptr || ev.TS > newest->TS)) newest = &ev;
  }
  ASSERT_NE(newest, nullptr);
  VOX_EXPECT_OK(rig.m.Apply(*newest));
  for (const auto& w :
       parseRekeyWaits(rig.store->GetConfig(rekeyWaitKey(kChat, rig.member.DID)).value().value_or(""))) {
    EXPECT_NE(w.Pub, old[0]);
  }
}

// Every rotation that gives a key up news to the node marks the person's
// chats for a rebuild from the rotation's time on; 200 rotations in a row
// (the person's own, each proven by the cold key) leave one mark at the
// earliest time, and the thief's replays of them none.
TEST(KeyRotationTest, RotationsLeaveOneRebuildMarkPerPerson) {
  keyRotationRig rig;
  rig.seat();
  const std::string did = rig.member.DID;
  std::vector<Event> applied;
  for (int i = 0; i < 200; ++i) {
    Event ev = rig.k(kJoinAt + 10 + i);
    const std::string npk = crypto::GenerateP256KeyPair().value().pub;
    ev.Meta.Set("npk", npk);
    ev.Meta.Set("rs", crypto::SignP256(rig.member.ColdKey.PrivatePKCS8B64,
                                       identity::DidOwnershipPayload(did, npk))
                          .value());
    VOX_ASSERT_OK(rig.m.Apply(ev));
    applied.push_back(std::move(ev));
  }
  auto marks = rig.store.store().ConfigByPrefix(std::string(kRebuildDuePrefix));
  VOX_ASSERT_OK(marks);
  ASSERT_EQ(marks->size(), 1u);
  EXPECT_EQ(marks->begin()->first, rebuildDueKey(did));
  EXPECT_EQ(rebuildDueFrom(marks->begin()->second), kJoinAt + 10);
  EXPECT_TRUE(rig.m.TakeRebuildNoted());
  EXPECT_FALSE(rig.m.TakeRebuildNoted());
  VOX_ASSERT_OK(rig.store->SetConfig(rebuildDueKey(did), ""));
  for (const Event& ev : applied) (void)rig.m.Apply(ev);
  EXPECT_FALSE(rig.m.TakeRebuildNoted());
  EXPECT_EQ(rig.store->GetConfig(rebuildDueKey(did)).value().value_or(""), "");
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

// A key given up keeps, beside its earliest rotation time, when this node
// first learnt of it and the key the rotation moved to, as first noted; a
// record an earlier release kept reads as learnt at the rotation, and the
// lines it reads stay as it wrote them.
TEST(KeyRotationTest, AGivenUpKeyKeepsWhenItWasLearntAndItsSuccessor) {
  keyRotationRig rig;
  const std::string did = rig.member.DID, k1 = "K1", k2 = "K2", k3 = "K3";
  VOX_ASSERT_OK(rig.store->SetConfig(givenUpHotPubsKey(did), "500 " + k1));
  std::vector<givenUpHotPub> keys = givenUpHotPubs(rig.store.store(), did);
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(givenUpNotedAt(keys[0]), 500);
  EXPECT_EQ(keys[0].Next, "");

  // A later rotation time, another learning time and successor: only
  // what the record did not say is taken.
  VOX_ASSERT_OK(noteGivenUpHotPub(rig.store.store(), did, k1, 700, 9'000, k2));
  VOX_ASSERT_OK(noteGivenUpHotPub(rig.store.store(), did, k1, 400, 9'500, k3));
  VOX_ASSERT_OK(noteGivenUpHotPub(rig.store.store(), did, k2, 800, 10'000, k3));
  keys = givenUpHotPubs(rig.store.store(), did);
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0], (givenUpHotPub{k1, 400, 0, k2, 500}));
  EXPECT_EQ(givenUpFirstAt(keys[0]), 500);
  EXPECT_EQ(givenUpFirstAt(keys[1]), 800);
  EXPECT_EQ(givenUpNotedAt(keys[0]), 400);
  EXPECT_EQ(keys[1], (givenUpHotPub{k2, 800, 10'000, k3}));
  EXPECT_EQ(givenUpRecord(rig.store.store(), did, k2), keys[1]);
  EXPECT_FALSE(givenUpRecord(rig.store.store(), did, k3).has_value());
  // An earlier release's reading: "<µs> <key>" lines, the rest skipped.
  const std::string text = rig.store->GetConfig(givenUpHotPubsKey(did)).value().value_or("");
  EXPECT_EQ(text, "400 K1\n~0 K2\n=500\n800 K2\n~10000 K3");
}

// The envelopes refused late are kept per chat up to their bound, the
// newest kept; a source over the store answers by id with the mark, and
// learns of a note made after it first read the chat.
TEST(KeyRotationTest, EnvelopesRefusedLateAreKeptPerChatWithinTheirBound) {
  keyRotationRig rig;
  StoreKeySource src(&rig.store.store(), &rig.store.store(), &rig.store.store(), nullptr);
  EXPECT_FALSE(src.RefusedLate("c", "id-0").has_value());
  const size_t flood = kMaxLateRefusedPerChat + 100;
  for (size_t i = 0; i < flood; ++i) {
    VOX_ASSERT_OK(noteRefusedLate(rig.store.store(), "c", "id-" + std::to_string(i),
                                  "mark-" + std::to_string(i)));
  }
  VOX_ASSERT_OK(noteRefusedLate(rig.store.store(), "c", "id 1", "m"));  // no such id
  auto kept = refusedLate(rig.store.store(), "c");
  ASSERT_EQ(kept.size(), kMaxLateRefusedPerChat);
  EXPECT_EQ(kept.front().first, "id-100");
  EXPECT_EQ(kept.back(), std::make_pair(std::string("id-") + std::to_string(flood - 1),
                                        std::string("mark-") + std::to_string(flood - 1)));
  EXPECT_FALSE(src.RefusedLate("c", "id-0").has_value());
  EXPECT_EQ(src.RefusedLate("c", "id-100"), "mark-100");
  EXPECT_FALSE(src.RefusedLate("other", "id-100").has_value());
  VOX_ASSERT_OK(noteRefusedLate(rig.store.store(), "other", "id-100", "x"));
  EXPECT_EQ(src.RefusedLate("other", "id-100"), "x");
}

// The arrivals of envelopes logged unread are kept per chat up to their
// bound, a member's flood pushing out the oldest; the first arrival of an
// id stays, and an id no line can hold is not kept.
TEST(KeyRotationTest, UnreadArrivalsAreKeptPerChatWithinTheirBound) {
  keyRotationRig rig;
  storage::ConfigStore& cfg = rig.store.store();
  VOX_ASSERT_OK(NoteUnreadArrivals(cfg, "c", {"first"}, 100));
  VOX_ASSERT_OK(NoteUnreadArrivals(cfg, "c", {"first", "id\n1 5", "id 2"}, 200));
  EXPECT_EQ(UnreadArrival(cfg, "c", "first"), 100);
  EXPECT_FALSE(UnreadArrival(cfg, "c", "id 2").has_value());
  EXPECT_FALSE(UnreadArrival(cfg, "other", "first").has_value());
  std::vector<std::string> flood;
  for (size_t i = 0; i < kMaxUnreadArrivalsPerChat; ++i) flood.push_back("f-" + std::to_string(i));
  VOX_ASSERT_OK(NoteUnreadArrivals(cfg, "c", flood, 300));
  EXPECT_FALSE(UnreadArrival(cfg, "c", "first").has_value());
  EXPECT_EQ(UnreadArrival(cfg, "c", "f-0"), 300);
  const std::string text = cfg.GetConfig(unreadArrivalsKey("c")).value().value_or("");
  EXPECT_EQ(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1,
            kMaxUnreadArrivalsPerChat);
}

// Every history answer that logs an envelope unread reads and writes the
// chat's whole list of arrivals again, so the list is bounded in bytes as
// well as lines: ids are the senders' to draw, and 4,096 ids of 4 KiB made
// the list 16 MiB, read and written for each answer of a few KiB. An id
// past its bound is judged as arriving when it opens.
TEST(KeyRotationTest, UnreadArrivalsAreBoundedInBytes) {
  keyRotationRig rig;
  storage::ConfigStore& cfg = rig.store.store();
  std::vector<std::string> flood;
  for (size_t i = 0; i < kMaxUnreadArrivalsPerChat; ++i) {
    flood.push_back(std::to_string(i) + std::string(4096, 'x'));
  }
  flood.push_back(std::string(kMaxUnreadArrivalIDBytes, 'y'));
  VOX_ASSERT_OK(NoteUnreadArrivals(cfg, "c", flood, 300));
  const std::string text = cfg.GetConfig(unreadArrivalsKey("c")).value().value_or("");
  EXPECT_LE(text.size(), kMaxUnreadArrivalsPerChat * (kMaxUnreadArrivalIDBytes + 32));
  EXPECT_FALSE(UnreadArrival(cfg, "c", flood.front()).has_value());
  EXPECT_EQ(UnreadArrival(cfg, "c", flood.back()), 300);
}

}  // namespace
}  // namespace vox::engine
