// Locks between agent processes over one data directory: the identity lock
// ("agent.lock", shared by ordinary runs, exclusive for a run that may
// create the identity) and the watcher lock ("watch.lock").
#pragma once

#include <string>

#include "base/error.h"

namespace vox::agentclient {

class identityLock {
 public:
  identityLock() = default;
  ~identityLock() { Release(); }
  identityLock(identityLock&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }
  identityLock& operator=(identityLock&& o) noexcept;
  identityLock(const identityLock&) = delete;
  identityLock& operator=(const identityLock&) = delete;

  // Unlocks and closes; safe more than once.
  void Release();
  // Turns an exclusive hold into a shared one, once what it guarded (the
  // identity's first writing) is done, so other runs may use the
  // directory while this one goes on.
  Error Share();
  const std::string& path() const { return path_; }

 private:
  friend Result<identityLock> takeLock(const std::string&, const std::string&, bool,
                                       const std::string&);
  int fd_ = -1;
  std::string path_;
};

Result<identityLock> LockIdentity(const std::string& dir);
Result<identityLock> LockIdentityShared(const std::string& dir);
Result<identityLock> LockWatcher(const std::string& dir);

// The process number written in a lock file, or empty.
std::string holderOf(const std::string& path);

}  // namespace vox::agentclient
