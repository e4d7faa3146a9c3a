#include "sqlitestore/checkpoint.h"

#include <sqlite3.h>

namespace vox::sqlitestore {

WalCheckpointer::WalCheckpointer(std::unique_ptr<Conn> conn, int startFrames, int limitFrames)
    : conn_(std::move(conn)), start_(startFrames), limit_(limitFrames) {
  tasks_.Go([this] { run(); });
}

WalCheckpointer::~WalCheckpointer() { Stop(); }

void WalCheckpointer::Watch(Conn& conn) {
  conn.set_checkpointer(this);
  sqlite3_wal_hook(conn.raw(), &onCommit, this);
}

int WalCheckpointer::onCommit(void* arg, sqlite3* db, const char* name, int frames) {
  auto* self = static_cast<WalCheckpointer*>(arg);
  // A log shorter than at the last commit has started over. The hook runs
  // after the write lock is released, so two commits meeting here may come
  // out of order: a close count for measuring, not an exact one.
  const int last = self->lastFrames_.exchange(frames);
  self->framesCommitted_.fetch_add(frames >= last ? frames - last : frames);
  for (int seen = self->largest_.load(); frames > seen;) {
    if (self->largest_.compare_exchange_weak(seen, frames)) break;
  }
  if (frames >= self->limit_) {
    self->checkpointHere(db, name);
    return SQLITE_OK;
  }
  // Frames the last pass copied are not counted again; a log shorter than
  // that has started over.
  const int copied = self->copied_.load();
  const int fresh = frames >= copied ? frames - copied : frames;
  if (fresh >= self->start_) self->wake();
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

void WalCheckpointer::checkpointHere(sqlite3* db, const char* name) {
  atLimit_.store(true);
  std::unique_lock pass(passMu_, std::try_to_lock);
  // An explicit checkpoint or a background pass holds it: busy, as below.
  if (!pass.owns_lock()) return;
  int rc = sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  pass.unlock();
  // Busy: a background pass holds the checkpoint lock; it starts no other
  // for a while, and the next commit tries again. Any other failure leaves
  // the log to the background passes.
  if (rc == SQLITE_BUSY) return;
  if (rc == SQLITE_OK) {
    atCommit_.fetch_add(1);
    copied_.store(0);
  }
  atLimit_.store(false);
  { std::lock_guard g(mu_); }
  cv_.notify_all();
}

void WalCheckpointer::run() {
  std::unique_lock lk(mu_);
  while (true) {
    cv_.wait(lk, [&] { return stopping_ || wanted_.load(); });
    if (stopping_) return;
    if (atLimit_.load()) {
      // A committing connection at the limit wants the checkpoint lock. Its
      // next commit takes it; when none comes, the pass runs after all, so
      // that the log's last frames are not left unsynced for good.
      cv_.wait_for(lk, kLimitPatience, [&] { return stopping_ || !atLimit_.load(); });
      if (stopping_) return;
    }
    wanted_.store(false);
    lk.unlock();
    // A failed pass (busy, or an I/O error) is tried again at the next
    // commit past the threshold.
    int log = 0, copied = 0;
    int rc;
    {
      std::lock_guard pass(passMu_);
      rc = sqlite3_wal_checkpoint_v2(conn_->raw(), "main", SQLITE_CHECKPOINT_PASSIVE, &log,
                                     &copied);
    }
    if (rc == SQLITE_OK) {
      passes_.fetch_add(1);
      copied_.store(copied);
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
  std::lock_guard pass(passMu_);
  if (sqlite3_wal_checkpoint_v2(conn_->raw(), "main", SQLITE_CHECKPOINT_PASSIVE, nullptr,
                                nullptr) == SQLITE_OK) {
    passes_.fetch_add(1);
  }
  conn_.reset();
}

}  // namespace vox::sqlitestore
