#include "base/test_ok.h"
#include "sqlitestore/sqlite.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "base/atomic_file.h"
#include "sqlitestore/jsonlists.h"
#include "sqlitestore/store.h"
#include "sqlitestore/testing_fixture.h"

namespace vox::sqlitestore {
namespace VOX_FILE_LOCAL {

using testing::TempDir;

TEST(DataSource, InMemoryRule) {
  struct Case {
    const char* ds;
    bool memory;
  } cases[] = {
      {":memory:", true},
      {"file::memory:", true},
      {"file::memory:?cache=shared", true},
      {"file:x.db?mode=memory&cache=shared", true},
      {"/tmp/memory.db", false},
      {"memory", false},
      {"file:memory.db", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsMemoryDataSource(c.ds), c.memory) << c.ds;
}

TEST(Pool, MemoryDatabaseHasOneSharedConnection) {
  auto db = Open(":memory:");
  VOX_ASSERT_OK(db);
  EXPECT_EQ((*db)->maxOpen(), 1u);
  auto store = Store::New(*db);
  ASSERT_TRUE(store.ok()) << store.error().text();
  // Every operation sees the same data.
  {
    auto c = (*store)->conn();
    VOX_ASSERT_OK(c);
    ASSERT_TRUE((*c)->Exec("INSERT INTO config (key, value) VALUES ('a', 'b')").ok());
  }
  auto c = (*store)->conn();
  ASSERT_TRUE(c.ok());
  EXPECT_EQ((*c)->QueryRow("SELECT COUNT(*) FROM config")->Int(0), 1);
}

TEST(Pool, MemoryBatchRefusesOtherConnectionAtOnce) {
  auto db = Open(":memory:");
  VOX_ASSERT_OK(db);
  auto store = Store::New(*db);
  ASSERT_TRUE(store.ok());
  Error inner;
  Error err = (*store)->RunBatch([&](storage::Store&) -> Error {
    inner = (*store)->conn().error();
    return {};
  });
  EXPECT_FALSE(err);
  EXPECT_TRUE(Is(inner, kErrOtherConnectionInBatch));
}

TEST(Pool, FileDatabaseOpensConnectionsOnDemandUpToItsCap) {
  TempDir dir;
  PoolSettings quick;
  quick.busyTimeoutMs = 20;
  auto db = Pool::Open(dir.File("node.db"), quick);
  VOX_ASSERT_OK(db);
  EXPECT_EQ((*db)->maxOpen(), Pool::kMaxFileConnections);
  std::vector<Lease> held;
  for (size_t i = 0; i < Pool::kMaxFileConnections; ++i) {
    auto l = (*db)->Acquire();
    VOX_ASSERT_OK(l);
    held.push_back(std::move(l).value());
  }
  EXPECT_NE(held[0].get(), held[1].get());
  EXPECT_EQ((*db)->openCount(), Pool::kMaxFileConnections);
  // One more waits for a connection to come back, up to the busy timeout.
  auto over = (*db)->Acquire();
  ASSERT_FALSE(over.ok());
  EXPECT_TRUE(IsBusy(over.error())) << over.error().text();
  held.pop_back();
  EXPECT_TRUE((*db)->Acquire().ok());
}

// Batches keep to the connection whose batch committed last, so that its
// page cache stays current; reads take another while one is idle.
TEST(Pool, BatchesKeepToTheLastBatchConnection) {
  TempDir dir;
  auto db = Pool::Open(dir.File("node.db"));
  VOX_ASSERT_OK(db);
  Conn* batchConn = nullptr;
  {
    auto a = (*db)->Acquire();
    auto b = (*db)->Acquire();
    VOX_ASSERT_OK(a);
    VOX_ASSERT_OK(b);
    batchConn = a->get();
    (*db)->NoteBatchCommitted(**a);
    // b goes back first, a last: a plain Acquire would take a.
  }
  {
    auto read = (*db)->Acquire();
    VOX_ASSERT_OK(read);
    EXPECT_NE(read->get(), batchConn);
  }
  auto batch = (*db)->AcquireForBatch();
  VOX_ASSERT_OK(batch);
  EXPECT_EQ(batch->get(), batchConn);
  // With only the batch connection idle, a read still gets it.
  auto other = (*db)->Acquire();
  VOX_ASSERT_OK(other);
  batch = Lease();
  auto read = (*db)->Acquire();
  VOX_ASSERT_OK(read);
  EXPECT_EQ(read->get(), batchConn);
}

// A cursor keeps its connection leased: the pool never hands out a
// connection whose statement is still stepping.
TEST(Pool, CursorHoldsItsConnectionsLease) {
  TempDir dir;
  auto db = Open(dir.File("node.db"));
  VOX_ASSERT_OK(db);
  Result<Rows> rows = Error::New("unset");
  {
    auto lease = (*db)->Acquire();
    VOX_ASSERT_OK(lease);
    ConnRef c(std::move(lease).value());
    rows = c.Query("SELECT value FROM json_each('[1,2,3]')");
    VOX_ASSERT_OK(rows);
  }
  EXPECT_EQ((*db)->openCount(), 1u);
  {
    auto other = (*db)->Acquire();
    VOX_ASSERT_OK(other);
    EXPECT_EQ((*db)->openCount(), 2u);  // not the cursor's
  }
  int64_t sum = 0;
  while (*rows->Next()) sum += rows->Int(0);
  EXPECT_EQ(sum, 6);
  rows = Error::New("done");
  // Both connections idle now; the next lease reuses one.
  auto again = (*db)->Acquire();
  VOX_ASSERT_OK(again);
  EXPECT_EQ((*db)->openCount(), 2u);
}

// node.db and its log are its owner's alone.
TEST(Pool, DatabaseFilesAreCreatedOwnerOnly) {
  TempDir dir;
  auto db = Open(dir.File("node.db"));
  VOX_ASSERT_OK(db);
  {
    auto c = (*db)->Acquire();
    VOX_ASSERT_OK(c);
    VOX_ASSERT_OK((*c)->ExecScript("CREATE TABLE t (x); INSERT INTO t VALUES (1);"));
  }
  for (const char* name : {"node.db", "node.db-wal"}) {
    struct stat st {};
    ASSERT_EQ(::stat(dir.File(name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
}

TEST(Pool, BrokenConnectionIsClosedNotReused) {
  TempDir dir;
  auto db = Open(dir.File("node.db"));
  VOX_ASSERT_OK(db);
  const Conn* first = nullptr;
  {
    auto a = (*db)->Acquire();
    ASSERT_TRUE(a.ok());
    first = a->get();
    (*a)->MarkBroken();
  }
  EXPECT_EQ((*db)->openCount(), 0u);
  auto b = (*db)->Acquire();
  ASSERT_TRUE(b.ok());
  EXPECT_EQ((*db)->openCount(), 1u);
  (void)first;
}

TEST(Pool, OpenFailureNamesTheDataSource) {
  auto db = Open("/nonexistent-dir/x/node.db");
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.error().text().rfind("sqlitestore: открытие /nonexistent-dir/x/node.db: ", 0), 0u)
      << db.error().text();
  EXPECT_NE(SqliteCode(db.error()), 0);
}

TEST(Pool, PlainPathWithQueryPart) {
  TempDir dir;
  auto db = Open(dir.File("q.db") + "?cache=private");
  ASSERT_TRUE(db.ok()) << db.error().text();
  EXPECT_TRUE(std::filesystem::exists(dir.File("q.db")));
}

TEST(Conn, StatementsBindAndReadBack) {
  auto c = Conn::Open(":memory:", false);
  ASSERT_TRUE(c.ok());
  Conn& conn = **c;
  ASSERT_FALSE(conn.ExecScript("CREATE TABLE t (a, b, c)"));
  ASSERT_TRUE(conn.Exec("INSERT INTO t VALUES (?, ?, ?)", {int64_t{-5}, "text", Blob{std::string("\0x", 2)}}).ok());
  ASSERT_TRUE(conn.Exec("INSERT INTO t VALUES (?, ?, ?)", {true, nullptr, NullIfEmpty("")}).ok());
  auto rows = conn.Query("SELECT a, b, c, typeof(b), typeof(c) FROM t ORDER BY rowid");
  ASSERT_TRUE(rows.ok());
  ASSERT_TRUE(*rows->Next());
  EXPECT_EQ(rows->Int(0), -5);
  EXPECT_EQ(rows->Text(1), "text");
  EXPECT_EQ(rows->Text(3), "text");
  EXPECT_EQ(rows->Bytes(2), std::string("\0x", 2));
  EXPECT_EQ(rows->Text(4), "blob");
  ASSERT_TRUE(*rows->Next());
  EXPECT_EQ(rows->Int(0), 1);
  EXPECT_TRUE(rows->IsNull(1));
  EXPECT_TRUE(rows->IsNull(2));
  EXPECT_FALSE(*rows->Next());

  // A borrowed text is a text, an empty one too (never NULL), also in a
  // query, whose rows are read after the binding.
  std::string lent = "lent";
  ASSERT_TRUE(conn.Exec("INSERT INTO t VALUES (?, ?, 3)",
                        {Arg::Borrowed(lent), Arg::Borrowed(std::string_view())})
                  .ok());
  lent = "gone";
  auto back = conn.QueryRow("SELECT a, typeof(b), b FROM t WHERE c = 3 AND a = ?",
                            {Arg::Borrowed("lent")});
  ASSERT_TRUE(back.ok());
  ASSERT_TRUE(back->found());
  EXPECT_EQ(back->Text(0), "lent");
  EXPECT_EQ(back->Text(1), "text");
  EXPECT_EQ(back->Text(2), "");
  ASSERT_FALSE(conn.ExecScript("DELETE FROM t WHERE c = 3"));

  // A wrong number of arguments is an error, not a silent NULL.
  EXPECT_FALSE(conn.Exec("INSERT INTO t VALUES (?, ?, ?)", {1, 2}).ok());
  // A missing row is told apart from a failure.
  auto none = conn.QueryRow("SELECT a FROM t WHERE a = ?", {42});
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->found());
  EXPECT_FALSE(conn.QueryRow("SELECT nope FROM t").ok());
}

// QueryRow's row is read after its statement is done: every accessor
// answers what a cursor on the same row answers, conversions included.
TEST(Conn, QueryRowReadsAsACursorDoes) {
  auto c = Conn::Open(":memory:", false);
  VOX_ASSERT_OK(c);
  Conn& conn = **c;
  // Numbers as texts and texts as numbers too: blanks, signs and points
  // before the digits, and texts that read as no number at all.
  const char* exprs[] = {
      "NULL",     "-7",       "9223372036854775807", "2.5",        "1e300",
      "-0.0",     "12.0",     "'text'",              "''",         "'12abc'",
      "'3.75'",   "' 42 '",   "char(9) || '-8'",     "'+.5e1x'",   "'-x'",
      "'1e999'",  "'99999999999999999999'",           "x'00ff41'",  "x'3132'",
      "x''",
  };
  for (const char* e : exprs) {
    SCOPED_TRACE(e);
    const std::string sql = std::string("SELECT ") + e + ", 1";
    auto cursor = conn.Query(sql);
    VOX_ASSERT_OK(cursor);
    ASSERT_TRUE(*cursor->Next());
    auto row = conn.QueryRow(sql);
    VOX_ASSERT_OK(row);
    ASSERT_TRUE(row->found());
    EXPECT_EQ(row->IsNull(0), cursor->IsNull(0));
    EXPECT_EQ(row->Int(0), cursor->Int(0));
    EXPECT_EQ(row->Double(0), cursor->Double(0));
    EXPECT_EQ(row->Text(0), cursor->Text(0));
    EXPECT_EQ(row->Bytes(0), cursor->Bytes(0));
    EXPECT_EQ(row->Int(1), 1);
    // Past the row's columns, as a cursor reads them.
    EXPECT_TRUE(row->IsNull(2));
    EXPECT_EQ(row->Text(2), "");
    // The one row is all there is.
    auto more = row->Next();
    VOX_ASSERT_OK(more);
    EXPECT_FALSE(*more);
  }
}

// A connection whose QueryRow answer is still in hand holds no read open:
// its next write waits out another writer's lock (a reader that would
// become a writer is refused as busy at once), and a write read back
// through QueryRow (RETURNING) is committed before the answer is used.
TEST(Conn, QueryRowLeavesNoTransactionOpen) {
  TempDir dir;
  auto open = [&] {
    auto c = Conn::Open(dir.File("t.db"), false);
    EXPECT_TRUE(c.ok()) << c.error().text();
    EXPECT_FALSE((*c)->ExecScript("PRAGMA journal_mode=WAL"));
    EXPECT_FALSE((*c)->SetBusyTimeout(5000));
    return std::move(c).value();
  };
  auto mine = open();
  auto other = open();
  ASSERT_FALSE(mine->ExecScript("CREATE TABLE t (a); INSERT INTO t VALUES (1)"));

  {
    auto read = mine->QueryRow("SELECT MAX(a) FROM t");
    VOX_ASSERT_OK(read);
    ASSERT_TRUE(read->found());
    ASSERT_FALSE(other->ExecScript("BEGIN IMMEDIATE; INSERT INTO t VALUES (5)"));
    std::thread release([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      EXPECT_FALSE(other->ExecScript("COMMIT"));
    });
    auto wrote = mine->Exec("INSERT INTO t SELECT MAX(a) + ? FROM t", {read->Int(0)});
    release.join();
    VOX_ASSERT_OK(wrote);
    EXPECT_EQ(other->QueryRow("SELECT MAX(a) FROM t")->Int(0), 6);
  }

  auto returned = mine->QueryRow("INSERT INTO t VALUES (10), (11) RETURNING a");
  VOX_ASSERT_OK(returned);
  ASSERT_TRUE(returned->found());
  EXPECT_EQ(returned->Int(0), 10);
  EXPECT_EQ(other->QueryRow("SELECT COUNT(*) FROM t")->Int(0), 5);
}

// Statement texts that vary with a list's length do not pile up in the
// cache: it keeps to its bounds, and every statement still runs.
TEST(Conn, StatementCacheStaysBounded) {
  auto conn = Conn::Open(":memory:", false);
  VOX_ASSERT_OK(conn);
  Conn& c = **conn;
  for (int n = 1; n <= 500; ++n) {
    Args args;
    for (int i = 0; i < n; ++i) args.emplace_back(i);
    auto r = c.QueryRow("SELECT " + std::to_string(n - 1) + " IN (" + Placeholders(n) + ")", args);
    VOX_ASSERT_OK(r);
    ASSERT_TRUE(r->found());
    EXPECT_EQ(r->Int(0), 1);
  }
  EXPECT_LE(c.cachedStatements(), Conn::kMaxCachedStatements);
  EXPECT_LE(c.cachedBytes(), Conn::kMaxCachedBytes);
  int current = 0, high = 0;
  sqlite3_db_status(c.raw(), SQLITE_DBSTATUS_STMT_USED, &current, &high, 0);
  EXPECT_LE(current, 2 * Conn::kMaxCachedBytes);
}

TEST(Conn, SameStatementNestedUsesSecondCopy) {
  auto c = Conn::Open(":memory:", false);
  ASSERT_TRUE(c.ok());
  Conn& conn = **c;
  ASSERT_FALSE(conn.ExecScript("CREATE TABLE t (a); INSERT INTO t VALUES (1), (2)"));
  const char* q = "SELECT a FROM t WHERE a >= ? ORDER BY a";
  auto outer = conn.Query(q, {1});
  ASSERT_TRUE(outer.ok());
  int pairs = 0;
  while (*outer->Next()) {
    auto inner = conn.Query(q, {outer->Int(0)});
    ASSERT_TRUE(inner.ok());
    while (*inner->Next()) ++pairs;
  }
  EXPECT_EQ(pairs, 3);
  // The cached statement is reusable afterwards.
  auto again = conn.QueryRow(q, {2});
  ASSERT_TRUE(again.ok() && again->found());
  EXPECT_EQ(again->Int(0), 2);
}

TEST(Conn, TransactionRollsBackWhenDropped) {
  auto c = Conn::Open(":memory:", false);
  ASSERT_TRUE(c.ok());
  Conn& conn = **c;
  ASSERT_FALSE(conn.ExecScript("CREATE TABLE t (a)"));
  {
    Tx tx(conn);
    ASSERT_FALSE(tx.Begin());
    ASSERT_TRUE(conn.Exec("INSERT INTO t VALUES (1)").ok());
  }
  EXPECT_FALSE(conn.InTransaction());
  EXPECT_EQ(conn.QueryRow("SELECT COUNT(*) FROM t")->Int(0), 0);
  Tx tx(conn);
  ASSERT_FALSE(tx.Begin());
  ASSERT_TRUE(conn.Exec("INSERT INTO t VALUES (1)").ok());
  ASSERT_FALSE(tx.Commit());
  EXPECT_EQ(conn.QueryRow("SELECT COUNT(*) FROM t")->Int(0), 1);
}

// A database that cannot grow fails its write with the no-space sentinel,
// so callers tell a full disk from other faults; other failures do not.
TEST(Conn, FullDatabaseReadsAsNoSpace) {
  auto c = Conn::Open(":memory:", false);
  ASSERT_TRUE(c.ok());
  Conn& conn = **c;
  ASSERT_FALSE(conn.ExecScript("CREATE TABLE t (a)"));
  auto pages = conn.QueryRow("PRAGMA page_count");
  VOX_ASSERT_OK(pages);
  ASSERT_TRUE(conn.Exec("PRAGMA max_page_count = " + std::to_string(pages->Int(0) + 2)).ok());
  Error err;
  for (int i = 0; i < 64 && !err; ++i) {
    err = conn.Exec("INSERT INTO t VALUES (?)", {Blob{std::string(2048, 'x')}}).error();
  }
  ASSERT_TRUE(err);
  EXPECT_EQ(SqliteCode(err) & 0xff, SQLITE_FULL) << err.text();
  EXPECT_TRUE(Is(Errorf("blobstore: индекс: %w", err), kErrNoSpace));
  Error other = conn.Exec("INSERT INTO nope VALUES (1)").error();
  ASSERT_TRUE(other);
  EXPECT_FALSE(Is(other, kErrNoSpace));
}

TEST(JsonLists, Strings) {
  EXPECT_EQ(jsonMarshalStrings({}), "[]");
  EXPECT_EQ(jsonMarshalStrings({"a", "b"}), "[\"a\",\"b\"]");
  EXPECT_EQ(jsonMarshalStrings({"q\"\\\n<"}), "[\"q\\\"\\\\\\n\\u003c\"]");
  struct Case {
    const char* text;
    std::vector<std::string> want;
  } ok[] = {
      {"", {}},
      {"[]", {}},
      {"null", {}},
      {" [ \"a\" , \"b\" ] ", {"a", "b"}},
      {"[\"\\u00e9\\ud83d\\ude00\"]", {"\xc3\xa9\xf0\x9f\x98\x80"}},
  };
  for (const auto& c : ok) {
    auto r = jsonUnmarshalStrings(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().text();
    EXPECT_EQ(*r, c.want) << c.text;
  }
  for (const char* bad : {"[", "[1]", "{}", "[\"a\",]", "[\"a\"] x", "\"a\""}) {
    EXPECT_FALSE(jsonUnmarshalStrings(bad).ok()) << bad;
  }
  auto round = jsonUnmarshalStrings(jsonMarshalStrings({"x\x01y", "\xe2\x80\xa8", "&>"}));
  ASSERT_TRUE(round.ok());
  EXPECT_EQ(*round, (std::vector<std::string>{"x\x01y", "\xe2\x80\xa8", "&>"}));
}

TEST(JsonLists, Ints) {
  EXPECT_EQ(jsonMarshalInts({}), "[]");
  EXPECT_EQ(jsonMarshalInts({300, -5, 7}), "[300,-5,7]");
  auto r = jsonUnmarshalInts("[300, -5, 7]");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, (std::vector<int64_t>{300, -5, 7}));
  for (const char* bad : {"", "[1.5]", "[1e3]", "[\"1\"]", "[99999999999999999999]"}) {
    EXPECT_FALSE(jsonUnmarshalInts(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace vox::sqlitestore
