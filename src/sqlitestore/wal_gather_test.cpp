#include "sqlitestore/wal_gather.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "base/test_ok.h"
#include "sqlitestore/testing_fixture.h"

namespace vox::sqlitestore {
namespace VOX_FILE_LOCAL {

using testing::TempDir;

// A VFS over the default one that counts the writes reaching the log file
// and fails them once armed: what the gathering VFS under test sits on.
struct Probe {
  std::atomic<int> walWrites{0};
  std::atomic<int> walSyncs{0};
  std::atomic<int> writesSinceSync{0};
  std::atomic<int> failAfter{-1};  // writes to let pass before failing; -1: none
};
Probe gProbe;

struct ProbeFile {
  sqlite3_file base;
};
constexpr size_t kProbeHead = 16;
static_assert(sizeof(ProbeFile) <= kProbeHead);

sqlite3_file* inner(sqlite3_file* f) {
  return reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(f) + kProbeHead);
}

int probeWrite(sqlite3_file* f, const void* p, int n, sqlite3_int64 off) {
  int left = gProbe.failAfter.load();
  if (left == 0) return SQLITE_IOERR_WRITE;
  if (left > 0) gProbe.failAfter = left - 1;
  ++gProbe.walWrites;
  ++gProbe.writesSinceSync;
  return inner(f)->pMethods->xWrite(inner(f), p, n, off);
}

int probeSync(sqlite3_file* f, int flags) {
  ++gProbe.walSyncs;
  gProbe.writesSinceSync = 0;
  return inner(f)->pMethods->xSync(inner(f), flags);
}

const sqlite3_io_methods kProbeMethods = {
    3,
    [](sqlite3_file* f) { return inner(f)->pMethods->xClose(inner(f)); },
    [](sqlite3_file* f, void* p, int n, sqlite3_int64 o) {
      return inner(f)->pMethods->xRead(inner(f), p, n, o);
    },
    probeWrite,
    [](sqlite3_file* f, sqlite3_int64 s) { return inner(f)->pMethods->xTruncate(inner(f), s); },
    probeSync,
    [](sqlite3_file* f, sqlite3_int64* s) { return inner(f)->pMethods->xFileSize(inner(f), s); },
    [](sqlite3_file* f, int l) { return inner(f)->pMethods->xLock(inner(f), l); },
    [](sqlite3_file* f, int l) { return inner(f)->pMethods->xUnlock(inner(f), l); },
    [](sqlite3_file* f, int* o) { return inner(f)->pMethods->xCheckReservedLock(inner(f), o); },
    [](sqlite3_file* f, int op, void* a) { return inner(f)->pMethods->xFileControl(inner(f), op, a); },
    [](sqlite3_file* f) { return inner(f)->pMethods->xSectorSize(inner(f)); },
    [](sqlite3_file* f) { return inner(f)->pMethods->xDeviceCharacteristics(inner(f)); },
    [](sqlite3_file*, int, int, int, void volatile**) { return SQLITE_IOERR_SHMMAP; },
    [](sqlite3_file*, int, int, int) { return SQLITE_IOERR_SHMLOCK; },
    [](sqlite3_file*) {},
    [](sqlite3_file*, int) { return SQLITE_OK; },
    [](sqlite3_file* f, sqlite3_int64 o, int n, void** pp) {
      return inner(f)->pMethods->xFetch(inner(f), o, n, pp);
    },
    [](sqlite3_file* f, sqlite3_int64 o, void* p) {
      return inner(f)->pMethods->xUnfetch(inner(f), o, p);
    },
};

sqlite3_vfs gProbeVfs;

int probeOpen(sqlite3_vfs*, const char* name, sqlite3_file* f, int flags, int* out) {
  sqlite3_vfs* base = static_cast<sqlite3_vfs*>(gProbeVfs.pAppData);
  if ((flags & SQLITE_OPEN_WAL) == 0) return base->xOpen(base, name, f, flags, out);
  f->pMethods = nullptr;
  int rc = base->xOpen(base, name, inner(f), flags, out);
  if (rc == SQLITE_OK) f->pMethods = &kProbeMethods;
  return rc;
}

// The probe, and the gathering VFS over it, registered once.
const char* GatherOverProbe() {
  static const char* name = [] {
    sqlite3_initialize();
    sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
    gProbeVfs = *base;
    gProbeVfs.zName = "vox-test-probe";
    gProbeVfs.szOsFile = base->szOsFile + static_cast<int>(kProbeHead);
    gProbeVfs.pAppData = base;
    gProbeVfs.xOpen = probeOpen;
    gProbeVfs.pNext = nullptr;
    // The base's methods other than xOpen ignore the VFS object they are
    // handed, and the probe's open calls the base with its own.
    EXPECT_EQ(sqlite3_vfs_register(&gProbeVfs, 0), SQLITE_OK);
    EXPECT_FALSE(RegisterWalGatherVfs("vox-test-gather", "vox-test-probe"));
    return "vox-test-gather";
  }();
  return name;
}

// One raw connection, in WAL mode with synchronous NORMAL as the store's.
class Db {
 public:
  Db(const std::string& path, const char* vfs) {
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, vfs),
              SQLITE_OK);
    Exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA wal_autocheckpoint=0");
  }
  ~Db() { sqlite3_close_v2(db_); }
  int Exec(const std::string& sql) { return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr); }
  void MustExec(const std::string& sql) {
    ASSERT_EQ(Exec(sql), SQLITE_OK) << sql << ": " << sqlite3_errmsg(db_);
  }
  int64_t Int(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    int64_t v = -1;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      v = sqlite3_column_int64(st, 0);
    }
    sqlite3_finalize(st);
    return v;
  }
  std::string Text(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    std::string v;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      v = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    }
    sqlite3_finalize(st);
    return v;
  }

 private:
  sqlite3* db_ = nullptr;
};

