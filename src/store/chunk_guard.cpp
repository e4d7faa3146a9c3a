/*
 * Settles, under one mutex, whether a chunk belongs to a save or to a removal, using a counter
 * that releases advance while a removal runs. Pin blocks on ids being deleted, and BeginDelete
 * refuses ids pinned or released since the removal's mark. Each BeginDelete that returns true
 * needs its EndDelete, or a later Pin of that id waits forever.
 */
#include "store/chunk_guard.h"

namespace vox::store {

void ChunkGuard::Pin(const std::vector<std::string>& ids) {
  if (ids.empty()) return;
  std::unique_lock lock(mu_);
  deleted_.wait(lock, [&] {
    for (const std::string& id : ids) {
      if (deleting_.count(id) != 0) return false;
    }
    return true;
  });
  for (const std::string& id : ids) ++pinned_[id];
}

void ChunkGuard::Unpin(const std::vector<std::string>& ids) {
  if (ids.empty()) return;
  std::lock_guard lock(mu_);
  for (const std::string& id : ids) {
    auto it = pinned_.find(id);
    if (it != pinned_.end() && --it->second <= 0) pinned_.erase(it);
    if (!removals_.empty()) released_[id] = ++seq_;
  }
}

uint64_t ChunkGuard::BeginRemoval() {
  std::lock_guard lock(mu_);
  const uint64_t start = seq_;
  removals_.insert(start);
  return start;
}

void ChunkGuard::EndRemoval(uint64_t start) {
  std::lock_guard lock(mu_);
  auto it = removals_.find(start);
  // Removals begun with no release between them share a mark; erasing by iterator ends one, while
  // erasing by value would end them all.
  if (it != removals_.end()) removals_.erase(it);
  if (removals_.empty()) {
    released_.clear();
    return;
  }
  // Releases no running removal began before are of no use to any.
  const uint64_t oldest = *removals_.begin();
  for (auto r = released_.begin(); r != released_.end();) {
    r = r->second <= oldest ? released_.erase(r) : std::next(r);
  }
}

bool ChunkGuard::BeginDelete(const std::string& id, uint64_t start) {
  std::lock_guard lock(mu_);
  if (pinned_.count(id) != 0 || deleting_.count(id) != 0) return false;
  auto r = released_.find(id);
  // With start 4, a release numbered 5 came after the mark and refuses the deletion; one numbered
  // 4 came before it.
  if (r != released_.end() && r->second > start) return false;
  deleting_.insert(id);
  return true;
}

void ChunkGuard::EndDelete(const std::string& id) {
  {
    std::lock_guard lock(mu_);
    deleting_.erase(id);
  }
  deleted_.notify_all();
}

}  // namespace vox::store
