/*
 * Picks the node's data directory and claims it for one process. The choice is a rule over a
 * platform word, a home directory and an environment reader, which defaultDataDir fills from the
 * running process and dataDir bypasses for a non-empty flag. lockDataDir takes a directory and, on
 * success, hands an open descriptor to the caller; closing it gives up the claim.
 */
#include "nodeprog/datadir.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <initializer_list>

#include "base/atomic_file.h"
#include "base/format.h"

namespace vox::nodeprog {
namespace {

// Trailing separators of the base go first, so "C:\R\" with VOX and node gives "C:\R\VOX\node"
// without a doubled separator; a one-character base is kept.
std::string join(std::string base, std::initializer_list<std::string_view> parts, char sep) {
  while (base.size() > 1 && (base.back() == sep || base.back() == '/')) base.pop_back();
  for (std::string_view p : parts) {
    base.push_back(sep);
    base.append(p);
  }
  return base;
}

}  // namespace

std::string_view buildPlatform() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "darwin";
#else
  return "linux";
#endif
}

Result<std::string> defaultDataDirFor(std::string_view platform, const std::string& home,
                                      const EnvReader& env) {
  const Error noHome = Error::New("домашний каталог неизвестен");
  if (platform == "darwin") {
    if (home.empty()) return noHome;
    return join(home, {"Library", "Application Support", "VOX", "node"}, '/');
  }
  if (platform == "windows") {
    for (const char* var : {"LOCALAPPDATA", "APPDATA"}) {
      const std::string base = env(var);
      if (!base.empty()) return join(base, {"VOX", "node"}, '\\');
    }
    return Error::New("ни LOCALAPPDATA, ни APPDATA не заданы");
  }
  // Any platform word not matched above lands here, "freebsd" included; a set XDG_DATA_HOME makes
  // the home directory unnecessary.
  const std::string xdg = env("XDG_DATA_HOME");
  if (!xdg.empty()) return join(xdg, {"vox", "node"}, '/');
  if (home.empty()) return noHome;
  return join(home, {".local", "share", "vox", "node"}, '/');
}

Result<std::string> defaultDataDir() {
  EnvReader env = [](std::string_view name) {
    const char* v = std::getenv(std::string(name).c_str());
    return std::string(v != nullptr ? v : "");
  };
  return defaultDataDirFor(buildPlatform(), env("HOME"), env);
}

Result<std::string> dataDir(const std::string& flag) {
  if (!flag.empty()) return flag;
  auto dir = defaultDataDir();
  if (!dir.ok()) {
    return Errorf("каталог данных по умолчанию не определить (%w) — назовите его флагом -data",
                  dir.error());
  }
  return dir;
}

}  // namespace vox::nodeprog

namespace vox::nodeprog {

const Error ErrDataDirBusy = Error::New("каталог данных занят другим узлом");

Result<int> lockDataDir(const std::string& dir, unsigned mode) {
  if (Error e = MakeDirs(dir, static_cast<mode_t>(mode))) return e;
  const std::string path = dir + "/" + std::string(kDataDirLockFile);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return PathError("open", path, errno);
  // A record lock: the system names its holder to the refused process.
  struct flock fl {};
  // Start and length stay zero, which covers the whole file. Closing any descriptor of this file
  // in the process drops the lock, not just this one.
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  if (::fcntl(fd, F_SETLK, &fl) != 0) {
    // Saved now, since F_GETLK and close may overwrite errno.
    const int err = errno;
    struct flock who {};
    who.l_type = F_WRLCK;
    who.l_whence = SEEK_SET;
    // The holder may have left since the refusal; F_GETLK then answers F_UNLCK and the message
    // goes without a number.
    const bool named = ::fcntl(fd, F_GETLK, &who) == 0 && who.l_type != F_UNLCK && who.l_pid > 0;
    ::close(fd);
    if (err != EAGAIN && err != EACCES) return PathError("lock", path, err);
    if (named) {
      return Errorf("%w: %s, процесс %d", ErrDataDirBusy, dir, static_cast<int64_t>(who.l_pid));
    }
    return Errorf("%w: %s", ErrDataDirBusy, dir);
  }
  const std::string pid = std::to_string(static_cast<long long>(::getpid()));
  // Truncated only under the lock, and before the write: "678" over "12345" would read "67845". A
  // failed write leaves the lock valid.
  if (::ftruncate(fd, 0) == 0) {
    (void)!::pwrite(fd, pid.data(), pid.size(), 0);
  }
  return fd;
}

}  // namespace vox::nodeprog
