#include "agentclient/locks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "agentclient/identity.h"
#include "agentclient/link.h"
#include "base/format.h"

namespace vox::agentclient {

namespace fs = std::filesystem;

namespace {

// Open-file-description locks: they conflict between two opens inside one
// process as well, and go with the process like record locks.
Error lockByte(int fd, short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  if (::fcntl(fd, F_OFD_SETLK, &fl) != 0) return Error::New(std::strerror(errno));
  return {};
}

Error makeDir(const std::string& dir) {
  if (Error e = makeDirs(dir)) return Errorf("identity directory %s not created: %w", dir, e);
  return {};
}

Result<int> openLockFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Error::New(std::strerror(errno));
  return fd;
}

}  // namespace

identityLock& identityLock::operator=(identityLock&& o) noexcept {
  if (this != &o) {
    Release();
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    o.fd_ = -1;
  }
  return *this;
}

void identityLock::Release() {
  if (fd_ < 0) return;
  lockByte(fd_, F_UNLCK).Ignore();
  ::close(fd_);
  fd_ = -1;
}

std::string holderOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::stringstream ss;
  ss << in.rdbuf();
  std::string t = ss.str();
  size_t b = t.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string::npos) return {};
  t = t.substr(b, t.find_last_not_of(" \t\r\n\v\f") - b + 1);
  std::string_view digits = t;
  if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.remove_prefix(1);
  if (digits.empty() || digits.size() > 19) return {};
  for (char c : digits) {
    if (c < '0' || c > '9') return {};
  }
  return t;
}

Result<identityLock> takeLock(const std::string& dir, const std::string& name, bool exclusive,
                              const std::string& busy) {
  if (Error e = makeDir(dir)) return e;
  const std::string path = (fs::path(dir) / name).string();
  auto fd = openLockFile(path);
  if (!fd.ok()) {
    return Errorf(exclusive ? "lock %s not taken: %w" : "identity lock %s not taken: %w", path,
                  fd.error());
  }
  if (lockByte(*fd, exclusive ? F_WRLCK : F_RDLCK)) {
    std::string holder = holderOf(path);
    ::close(*fd);
    if (exclusive) {
      return namedError(ErrIdentityLockBusy,
                        holder.empty() ? Sprintf("%s by another process: directory %s", busy, dir)
                                       : Sprintf("%s by process %s: directory %s", busy, holder, dir));
    }
    return namedError(
        ErrIdentityLockBusy,
        holder.empty()
            ? Sprintf("identity is being set up by another process: directory %s", dir)
            : Sprintf("identity is being set up by process %s: directory %s", holder, dir));
  }
  identityLock l;
  l.fd_ = *fd;
  l.path_ = path;
  if (exclusive && ::ftruncate(*fd, 0) == 0) {
    std::string pid = std::to_string(static_cast<long long>(::getpid()));
    if (::pwrite(*fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
      std::fprintf(stderr, "[vox-agent] pid not written to the lock: %s\n", std::strerror(errno));
    }
  }
  return l;
}

Result<identityLock> LockIdentity(const std::string& dir) {
  return takeLock(dir, "agent.lock", true, "identity is held");
}

Result<identityLock> LockIdentityShared(const std::string& dir) {
  return takeLock(dir, "agent.lock", false, "");
}

Result<identityLock> LockWatcher(const std::string& dir) {
  return takeLock(dir, "watch.lock", true, "the watcher is already running");
}

}  // namespace vox::agentclient
