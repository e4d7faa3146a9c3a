// Checkpoints of the write-ahead log, kept off the threads that commit.
//
// SQLite's automatic checkpoint runs on the connection whose commit took the
// log past its threshold: that commit's caller then copies the log into the
// database and waits for two disk syncs. On the receiving path, one small
// transaction per envelope, that was every few dozen envelopes. Here every
// connection of a pool reports its log's length after each commit instead,
// and a background task of the pool, on a connection of its own:
//   - every startFrames pages committed to the log, runs a passive
//     checkpoint (it never waits for a reader or a writer, and writers never
//     wait for it);
//   - once the log reaches limitFrames, at every commit, until a pass has
//     let it start over;
//   - once it reaches kRestartFactor x limitFrames, which a long catch-up
//     reaches while projections read (a passive pass lets the log start over
//     only once it has been copied whole while no reader reads it), a
//     restart: it waits for the writer of the moment and for the readers
//     still reading the log, copies what is left, and has the next commit
//     write the log from its start, so that the log stays bounded. Commits
//     wait while it runs (a commit past that length waits in its hook, so
//     that commits one after another do not keep the write lock from it).
//     It waits for readers at most kRestartPatience, a commit for it at most
//     that long in its hook, and one refused for a reader that held on is
//     not tried again before limitFrames more pages have been committed: a
//     reader that never lets go costs commits at most about
//     2 x kRestartPatience per limitFrames pages, and the log then grows
//     until it lets go. The restart is not run at limitFrames itself: its
//     copy and disk syncs under the write lock cost live commits their p99
//     (21 -> 102 ms at 100,000 envelopes held), while their log stays
//     under the restart's length anyway;
//   - Stop (the pool's Close) runs one more checkpoint;
//   - an explicit checkpoint on a watched connection holds the passes off
//     (HoldOff) rather than being refused as busy by one.
// No committing connection checkpoints. Commits keep their sync mode: under
// synchronous NORMAL the log is synced at each checkpoint, under FULL at
// each commit.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "base/context.h"
#include "sqlitestore/sqlite.h"

namespace vox::sqlitestore {

class WalCheckpointer {
 public:
  // Starts the background task over conn, a connection of its own to the
  // database. 0 < startFrames <= limitFrames.
  WalCheckpointer(std::unique_ptr<Conn> conn, int startFrames, int limitFrames);
  ~WalCheckpointer();
  WalCheckpointer(const WalCheckpointer&) = delete;
  WalCheckpointer& operator=(const WalCheckpointer&) = delete;

  // Has conn report its commits here, in place of SQLite's automatic
  // checkpoint. The checkpointer must outlive conn.
  void Watch(Conn& conn);

  // Stops the background task, checkpoints once more (passive: connections
  // still in use are not waited for) and closes its connection. Commits of
  // watched connections after Stop are no longer checkpointed; SQLite's own
  // checkpoint at the last connection's close copies them. Idempotent.
  void Stop();

  // Holds background passes off, after waiting for one that runs, for as
  // long as the lock lives: a checkpoint of another mode meanwhile is not
  // refused as busy (SQLite runs one checkpoint at a time, and the second
  // one does not wait).
  std::unique_lock<std::mutex> HoldOff() { return std::unique_lock(passMu_); }

  // Passive checkpoints run by the background task; restarts of the log at
  // the limit, and those refused for a reader or writer that held on past
  // kRestartPatience.
  int64_t backgroundPasses() const { return passes_.load(); }
  int64_t logRestarts() const { return restarts_.load(); }
  int64_t restartsRefused() const { return refused_.load(); }
  // About how many pages watched connections committed to the log so far:
  // what transactions cost in log writes.
  int64_t framesCommitted() const { return framesCommitted_.load(); }
  // The longest the log has been at a commit, in pages: how far the passes
  // kept it bounded.
  int largestLog() const { return largest_.load(); }

 private:
  // A watched connection's own log hook reports its commits through here.
  friend class Conn;
  static int onCommit(void* self, sqlite3* db, const char* name, int frames);
  void wake();
  void endRestart();
  void run();

 public:
  // How long a restart waits for the writer and the readers of the moment;
  // commits wait that long at most for one (far below a connection's busy
  // timeout, so none of them fails for it).
  static constexpr std::chrono::milliseconds kRestartPatience{100};
  static constexpr int kRestartFactor = 4;

 private:
  std::unique_ptr<Conn> conn_;
  // Held by every checkpoint of ours while it runs.
  std::mutex passMu_;
  const int start_;
  const int limit_;
  const int restartAt_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;          // guarded by mu_
  std::atomic<bool> wanted_{false};
  // Frames of the log the last background pass had copied into the
  // database: a pass is due once startFrames more have been committed.
  std::atomic<int> copied_{0};
  // Set by a commit that found the log at the limit: the next pass is a
  // restart.
  std::atomic<bool> restartWanted_{false};
  // From a restart's request to the end of its try; commits at the limit
  // wait on restartCv_ for its end.
  std::atomic<bool> restarting_{false};
  std::mutex restartMu_;
  std::condition_variable restartCv_;
  // Pages committed in all when the last restart was refused: the next is
  // tried once limitFrames more have been committed (-1: none refused).
  std::atomic<int64_t> refusedAt_{-1};
  std::atomic<int64_t> passes_{0};
  std::atomic<int64_t> restarts_{0};
  std::atomic<int64_t> refused_{0};
  // The log's length at the last commit, and the pages committed in all.
  std::atomic<int> lastFrames_{0};
  std::atomic<int64_t> framesCommitted_{0};
  std::atomic<int> largest_{0};
  TaskGroup tasks_;
};

}  // namespace vox::sqlitestore
