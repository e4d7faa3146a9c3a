// Checkpoints of the write-ahead log, kept off the threads that commit.
//
// SQLite's automatic checkpoint runs on the connection whose commit took the
// log past its threshold: that commit's caller then copies the log into the
// database and waits for two disk syncs. On the receiving path, one small
// transaction per envelope, that was every few dozen envelopes. Here every
// connection of a pool reports its log's length after each commit instead,
// and:
//   - every startFrames pages committed to the log, a background task of
//     the pool runs a passive checkpoint on a connection of its own (it
//     never waits for a reader or a writer, and writers never wait for it);
//   - past limitFrames, which a burst of commits reaches when it keeps ahead
//     of the background passes (a log can only start over once it has been
//     copied whole), the committing connection checkpoints itself, as
//     SQLite's own automatic checkpoint would, so the log stays bounded;
//   - Stop (the pool's Close) runs one more checkpoint;
//   - an explicit checkpoint on a watched connection holds the passes off
//     (HoldOff) rather than being refused as busy by one.
// Commits keep their sync mode: under synchronous NORMAL the log is synced
// at each checkpoint, under FULL at each commit, whichever thread
// checkpoints.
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
  // watched connections after Stop still checkpoint themselves past
  // limitFrames. Idempotent.
  void Stop();

  // Holds background passes off, after waiting for one that runs, for as
  // long as the lock lives: a checkpoint of another mode meanwhile is not
  // refused as busy (SQLite runs one checkpoint at a time, and the second
  // one does not wait).
  std::unique_lock<std::mutex> HoldOff() { return std::unique_lock(passMu_); }

  // Checkpoints run by the background task, and by committing connections
  // at the limit.
  int64_t backgroundPasses() const { return passes_.load(); }
  int64_t commitCheckpoints() const { return atCommit_.load(); }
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
  void checkpointHere(sqlite3* db, const char* name);
  void run();

  // How long the background task holds off for a commit at the limit.
  static constexpr std::chrono::milliseconds kLimitPatience{200};

  std::unique_ptr<Conn> conn_;
  // Held by every checkpoint of ours while it runs; a commit at the limit
  // only tries it, so that it never waits.
  std::mutex passMu_;
  const int start_;
  const int limit_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;          // guarded by mu_
  std::atomic<bool> wanted_{false};
  // Frames of the log the last background pass had copied into the
  // database: a pass is due once startFrames more have been committed.
  std::atomic<int> copied_{0};
  // Set while a committing connection at the limit wants the checkpoint
  // lock: the background task starts no pass, so that the commit's own
  // checkpoint is not refused for one.
  std::atomic<bool> atLimit_{false};
  std::atomic<int64_t> passes_{0};
  std::atomic<int64_t> atCommit_{0};
  // The log's length at the last commit, and the pages committed in all.
  std::atomic<int> lastFrames_{0};
  std::atomic<int64_t> framesCommitted_{0};
  std::atomic<int> largest_{0};
  TaskGroup tasks_;
};

}  // namespace vox::sqlitestore
