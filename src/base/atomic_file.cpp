#include "base/atomic_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/encoding.h"

namespace vox {

const Error kErrNotExist = Error::New("file does not exist");
const Error kErrNoSpace = Error::New("no space left on device");
const Error kErrPermission = Error::New("permission denied");

namespace {

Error WithErrno(std::string full, int err) {
  if (err == ENOENT) return Join(std::move(full), {kErrNotExist});
  if (err == ENOSPC || err == EDQUOT) return Join(std::move(full), {kErrNoSpace});
  if (err == EACCES || err == EPERM) return Join(std::move(full), {kErrPermission});
  return Error::New(std::move(full));
}

std::string DirOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Error WriteAll(int fd, std::string_view bytes, const std::string& path) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("write", path, errno);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return {};
}

Error SyncDir(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return PathError("open", dir, errno);
  Error err;
  if (::fsync(fd) != 0 && errno != EINVAL) err = PathError("sync", dir, errno);
  ::close(fd);
  return err;
}

Error Step(AtomicWriteStep step, Error cause) {
  return Error::Make<AtomicWriteError>(step, std::move(cause));
}

std::string RandomSuffix() {
  unsigned char b[8] = {};
  size_t got = 0;
  while (got < sizeof b) {
    const ssize_t n = getrandom(b + got, sizeof b - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;  // the exclusive create still keeps names apart
    }
    got += static_cast<size_t>(n);
  }
  return HexEncode(std::string_view(reinterpret_cast<const char*>(b), sizeof b));
}

}  // namespace

// The system's text for errno, in lower case as messages have it.
std::string ErrnoText(int err) {
  char buf[256];
  const char* msg = strerror_r(err, buf, sizeof buf);
  std::string text(msg);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      (text.size() < 2 || !(text[1] >= 'A' && text[1] <= 'Z'))) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

Error PathError(std::string_view op, const std::string& path, int err) {
  std::string text = ErrnoText(err);
  std::string full = Sprintf("%s %s: %s", op, path, text);
  return WithErrno(std::move(full), err);
}

Error WriteFileAtomic(const std::string& path, std::string_view bytes, mode_t mode) {
  const std::string dir = DirOf(path);
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 10 && fd < 0; ++attempt) {
    tmp = (dir == "/" ? "" : dir) + "/.tmp-" + RandomSuffix();
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) return Step(AtomicWriteStep::kCreate, PathError("open", tmp, errno));
  }
  if (fd < 0) return Step(AtomicWriteStep::kCreate, PathError("open", tmp, EEXIST));
  auto fail = [&](Error err) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return err;
  };
  // The umask must not loosen or tighten what the caller asked for.
  if (::fchmod(fd, mode) != 0) return fail(Step(AtomicWriteStep::kCreate, PathError("chmod", tmp, errno)));
  if (Error err = WriteAll(fd, bytes, tmp)) return fail(Step(AtomicWriteStep::kWrite, err));
  if (::fsync(fd) != 0) return fail(Step(AtomicWriteStep::kSync, PathError("sync", tmp, errno)));
  const int rc = ::close(fd);
  fd = -1;
  if (rc != 0) return fail(Step(AtomicWriteStep::kClose, PathError("close", tmp, errno)));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    return fail(Step(AtomicWriteStep::kRename,
                     WithErrno(Sprintf("rename %s %s: %s", tmp, path, ErrnoText(err)), err)));
  }
  if (Error err = SyncDir(dir)) return Step(AtomicWriteStep::kSyncDir, err);
  return {};
}

Error MakeDirs(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return PathError("mkdir", path, ENOTDIR);
  }
  // Make the parent first, then this level.
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const size_t slash = trimmed.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    VOX_RETURN_IF_ERROR(MakeDirs(trimmed.substr(0, slash), mode));
  }
  if (::mkdir(trimmed.c_str(), mode) != 0) {
    const int err = errno;
    // Someone else may have made it meanwhile.
    if (::stat(trimmed.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return PathError("mkdir", path, err);
  }
  return {};
}

Result<std::string> ReadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return PathError("open", path, errno);
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(static_cast<size_t>(st.st_size));
  }
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return PathError("read", path, err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace vox
