/*
 * Checks what deleting a chat, retiring it and cutting it by age leave in the database. The tests
 * write rows straight into the tables, run one removal through the store and count what remains,
 * usually with a second chat, or rows at the edge of the cut, that must survive. Failing removals
 * are checked the same way: the rows must be as they were. The expected counts depend on exactly
 * what the fixture's helpers insert, so a row added there changes the numbers in the tests.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sqlitestore/store.h"
#include "sqlitestore/testing_fixture.h"

namespace vox::sqlitestore {
namespace VOX_FILE_LOCAL {

using testing::StoreTest;

class RemovalTest : public StoreTest {
 protected:
  // Rows are written with plain statements: what is under test is what the
  // removal leaves, whoever wrote the rows.
  void Envelope(const std::string& id, const std::string& chat, int64_t ts, const std::string& type) {
    // The envelope body is a placeholder: the removals choose log rows by chat, time and type
    // alone. An empty type stands for one not read yet; the cut treats NULL and the empty string
    // alike.
    ExecSQL("INSERT INTO raw_envelopes (envelope_id, chat_id, ts, envelope, event_type) "
            "VALUES (?, ?, ?, '{}', ?)",
            {id, chat, ts, type});
  }
  // chunks is the JSON text of a list of chunk hashes and is stored as given, so a test can pass
  // broken text to make the orphan scan fail.
  void File(const std::string& id, const std::string& chat, int64_t ts, const std::string& chunks) {
    ExecSQL("INSERT INTO files (file_id, chat_id, name, mime, size, ek, iv, hash, chunks, "
            "chunk_size, ts) VALUES (?, ?, 'n', 'm', 1, 'ek', 'iv', 'h', ?, 1, ?)",
            {id, chat, chunks, ts});
  }
  // bytes is the stored length, which the retention cut adds up in Erased when it removes the
  // chunk.
  void Chunk(const std::string& hash, int bytes) {
    ExecSQL("INSERT INTO blob_chunks (hash, data, stored_at) VALUES (?, ?, 0)",
            {hash, Blob{std::string(bytes, 'x')}});
  }
  void Timeline(const std::string& chat, const std::string& id, int64_t ts, const std::string& type) {
    // ts is bound twice, as the position and as the time, so rows lie in the order of their times.
    ExecSQL("INSERT INTO timeline_events (chat_id, event_id, pos, ts, type, sender, payload) "
            "VALUES (?, ?, ?, ?, ?, 'did:a', '')",
            {chat, id, ts, ts, type});
  }
  // One row in every table a chat has.
  void Populate(const std::string& chat) {
    // Row ids begin with the chat's name, so that two chats can be populated side by side without
    // clashing. No files row is made here: tests that need files or chunks add their own.
    ExecSQL("INSERT INTO chats (chat_id, joined_at) VALUES (?, 1)", {chat});
    // The times 7 and 8 differ from the zeros that a delete inserts for a chat without a row,
    // which shows whether an existing row kept its own.
    ExecSQL("INSERT INTO chat_participation (chat_id, state, since, left_at) VALUES (?, 'member', 7, 8)",
            {chat});
    // Two keys of different types, because a retire removes the content key and leaves the other,
    // while a delete removes both.
    ExecSQL("INSERT INTO chat_keys (id, chat_id, key_type, jwk, created_at) VALUES (?, ?, 'meta', '', 0)",
            {chat + "-meta", chat});
    ExecSQL("INSERT INTO chat_keys (id, chat_id, key_type, jwk, created_at) VALUES (?, ?, 'content', '', 0)",
            {chat + "-content", chat});
    ExecSQL("INSERT INTO introductions (chat_id, did, hot_pub, name, introduced_at) "
            "VALUES (?, 'did:a', '', '', 0)",
            {chat});
    ExecSQL("INSERT INTO membership_events (chat_id, event_id, ts, type, sender, subject) "
            "VALUES (?, 'j', 1, 'J', 'a', 'a')",
            {chat});
    ExecSQL("INSERT INTO quarantine (envelope_id, chat_id, envelope, reason, received_at) "
            "VALUES (?, ?, '{}', 'r', 0)",
            {chat + "-q", chat});
    ExecSQL("INSERT INTO collection_declarations (id, chat_id, owner, name, declaration) "
            "VALUES (?, ?, 'o', 'n', '')",
            {chat + "-d", chat});
    ExecSQL("INSERT INTO collection_records (id, chat_id, owner, name, rkey, chunk, ts, author, "
            "envelope) VALUES (?, ?, 'o', 'n', 'k', 0, 1, 'a', '')",
            {chat + "-r", chat});
    ExecSQL("INSERT INTO collection_values (chat_id, owner, name, vkey, pointer, state, ts, author, "
            "record_id) VALUES (?, 'o', 'n', 'k', '', '', 1, 'a', '')",
            {chat});
    ExecSQL("INSERT INTO collection_set_aside (id, chat_id, owner, name, rkey, chunk, ts, author, "
            "envelope) VALUES (?, ?, 'o', 'n', 'k', 0, 0, 'a', '')",
            {chat + "-aside", chat});
    ExecSQL("INSERT INTO chunk_sources (file_id, chat_id, source, link_id, src_size, src_mod_ms, "
            "chunk_size) VALUES (?, ?, '/src', 'l', 1, 1, 1)",
            {chat + "-placed", chat});
    // A place has no chat column and belongs to the chat only through the file id it shares with
    // the source row above. The removal finds places through that source row, so it must delete
    // them before the sources.
    ExecSQL("INSERT INTO chunk_places (hash, file_id, chunk_index, plain_off, plain_len) "
            "VALUES (?, ?, 0, 0, 1)",
            {chat + "-place", chat + "-placed"});
    Timeline(chat, chat + "-t", 10, "M");
    ExecSQL("INSERT INTO timeline_terms (chat_id, term, unit_id, event_id, pos) VALUES (?, 't', 'u', 'e', 1)",
            {chat});
    ExecSQL("INSERT INTO receipts (chat_id, message_id, reader, read_at, event_id) "
            "VALUES (?, 'm', 'r', 1, 'e')",
            {chat});
    ExecSQL("INSERT INTO chat_state (chat_id, last_text) VALUES (?, 'secret text')", {chat});
    ExecSQL("INSERT INTO pending_sends (id, chat_id, text, payload, pressed_at) VALUES (?, ?, 't', 'p', 1)",
            {chat + "-p", chat});
    // No removal statement names this table; the row is here to show that it stays.
    ExecSQL("INSERT INTO folder_links (id, chat_id, path, created_at) VALUES (?, ?, '/f', 1)",
            {chat + "-link", chat});
    // Four log rows of different types, all at time 10, so a retire can keep some of them by type.
    for (const char* t : {"G", "J", "L", "M"}) Envelope(chat + "-" + t, chat, 10, t);
  }
  int64_t Rows(const std::string& table, const std::string& chat) {
    // A table name cannot be bound as a parameter, so it is joined into the text. The table must
    // have a chat_id column, which is why chunk_places is counted by file id in the tests.
    return QueryInt("SELECT COUNT(*) FROM " + table + " WHERE chat_id = ?", {chat});
  }
  std::vector<std::string> LoggedTypes(const std::string& chat) {
    std::vector<std::string> out;
    auto c = db().Acquire();
    // Sorted by type, so the expected lists do not depend on the order of insertion; equal types
    // appear once for each row.
    auto r = (*c)->Query("SELECT event_type FROM raw_envelopes WHERE chat_id = ? ORDER BY event_type",
                         {chat});
    while (r.ok() && *r->Next()) out.push_back(r->Text(0));
    return out;
  }
};

TEST_F(RemovalTest, DeleteChatRemovesEverythingOfTheChatOnly) {
  Populate("c1");
  Populate("c2");
  // Without this row the later delete of c2 has to insert a participation row, while the delete of
  // c1 updates an existing one. Both branches of that statement are run.
  ExecSQL("DELETE FROM chat_participation WHERE chat_id = 'c2'");
  Error err = store().DeleteChat("c1");
  ASSERT_FALSE(err) << err.text();

  for (const char* table :
       {"chats", "chat_keys", "introductions", "membership_events", "quarantine",
        "collection_declarations", "collection_records", "collection_values",
        "collection_set_aside", "chunk_sources", "timeline_events", "timeline_terms", "receipts", "chat_state", "pending_sends",
        "raw_envelopes"}) {
    EXPECT_EQ(Rows(table, "c1"), 0) << table;
    std::string t = table;
    // The other chat must keep what Populate gave it: two keys, four envelopes and one row in each
    // other table listed.
    EXPECT_EQ(Rows(table, "c2"), t == "chat_keys" ? 2 : t == "raw_envelopes" ? 4 : 1) << table;
  }
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM chunk_places WHERE file_id = 'c1-placed'"), 0);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM chunk_places WHERE file_id = 'c2-placed'"), 1);
  // Folder links belong to the folder side and stay.
  EXPECT_EQ(Rows("folder_links", "c1"), 1);

  // The participation row says "gone" and keeps its times.
  EXPECT_EQ(**store().GetParticipation("c1"), (storage::ChatParticipation{"gone", 7, 8}));
  // The journal counters dropped through the delete triggers.
  auto marks = store().ChatJournalMarks();
  ASSERT_TRUE(marks.ok());
  // Indexing the map creates a default mark when the chat has none, so a missing mark and one with
  // all counters at zero both pass.
  EXPECT_EQ((*marks)["c1"], storage::ChatJournalMark{});

  // A chat without a participation row gets a "gone" one.
  ASSERT_FALSE(store().DeleteChat("c2"));
  EXPECT_EQ(**store().GetParticipation("c2"), (storage::ChatParticipation{"gone", 0, 0}));
}

// The chat's own chunks are {shared, mine} and those listed elsewhere are {shared}; the
// difference, {mine}, is what may be deleted.
TEST_F(RemovalTest, DeleteChatLeavesChunksThatAnotherChatStillLists) {
  File("f1", "c1", 5, R"(["shared","mine"])");
  File("f2", "c2", 5, R"(["shared"])");
  Chunk("shared", 3);
  Chunk("mine", 4);
  ASSERT_FALSE(store().DeleteChat("c1"));
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM files WHERE chat_id = 'c1'"), 0);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM blob_chunks WHERE hash = 'shared'"), 1);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM blob_chunks WHERE hash = 'mine'"), 0);
}

TEST_F(RemovalTest, FailedClearLeavesTheChatAsItWas) {
  Populate("c1");
  // The orphan scan parses this list before the first delete statement runs, so the error comes
  // back with the chat still whole.
  File("f1", "c1", 5, "not json");
  // Both kinds of clearing share this path. The second round relies on the first having left the
  // rows in place.
  for (int retire = 0; retire < 2; ++retire) {
    Error err = retire ? store().RetireChat("c1", [](const std::string&) { return false; })
                       : store().DeleteChat("c1");
    EXPECT_TRUE(err) << retire;
    EXPECT_EQ(Rows("files", "c1"), 1);
    EXPECT_EQ(Rows("raw_envelopes", "c1"), 4);
    EXPECT_EQ(Rows("chats", "c1"), 1);
  }
}

TEST_F(RemovalTest, RetireKeepsTheMembershipStream) {
  Populate("c1");
  // Of the four logged types G, J, L and M, the predicate keeps J and L, so the log shrinks to two
  // rows.
  auto keep = [](const std::string& t) { return t == "J" || t == "L"; };
  Error err = store().RetireChat("c1", keep);
  ASSERT_FALSE(err) << err.text();

  EXPECT_EQ(LoggedTypes("c1"), (std::vector<std::string>{"J", "L"}));
  // These tables are cleared by the statements before kFullDeleteFrom, which run for a retire as
  // well as for a delete.
  for (const char* gone : {"timeline_events", "quarantine", "collection_records",
                           "collection_values", "collection_set_aside", "chunk_sources"}) {
    EXPECT_EQ(Rows(gone, "c1"), 0) << gone;
  }
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM chat_keys WHERE chat_id = 'c1' AND key_type = 'content'"), 0);
  // These rows are named only by statements from kFullDeleteFrom on, so a retire must leave them.
  // Moving a statement across that index changes this list.
  for (const char* kept : {"chats", "introductions", "membership_events", "collection_declarations",
                           "chat_state", "pending_sends"}) {
    EXPECT_EQ(Rows(kept, "c1"), 1) << kept;
  }
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM chat_keys WHERE chat_id = 'c1' AND key_type = 'meta'"), 1);
  // The "gone" mark also belongs to the full delete: after a retire both the state and the times
  // are unchanged.
  EXPECT_EQ(**store().GetParticipation("c1"), (storage::ChatParticipation{"member", 7, 8}));
}

// The cut is 100 and takes rows with 0 < ts < 100. Around it stand times 0, 50, 100 and 150, kept
// types, an empty type and another chat; of the envelopes only m-old meets every condition.
TEST_F(RemovalTest, RetentionCutKeepsKeptAndUnreadTypes) {
  Envelope("g", "c1", 50, "G");
  Envelope("sc", "c1", 50, "SC");
  // The rest of the membership stream: class declarations, access changes
  // and chain links that later devices need to assemble the chat.
  Envelope("cm", "c1", 50, "CM");
  Envelope("ac", "c1", 50, "AC");
  Envelope("ck", "c1", 50, "CK");
  Envelope("m-old", "c1", 50, "M");
  // A time of zero is not taken as old: the cut asks for ts above zero, so this row stays although
  // 0 is less than 100.
  Envelope("m-zero", "c1", 0, "M");
  Envelope("blank", "c1", 50, "");
  Envelope("m-new", "c1", 150, "M");
  // Exactly at the cut: the comparison is strict, so the row stays.
  Envelope("m-cut", "c1", 100, "M");
  Envelope("other", "c2", 50, "M");
  // The kept types protect log rows only. The timeline is cut by time alone, so this row goes
  // although the envelope g of the same type stays.
  Timeline("c1", "t-old", 50, "G");
  Timeline("c1", "t-zero", 0, "M");
  Timeline("c1", "t-new", 150, "M");
  // The words and receipts of an erased message go with its row.
  Timeline("c1", "t-said", 60, "M");
  // The same word and receipt for an erased message and for a kept one, so that the checks show
  // they follow their message and are not cleared for the whole chat.
  for (const char* id : {"t-said", "t-new"}) {
    ExecSQL("INSERT INTO timeline_terms (chat_id, term, unit_id, event_id, pos) VALUES ('c1', 'w', ?, ?, 1)",
            {std::string(id), std::string(id)});
    ExecSQL("INSERT INTO receipts (chat_id, message_id, reader, read_at, event_id) "
            "VALUES ('c1', ?, 'did:b', 1, 'rr')",
            {std::string(id)});
  }
  // The same event id in another chat: the delete is bound to the chat as well as the event, so
  // this word must stay.
  ExecSQL("INSERT INTO timeline_terms (chat_id, term, unit_id, event_id, pos) VALUES ('c2', 'w', 't-said', 't-said', 1)");

  storage::Erased erased;
  Error err = store().EraseChatBefore("c1", 100, erased);
  ASSERT_FALSE(err) << err.text();
  // One envelope, m-old, and two timeline rows, t-old and t-said. The words and receipts removed
  // with them are not counted, and there were no files.
  EXPECT_EQ(erased, (storage::Erased{1, 2, 0, 0, 0}));
  // An envelope whose type is not read yet may be of a kept type: it stays.
  EXPECT_EQ(LoggedTypes("c1"),
            (std::vector<std::string>{"", "AC", "CK", "CM", "G", "M", "M", "M", "SC"}));
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM timeline_terms WHERE chat_id = 'c1' AND event_id = 't-said'"), 0);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM timeline_terms WHERE chat_id = 'c1' AND event_id = 't-new'"), 1);
  EXPECT_EQ(Rows("timeline_terms", "c2"), 1);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM receipts WHERE chat_id = 'c1' AND message_id = 't-said'"), 0);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM receipts WHERE chat_id = 'c1' AND message_id = 't-new'"), 1);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM raw_envelopes WHERE envelope_id = 'm-old'"), 0);
  EXPECT_EQ(Rows("raw_envelopes", "c2"), 1);
  // Four timeline rows were written and two erased, which leaves t-zero and t-new.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM timeline_events WHERE chat_id = 'c1'"), 2);
  // Ten envelopes were logged for c1 and one was deleted, so the stored counter must have followed
  // the delete down to nine.
  EXPECT_EQ(QueryInt("SELECT envelopes FROM chat_marks WHERE chat_id = 'c1'"), 9);
}

// With the cut at 100 the files old and missing-bytes go. They list {a, b, shared, nobytes}, and
// the remaining files still list shared, so the orphans are a, b and nobytes.
TEST_F(RemovalTest, RetentionCutRemovesOldFilesAndTheirOwnChunks) {
  File("old", "c1", 50, R"(["a","b","shared"])");
  // Its chunk has no row in blob_chunks: it still counts as a removed chunk but adds no bytes.
  File("missing-bytes", "c1", 60, R"(["nobytes"])");
  File("new", "c1", 150, R"(["shared"])");
  File("zero", "c1", 0, R"(["z"])");
  File("other", "c2", 10, R"(["b2"])");
  Chunk("a", 3);
  Chunk("b", 5);
  Chunk("shared", 7);
  ExecSQL("INSERT INTO chunk_sources (file_id, chat_id, source, link_id, src_size, src_mod_ms, "
          "chunk_size) VALUES ('old', 'c1', '/s', 'l', 1, 1, 1)");
  ExecSQL("INSERT INTO chunk_places (hash, file_id, chunk_index, plain_off, plain_len) "
          "VALUES ('a', 'old', 0, 0, 1)");

  storage::Erased erased;
  Error err = store().EraseChatBefore("c1", 100, erased);
  ASSERT_FALSE(err) << err.text();
  // Two files, three chunks and 3 + 5 = 8 bytes; no envelopes or timeline rows were written in
  // this test.
  EXPECT_EQ(erased, (storage::Erased{0, 0, 2, 3, 8}));
  // The files new, zero and other remain: one is later than the cut, one has no time and one
  // belongs to another chat.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM files"), 3);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM blob_chunks WHERE hash = 'shared'"), 1);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM blob_chunks"), 1);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM chunk_sources"), 0);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM chunk_places"), 0);
}

TEST_F(RemovalTest, RetentionCutWithoutChatOrCutChangesNothing) {
  Envelope("m", "c1", 50, "M");
  struct Case {
    std::string chat;
    int64_t cut;
  } cases[] = {{"", 100}, {"c1", 0}, {"c1", -5}};
  for (const auto& c : cases) {
    // Filled with nines to show that the result is reset even when the call returns before opening
    // a transaction.
    storage::Erased erased{9, 9, 9, 9, 9};
    Error err = store().EraseChatBefore(c.chat, c.cut, erased);
    ASSERT_FALSE(err) << err.text();
    EXPECT_TRUE(erased.Empty());
  }
  EXPECT_EQ(Rows("raw_envelopes", "c1"), 1);
}

TEST_F(RemovalTest, FailedRetentionCutIsRolledBack) {
  Envelope("m", "c1", 50, "M");
  // The broken list belongs to another chat, yet it stops the cut of c1: the scan reads the files
  // of all chats to learn which chunks are still in use.
  File("bad", "c2", 10, "{");
  storage::Erased erased;
  Error err = store().EraseChatBefore("c1", 100, erased);
  ASSERT_TRUE(err);
  // The scan fails before anything is deleted or counted, so the result is still as it was reset
  // at the start.
  EXPECT_TRUE(erased.Empty());
  EXPECT_EQ(Rows("raw_envelopes", "c1"), 1);
}

TEST_F(RemovalTest, RemovalsRefuseToRunInsideABatch) {
  Populate("c1");
  Error del, erase;
  // Both errors are carried out of the body, which itself returns success. The batch therefore
  // ends normally, and the refusals are checked apart from its own result.
  Error err = store().RunBatch([&](storage::Store& b) -> Error {
    del = b.DeleteChat("c1");
    storage::Erased erased;
    erase = b.EraseChatBefore("c1", 100, erased);
    return {};
  });
  ASSERT_FALSE(err) << err.text();
  // The removals ask for a write connection of their own, and inside a batch that is refused with
  // this error before any row is touched.
  EXPECT_TRUE(Is(del, kErrOtherConnectionInBatch)) << del.text();
  EXPECT_TRUE(Is(erase, kErrOtherConnectionInBatch)) << erase.text();
  EXPECT_EQ(Rows("chats", "c1"), 1);
}

}  // namespace
}  // namespace vox::sqlitestore
