/*
 * Exercises chat keys, seats, membership events and configuration against the store of the
 * StoreTest fixture. Small builders make records with recognisable values, the tests write them
 * through the public methods and read them back, and direct SQL checks what those methods do not
 * show, such as raw columns and the counters in chat_marks. An Error is true when something
 * failed, so ASSERT_FALSE on a write means that it succeeded.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "base/test_ok.h"
#include "sqlitestore/store.h"
#include "sqlitestore/testing_fixture.h"

namespace vox::sqlitestore {
namespace VOX_FILE_LOCAL {

using storage::ChatKey;
using storage::Introduction;
using testing::StoreTest;

// All keys get the same creation time, so it cannot decide the order in a test. The time ends in
// 123456 µs, which makes a loss of precision below a second visible when whole keys are compared.
ChatKey Key(const std::string& id, const std::string& chat, const std::string& type,
            int64_t version) {
  return ChatKey{id, chat, type, "{\"k\":\"" + id + "\"}", version,
                 storage::FromUnixMicro(1700000000123456)};
}

std::vector<std::string> KeyIDs(const std::vector<ChatKey>& keys) {
  std::vector<std::string> out;
  for (const auto& k : keys) out.push_back(k.ID);
  return out;
}

class KeysTest : public StoreTest {
 protected:
  // Reads the journal counter directly. It follows inserts into chat_keys and may differ from the
  // number of rows.
  int64_t KeysMark(const std::string& chat) {
    return QueryInt("SELECT keys FROM chat_marks WHERE chat_id = ?", {chat});
  }
};

TEST_F(KeysTest, CurrentKeyIsHighestVersionThenHighestID) {
  // The two keys of version 3 force the tie on id. The meta key with version 9 and the key of c2
  // with version 7 are both higher, so either would win if the query lost its type or chat filter.
  for (const auto& k : {Key("k1", "c1", "content", 1), Key("k3a", "c1", "content", 3),
                        Key("k3b", "c1", "content", 3), Key("m9", "c1", "meta", 9),
                        Key("x", "c2", "content", 7)}) {
    Error err = store().SaveChatKey(k);
    ASSERT_FALSE(err) << err.text();
  }
  auto cur = store().GetCurrentChatKey("c1", "content");
  ASSERT_TRUE(cur.ok()) << cur.error().text();
  ASSERT_TRUE(cur->has_value());
  EXPECT_EQ(**cur, Key("k3b", "c1", "content", 3));

  auto list = store().ListChatKeys("c1", "content");
  ASSERT_TRUE(list.ok()) << list.error().text();
  EXPECT_EQ(KeyIDs(*list), (std::vector<std::string>{"k3b", "k3a", "k1"}));
  EXPECT_FALSE(store().GetCurrentChatKey("c1", "none")->has_value());
  EXPECT_TRUE(store().ListChatKeys("c3", "content")->empty());
}

// Saves the same id twice with another version and JWK, and expects one row with the new content.
TEST_F(KeysTest, SavingAnExistingIDReplacesTheRowAndMarksTheJournal) {
  ASSERT_FALSE(store().SaveChatKey(Key("k1", "c1", "meta", 1)));
  EXPECT_EQ(KeysMark("c1"), 1);
  ChatKey again = Key("k1", "c1", "meta", 2);
  again.JWK = "replaced";
  ASSERT_FALSE(store().SaveChatKey(again));
  EXPECT_EQ(*store().ListChatKeys("c1", "meta"), std::vector<ChatKey>{again});
  // The replace counts as an insert for the journal fingerprint (the delete
  // half fires no trigger): the mark moved although the row count did not.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM chat_keys"), 1);
  EXPECT_EQ(KeysMark("c1"), 2);
}

TEST_F(KeysTest, KeyWriteInsideBatchIsRefused) {
  Error inner;
  // The lambda keeps the refusal in inner and returns success, so the batch itself finishes
  // without an error. The test can then check that the key write alone was refused and left no
  // row.
  Error err = store().RunBatch([&](storage::Store& b) -> Error {
    inner = b.SaveChatKey(Key("k1", "c1", "meta", 1));
    return {};
  });
  ASSERT_FALSE(err) << err.text();
  EXPECT_TRUE(Is(inner, kErrDurableInBatch));
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM chat_keys"), 0);
}

// Fills the seat except for the leave time, leave reason and remover, which stay at their defaults
// as for a member who has not left. Distinct values per field make swapped columns show up in a
// comparison.
Introduction Seat(const std::string& chat, const std::string& did, int64_t introducedUs) {
  Introduction s;
  s.ChatID = chat;
  s.DID = did;
  s.HotPub = "pub-" + did;
  s.Name = "name " + did;
  s.IntroducedAt = storage::FromUnixMicro(introducedUs);
  s.IsActive = true;
  s.InviterDID = "did:inviter";
  s.Roles = {"admin", "mod"};
  s.MutedUntil = 77;
  s.Lang = "ru";
  s.Image = "img";
  s.ImageFile = "file";
  s.Mailbox = "box";
  return s;
}

TEST_F(KeysTest, SeatsRoundTripAndUpsertReplaces) {
  // a and c share the time 200 while b has 100, so the expected order b, a, c tests both the time
  // and the tie on did. The seat in c2 must not appear.
  Introduction a = Seat("c1", "did:a", 200);
  Introduction b = Seat("c1", "did:b", 100);
  b.Roles = {};
  Introduction c = Seat("c1", "did:c", 200);
  for (const auto& s : {a, b, c, Seat("c2", "did:z", 1)}) {
    Error err = store().UpsertIntroduction(s);
    ASSERT_FALSE(err) << err.text();
  }
  EXPECT_EQ(QueryInt("SELECT left_at FROM introductions WHERE did = 'did:a'"), 0);
  // Reads the stored text itself, since going through GetIntroduction would hide a mistake that
  // JoinRoles and SplitRoles make in the same way.
  auto roles = [&](const std::string& did) {
    auto c = db().Acquire();
    auto r = (*c)->QueryRow("SELECT roles FROM introductions WHERE did = ?", {did});
    return r->Text(0);
  };
  EXPECT_EQ(roles("did:a"), "admin,mod");
  EXPECT_EQ(roles("did:b"), "");

  auto list = store().ListIntroductions("c1");
  ASSERT_TRUE(list.ok()) << list.error().text();
  EXPECT_EQ(*list, (std::vector<Introduction>{b, a, c}));

  // Differs from the stored seat in time, name, activity, roles and leave fields, so the
  // comparison of whole seats fails if the upsert leaves one of these behind.
  Introduction changed = Seat("c1", "did:a", 300);
  changed.Name = "renamed";
  changed.IsActive = false;
  changed.Roles = {"owner"};
  changed.LeftAt = storage::FromUnixMicro(555);
  changed.LeftReason = "left";
  ASSERT_FALSE(store().UpsertIntroduction(changed));
  EXPECT_EQ(**store().GetIntroduction("c1", "did:a"), changed);
  EXPECT_FALSE(store().GetIntroduction("c1", "did:none")->has_value());
}

TEST_F(KeysTest, FormerSeatHasNoHotKeyButIsStillRead) {
  ASSERT_FALSE(store().UpsertIntroduction(Seat("c1", "did:a", 1)));
  EXPECT_EQ(**store().GetHotPub("c1", "did:a"), "pub-did:a");
  EXPECT_EQ(store().ListActiveIntroductions("c1")->size(), 1u);

  ASSERT_FALSE(store().MarkIntroductionFormer("c1", "did:a", storage::FromUnixMicro(999), "removed",
                                              "did:admin"));
  // There is no such seat: the update matches no row, and that counts as success. The later check
  // shows that it did not create one either.
  ASSERT_FALSE(store().MarkIntroductionFormer("c1", "did:missing", storage::FromUnixMicro(1), "", ""));
  EXPECT_FALSE(store().GetHotPub("c1", "did:a")->has_value());
  EXPECT_FALSE(store().GetHotPub("c1", "did:missing")->has_value());
  EXPECT_TRUE(store().ListActiveIntroductions("c1")->empty());
  // The row outlives the membership, so the reason and the remover can still be read.
  auto seat = store().GetIntroduction("c1", "did:a");
  ASSERT_TRUE(seat.ok() && seat->has_value());
  EXPECT_FALSE((*seat)->IsActive);
  EXPECT_EQ((*seat)->LeftAt, storage::FromUnixMicro(999));
  EXPECT_EQ((*seat)->LeftReason, "removed");
  EXPECT_EQ((*seat)->RemovedBy, "did:admin");
}

TEST_F(KeysTest, MembershipEventsFirstWriteWins) {
  // g and j share the time 10 and are ordered by id, e1 before e2. l has the lowest id, e0, but
  // the latest time, so it must come last; sorting by id alone would put it first.
  storage::MembershipEvent j{"c1", "e2", 10, "J", "did:a", "did:a", "did:i", "first", true, "mod"};
  storage::MembershipEvent g{"c1", "e1", 10, "G", "did:o", "did:o", "", "", false, ""};
  storage::MembershipEvent l{"c1", "e0", 20, "L", "did:a", "did:a", "", "", false, ""};
  for (const auto& ev : {j, g, l}) ASSERT_FALSE(store().SaveMembershipEvent(ev));
  // Same chat and id with another name. The list below must still hold j with the name "first".
  storage::MembershipEvent again = j;
  again.Name = "second";
  ASSERT_FALSE(store().SaveMembershipEvent(again));

  auto list = store().ListMembershipEvents("c1");
  ASSERT_TRUE(list.ok()) << list.error().text();
  EXPECT_EQ(*list, (std::vector<storage::MembershipEvent>{g, j, l}));
  // An ignored repeat leaves the journal fingerprint alone.
  EXPECT_EQ(QueryInt("SELECT membership FROM chat_marks WHERE chat_id = 'c1'"), 3);
}

// One DID's seat events: what it sent, what names it, and the genesis;
// never another member's, nor another chat's.
TEST_F(KeysTest, MembershipEventsOfOneDID) {
  // For did:a the sender lookup finds ja and rb, the subject lookup ja and ia, and the genesis
  // lookup g. Merged by time, with the second ja dropped, this gives g, ja, ia, rb. The event in
  // c2 has the same DID and must stay out.
  storage::MembershipEvent g{"c1", "e1", 5, "G", "did:o", "did:o", "", "", true, ""};
  storage::MembershipEvent ja{"c1", "e2", 10, "J", "did:a", "did:a", "did:o", "", true, ""};
  storage::MembershipEvent jb{"c1", "e3", 11, "J", "did:b", "did:b", "did:o", "", true, ""};
  storage::MembershipEvent ia{"c1", "e4", 12, "I", "did:o", "did:a", "", "", true, "admin"};
  storage::MembershipEvent rb{"c1", "e5", 13, "R", "did:a", "did:b", "", "", true, ""};
  storage::MembershipEvent other{"c2", "e6", 14, "J", "did:a", "did:a", "", "", true, ""};
  for (const auto& ev : {g, ja, jb, ia, rb, other}) ASSERT_FALSE(store().SaveMembershipEvent(ev));

  auto a = store().MembershipEventsOf("c1", "did:a");
  VOX_ASSERT_OK(a);
  EXPECT_EQ(*a, (std::vector<storage::MembershipEvent>{g, ja, ia, rb}));
  auto b = store().MembershipEventsOf("c1", "did:b");
  VOX_ASSERT_OK(b);
  EXPECT_EQ(*b, (std::vector<storage::MembershipEvent>{g, jb, rb}));
  // A DID with no events in the chat still receives the genesis.
  auto none = store().MembershipEventsOf("c1", "did:z");
  VOX_ASSERT_OK(none);
  EXPECT_EQ(*none, (std::vector<storage::MembershipEvent>{g}));
}

TEST_F(KeysTest, ConfigAndPrefixRange) {
  // Reading the unset key first matters, because GetConfig goes through a cache: the later read
  // must give the new value and not the earlier absence.
  EXPECT_FALSE(store().GetConfig("a")->has_value());
  ASSERT_FALSE(store().SetConfig("a", "1"));
  ASSERT_FALSE(store().SetConfig("a", "2"));
  EXPECT_EQ(**store().GetConfig("a"), "2");

  // The keys surround the range of "chat:retention:". The prefix itself belongs to it,
  // "chat:retentio" sorts below it, and "chat:retention;c3" lies just past the excluded bound. The
  // last two keys differ where LIKE would take the underscore for any character.
  for (const char* k : {"chat:retention:c1", "chat:retention:c2", "chat:retention;c3",
                        "chat:retentio", "chat:retention:", "chat:x_y", "chat:xzy"}) {
    ASSERT_FALSE(store().SetConfig(k, std::string("v-") + k));
  }
  auto got = store().ConfigByPrefix("chat:retention:");
  ASSERT_TRUE(got.ok()) << got.error().text();
  std::map<std::string, std::string> want = {{"chat:retention:", "v-chat:retention:"},
                                             {"chat:retention:c1", "v-chat:retention:c1"},
                                             {"chat:retention:c2", "v-chat:retention:c2"}};
  EXPECT_EQ(*got, want);
  // Wildcard characters of LIKE match only themselves.
  EXPECT_EQ(store().ConfigByPrefix("chat:x_")->size(), 1u);

  auto empty = store().ConfigByPrefix("");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().text(), "sqlitestore: пустая приставка — это не группа ключей");
}

// The upper bound of a prefix is found byte by byte from its end: trailing
// 0xFF bytes cannot be raised, so the byte before them is, and a prefix of
// 0xFF bytes only is bounded by one more 0xFF.
TEST_F(KeysTest, PrefixBoundSkipsTrailingFFBytes) {
  // The last literal is split in two because a hex escape takes as many hex digits as follow, and
  // the letter a is one of them.
  for (const char* k : {"a", "a\xFF", "a\xFF\xFF", "a\xFFz", "b", "\xFE", "\xFF", "\xFF\xFF",
                        "\xFF\xFF" "a"}) {
    ASSERT_FALSE(store().SetConfig(k, "v"));
  }
  // The bound of "a\xFF" is "b", so both "a" and "b" stay out. "\xFF\xFF" is bounded by three such
  // bytes, which leaves the shorter "\xFF" below the range. "\xFE" ends at "\xFF", which is itself
  // excluded.
  struct Case {
    std::string prefix;
    std::set<std::string> want;
  } cases[] = {
      {"a\xFF", {"a\xFF", "a\xFF\xFF", "a\xFFz"}},
      {"\xFF\xFF", {"\xFF\xFF", "\xFF\xFF" "a"}},
      {"\xFE", {"\xFE"}},
  };
  for (const auto& tc : cases) {
    auto got = store().ConfigByPrefix(tc.prefix);
    ASSERT_TRUE(got.ok()) << got.error().text();
    std::set<std::string> keys;
    for (const auto& [k, v] : *got) keys.insert(k);
    // PrintToString shows the raw bytes as escapes, so a failing case can be recognised.
    EXPECT_EQ(keys, tc.want) << ::testing::PrintToString(tc.prefix);
  }
}

}  // namespace
}  // namespace vox::sqlitestore