int64_t Sum(int from, int to) {
  int64_t s = 0;
  for (int i = from; i <= to; ++i) s += i;
  return s;
}

// What a process killed now leaves on disk, opened elsewhere: the database
// and its log as the files hold them (the log index is rebuilt from the
// log), checked whole; t must hold the rows 1 to n.
void ExpectAfterKill(const TempDir& dir, int n) {
  TempDir copy;
  for (const char* f : {"node.db", "node.db-wal"}) {
    std::error_code ec;
    std::filesystem::copy_file(dir.File(f), copy.File(f), ec);
  }
  Db db(copy.File("node.db"), nullptr);
  EXPECT_EQ(db.Text("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(db.Int("SELECT count(*) FROM t"), n);
  EXPECT_EQ(db.Int("SELECT COALESCE(sum(v), 0) FROM t"), Sum(1, n));
}

// Rows big enough that a few fill a page.
std::string Insert(int from, int to) {
  return "WITH RECURSIVE n(i) AS (SELECT " + std::to_string(from) + " UNION ALL SELECT i + 1 FROM n WHERE i < " +
         std::to_string(to) + ") INSERT INTO t (v, pad) SELECT i, randomblob(900) FROM n";
}
class WalGather : public ::testing::Test {
 protected:
  void SetUp() override {
    vfs_ = GatherOverProbe();
    gProbe.failAfter = -1;
  }
  void TearDown() override { gProbe.failAfter = -1; }
  std::string path() const { return dir_.File("node.db"); }
  const char* vfs_ = nullptr;
  TempDir dir_;
};

TEST_F(WalGather, CommitWritesItsFramesOnceAndBeforeItReturns) {
  Db db(path(), vfs_);
  db.MustExec("CREATE TABLE t (v INTEGER, pad BLOB)");
  db.MustExec("CREATE INDEX t_v ON t(v)");
  for (int round = 0; round < 3; ++round) {
    const int from = round * 20 + 1, to = round * 20 + 20;
    db.MustExec("BEGIN IMMEDIATE");
    db.MustExec(Insert(from, to));
    const int before = gProbe.walWrites;
    db.MustExec("COMMIT");
    // Without gathering: two writes (frame header and page) for each of
    // the five or more pages the twenty rows fill.
    EXPECT_EQ(gProbe.walWrites - before, 1) << "round " << round;
    ExpectAfterKill(dir_, to);
  }
}

// Transactions larger than the cache spill frames to the log before they
// commit, and a page spilled twice is rewritten in place, its checksums
// redone after the commit frame. A savepoint rolled back moves the log's end
// back. Each must leave on disk exactly what committed.
TEST_F(WalGather, SpilledAndRewrittenTransactionsSurviveAKill) {
  struct Case {
    const char* name;
    std::vector<std::string> steps;
    int rows;  // t holds 1 to rows
  };
  const std::vector<Case> cases = {
      {"spill",
       {"BEGIN IMMEDIATE", Insert(1, 2000), "COMMIT"}, 2000},
      {"spill, pages written again",
       {"BEGIN IMMEDIATE", Insert(1, 2000), "UPDATE t SET v = v + 1", "UPDATE t SET v = v - 1",
        "UPDATE t SET pad = randomblob(900) WHERE v % 7 = 0", "COMMIT"}, 2000},
      {"savepoint undone",
       {"BEGIN IMMEDIATE", Insert(1, 100), "SAVEPOINT s", Insert(101, 200), "ROLLBACK TO s",
        "RELEASE s", Insert(101, 120), "COMMIT"}, 120},
      {"durable commit",
       {"PRAGMA synchronous=FULL", "BEGIN IMMEDIATE", Insert(1, 50), "COMMIT"}, 50},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Db db(dir.File("node.db"), vfs_);
    db.MustExec("PRAGMA cache_size=20");
    db.MustExec("CREATE TABLE t (v INTEGER, pad BLOB)");
    db.MustExec("CREATE INDEX t_v ON t(v)");
    for (const auto& step : c.steps) db.MustExec(step);
    ExpectAfterKill(dir, c.rows);
  }
}

// Frames a rolled back transaction left waiting must never land later on
// frames another connection committed meanwhile.
TEST_F(WalGather, RolledBackFramesNeverLandOnAnotherConnectionsCommit) {
  Db a(path(), vfs_);
  a.MustExec("PRAGMA cache_size=20");
  a.MustExec("CREATE TABLE t (v INTEGER, pad BLOB)");
  Db b(path(), vfs_);
  // An empty log: the rollback reads nothing back from it, which would
  // have written the waiting frames out while a still held the lock.
  a.MustExec("PRAGMA wal_checkpoint(TRUNCATE)");
  a.MustExec("BEGIN IMMEDIATE");
  a.MustExec(Insert(100000, 100300));  // spills; the last frames wait
  a.MustExec("ROLLBACK");
  // b's frames cover the log where a's waited.
  b.MustExec(Insert(1, 400));
  // a's next transaction reads and writes the log again.
  EXPECT_EQ(a.Int("SELECT count(*) FROM t"), 400);
  a.MustExec(Insert(401, 405));
  ExpectAfterKill(dir_, 405);
}

// A durable commit is synced after its frames are written, as without
// gathering; an ordinary one is left to the checkpoint's sync.
TEST_F(WalGather, DurableCommitsAreSyncedAfterTheirFrames) {
  Db db(path(), vfs_);
  db.MustExec("CREATE TABLE t (v INTEGER, pad BLOB)");
  db.MustExec(Insert(1, 10));
  for (const bool full : {true, false}) {
    SCOPED_TRACE(full ? "FULL" : "NORMAL");
    db.MustExec(full ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL");
    const int syncs = gProbe.walSyncs, writes = gProbe.walWrites;
    db.MustExec(Insert(11, 20));
    EXPECT_EQ(gProbe.walWrites - writes, 1);
    EXPECT_EQ(gProbe.walSyncs - syncs, full ? 1 : 0);
    if (full) {
      EXPECT_EQ(gProbe.writesSinceSync, 0);
    }
    db.MustExec("DELETE FROM t WHERE v > 10");
  }
}

TEST_F(WalGather, AFailedWriteOfTheCommitFailsTheCommit) {
  Db db(path(), vfs_);
  db.MustExec("CREATE TABLE t (v INTEGER, pad BLOB)");
  db.MustExec(Insert(1, 10));
  db.MustExec("BEGIN IMMEDIATE");
  db.MustExec(Insert(11, 30));
  gProbe.failAfter = 0;
  EXPECT_NE(db.Exec("COMMIT"), SQLITE_OK);
  gProbe.failAfter = -1;
  db.Exec("ROLLBACK");
  Db other(path(), vfs_);
  EXPECT_EQ(other.Int("SELECT count(*) FROM t"), 10);
  // The connection goes on writing, and only what committed is on disk.
  db.MustExec(Insert(11, 12));
  ExpectAfterKill(dir_, 12);
}

}  // namespace
}  // namespace vox::sqlitestore
