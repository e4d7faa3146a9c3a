/*
 * Checks through the store's own reads that a kept answer never outlives the rows it was read
 * from, and that the cache stays bounded. The fixture turns each cached read into a short text, so
 * a test can fill the cache, change the rows by some road and compare the texts before and after.
 * Direct looks at the cache count only entries and bytes.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/test_ok.h"
#include "sqlitestore/store.h"
#include "sqlitestore/testing_fixture.h"

namespace vox::sqlitestore {
namespace VOX_FILE_LOCAL {

using testing::StoreTest;

// Returned from a transaction's body to force a rollback; the tests then check for this very
// error, so that a real failure is not taken for the intended one.
const Error kUndo = Error::New("test: undo");

// HotPub is built from the DID, so the text of a seat shows whose row was answered: did:a, active,
// reads as "active pub-did:a".
storage::Introduction cachedSeat(const std::string& did, bool active) {
  storage::Introduction s;
  s.ChatID = "c1";
  s.DID = did;
  s.HotPub = "pub-" + did;
  s.Name = "name";
  s.IntroducedAt = storage::FromUnixMicro(1000);
  s.IsActive = active;
  return s;
}

class ReadCacheTest : public StoreTest {
 protected:
  ReadCache& cache() { return *db().readCache(); }

  // What each kept read answers, as text.
  std::string config(const std::string& key) {
    // A failed read becomes the text "error", which no test expects, so it shows up as a plain
    // mismatch; "none" is a read that succeeded and found nothing.
    auto v = store().GetConfig(key);
    if (!v.ok()) return "error";
    return v->value_or("none");
  }
  std::string seat(const std::string& did) {
    auto s = store().GetIntroduction("c1", did);
    if (!s.ok()) return "error";
    if (!s->has_value()) return "none";
    return std::string((*s)->IsActive ? "active " : "former ") + (*s)->HotPub;
  }
  std::string participation() {
    auto p = store().GetParticipation("c1");
    if (!p.ok()) return "error";
    return p->has_value() ? (*p)->State : "none";
  }
  std::string events(const std::string& did) {
    auto evs = store().MembershipEventsOf("c1", did);
    if (!evs.ok()) return "error";
    std::string out;
    // The types are joined in the order the store returns them, so "JL" also checks that the join
    // comes before the leave.
    for (const auto& e : *evs) out += e.Type;
    return out;
  }
};

// Whatever writes a watched table, on whichever road, the next read answers
// the new rows: the kept answer from before is never served again.
TEST_F(ReadCacheTest, EveryWriteIsSeenAtOnce) {
  // One way of changing a table: setUp makes the starting rows, read must give before, write
  // changes the rows, and read must then give after.
  struct row {
    const char* name;
    Watched table;
    std::function<void()> setUp;
    std::function<std::string()> read;
    std::function<void()> write;
    std::string before, after;
  };
  // Both events concern did:a but have ids and times of their own, so storing the second adds a
  // row beside the first.
  const storage::MembershipEvent join{"c1", "e1", 10, "J", "did:a", "did:a", "", "", false, ""};
  const storage::MembershipEvent leave{"c1", "e2", 20, "L", "did:a", "did:a", "", "", false, ""};
  const row rows[] = {
      {"config by its operation", Watched::kConfig, [&] { VOX_ASSERT_OK(store().SetConfig("k", "1")); },
       [&] { return config("k"); }, [&] { VOX_ASSERT_OK(store().SetConfig("k", "2")); }, "1", "2"},
      {"a missing config value, then written", Watched::kConfig, [] {},
       [&] { return config("k"); }, [&] { VOX_ASSERT_OK(store().SetConfig("k", "2")); }, "none",
       "2"},
      {"config by a statement on a connection of its own", Watched::kConfig,
       [&] { VOX_ASSERT_OK(store().SetConfig("k", "1")); }, [&] { return config("k"); },
       [&] { ExecSQL("UPDATE config SET value = '3' WHERE key = 'k'"); }, "1", "3"},
      {"a seat taken", Watched::kIntroductions, [] {}, [&] { return seat("did:a"); },
       [&] { VOX_ASSERT_OK(store().UpsertIntroduction(cachedSeat("did:a", true))); }, "none",
       "active pub-did:a"},
      {"a seat ended", Watched::kIntroductions,
       [&] { VOX_ASSERT_OK(store().UpsertIntroduction(cachedSeat("did:a", true))); },
       [&] { return seat("did:a"); },
       [&] {
         // The row stays and only becomes inactive, so the answer moves from "active" to "former"
         // with the same key text.
         VOX_ASSERT_OK(store().MarkIntroductionFormer("c1", "did:a", storage::FromUnixMicro(99),
                                                      "removed", "did:o"));
       },
       "active pub-did:a", "former pub-did:a"},
      {"a chat erased", Watched::kIntroductions,
       [&] { VOX_ASSERT_OK(store().UpsertIntroduction(cachedSeat("did:a", true))); },
       [&] { return seat("did:a"); }, [&] { VOX_ASSERT_OK(store().DeleteChat("c1")); },
       "active pub-did:a", "none"},
      {"participation", Watched::kParticipation,
       [&] { VOX_ASSERT_OK(store().SetParticipation("c1", {"member", 1, 0})); },
       [&] { return participation(); },
       [&] { VOX_ASSERT_OK(store().SetParticipation("c1", {"leaving", 2, 2})); }, "member",
       "leaving"},
      {"a membership event stored", Watched::kMembershipEvents,
       [&] { VOX_ASSERT_OK(store().SaveMembershipEvent(join)); },
       [&] { return events("did:a"); },
       [&] { VOX_ASSERT_OK(store().SaveMembershipEvent(leave)); }, "J", "JL"},
      {"membership events deleted by a statement", Watched::kMembershipEvents,
       [&] { VOX_ASSERT_OK(store().SaveMembershipEvent(join)); },
       [&] { return events("did:a"); },
       [&] { ExecSQL("DELETE FROM membership_events WHERE chat_id = 'c1'"); }, "J", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // The cases share the key k and the chat c1, so what the case before left is removed first.
    // DeleteChat leaves a "gone" participation row, which the participation case overwrites in its
    // setUp.
    ExecSQL("DELETE FROM config WHERE key = 'k'");
    VOX_ASSERT_OK(store().DeleteChat("c1"));
    r.setUp();
    EXPECT_EQ(r.read(), r.before);
    // A lower bound, since outdated entries of earlier cases stay in the map until they are
    // replaced or evicted.
    EXPECT_GE(cache().TEST_entries(r.table), 1u);
    // The second read can be answered from the cache and must agree with the first.
    EXPECT_EQ(r.read(), r.before);
    r.write();
    // The first read after the write meets an outdated stamp and goes to the database; the next
    // one may use what that read kept.
    EXPECT_EQ(r.read(), r.after);
    EXPECT_EQ(r.read(), r.after);
  }
}

// A transaction reads its own rows; others read what is committed, before
// and after, and a rollback leaves nothing of its rows kept.
TEST_F(ReadCacheTest, TransactionsReadTheirOwnRowsAndOthersTheCommittedOnes) {
  VOX_ASSERT_OK(store().SetConfig("k", "old"));
  // Fills the cache before the transactions start, so the reads below have a kept "old" to be
  // right or wrong about.
  ASSERT_EQ(config("k"), "old");

  // RunBatch hands its body a store of its own, bound to the transaction, while the fixture's
  // store stays outside it.
  Error undone = store().RunBatch([&](storage::Store& batch) -> Error {
    VOX_RETURN_IF_ERROR(batch.SetConfig("k", "batch"));
    EXPECT_EQ(batch.GetConfig("k")->value_or(""), "batch");
    EXPECT_EQ(config("k"), "old");  // another connection
    return kUndo;
  });
  EXPECT_TRUE(Is(undone, kUndo));
  EXPECT_EQ(config("k"), "old");

  // Here the fixture's own store joins the transaction, so the same helper that read "old" beside
  // the batch now reads the uncommitted row.
  undone = store().RunInOneTransaction([&]() -> Error {
    VOX_RETURN_IF_ERROR(store().SetConfig("k", "joined"));
    EXPECT_EQ(config("k"), "joined");
    return kUndo;
  });
  EXPECT_TRUE(Is(undone, kUndo));
  // Had the read inside the transaction kept "joined", it would be answered here although the row
  // was rolled back.
  EXPECT_EQ(config("k"), "old");

  VOX_ASSERT_OK(store().RunInOneTransaction([&]() -> Error {
    EXPECT_EQ(config("k"), "old");  // read before the write: committed rows
    return store().SetConfig("k", "new");
  }));
  EXPECT_EQ(config("k"), "new");
}

// A read that meets the old rows while another connection's change waits
// for its commit is not served once that commit is done.
TEST_F(ReadCacheTest, ACommitOnItsWayDropsWhatWasReadBeforeIt) {
  VOX_ASSERT_OK(store().SetConfig("k", "old"));
  // This connection is held through the test, so the reads by config run on another one and see
  // committed rows only.
  auto writer = db().Acquire();
  ASSERT_TRUE(writer.ok());
  Tx tx(**writer);
  VOX_ASSERT_OK(tx.Begin());
  ASSERT_TRUE((*writer)->Exec("UPDATE config SET value = 'new' WHERE key = 'k'").ok());
  // The change is not committed, so the generation has not moved: the first read may keep "old"
  // and the second may be served from it. The commit must then outdate that entry.
  EXPECT_EQ(config("k"), "old");
  EXPECT_EQ(config("k"), "old");
  VOX_ASSERT_OK(tx.Commit());
  EXPECT_EQ(config("k"), "new");
}

// Keys come from outside: a flood of chats and DIDs, or of large values,
// keeps the cache within its bounds, and an answer past the size of one
// entry is never kept.
TEST_F(ReadCacheTest, AFloodStaysWithinTheBounds) {
  // 4096 + 1000 = 5096 different DIDs, none with a seat. Absence is an answer too and takes an
  // entry, so the first 1000 are pushed out and exactly 4096 remain.
  for (size_t i = 0; i < ReadCache::kMaxEntries + 1000; ++i) {
    EXPECT_EQ(seat("did:x" + std::to_string(i)), "none");
  }
  EXPECT_EQ(cache().TEST_entries(Watched::kIntroductions), ReadCache::kMaxEntries);
  EXPECT_LE(cache().TEST_bytes(Watched::kIntroductions), ReadCache::kMaxBytes);
  // The newest are kept.
  EXPECT_EQ(seat("did:x" + std::to_string(ReadCache::kMaxEntries + 999)), "none");

  // Half the entry limit is 32 KiB, so each value may be kept, but 200 of them come to 6.25 MiB
  // against a bound of 4 MiB. Here bytes, not the number of entries, force the eviction.
  const std::string large(ReadCache::kMaxEntryBytes / 2, 'v');
  // The writes are finished before the reads begin, because each write to config moves the
  // generation and would outdate the answers kept so far.
  for (int i = 0; i < 200; ++i) VOX_ASSERT_OK(store().SetConfig("big" + std::to_string(i), large));
  for (int i = 0; i < 200; ++i) EXPECT_EQ(config("big" + std::to_string(i)), large);
  EXPECT_LE(cache().TEST_bytes(Watched::kConfig), ReadCache::kMaxBytes);
  EXPECT_GE(cache().TEST_entries(Watched::kConfig), 1u);

  VOX_ASSERT_OK(store().SetConfig("huge", std::string(ReadCache::kMaxEntryBytes + 1, 'h')));
  // Taken after the write and before the read. Moving the generation removes no entry, so the
  // large values are still counted and the check is for an unchanged count, not for zero.
  const size_t kept = cache().TEST_entries(Watched::kConfig);
  EXPECT_EQ(config("huge").size(), ReadCache::kMaxEntryBytes + 1);
  EXPECT_EQ(cache().TEST_entries(Watched::kConfig), kept);
}

}  // namespace
}  // namespace vox::sqlitestore
