/*
 * Opens a path once and works from that one descriptor: size, modification time and the directory
 * flag come from fstat on it, so they describe the very file being read. ReadAt uses pread, which
 * leaves the descriptor's own offset alone; Read is ReadAt at the separate position pos_, which
 * Seek sets.
 */
#include "engine/files/source_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/atomic_file.h"

namespace vox::engine {

const Error ErrAccessDenied = Error::New("permission denied");

namespace {

Error pathError(std::string_view op, const std::string& path, int e) {
  Error err = PathError(op, path, e);
  // The join keeps the text of err while Is() finds both the system failure and ErrAccessDenied.
  if (e == EACCES || e == EPERM) return Join(err.text(), {err, ErrAccessDenied});
  return err;
}

}  // namespace

Result<std::unique_ptr<sourceFile>> sourceFile::Open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return pathError("open", path, errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first because close may overwrite errno.
    const int e = errno;
    ::close(fd);
    return pathError("stat", path, e);
  }
  // For example, 12 s and 345,678,901 ns give 12,345 ms.
  const int64_t modMs =
      static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
  return std::unique_ptr<sourceFile>(new sourceFile(fd, path, static_cast<int64_t>(st.st_size),
                                                    modMs, S_ISDIR(st.st_mode)));
}

sourceFile::~sourceFile() { ::close(fd_); }

Result<size_t> sourceFile::ReadAt(char* buf, size_t n, int64_t off) {
  if (off < 0) return Error::New("file: negative offset");
  for (;;) {
    const ssize_t got = ::pread(fd_, buf, n, static_cast<off_t>(off));
    if (got < 0) {
      if (errno == EINTR) continue;
      return PathError("read", path_, errno);
    }
    // A request for zero bytes answers 0, not end of file.
    if (got == 0 && n > 0) return kErrEOF;
    return static_cast<size_t>(got);
  }
}

Result<size_t> sourceFile::Read(char* buf, size_t n) {
  auto got = ReadAt(buf, n, pos_);
  if (got.ok()) pos_ += static_cast<int64_t>(*got);
  return got;
}

Error sourceFile::Seek(int64_t offset) {
  if (offset < 0) return Error::New("file: negative offset");
  // An offset past the end is accepted; the next Read there reports kErrEOF.
  pos_ = offset;
  return {};
}

}  // namespace vox::engine
