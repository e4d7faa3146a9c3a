#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <chrono>
#include <thread>
#include <vector>

#include "base/test_ok.h"
#include "sqlitestore/store.h"
#include "sqlitestore/testing_fixture.h"

namespace vox::sqlitestore {
namespace VOX_FILE_LOCAL {

using testing::StoreTest;

// Writes one config row through whatever executor the store has.
Error PutConfig(Store& s, const std::string& key, const std::string& value) {
  VOX_ASSIGN_OR_RETURN(ConnRef c, s.conn());
  return c->Exec("INSERT OR REPLACE INTO config (key, value) VALUES (?, ?)", {key, value}).error();
}

Store& AsSQL(storage::Store& s) { return dynamic_cast<Store&>(s); }

class BatchTest : public StoreTest {
 protected:
  int64_t ConfigRows() { return QueryInt("SELECT COUNT(*) FROM config"); }
};

TEST_F(BatchTest, CommitsAllWrites) {
  Error err = store().RunBatch([&](storage::Store& b) -> Error {
    VOX_RETURN_IF_ERROR(PutConfig(AsSQL(b), "a", "1"));
    VOX_RETURN_IF_ERROR(PutConfig(AsSQL(b), "b", "2"));
    // Not visible outside before the commit.
    EXPECT_EQ(ConfigRows(), 0);
    return {};
  });
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(ConfigRows(), 2);
}

TEST_F(BatchTest, FailingFunctionLeavesNothingAndItsErrorComesBack) {
  const Error mine = Error::New("mine");
  Error err = store().RunBatch([&](storage::Store& b) -> Error {
    VOX_RETURN_IF_ERROR(PutConfig(AsSQL(b), "a", "1"));
    VOX_RETURN_IF_ERROR(PutConfig(AsSQL(b), "b", "2"));
    return mine;
  });
  EXPECT_TRUE(err.SameAs(mine));
  EXPECT_EQ(ConfigRows(), 0);
}

TEST_F(BatchTest, NestedBatchIsRefusedAndOuterStillCommits) {
  Error inner;
  Error err = store().RunBatch([&](storage::Store& b) -> Error {
    VOX_RETURN_IF_ERROR(PutConfig(AsSQL(b), "a", "1"));
    auto* bw = storage::DirectBatchWriter(&b);
    EXPECT_NE(bw, nullptr);
    inner = bw->RunBatch([](storage::Store&) { return Error(); });
    return {};
  });
  ASSERT_FALSE(err) << err.text();
  EXPECT_TRUE(Is(inner, kErrNestedBatch));
  EXPECT_EQ(inner.text(), "sqlitestore: вложенная партия");
  EXPECT_EQ(ConfigRows(), 1);
}

TEST_F(BatchTest, DurableWriteInsideBatchIsRefused) {
  Error durable;
  Error err = store().RunBatch([&](storage::Store& b) -> Error {
    durable = AsSQL(b).durableExec("INSERT INTO config (key, value) VALUES ('d', 'x')", {});
    return {};
  });
  ASSERT_FALSE(err);
  EXPECT_TRUE(Is(durable, kErrDurableInBatch));
  EXPECT_EQ(durable.text(), "sqlitestore: запись со сбросом на диск внутри партии");
  EXPECT_EQ(ConfigRows(), 0);
}

// Writes that would go to another connection while this thread's batch
// holds the write lock are refused at once instead of waiting out the busy
// timeout; reads of committed state still work.
TEST_F(BatchTest, OtherConnectionWritesInsideBatchAreRefusedAtOnce) {
  ExecSQL("INSERT INTO config (key, value) VALUES ('old', 'v')");
  auto start = std::chrono::steady_clock::now();
  Error err = store().RunBatch([&](storage::Store& b) -> Error {
    Store& batch = AsSQL(b);
    auto own = batch.dbWriteConn();
    EXPECT_TRUE(!own.ok() && Is(own.error(), kErrOtherConnectionInBatch));

    // The plain store used from inside the batch function.
    Error direct = PutConfig(store(), "x", "1");
    EXPECT_TRUE(Is(direct, kErrOtherConnectionInBatch)) << direct.text();
    Error durable = store().durableExec("INSERT INTO config (key, value) VALUES ('y', '1')", {});
    EXPECT_TRUE(Is(durable, kErrOtherConnectionInBatch)) << durable.text();
    {
      auto c = store().conn();
      EXPECT_TRUE(c.ok());
      Tx tx(**c);
      EXPECT_TRUE(Is(tx.Begin(), kErrOtherConnectionInBatch));
      auto r = (*c)->QueryRow("SELECT COUNT(*) FROM config");
      EXPECT_TRUE(r.ok());
      EXPECT_EQ(r->Int(0), 1);
    }
    return PutConfig(batch, "z", "1");
  });
  EXPECT_FALSE(err) << err.text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(ConfigRows(), 2);
  // After the batch the plain store writes again.
  EXPECT_FALSE(PutConfig(store(), "x", "1"));
}

// One step's operations, sent through the plain store (and through the
// layers a caller holds above it), join one transaction: nothing is seen
// outside before the commit, and a failing step leaves nothing.
TEST_F(BatchTest, OneTransactionJoinsThePlainStoresOperations) {
  ExecSQL("INSERT INTO config (key, value) VALUES ('old', 'v')");
  storage::OneTransaction* one = storage::Port<storage::OneTransaction>(&store());
  ASSERT_NE(one, nullptr);

  Error err = one->RunInOneTransaction([&]() -> Error {
    VOX_RETURN_IF_ERROR(PutConfig(store(), "a", "1"));
    // Reads of the step see its own writes; other connections do not.
    auto mine = store().GetConfig("a");
    EXPECT_TRUE(mine.ok() && mine->has_value());
    EXPECT_EQ(ConfigRows(), 1);
    return PutConfig(store(), "b", "2");
  });
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(ConfigRows(), 3);

  const Error failed = Error::New("шаг не удался");
  err = one->RunInOneTransaction([&]() -> Error {
    VOX_RETURN_IF_ERROR(PutConfig(store(), "c", "3"));
    return failed;
  });
  EXPECT_TRUE(Is(err, failed)) << err.text();
  EXPECT_EQ(ConfigRows(), 3);
  // After the step the plain store takes its own connections again.
  EXPECT_FALSE(PutConfig(store(), "d", "4"));
  EXPECT_EQ(ConfigRows(), 4);
}

// Inside a step: a batch, durable writes and own write connections are
// refused at once, never waiting for the step's own write lock; a step
// inside it joins it.
TEST_F(BatchTest, OneTransactionRefusesWhatCannotJoinIt) {
  auto start = std::chrono::steady_clock::now();
  Error err = store().RunInOneTransaction([&]() -> Error {
    EXPECT_FALSE(store().RunInOneTransaction([&] { return PutConfig(store(), "inner", "1"); }));
    EXPECT_EQ(ConfigRows(), 0);
    EXPECT_TRUE(Is(store().RunBatch([](storage::Store&) { return Error(); }), kErrNestedBatch));
    Error durable = store().durableExec("INSERT INTO config (key, value) VALUES ('y', '1')", {});
    EXPECT_TRUE(Is(durable, kErrDurableInBatch)) << durable.text();
    auto own = store().dbWriteConn();
    EXPECT_TRUE(!own.ok() && Is(own.error(), kErrOtherConnectionInBatch));
    return PutConfig(store(), "z", "1");
  });
  EXPECT_FALSE(err) << err.text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(ConfigRows(), 2);
  // A batch's function starts none: a step in it runs as it stands, its
  // write through the plain store refused as in any batch.
  err = store().RunBatch([&](storage::Store&) -> Error {
    Error plain = store().RunInOneTransaction([&] { return PutConfig(store(), "x", "1"); });
    EXPECT_TRUE(Is(plain, kErrOtherConnectionInBatch)) << plain.text();
    return {};
  });
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(ConfigRows(), 2);
}

TEST_F(BatchTest, DurableWriteLeavesNoConnectionInFullMode) {
  ASSERT_FALSE(store().durableExec("INSERT INTO config (key, value) VALUES (?, ?)", {"k", "v"}));
  Error bad = store().durableExec("INSERT INTO no_such_table VALUES (1)", {});
  EXPECT_TRUE(bad);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM config WHERE key = 'k'"), 1);
  // Take every pooled connection at once and look at each one's mode.
  std::vector<Lease> held;
  size_t open = db().openCount();
  for (size_t i = 0; i < open; ++i) {
    auto l = db().Acquire();
    ASSERT_TRUE(l.ok());
    auto r = (*l)->QueryRow("PRAGMA synchronous");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->Int(0), 1) << "connection " << i;  // NORMAL
    held.push_back(std::move(l).value());
  }
}

TEST_F(BatchTest, ConnectionSettings) {
  auto c = db().Acquire();
  ASSERT_TRUE(c.ok());
  EXPECT_EQ((*c)->QueryRow("PRAGMA journal_mode")->Text(0), "wal");
  EXPECT_EQ((*c)->QueryRow("PRAGMA busy_timeout")->Int(0), 5000);
  EXPECT_EQ((*c)->QueryRow("PRAGMA synchronous")->Int(0), 1);
}

TEST_F(BatchTest, BatchesAndSingleWritesRunConcurrently) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 25;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        std::string k = std::to_string(t) + ":" + std::to_string(i);
        Error err;
        if (t % 2 == 0) {
          err = store().RunBatch([&](storage::Store& b) -> Error {
            VOX_RETURN_IF_ERROR(PutConfig(AsSQL(b), k + "a", "1"));
            return PutConfig(AsSQL(b), k + "b", "1");
          });
        } else {
          err = PutConfig(store(), k + "a", "1");
          if (!err) err = store().durableExec("INSERT INTO config (key, value) VALUES (?, '1')", {k + "b"});
          if (!err) {
            auto c = store().conn();
            if (c.ok()) {
              auto r = (*c)->QueryRow("SELECT COUNT(*) FROM config");
              if (!r.ok()) err = r.error();
            }
          }
        }
        if (err) {
          ++failures;
          ADD_FAILURE() << err.text();
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(ConfigRows(), kThreads * kRounds * 2);
}

// A file system layer that counts syncs: the default one, with each opened
// file's sync counted before it runs.
std::atomic<int> g_syncs{0};
sqlite3_vfs g_countingVfs;
sqlite3_vfs* g_realVfs = nullptr;
std::mutex g_methodsMu;
std::map<const sqlite3_io_methods*, std::unique_ptr<sqlite3_io_methods>> g_methods;
std::map<const sqlite3_io_methods*, const sqlite3_io_methods*> g_realOf;

int countedSync(sqlite3_file* f, int flags) {
  ++g_syncs;
  const sqlite3_io_methods* real;
  {
    std::lock_guard lock(g_methodsMu);
    real = g_realOf.at(f->pMethods);
  }
  return real->xSync(f, flags);
}

int countingOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out) {
  int rc = g_realVfs->xOpen(g_realVfs, name, f, flags, out);
  if (rc != SQLITE_OK || f->pMethods == nullptr) return rc;
  std::lock_guard lock(g_methodsMu);
  auto& mine = g_methods[f->pMethods];
  if (!mine) {
    mine = std::make_unique<sqlite3_io_methods>(*f->pMethods);
    mine->xSync = countedSync;
    g_realOf[mine.get()] = f->pMethods;
  }
  f->pMethods = mine.get();
  return rc;
}

