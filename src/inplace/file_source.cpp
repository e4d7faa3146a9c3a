#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/atomic_file.h"
#include "base/reader.h"
#include "inplace/inplace.h"

namespace vox::inplace {

const Error kErrSourceUnavailable = Error::New("inplace: источник сейчас недоступен");

namespace {

// A range is read in steps of at most this much, the buffer growing only
// as bytes arrive: a corrupt place asking for terabytes costs no more
// memory than the file really holds there.
constexpr size_t kReadStep = size_t{4} << 20;

// Reads a file from an offset on, without moving a shared file position.
class positionalReader final : public Reader {
 public:
  positionalReader(int fd, int64_t offset, const std::string& path)
      : fd_(fd), offset_(offset), path_(path) {}
  Result<size_t> Read(char* buf, size_t n) override {
    for (;;) {
      const ssize_t got = ::pread(fd_, buf, n, static_cast<off_t>(offset_));
      if (got < 0) {
        if (errno == EINTR) continue;
        return PathError("read", path_, errno);
      }
      if (got == 0 && n > 0) return kErrEOF;
      offset_ += got;
      return static_cast<size_t>(got);
    }
  }

 private:
  int fd_;
  int64_t offset_;
  const std::string& path_;
};

std::string parentOf(const std::string& path) {
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;  // "a/b/" names b
  const size_t slash = path.find_last_of('/', end - 1);
  if (slash == std::string::npos) return ".";
  size_t dirEnd = slash;
  while (dirEnd > 0 && path[dirEnd - 1] == '/') --dirEnd;
  return dirEnd == 0 ? "/" : path.substr(0, dirEnd);
}

}  // namespace

bool dirReachable(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Result<std::string> FileSource::ReadRange(const std::string& path, int64_t offset,
                                          int64_t length) {
  if (length < 0) return Errorf("inplace: отрицательная длина куска %d", length);
  if (offset < 0) return Errorf("inplace: отрицательное смещение %d", offset);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return PathError("open", path, errno);
  positionalReader r(fd, offset, path);
  std::string out;
  const size_t want = static_cast<size_t>(length);
  Error err;
  while (out.size() < want) {
    const size_t from = out.size();
    const size_t step = std::min(want - from, kReadStep);
    out.resize(from + step);
    err = ReadFull(r, out.data() + from, step);
    if (err) {
      // The end found at a later step still comes after some bytes.
      if (from > 0 && Is(err, kErrEOF)) err = kErrUnexpectedEOF;
      break;
    }
  }
  ::close(fd);
  if (err) return err;
  return out;
}

Result<storage::SourceWitness> FileSource::Witness(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    const int e = errno;
    Error cause = PathError("stat", path, e);
    if (e == ENOENT && !dirReachable(parentOf(path))) {
      return Errorf("%w: %w", kErrSourceUnavailable, cause);
    }
    return cause;
  }
  if (S_ISDIR(st.st_mode)) return Errorf("inplace: %s — каталог, а не файл", path);
  storage::SourceWitness w;
  w.Size = static_cast<int64_t>(st.st_size);
  w.ModMs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
  return w;
}

}  // namespace vox::inplace
