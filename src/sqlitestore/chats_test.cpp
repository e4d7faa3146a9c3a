/*
 * Tests the chat side of the store through its public calls, with raw SQL where a stored column or
 * a row count has to be seen. Chats, participation and read marks come first, then a write refused
 * inside a batch, saved chat states, and per-chat counters over the journal tables. A test writes
 * through the store, reads back, and compares whole values where it can, so that a field changed
 * by accident shows up as well. The last test reopens the database, since refilling the counters
 * happens only on open.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sqlitestore/store.h"
#include "sqlitestore/testing_fixture.h"

namespace vox::sqlitestore {
namespace VOX_FILE_LOCAL {

using storage::Chat;
using storage::ChatParticipation;
using testing::StoreTest;

// Fills the invite and encryption texts with non-empty values, so a later upsert with empty ones
// can show that they survive. ReadAt is left at its default, because the read mark is set through
// SetChatRead.
Chat MakeChat(const std::string& id, int64_t joinedUs) {
  Chat c;
  c.ID = id;
  c.IsOwner = false;
  c.JoinedAt = storage::FromUnixMicro(joinedUs);
  c.InviteToken = "tok-" + id;
  c.InviterDID = "did:inviter";
  c.EncryptionMode = "enhanced";
  return c;
}

// A failed ASSERT in Upsert leaves only the helper, not the test that called it. Participation
// returns an empty value both on an error and for a chat with no row; only the error is recorded
// as a failure, so the caller's comparison has to catch a missing row.
class ChatsTest : public StoreTest {
 protected:
  void Upsert(const Chat& c) {
    Error err = store().UpsertChat(c);
    ASSERT_FALSE(err) << err.text();
  }
  ChatParticipation Participation(const std::string& chat) {
    auto p = store().GetParticipation(chat);
    EXPECT_TRUE(p.ok()) << p.error().text();
    if (!p.ok() || !p->has_value()) return {};
    return **p;
  }
};

TEST_F(ChatsTest, UpsertMergesAndKeepsJoinTimeAndReadMark) {
  Chat first = MakeChat("c1", 1000);
  Upsert(first);
  ASSERT_FALSE(store().SetChatRead("c1", 50));

  // Carries no texts and a later join time: the merge must take IsOwner from it, keep the stored
  // texts, and keep join time 1000 rather than 9999.
  Chat again;
  again.ID = "c1";
  again.IsOwner = true;
  again.JoinedAt = storage::FromUnixMicro(9999);
  Upsert(again);

  auto got = store().GetChat("c1");
  ASSERT_TRUE(got.ok()) << got.error().text();
  ASSERT_TRUE(got->has_value());
  Chat want = first;
  want.IsOwner = true;
  want.ReadAt = 50;
  EXPECT_EQ(**got, want);

  // Non-empty texts do replace stored ones. InviterDID is still empty here, so did:inviter must
  // stay.
  Chat newer = again;
  newer.InviteToken = "tok2";
  newer.EncryptionMode = "basic";
  Upsert(newer);
  EXPECT_EQ((*store().GetChat("c1"))->InviteToken, "tok2");
  EXPECT_EQ((*store().GetChat("c1"))->EncryptionMode, "basic");
  EXPECT_EQ((*store().GetChat("c1"))->InviterDID, "did:inviter");

  // Empty texts are stored as NULL and read back empty.
  Chat bare;
  bare.ID = "c2";
  Upsert(bare);
  EXPECT_EQ(QueryInt("SELECT invite_token IS NULL AND inviter_did IS NULL FROM chats "
                     "WHERE chat_id = 'c2'"),
            1);
  EXPECT_EQ(**store().GetChat("c2"), bare);
  EXPECT_FALSE(store().GetChat("none")->has_value());
}

// A mark of 40 after 100 is accepted without an error but changes nothing, and marking a chat that
// has no row is no error either.
TEST_F(ChatsTest, ReadMarkOnlyMovesForward) {
  Upsert(MakeChat("c1", 1));
  ASSERT_FALSE(store().SetChatRead("c1", 100));
  ASSERT_FALSE(store().SetChatRead("c1", 40));
  ASSERT_FALSE(store().SetChatRead("missing", 40));
  EXPECT_EQ((*store().GetChat("c1"))->ReadAt, 100);
}

// Chats go in as b, a, c with join times 300, 200, 100. The expected c, a, b matches neither the
// insertion order nor the order of ids, so only sorting by join time passes.
TEST_F(ChatsTest, ListsOldestJoinFirstAndFindsOwnerChat) {
  Upsert(MakeChat("b", 300));
  Chat owned = MakeChat("a", 200);
  owned.IsOwner = true;
  Upsert(owned);
  Upsert(MakeChat("c", 100));
  auto list = store().ListChats();
  ASSERT_TRUE(list.ok()) << list.error().text();
  std::vector<std::string> ids;
  for (const auto& c : *list) ids.push_back(c.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"c", "a", "b"}));
  EXPECT_EQ((*store().GetOwnerChat())->ID, "a");
}

// Each participation is written before its chat exists, then the chat is upserted. Only "gone"
// turns into "member", with both numbers cleared to 0; the other states keep theirs. A chat with
// no participation row gets a "member" one.
TEST_F(ChatsTest, UpsertRevivesOnlyAGoneParticipation) {
  struct Case {
    ChatParticipation before;
    ChatParticipation after;
  } cases[] = {
      {{"gone", 10, 20}, {"member", 0, 0}},
      {{"leaving", 10, 20}, {"leaving", 10, 20}},
      {{"departed", 5, 6}, {"departed", 5, 6}},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string id = "c" + std::to_string(n++);
    ASSERT_FALSE(store().SetParticipation(id, c.before));
    Upsert(MakeChat(id, 1));
    EXPECT_EQ(Participation(id), c.after) << c.before.State;
  }
  Upsert(MakeChat("fresh", 1));
  EXPECT_EQ(Participation("fresh"), (ChatParticipation{"member", 0, 0}));

  auto none = store().GetParticipation("none");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
}

TEST_F(ChatsTest, ChatWriteInsideBatchIsRefused) {
  Error inner;
  // The refusal is kept in inner and the callback returns success, so the batch itself commits.
  // The zero counts then show that the refused call left neither a chat nor a participation row.
  Error err = store().RunBatch([&](storage::Store& b) -> Error {
    inner = b.UpsertChat(MakeChat("c1", 1));
    return {};
  });
  ASSERT_FALSE(err) << err.text();
  EXPECT_TRUE(Is(inner, kErrDurableInBatch));
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM chats"), 0);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM chat_participation"), 0);
}

TEST_F(ChatsTest, ChatStatesRoundTripAndOverwrite) {
  storage::ChatState s;
  s.ChatID = "c1";
  s.LastTS = 11;
  s.LastText = "привет";
  s.LastAuthor = "did:a";
  s.LastItem = "";
  s.Unread = 3;
  s.ReadAt = 4;
  s.ReceiptRead = 5;
  s.Mark = {6, 7, 8, 9, 10, 11};
  s.UnreadFrom = 12;
  ASSERT_FALSE(store().PutChatState(s));
  auto states = store().ChatStates();
  ASSERT_TRUE(states.ok()) << states.error().text();
  EXPECT_EQ(*states, (std::map<std::string, storage::ChatState>{{"c1", s}}));

  // Goes from an empty LastItem to a filled one and from 3 unread to 0: a zero must overwrite the
  // stored number, not be taken as unset.
  storage::ChatState next = s;
  next.LastItem = "{\"id\":\"m\"}";
  next.Unread = 0;
  next.Mark.TimelineRows = 99;
  ASSERT_FALSE(store().PutChatState(next));
  EXPECT_EQ((*store().ChatStates())["c1"], next);
}

// The envelope with time 10 arrives after the one with time 30, so the mark must hold the largest
// time, 30, not the latest written. A chat known only by a key gets a mark too.
TEST_F(ChatsTest, JournalMarksFollowTheWrites) {
  ASSERT_FALSE(store().SaveRawEnvelope({"e1", "c1", 30, "{}", "recv", "M", "did:a", 0}));
  ASSERT_FALSE(store().SaveRawEnvelope({"e2", "c1", 10, "{}", "recv", "M", "did:a", 0}));
  ASSERT_FALSE(store().MarkEnvelopeRejected("c1", "e2", "r"));
  ASSERT_FALSE(store().SaveChatKey({"k", "keysonly", "meta", "{}", 1, {}}));
  auto marks = store().ChatJournalMarks();
  ASSERT_TRUE(marks.ok()) << marks.error().text();
  EXPECT_EQ((*marks)["c1"], (storage::ChatJournalMark{2, 30, 1, 0, 0, 0}));
  EXPECT_EQ((*marks)["keysonly"], (storage::ChatJournalMark{0, 0, 0, 0, 1, 0}));
}

TEST_F(ChatsTest, EmptyMarksAreRefilledOnOpen) {
  ASSERT_FALSE(store().SaveRawEnvelope({"e1", "c1", 30, "{}", "recv", "M", "did:a", 0}));
  ASSERT_FALSE(store().SaveRawEnvelope({"e2", "c1", 40, "{}", "recv", "M", "did:a", 0}));
  ASSERT_FALSE(store().MarkEnvelopeRejected("c1", "e2", "r"));
  ASSERT_FALSE(store().SaveMembershipEvent({"c1", "e1", 30, "J", "a", "a", "", "", false, ""}));
  ASSERT_FALSE(store().SaveChatKey({"k", "c2", "meta", "{}", 1, {}}));
  ExecSQL("INSERT INTO timeline_events (chat_id, event_id, pos, ts, type, sender, payload) "
          "VALUES ('c1', 'e1', 30, 30, 'M', 'a', '')");
  // A replaced key makes the trigger counter differ from the row count.
  ASSERT_FALSE(store().SaveChatKey({"k", "c2", "meta", "{}", 2, {}}));
  // The recount has to be taken before the marks are deleted: it is what the refill on open is
  // compared with. The key saved twice is one row, hence Keys is 1 at the end.
  auto counted = store().recountJournalMarks();
  ASSERT_TRUE(counted.ok()) << counted.error().text();

  ExecSQL("DELETE FROM chat_marks");
  temp().Reopen();
  auto marks = store().ChatJournalMarks();
  ASSERT_TRUE(marks.ok()) << marks.error().text();
  EXPECT_EQ(*marks, *counted);
  EXPECT_EQ((*marks)["c1"], (storage::ChatJournalMark{2, 40, 1, 1, 0, 1}));
  EXPECT_EQ((*marks)["c2"].Keys, 1);
}

}  // namespace
}  // namespace vox::sqlitestore
