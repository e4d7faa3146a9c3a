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
  EXPECT_EQ(cp->commitCheckpoints(), 0);
}

// With no background pass due before the limit, every checkpoint falls to
// the committing connection, and the log starts over instead of growing.
TEST(WalCheckpointer, LogStaysBoundedAtTheLimit) {
  TempDir dir;
  constexpr int kLimit = 32;
  auto db = OpenPool(dir, kLimit, kLimit);
  ASSERT_TRUE(db);
  Commit(*db, 400);
  EXPECT_GT(db->checkpointer()->commitCheckpoints(), 0);
  EXPECT_EQ(db->checkpointer()->backgroundPasses(), 0);
  // A commit of one row writes a few pages: the limit, plus the commit that
  // crossed it.
  const int64_t frame = 4096 + 24;
  EXPECT_LE(FileSize(dir.File("node.db-wal")), 32 + (kLimit + 8) * frame);
  // The longest log a commit saw says the same.
  EXPECT_GE(db->checkpointer()->largestLog(), kLimit);
  EXPECT_LE(db->checkpointer()->largestLog(), kLimit + 8);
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
