#include "agentclient/locks.h"

#include <fcntl.h>
#include <signal.h>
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

// The process number a lock file holds, trimmed; empty when it holds none.
std::string pidText(std::string t);

namespace {

// The first byte carries an open-file-description lock: it conflicts
// between two opens inside one process as well, and goes with the process
// like a record lock. The system does not tell who holds such a lock, so
// the second byte carries a record lock of the same kind beside it, which
// F_GETLK answers with the holder's process number.
Error lockByte(int fd, short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  if (::fcntl(fd, F_OFD_SETLK, &fl) != 0) return Error::New(std::strerror(errno));
  struct flock named {};
  named.l_type = type;
  named.l_whence = SEEK_SET;
  named.l_start = 1;
  named.l_len = 1;
  // Only the name of the holder rides on it: a failure changes no decision.
  (void)::fcntl(fd, F_SETLK, &named);
  return {};
}

// The process that holds the lock now and keeps one of the given kind
// out, or 0 when the system does not name one.
pid_t liveHolder(int fd, short wanted) {
  struct flock fl {};
  fl.l_type = wanted;
  fl.l_whence = SEEK_SET;
  fl.l_start = 1;
  fl.l_len = 1;
  if (::fcntl(fd, F_GETLK, &fl) != 0 || fl.l_type == F_UNLCK || fl.l_pid <= 0) return 0;
  return fl.l_pid;
}

bool alive(const std::string& pid) {
  long long n = std::strtoll(pid.c_str(), nullptr, 10);
  if (n <= 0 || n > 0x7fffffff) return false;
  return ::kill(static_cast<pid_t>(n), 0) == 0 || errno == EPERM;
}

// Who holds the lock: the live holder the system names, else the number
// the last exclusive holder wrote while that process still runs (a holder
// inside this very process, or one that took no record lock), else empty.
std::string holderNow(int fd, short wanted) {
  if (pid_t p = liveHolder(fd, wanted); p > 0) return std::to_string(static_cast<long long>(p));
  // Read through this descriptor: closing another one on the file would
  // drop the record locks this process holds on it.
  char buf[32];
  ssize_t n = ::pread(fd, buf, sizeof buf, 0);
  std::string written = n > 0 ? pidText(std::string(buf, static_cast<size_t>(n))) : std::string();
  return alive(written) ? written : std::string();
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

Error identityLock::Share() {
  if (fd_ < 0) return Error::New("no lock held");
  // Both kinds convert in place: no other process can slip in between.
  return lockByte(fd_, F_RDLCK);
}

std::string holderOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::stringstream ss;
  ss << in.rdbuf();
  return pidText(ss.str());
}

std::string pidText(std::string t) {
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
    std::string holder = holderNow(*fd, exclusive ? F_WRLCK : F_RDLCK);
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
