#include "sqlitestore/checkpoint.h"

#include <sqlite3.h>

namespace vox::sqlitestore {

WalCheckpointer::WalCheckpointer(std::unique_ptr<Conn> conn, int startFrames, int limitFrames)
    : conn_(std::move(conn)),
      start_(startFrames),
      limit_(limitFrames),
      restartAt_(limitFrames * kRestartFactor) {
  // Only a restart waits (a passive checkpoint never calls the handler).
  sqlite3_busy_timeout(conn_->raw(), static_cast<int>(kRestartPatience.count()));
  tasks_.Go([this] { run(); });
}

WalCheckpointer::~WalCheckpointer() { Stop(); }

void WalCheckpointer::Watch(Conn& conn) {
  conn.set_checkpointer(this);
  sqlite3_wal_hook(conn.raw(), &onCommit, this);
}

int WalCheckpointer::onCommit(void* arg, sqlite3*, const char*, int frames) {
  auto* self = static_cast<WalCheckpointer*>(arg);
  // A log shorter than at the last commit has started over. The hook runs
  // after the write lock is released, so two commits meeting here may come
  // out of order: a close count for measuring, not an exact one.
  const int last = self->lastFrames_.exchange(frames);
  const int64_t committed =
      self->framesCommitted_.fetch_add(frames >= last ? frames - last : frames) +
      (frames >= last ? frames - last : frames);
  for (int seen = self->largest_.load(); frames > seen;) {
    if (self->largest_.compare_exchange_weak(seen, frames)) break;
  }
  if (frames >= self->restartAt_) {
    const int64_t refusedAt = self->refusedAt_.load();

    if (refusedAt < 0 || committed - refusedAt >= self->limit_) {
      if (!self->restarting_.exchange(true)) {
        self->restartWanted_.store(true);
        self->wake();
      }
      // The restart needs the write lock, which commits one after another
      // would take from it again and again: the commit that has just
      // released it waits here until the restart is through, or for
      // kRestartPatience at most.
      std::unique_lock g(self->restartMu_);
      self->restartCv_.wait_for(g, kRestartPatience, [&] { return !self->restarting_.load(); });
    }
    return SQLITE_OK;
  }
  // Frames the last pass copied are not counted again; a log shorter than
  // that has started over.
  const int copied = self->copied_.load();
  const int fresh = frames >= copied ? frames - copied : frames;
  if (fresh >= self->start_ || frames >= self->limit_) self->wake();
  // The commit has taken place whatever the checkpoint did: an error here
  // would only make the committed statement look failed.
  return SQLITE_OK;
}

void WalCheckpointer::wake() {
  if (wanted_.exchange(true)) return;
  // Taking the lock orders the flag before the task's next look at it.
  { std::lock_guard g(mu_); }
  cv_.notify_one();
}

void WalCheckpointer::endRestart() {
  {
    std::lock_guard g(restartMu_);
    restarting_.store(false);
  }
  restartCv_.notify_all();
}

void WalCheckpointer::run() {
  std::unique_lock lk(mu_);
  while (true) {
    cv_.wait(lk, [&] { return stopping_ || wanted_.load(); });
    if (stopping_) return;
    wanted_.store(false);
    const bool restart = restartWanted_.exchange(false);

    lk.unlock();
    // A failed pass (busy, or an I/O error) is tried again at the next
    // commit past the threshold.
    {
      std::lock_guard pass(passMu_);
      // A restart copies what the passes have not copied yet itself.
      int log = 0, copied = 0;
      if (!restart && sqlite3_wal_checkpoint_v2(conn_->raw(), "main", SQLITE_CHECKPOINT_PASSIVE,
                                                &log, &copied) == SQLITE_OK) {
        passes_.fetch_add(1);
        copied_.store(copied);
      }
      if (restart) {
        const int rc = sqlite3_wal_checkpoint_v2(conn_->raw(), "main", SQLITE_CHECKPOINT_RESTART,
                                                 nullptr, nullptr);
        if (rc == SQLITE_OK) {
          restarts_.fetch_add(1);
          refusedAt_.store(-1);
          copied_.store(0);
        } else if (rc == SQLITE_BUSY) {
          refused_.fetch_add(1);
          refusedAt_.store(framesCommitted_.load());
        }
        endRestart();
      }
    }
    lk.lock();
  }
}

void WalCheckpointer::Stop() {
  {
    std::lock_guard g(mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  cv_.notify_all();
  tasks_.Close();
  tasks_.Wait();
  // A restart asked for and never run holds no commit back.
  endRestart();
  std::lock_guard pass(passMu_);
  if (sqlite3_wal_checkpoint_v2(conn_->raw(), "main", SQLITE_CHECKPOINT_PASSIVE, nullptr,
                                nullptr) == SQLITE_OK) {
    passes_.fetch_add(1);
  }
  conn_.reset();
}

}  // namespace vox::sqlitestore
