/*
 * Exercises the store's collection tables through its public calls: declarations, records, values,
 * and records set aside. Each test writes rows under one chat, usually with a twin in another chat
 * or under another name, then reads back to check what changed and what stayed. Writes return an
 * Error that tests true on failure, so ASSERT_FALSE around a call means it succeeded. Reads return
 * a Result, checked with ok() before it is dereferenced. Raw SQL counts look at a table where the
 * chat-scoped reads could not show the row.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "sqlitestore/store.h"
#include "sqlitestore/testing_fixture.h"

namespace vox::sqlitestore {
namespace VOX_FILE_LOCAL {

using storage::CollectionDeclaration;
using storage::CollectionRecord;
using storage::CollectionValue;
using storage::StringList;
using testing::StoreTest;

const std::string kChat = "chat1";

// The fields are filled by position, so their order here must match the struct. Key and envelope
// derive from the id: "r1" gives "k-r1" and "env-r1", which keeps the records of one test
// distinct.
CollectionRecord Rec(const std::string& id, int64_t ts, const std::string& name = "list",
                     const std::string& chat = kChat) {
  return {chat, id, "did:owner", name, "k-" + id, 0, ts, "did:author", "env-" + id, "-"};
}

// Keeps order and duplicates, so comparing its result checks the sequence of a read and not just
// its membership.
StringList IDs(const std::vector<CollectionRecord>& recs) {
  StringList out;
  for (const auto& r : recs) out.push_back(r.ID);
  return out;
}

class CollectionsTest : public StoreTest {};

TEST_F(CollectionsTest, FirstDeclarationOfAnIdStays) {
  // d2 goes in before d1, so the expected d1, d2 cannot come from insertion order.
  ASSERT_FALSE(store().PutCollectionDeclaration({kChat, "d2", "did:o", "b", "{\"v\":1}"}));
  ASSERT_FALSE(store().PutCollectionDeclaration({kChat, "d1", "did:o", "a", "{\"v\":1}"}));
  // Repeating d1 with other contents reports success yet changes nothing: the read below still
  // shows did:o, "a" and v 1.
  ASSERT_FALSE(store().PutCollectionDeclaration({kChat, "d1", "did:x", "z", "{\"v\":2}"}));
  ASSERT_FALSE(store().PutCollectionDeclaration({"chat2", "d3", "did:o", "c", "{}"}));
  // An id is named within its chat.
  ASSERT_FALSE(store().PutCollectionDeclaration({"chat2", "d1", "did:y", "y", "{}"}));
  EXPECT_EQ(store().CollectionDeclarations("chat2").value().size(), 2u);
  auto got = store().CollectionDeclarations(kChat);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, (std::vector<CollectionDeclaration>{{kChat, "d1", "did:o", "a", "{\"v\":1}"},
                                                       {kChat, "d2", "did:o", "b", "{\"v\":1}"}}));
}

// Forgetting declarations by id touches the named chat's rows only, and
// moves the mark their cache is kept under.
TEST_F(CollectionsTest, DeclarationsAreForgottenByIdWithinTheirChat) {
  ASSERT_FALSE(store().PutCollectionDeclaration({kChat, "d1", "did:o", "a", "{}"}));
  ASSERT_FALSE(store().PutCollectionDeclaration({kChat, "d2", "did:o", "a", "{}"}));
  ASSERT_FALSE(store().PutCollectionDeclaration({"chat2", "d1", "did:o", "a", "{}"}));
  const auto mark = store().CollectionDeclarationsMark(kChat).value();
  // An id with no row, "ghost", is passed over without an error.
  ASSERT_FALSE(store().DeleteCollectionDeclarations(kChat, {"d1", "ghost"}));
  EXPECT_EQ(store().CollectionDeclarations(kChat).value(),
            (std::vector<CollectionDeclaration>{{kChat, "d2", "did:o", "a", "{}"}}));
  EXPECT_EQ(store().CollectionDeclarations("chat2").value().size(), 1u);
  // Only inequality is checked; the mark's value carries no meaning for the test.
  EXPECT_NE(store().CollectionDeclarationsMark(kChat).value(), mark);
  ASSERT_FALSE(store().DeleteCollectionDeclarations(kChat, {}));
}

TEST_F(CollectionsTest, RecordRewriteChangesOnlyChunkAndEnvelope) {
  CollectionRecord first = Rec("r1", 100);
  first.Chunk = -1;
  ASSERT_FALSE(store().PutCollectionRecord(first));
  CollectionRecord again = first;
  again.Chunk = 3;
  again.Envelope = "env-new";
  ASSERT_FALSE(store().PutCollectionRecord(again));
  auto got = store().CollectionRecordsByIDs(kChat, {"r1"});
  ASSERT_TRUE(got.ok()) << got.error().text();
  // Whole records are compared, so this shows both that Chunk and Envelope took the new values and
  // that every other field survived.
  EXPECT_EQ(*got, std::vector<CollectionRecord>{again});

  // The id under another collection, key, author or time is refused and
  // the row stays; another chat's row of that id is its own.
  for (auto change : std::vector<void (*)(CollectionRecord&)>{
           [](CollectionRecord& r) { r.Name = "other"; },
           [](CollectionRecord& r) { r.Owner = "did:x"; },
           [](CollectionRecord& r) { r.Key = "k-new"; },
           [](CollectionRecord& r) { r.Author = "did:new"; },
           [](CollectionRecord& r) { r.TS = 999; }}) {
    // Each case starts again from the stored row, so just one identifying field differs. The
    // changed envelope would give away a refused write that still reached the row.
    CollectionRecord over = again;
    change(over);
    over.Envelope = "env-over";
    // True means an error came back, so here the refusal is what passes.
    EXPECT_TRUE(store().PutCollectionRecord(over));
  }
  EXPECT_EQ(store().CollectionRecordsByIDs(kChat, {"r1"}).value(), std::vector<CollectionRecord>{again});
  // Its time, 5 against 100, would be refused within kChat; chat2 accepts it because the id is
  // taken per chat.
  CollectionRecord elsewhere = Rec("r1", 5, "list", "chat2");
  ASSERT_FALSE(store().PutCollectionRecord(elsewhere));
  EXPECT_EQ(store().CollectionRecordsByIDs("chat2", {"r1"}).value(),
            std::vector<CollectionRecord>{elsewhere});
  EXPECT_EQ(store().CollectionRecordsByIDs(kChat, {"r1"}).value(), std::vector<CollectionRecord>{again});
}

TEST_F(CollectionsTest, RecordReadsOrderAndFilter) {
  // c is written before b at the same time, so b coming first below must come from the id
  // tie-break.
  ASSERT_FALSE(store().PutCollectionRecord(Rec("c", 5)));
  ASSERT_FALSE(store().PutCollectionRecord(Rec("b", 5)));
  ASSERT_FALSE(store().PutCollectionRecord(Rec("a", 9)));
  ASSERT_FALSE(store().PutCollectionRecord(Rec("z", 1, "settings")));
  ASSERT_FALSE(store().PutCollectionRecord(Rec("o", 1, "list", "chat2")));

  auto coll = store().CollectionRecords(kChat, "did:owner", "list");
  ASSERT_TRUE(coll.ok());
  EXPECT_EQ(IDs(*coll), (StringList{"b", "c", "a"}));  // equal ts: id ascending
  auto all = store().ChatCollectionRecords(kChat);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(IDs(*all), (StringList{"z", "b", "c", "a"}));

  // Lookup by ids follows the list asked for: a (ts 9) precedes b (ts 5), a repeated id is
  // answered twice, and an unknown one is skipped.
  struct Case {
    StringList ids, want;
  } cases[] = {
      {{"c", "missing", "c"}, {"c", "c"}},
      {{"a", "b"}, {"a", "b"}},
      {{"o"}, {}},  // another chat's record
      {{}, {}},
  };
  for (const auto& tc : cases) {
    auto got = store().CollectionRecordsByIDs(kChat, tc.ids);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(IDs(*got), tc.want) << ::testing::PrintToString(tc.ids);
  }

  ASSERT_FALSE(store().DeleteCollectionRecords(kChat, {"o", "b", "missing"}));
  // Counted across chats, since a read of kChat would miss "o" whether or not it was deleted.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM collection_records WHERE id = 'o'"), 1);
  all = store().ChatCollectionRecords(kChat);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(IDs(*all), (StringList{"z", "c", "a"}));
}

TEST_F(CollectionsTest, ValuesOverwriteOrderAndCut) {
  auto val = [](const std::string& key, int64_t ts, const std::string& state = "{}") {
    return CollectionValue{kChat, "did:o", "marks", key, "null", state, ts, "did:a", "r-" + key};
  };
  ASSERT_FALSE(store().PutCollectionValue(val("b", 100)));
  ASSERT_FALSE(store().PutCollectionValue(val("A", 99)));
  ASSERT_FALSE(store().PutCollectionValue(val("a", 50)));
  // Same key as the value at time 50, so it replaces that row whole, time included.
  CollectionValue newer{kChat, "did:o", "marks", "a", "{\"p\":1}", "{\"s\":2}", 150, "did:b", "r9"};
  ASSERT_FALSE(store().PutCollectionValue(newer));
  CollectionValue elsewhere = val("b", 1);
  elsewhere.Name = "other";
  ASSERT_FALSE(store().PutCollectionValue(elsewhere));

  auto got = store().CollectionValues(kChat, "did:o", "marks");
  ASSERT_TRUE(got.ok()) << got.error().text();
  // Keys sort by bytes, upper case first: A, a, b, although their times run 99, 150, 100. "A" and
  // "a" are separate keys.
  EXPECT_EQ(*got, (std::vector<CollectionValue>{val("A", 99), newer, val("b", 100)}));

  // The cut is exclusive: 99 goes and 100 stays. Key "a" survives because its time is now 150, and
  // the value named "other" stays at time 1 because the cut is limited to "marks".
  ASSERT_FALSE(store().DeleteCollectionValuesBefore(kChat, "did:o", "marks", 100));
  got = store().CollectionValues(kChat, "did:o", "marks");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, (std::vector<CollectionValue>{newer, val("b", 100)}));
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM collection_values WHERE name = 'other'"), 1);

  ASSERT_FALSE(store().DeleteCollectionValue(kChat, "did:o", "marks", "a"));
  ASSERT_FALSE(store().DeleteCollectionValue(kChat, "did:o", "marks", "missing"));
  got = store().CollectionValues(kChat, "did:o", "marks");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, std::vector<CollectionValue>{val("b", 100)});
}

// Another writer holding the lock makes the setting aside wait, not fail:
// a connection that still held its own read when it came to write could
// not wait (SQLite answers "database is locked" at once to a reader that
// would become a writer).
TEST_F(CollectionsTest, SetAsideWaitsOutAnotherWriter) {
  ASSERT_FALSE(store().PutCollectionRecord(Rec("r1", 10)));
  ASSERT_FALSE(store().PutCollectionRecord(Rec("r2", 20)));
  auto other = Conn::Open(temp().dbPath(), false);
  ASSERT_TRUE(other.ok()) << other.error().text();
  // IMMEDIATE takes the write lock at once, before any statement writes, so the store meets a held
  // lock from its first attempt.
  ASSERT_FALSE((*other)->ExecScript("BEGIN IMMEDIATE"));
  // The commit has to come from a second thread, because this one is blocked inside the call below
  // until the lock is released.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE((*other)->ExecScript("COMMIT"));
  });
  auto moved = store().SetAsideCollectionRecords(kChat, {"r1", "r2"}, 10);
  // Joined before any ASSERT can return: destroying a thread that is still joinable ends the
  // process, and the lambda uses locals by reference.
  release.join();
  ASSERT_TRUE(moved.ok()) << moved.error().text();
  auto aside = store().SetAsideCollectionRecordsByIDs(kChat, {"r1", "r2"});
  ASSERT_TRUE(aside.ok()) << aside.error().text();
  EXPECT_EQ(IDs(*aside), (StringList{"r1", "r2"}));
  // The rows have left the main table, so they were moved and not copied.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM collection_records"), 0);
}

}  // namespace
}  // namespace vox::sqlitestore
