/*
 * Serves bytes from memory, from a file descriptor and through a look-ahead buffer. Both ways of
 * opening a file meet in fromOpened, which judges the descriptor and records its stat data before
 * a reader is handed out. Sequential file reads go through ReadAt at a kept position, so reads at
 * offsets leave that position alone. The buffered form fills its buffer only in Peek, and Read
 * drains it before turning to the source again.
 */
#include "base/reader_forms.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/atomic_file.h"

namespace vox {

Result<size_t> BytesReader::Read(char* buf, size_t n) {
  if (pos_ >= data_.size()) return kErrEOF;
  const size_t take = std::min(n, data_.size() - pos_);
  std::memcpy(buf, data_.data() + pos_, take);
  pos_ += take;
  return take;
}

Error BytesReader::Seek(int64_t offset) {
  if (offset < 0) return Error::New("bytes: negative seek");
  // An offset past the end is clamped to the size: with 5 bytes, Seek(9) stores 5 and the next
  // Read answers kErrEOF.
  pos_ = static_cast<uint64_t>(offset) > data_.size() ? data_.size() : static_cast<size_t>(offset);
  return {};
}

Result<size_t> BytesReader::ReadAt(char* buf, size_t n, int64_t off) {
  if (off < 0) return Error::New("bytes: negative offset");
  if (static_cast<uint64_t>(off) >= data_.size()) return kErrEOF;
  const size_t at = static_cast<size_t>(off);
  const size_t take = std::min(n, data_.size() - at);
  std::memcpy(buf, data_.data() + at, take);
  return take;
}

const Error kErrNotRegularFile = Error::New("не обычный файл");

// Non-blocking, so a FIFO without a writer or a device does not hold the
// caller in open; the descriptor is judged before anything reads it.
constexpr int kReadFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

Result<std::unique_ptr<FileReader>> FileReader::Open(const std::string& path) {
  const int fd = ::open(path.c_str(), kReadFlags);
  if (fd < 0) return PathError("open", path, errno);
  return fromOpened(fd, path);
}

Result<std::unique_ptr<FileReader>> FileReader::OpenAt(int dirFD, const std::string& name,
                                                       const std::string& shown) {
  const int fd = ::openat(dirFD, name.c_str(), kReadFlags | O_NOFOLLOW);
  if (fd < 0) return PathError("open", shown, errno);
  return fromOpened(fd, shown);
}

Result<std::unique_ptr<FileReader>> FileReader::fromOpened(int fd, const std::string& path) {
  // The reader owns fd from here on, so each early return below closes it through the destructor.
  std::unique_ptr<FileReader> f(new FileReader(fd, path));
  struct stat st {};
  if (::fstat(fd, &st) != 0) return PathError("stat", path, errno);
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    return Errorf("open %s: %w", path, kErrNotRegularFile);
  }
  // Reads of a regular file block as usual once it is known to be one.
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
    return PathError("fcntl", path, errno);
  }
  f->size_ = static_cast<int64_t>(st.st_size);
  f->modMs_ = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
  f->dir_ = S_ISDIR(st.st_mode);
  f->dev_ = static_cast<uint64_t>(st.st_dev);
  f->ino_ = static_cast<uint64_t>(st.st_ino);
  return f;
}

FileReader::~FileReader() { ::close(fd_); }

std::string FileReader::descriptorPath() const { return "/proc/self/fd/" + std::to_string(fd_); }

Result<size_t> FileReader::ReadAt(char* buf, size_t n, int64_t off) {
  if (off < 0) return Error::New("file: negative offset");
  // Looked at once per call, before pread; a read already under way is not broken off.
  if (stop_.Done()) return Errorf("read %s: %w", path_, stop_.Err());
  for (;;) {
    const ssize_t got = ::pread(fd_, buf, n, static_cast<off_t>(off));
    if (got < 0) {
      if (errno == EINTR) continue;
      return PathError("read", path_, errno);
    }
    // Zero bytes for a nonempty request mean the end; a request for n = 0 succeeds with 0 instead.
    if (got == 0 && n > 0) return kErrEOF;
    return static_cast<size_t>(got);
  }
}

Result<size_t> FileReader::Read(char* buf, size_t n) {
  auto got = ReadAt(buf, n, pos_);
  // A failed read leaves the position, so a retry starts at the same byte.
  if (got.ok()) pos_ += static_cast<int64_t>(*got);
  return got;
}

Error FileReader::Seek(int64_t offset) {
  if (offset < 0) return Error::New("file: negative seek");
  // Not clamped to size_, which is only the size at opening: a file that has grown since can be
  // read there.
  pos_ = offset;
  return {};
}

BufferedReader::BufferedReader(std::unique_ptr<Reader> src, size_t capacity)
    : src_(std::move(src)), cap_(std::max<size_t>(capacity, 1)) {}

BufferedReader::Peeked BufferedReader::Peek(size_t n) {
  n = std::min(n, cap_);
  // Drops the consumed bytes only when the unread ones cannot satisfy n. Whenever the loop below
  // runs, head_ is therefore 0 and the buffer stays within cap_.
  if (head_ > 0 && buf_.size() - head_ < n) {
    buf_.erase(0, head_);
    head_ = 0;
  }
  while (buf_.size() - head_ < n && !err_) {
    const size_t have = buf_.size();
    // Offers the source all the free room, then shrinks to what came: with cap_ 4 and 1 unread
    // byte it may give up to 3.
    buf_.resize(head_ + cap_);
    auto got = src_->Read(buf_.data() + have, buf_.size() - have);
    if (!got.ok()) {
      buf_.resize(have);
      err_ = got.take_error();
    } else if (*got == 0) {
      buf_.resize(have);
      err_ = kErrEOF;  // a reader giving nothing without an error is taken as ended
    } else {
      buf_.resize(have + std::min(*got, buf_.size() - have));
    }
  }
  const size_t avail = std::min(n, buf_.size() - head_);
  // A failure met while filling is reported only if it left the answer short; otherwise it waits
  // in err_.
  return {std::string_view(buf_).substr(head_, avail), avail < n ? err_ : Error()};
}

Result<size_t> BufferedReader::Read(char* buf, size_t n) {
  if (n == 0) return size_t{0};
  if (head_ < buf_.size()) {
    const size_t take = std::min(n, buf_.size() - head_);
    std::memcpy(buf, buf_.data() + head_, take);
    head_ += take;
    if (head_ == buf_.size()) buf_.clear(), head_ = 0;
    return take;
  }
  // A failure kept by Peek comes out only after the buffered bytes, and the source is not asked
  // again.
  if (err_) return err_;
  return src_->Read(buf, n);
}

}  // namespace vox
