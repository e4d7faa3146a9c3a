#include "sqlitestore/checkpoint.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "base/test_ok.h"
#include "sqlitestore/testing_fixture.h"

namespace vox::sqlitestore {
namespace VOX_FILE_LOCAL {

using testing::TempDir;

// A pool over dir's node.db with the given thresholds and a table of
// one-page rows.
std::shared_ptr<Pool> OpenPool(const TempDir& dir, int checkpointFrames, int walLimitFrames) {
  PoolSettings s;
  s.checkpointFrames = checkpointFrames;
  s.walLimitFrames = walLimitFrames;
  auto db = Pool::Open(dir.File("node.db"), s);
  EXPECT_TRUE(db.ok()) << db.error().text();
  if (!db.ok()) return nullptr;
  auto c = (*db)->Acquire();
  EXPECT_TRUE(c.ok());
  EXPECT_FALSE((*c)->ExecScript("CREATE TABLE t (x BLOB)"));
  return *db;
}

// Commits n rows, one transaction each.
void Commit(Pool& db, int n) {
  auto c = db.Acquire();
  ASSERT_TRUE(c.ok());
  for (int i = 0; i < n; ++i) {
    VOX_ASSERT_OK((*c)->Exec("INSERT INTO t (x) VALUES (zeroblob(3000))"));
  }
}

int64_t FileSize(const std::string& path) {
  std::error_code ec;
  auto n = std::filesystem::file_size(path, ec);
  return ec ? 0 : static_cast<int64_t>(n);
}

TEST(WalCheckpointer, BackgroundTaskCopiesTheLog) {
  TempDir dir;
  auto db = OpenPool(dir, 16, 100000);
  ASSERT_TRUE(db);
  Commit(*db, 100);
  WalCheckpointer* cp = db->checkpointer();
  ASSERT_NE(cp, nullptr);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (cp->backgroundPasses() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_GT(cp->backgroundPasses(), 0);
  EXPECT_EQ(cp->logRestarts(), 0);
}

// Past the restart's length the background task restarts the log: the
// committing connections checkpoint nothing themselves, and the log stays
// near that length instead of growing.
TEST(WalCheckpointer, LogStaysBoundedAtTheLimit) {
  TempDir dir;
  constexpr int kLimit = 32;
  constexpr int kRestart = kLimit * WalCheckpointer::kRestartFactor;
  auto db = OpenPool(dir, kLimit, kLimit);
  ASSERT_TRUE(db);
  Commit(*db, 1000);
  WalCheckpointer* cp = db->checkpointer();
  EXPECT_GT(cp->logRestarts(), 0);
  // A commit of one row writes a few pages; the commits that land between
  // the one that reached the length and the restart add a few more.
  EXPECT_LE(cp->largestLog(), 2 * kRestart);
  const int64_t frame = 4096 + 24;
  EXPECT_LE(FileSize(dir.File("node.db-wal")), 32 + 2 * kRestart * frame);
}

// A reader that holds its snapshot keeps the log from starting over; the
// restarts it refuses cost the commits a bounded wait each and are tried
// once per limit's worth of pages, never at every commit, and no commit
// fails for them. Once it lets go, the log is bounded again.
TEST(WalCheckpointer, AReaderThatHoldsOnNeitherFailsNorStallsCommits) {
  TempDir dir;
  constexpr int kLimit = 64;
  auto db = OpenPool(dir, 16, kLimit);
  ASSERT_TRUE(db);
  Commit(*db, 10);
  auto reader = db->Acquire();
  VOX_ASSERT_OK(reader);
  VOX_ASSERT_OK((*reader)->Exec("BEGIN"));
  auto count = [&]() -> int64_t {
    auto n = (*reader)->QueryRow("SELECT COUNT(*) FROM t");
    return n.ok() ? n->Int(0) : -1;
  };
  EXPECT_EQ(count(), 10);
  WalCheckpointer* cp = db->checkpointer();
  const int64_t frames0 = cp->framesCommitted();
  Commit(*db, 300);  // each commit returns ok, or the helper fails
  const int64_t frames = cp->framesCommitted() - frames0;
  // the reader held the log past the restart's length
  EXPECT_GT(cp->largestLog(), 2 * kLimit * WalCheckpointer::kRestartFactor);
  EXPECT_GT(cp->restartsRefused(), 0);
  EXPECT_LE(cp->restartsRefused(), frames / kLimit + 1);
  EXPECT_EQ(count(), 10);  // the reader still sees its snapshot
  VOX_ASSERT_OK((*reader)->Exec("COMMIT"));
  const int64_t restarts0 = cp->logRestarts();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (cp->logRestarts() == restarts0 && std::chrono::steady_clock::now() < deadline) {
    Commit(*db, 1);
  }
  EXPECT_GT(cp->logRestarts(), restarts0);
  // The log starts over from its first page at the commit after a restart.
  Commit(*db, 1);
  auto c = db->Acquire();
  VOX_ASSERT_OK(c);
  auto log = (*c)->QueryRow("PRAGMA wal_checkpoint(PASSIVE)");
  VOX_ASSERT_OK(log);
  EXPECT_LT(log->Int(1), kLimit * WalCheckpointer::kRestartFactor);
}

// Close copies the log into the database even while a connection is still
// leased (so that SQLite's own checkpoint at the last close does not run).
TEST(WalCheckpointer, CloseCopiesTheLogIntoTheDatabase) {
  TempDir dir;
  auto db = OpenPool(dir, 100000, 100000);
  ASSERT_TRUE(db);
  Commit(*db, 20);
  auto held = db->Acquire();
  VOX_ASSERT_OK(held);

  // The database file alone, as a copy without its log.
  auto rowsInFileAlone = [&](const std::string& name) -> int64_t {
    std::filesystem::copy_file(dir.File("node.db"), dir.File(name));
    auto copy = Pool::Open(dir.File(name));
    if (!copy.ok()) return -1;
    auto c = (*copy)->Acquire();
    if (!c.ok()) return -1;
    auto n = (*c)->QueryRow("SELECT COUNT(*) FROM t");
    return n.ok() ? n->Int(0) : -1;
  };
  EXPECT_EQ(rowsInFileAlone("before.db"), -1);  // no table yet: all in the log
  db->Close();
  EXPECT_EQ(rowsInFileAlone("after.db"), 20);
}

// SQLite runs one checkpoint at a time and refuses a second one as busy
// without waiting: an explicit one must not meet a background pass.
TEST(WalCheckpointer, ExplicitCheckpointIsNotRefusedForABackgroundPass) {
  TempDir dir;
  auto db = OpenPool(dir, 2, 100000);
  ASSERT_TRUE(db);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    auto c = db->Acquire();
    if (!c.ok()) return;
    while (!stop.load()) {
      if (!(*c)->Exec("INSERT INTO t (x) VALUES (zeroblob(3000))").ok()) return;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  auto c = db->Acquire();
  VOX_ASSERT_OK(c);
  int refused = 0;
  for (int i = 0; i < 30; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto r = (*c)->QueryRow("PRAGMA wal_checkpoint(TRUNCATE)");
    ASSERT_TRUE(r.ok()) << r.error().text();
    if (r->Int(0) != 0) ++refused;
  }
  stop.store(true);
  writer.join();
  EXPECT_EQ(refused, 0);
  EXPECT_GT(db->checkpointer()->backgroundPasses(), 0);
}

TEST(WalCheckpointer, ThresholdsOutOfOrderAreRefused) {
  TempDir dir;
  PoolSettings s;
  s.checkpointFrames = 100;
  s.walLimitFrames = 10;
  EXPECT_FALSE(Pool::Open(dir.File("node.db"), s).ok());
}

}  // namespace
}  // namespace vox::sqlitestore
