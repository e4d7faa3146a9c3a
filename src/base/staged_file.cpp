/*
 * Replaces a file by way of a temporary sibling: Write creates and fills it, the sync calls push
 * its bytes out, and Place closes it and renames it over the target. The descriptor and the
 * temporary name are the state all steps share; -1 and an empty name mean nothing is left to close
 * or unlink, which moves and the destructor rely on. Syncing has to come before Place, because
 * Place closes the descriptor.
 */
#include "base/staged_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/atomic_file.h"
#include "base/encoding.h"

namespace vox {

namespace {

// One write may take only part of the bytes, so this loops until none are left; a call interrupted
// by a signal is simply repeated.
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

// "a/b" gives "a", "b" gives "." and "/b" gives "/". The temporary file must share the target's
// directory, as rename cannot cross file systems.
std::string DirOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

Result<StagedFile> StagedFile::Write(const std::string& path, std::string_view bytes,
                                     mode_t mode) {
  const std::string dir = DirOf(path);
  std::string tmp;
  int fd = -1;
  // Only a name already taken earns another try, ten in all; other failures return at once.
  for (int attempt = 0; attempt < 10 && fd < 0; ++attempt) {
    tmp = (dir == "/" ? "" : dir) + "/.tmp-" + RandomSuffix();
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) {
      return Step(AtomicWriteStep::kCreate, PathError("open", tmp, errno));
    }
  }
  if (fd < 0) return Step(AtomicWriteStep::kCreate, PathError("open", tmp, EEXIST));
  // From here f owns the descriptor and the name, so each early return below closes and unlinks
  // them. The local tmp has been moved from; use f.tmp_.
  StagedFile f(path, std::move(tmp), fd);
  // The umask must not loosen or tighten what the caller asked for.
  if (::fchmod(fd, mode) != 0) {
    return Step(AtomicWriteStep::kCreate, PathError("chmod", f.tmp_, errno));
  }
  if (Error err = WriteAll(fd, bytes, f.tmp_)) return Step(AtomicWriteStep::kWrite, err);
  return f;
}

StagedFile::StagedFile(StagedFile&& o) noexcept
    : path_(std::move(o.path_)), tmp_(std::move(o.tmp_)), fd_(o.fd_) {
  // A moved-from string may keep its text, and o's destructor would then unlink our file.
  o.tmp_.clear();
  o.fd_ = -1;
}

StagedFile& StagedFile::operator=(StagedFile&& o) noexcept {
  if (this != &o) {
    drop();
    path_ = std::move(o.path_);
    tmp_ = std::move(o.tmp_);
    fd_ = o.fd_;
    o.tmp_.clear();
    o.fd_ = -1;
  }
  return *this;
}

StagedFile::~StagedFile() { drop(); }

void StagedFile::drop() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!tmp_.empty()) ::unlink(tmp_.c_str());
  tmp_.clear();
}

void StagedFile::StartWriteback() {
  if (fd_ >= 0) ::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
}

Error StagedFile::WaitWriteback() {
  constexpr unsigned kWait =
      SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
  if (::sync_file_range(fd_, 0, 0, kWait) != 0) {
    return Step(AtomicWriteStep::kSync, PathError("sync", tmp_, errno));
  }
  return {};
}

Error StagedFile::Sync() {
  if (::fsync(fd_) != 0) return Step(AtomicWriteStep::kSync, PathError("sync", tmp_, errno));
  return {};
}

Error StagedFile::Place() {
  const int rc = ::close(fd_);
  // Cleared before rc is looked at: Linux frees the descriptor even when close fails, and a second
  // close could hit a number reused elsewhere.
  fd_ = -1;
  if (rc != 0) return Step(AtomicWriteStep::kClose, PathError("close", tmp_, errno));
  if (::rename(tmp_.c_str(), path_.c_str()) != 0) {
    return Step(AtomicWriteStep::kRename, PathError("rename", tmp_ + " " + path_, errno));
  }
  // The temporary name no longer exists, so drop must not unlink it. After a failed rename it
  // stays set and is removed.
  tmp_.clear();
  return {};
}

Error SyncDir(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return PathError("open", dir, errno);
  Error err;
  // EINVAL means the file system cannot sync a directory, which is not counted as a failure.
  if (::fsync(fd) != 0 && errno != EINVAL) err = PathError("sync", dir, errno);
  ::close(fd);
  return err;
}

}  // namespace vox
