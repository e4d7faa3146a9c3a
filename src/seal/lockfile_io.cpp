/*
 * Reads a whole file into memory, and replaces one through a temporary neighbour, with plain POSIX
 * calls. A write runs in a fixed order: make the parent directories, fill and sync path + ".tmp",
 * rename it over the target, then sync the directory. Error texts carry the operation, the path
 * and the errno message, so errno is saved wherever a later close could change it.
 */
#include "seal/lockfile_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vox::seal {

namespace {

Error sysError(std::string_view op, const std::string& path, int err) {
  return Errorf("%s %s: %s", op, path, std::strerror(err));
}

// mkdirAll climbs with this until the result stops changing: "/a/b" gives "/a", then "/", and "/"
// gives "/" again. A bare name gives ".".
std::string parentDir(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Error mkdirAll(const std::string& dir) {
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return Errorf("mkdir %s: not a directory", dir);
  }
  std::string parent = parentDir(dir);
  if (parent != dir) VOX_RETURN_IF_ERROR(mkdirAll(parent));
  // EEXIST counts as success because another process may make the directory between the stat above
  // and this call.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return sysError("mkdir", dir, errno);
  return Error();
}

Error writeAll(int fd, std::string_view bytes, const std::string& path) {
  // write may take fewer bytes than asked, so the loop goes on with the rest. Empty input succeeds
  // without a call.
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("write", path, errno);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

Error syncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return sysError("open", dir, errno);
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) return sysError("sync", dir, err);
  return Error();
}

}  // namespace

Result<std::optional<std::string>> readLockFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Absence is a normal answer, distinct from an empty file, which gives an empty string.
    if (errno == ENOENT) return std::optional<std::string>();
    return sysError("open", path, errno);
  }
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return sysError("read", path, err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(out));
}

Error writeLockFile(const std::string& path, std::string_view bytes) {
  const std::string dir = parentDir(path);
  if (Error err = mkdirAll(dir)) return Errorf("seal: каталог замка: %w", err);

  const std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Errorf("seal: запись замка: %w", sysError("open", tmp, errno));
  // A leftover temporary file keeps its old mode through O_CREAT.
  Error err;
  if (::fchmod(fd, 0600) != 0) err = sysError("chmod", tmp, errno);
  if (!err) err = writeAll(fd, bytes, tmp);
  // The contents must be on disk before the rename, or a crash could leave the new name on
  // incomplete data.
  if (!err && ::fsync(fd) != 0) err = sysError("sync", tmp, errno);
  // Closes even after a failure, so the descriptor does not leak, but the first error is the one
  // kept.
  if (::close(fd) != 0 && !err) err = sysError("close", tmp, errno);
  if (err) {
    ::unlink(tmp.c_str());
    return Errorf("seal: запись замка: %w", err);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    Error rerr = sysError("rename", tmp, errno);
    ::unlink(tmp.c_str());
    return rerr;
  }
  // The rename is an entry in the directory, so it survives a power loss only once the directory
  // is synced too.
  if (Error serr = syncDir(dir)) return Errorf("seal: запись замка: %w", serr);
  return Error();
}

}  // namespace vox::seal
