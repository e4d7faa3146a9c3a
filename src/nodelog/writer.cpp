/*
 * Appends log lines to a file under one mutex and rotates it by size. Write first refuses a closed
 * writer, then checks the path if a second has passed, rotates if needed and only then writes. A
 * descriptor of -1 means no file is held; a failed rotation leaves that state, and a later path
 * check opens the file again.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/atomic_file.h"
#include "nodelog/nodelog.h"

namespace vox::nodelog {
namespace {

constexpr mode_t kFileMode = 0640;
constexpr mode_t kDirMode = 0750;
constexpr auto kCheckEvery = std::chrono::seconds(1);

// "a/b/node.log" gives "a/b", "/node.log" gives "/" and a bare "node.log" gives ".".
std::string dirOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Result<int> openAppend(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kFileMode);
  if (fd < 0) return PathError("open", path, errno);
  return fd;
}

Result<int64_t> sizeOf(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return PathError("stat", path, errno);
  return static_cast<int64_t>(st.st_size);
}

}  // namespace

Writer::Writer(std::string path, int64_t maxBytes, int fd, int64_t size)
    : path_(std::move(path)),
      maxBytes_(maxBytes > 0 ? maxBytes : kDefaultMaxBytes),
      fd_(fd),
      size_(size),
      now_([] { return std::chrono::steady_clock::now(); }) {}

Writer::~Writer() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::unique_ptr<Writer>> Writer::Open(const std::string& path, int64_t maxBytes) {
  if (path.empty()) return Error::New("журнал узла: не назван путь");
  const std::string dir = dirOf(path);
  if (Error err = MakeDirs(dir, kDirMode)) return Errorf("журнал узла: каталог %s: %w", dir, err);
  auto fd = openAppend(path);
  if (!fd.ok()) return Errorf("журнал узла: файл %s: %w", path, fd.error());
  auto size = sizeOf(*fd, path);
  // No Writer owns the descriptor yet, so it has to be closed here.
  if (!size.ok()) {
    ::close(*fd);
    return Errorf("журнал узла: размер %s: %w", path, size.error());
  }
  return std::unique_ptr<Writer>(new Writer(path, maxBytes, *fd, *size));
}

void Writer::SetClock(Clock now) {
  std::lock_guard lk(mu_);
  now_ = std::move(now);
}

Result<size_t> Writer::Write(std::string_view line) {
  std::lock_guard lk(mu_);
  if (closed_) return Error::New("журнал узла: файл закрыт");
  VOX_RETURN_IF_ERROR(followPath());
  // An empty file is never rotated, so a line longer than the limit is still written whole. With a
  // limit of 100 and 60 bytes held, 40 more fit and 41 rotate.
  if (size_ > 0 && size_ + static_cast<int64_t>(line.size()) > maxBytes_) {
    VOX_RETURN_IF_ERROR(rotate());
  }
  // Reached after a failed rotation when the line is short enough not to ask for another one.
  if (fd_ < 0) return Errorf("журнал узла: файл %s не открыт", path_);
  size_t done = 0;
  // write may accept only part of the line, so the rest is offered again until it is all out.
  while (done < line.size()) {
    const ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      // Bytes written before the failure are in the file and must count towards the limit.
      size_ += static_cast<int64_t>(done);
      return PathError("write", path_, err);
    }
    done += static_cast<size_t>(n);
  }
  size_ += static_cast<int64_t>(done);
  return done;
}

Error Writer::followPath() {
  const auto now = now_();
  if (checkedAt_ && now - *checkedAt_ < kCheckEvery) return {};
  // Recorded before the work, so a check that fails is also not repeated for a second.
  checkedAt_ = now;
  if (fd_ >= 0) {
    struct stat held {};
    if (::fstat(fd_, &held) != 0) {
      return Errorf("журнал узла: открытый файл %s: %w", path_, PathError("stat", path_, errno));
    }
    struct stat named {};
    if (::stat(path_.c_str(), &named) == 0) {
      // Device and inode together identify a file; if they match, the path still names the open
      // one. A missing path or a different file goes on to the reopening below.
      if (named.st_dev == held.st_dev && named.st_ino == held.st_ino) return {};
    } else if (errno != ENOENT) {
      return Errorf("журнал узла: путь %s: %w", path_, PathError("stat", path_, errno));
    }
    ::close(fd_);
    fd_ = -1;
  }
  return reopen("файл заново");
}

// Opens the path anew and holds it. Also the way back after a rotation that
// closed the file but could not finish: the next path check lands here.
Error Writer::reopen(std::string_view what) {
  const std::string dir = dirOf(path_);
  if (Error err = MakeDirs(dir, kDirMode)) return Errorf("журнал узла: каталог %s: %w", dir, err);
  auto fd = openAppend(path_);
  if (!fd.ok()) return Errorf("журнал узла: %s %s: %w", what, path_, fd.error());
  auto size = sizeOf(*fd, path_);
  if (!size.ok()) {
    ::close(*fd);
    return Errorf("журнал узла: размер %s: %w", path_, size.error());
  }
  // Set only once both opening and measuring have succeeded. The size is measured because the file
  // found at the path may already hold data.
  fd_ = *fd;
  size_ = *size;
  return {};
}

Error Writer::rotate() {
  if (fd_ < 0) {
    return Errorf("журнал узла: закрытие перед поворотом: %w", Error::New("файл не открыт"));
  }
  const int fd = fd_;
  // Cleared before closing, so an error return below leaves no stale descriptor that could be
  // written to or closed twice.
  fd_ = -1;
  if (::close(fd) != 0) {
    return Errorf("журнал узла: закрытие перед поворотом: %w", PathError("close", path_, errno));
  }
  const std::string older = path_ + ".1";
  // rename replaces an existing PATH.1, which is how only one older generation remains.
  if (::rename(path_.c_str(), older.c_str()) != 0) {
    return Errorf("журнал узла: поворот %s: %w", path_, PathError("rename", path_, errno));
  }
  auto opened = openAppend(path_);
  if (!opened.ok()) return Errorf("журнал узла: новый файл %s: %w", path_, opened.error());
  fd_ = *opened;
  size_ = 0;
  return {};
}

Error Writer::Close() {
  std::lock_guard lk(mu_);
  // Set first, so later writes are refused even if closing reports an error. A second Close finds
  // no descriptor and succeeds.
  closed_ = true;
  if (fd_ < 0) return {};
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return PathError("close", path_, errno);
  return {};
}

}  // namespace vox::nodelog