const char* countingVfs() {
  static const bool registered = [] {
    g_realVfs = sqlite3_vfs_find(nullptr);
    g_countingVfs = *g_realVfs;
    g_countingVfs.zName = "vox-counting";
    g_countingVfs.pNext = nullptr;
    g_countingVfs.xOpen = countingOpen;
    return sqlite3_vfs_register(&g_countingVfs, 0) == SQLITE_OK;
  }();
  return registered ? g_countingVfs.zName : "";
}

// Writes that must survive a power cut reach the disk before they answer;
// ordinary writes under the log do not wait for it.
TEST(DurableWrites, ChatKeysChatsAndPendingSendsAreSynced) {
  testing::TempDir dir;
  auto db = Open("file:" + dir.File("node.db") + "?vfs=" + countingVfs());
  VOX_ASSERT_OK(db);
  auto s = Store::New(*db);
  VOX_ASSERT_OK(s);
  Store& store = **s;
  auto* pending = static_cast<storage::PendingSendStore*>(&store);

  struct Case {
    const char* name;
    std::function<Error()> write;
    bool synced;
  };
  storage::ChatKey key;
  key.ID = "k1";
  key.ChatID = "c1";
  key.Type = "meta";
  key.JWK = "{}";
  storage::Chat chat;
  chat.ID = "c1";
  const std::vector<Case> cases = {
      {"SaveChatKey", [&] { return store.SaveChatKey(key); }, true},
      {"UpsertChat", [&] { return store.UpsertChat(chat); }, true},
      {"PutPendingSend", [&] { return pending->PutPendingSend({"p1", "c1", "t", "{}", 1}); }, true},
      {"SetConfig", [&] { return store.SetConfig("k", "v"); }, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const int before = g_syncs.load();
    VOX_ASSERT_OK(tc.write());
    EXPECT_EQ(g_syncs.load() > before, tc.synced);
  }
}

}  // namespace
}  // namespace vox::sqlitestore
