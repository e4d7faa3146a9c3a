/*
 * Reads and replaces whole files, creates directories, and turns failed system calls into errors
 * that callers can tell apart. PathError builds the message from the operation, the path and the
 * errno text, then joins a sentinel that Is() can find. WriteFileAtomic hands the data to a
 * StagedFile and takes it through write, sync and rename before it syncs the directory.
 */
#include "base/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/staged_file.h"

namespace vox {

const Error kErrNotExist = Error::New("file does not exist");
const Error kErrNoSpace = Error::New("no space left on device");
const Error kErrPermission = Error::New("permission denied");

namespace {

// The message stays as given; the sentinel is joined as a cause. Other errno values get the text
// alone.
Error WithErrno(std::string full, int err) {
  if (err == ENOENT) return Join(std::move(full), {kErrNotExist});
  if (err == ENOSPC || err == EDQUOT) return Join(std::move(full), {kErrNoSpace});
  if (err == EACCES || err == EPERM) return Join(std::move(full), {kErrPermission});
  return Error::New(std::move(full));
}

}  // namespace

// The system's text for errno, in lower case as messages have it.
std::string ErrnoText(int err) {
  char buf[256];
  // This is the GNU strerror_r, which may return a static string and leave buf unused, so the
  // returned pointer is what gets read.
  const char* msg = strerror_r(err, buf, sizeof buf);
  std::string text(msg);
  // A capital followed by another capital is taken for an abbreviation and kept: "No such file"
  // becomes "no such file", but "RPC struct is bad" stays.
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
  VOX_ASSIGN_OR_RETURN(StagedFile f, StagedFile::Write(path, bytes, mode));
  // The data must reach the disk before the rename, or a crash could leave the new name on
  // incomplete contents.
  VOX_RETURN_IF_ERROR(f.Sync());
  VOX_RETURN_IF_ERROR(f.Place());
  // "node.key" gives ".", "/x" gives "/" and "/a/b" gives "/a".
  const size_t slash = path.find_last_of('/');
  const std::string dir =
      slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  // The rename has already happened here; this sync makes the new directory entry itself last
  // through a crash.
  if (Error err = SyncDir(dir)) return Error::Make<AtomicWriteError>(AtomicWriteStep::kSyncDir, err);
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
  // With trailing slashes gone, "/a/b/" has the parent "/a". The recursion ends at a name without
  // a slash or directly under the root.
  const size_t slash = trimmed.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    VOX_RETURN_IF_ERROR(MakeDirs(trimmed.substr(0, slash), mode));
  }
  if (::mkdir(trimmed.c_str(), mode) != 0) {
    // Saved first, because the stat below may overwrite errno.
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
  // The size is just a hint for the allocation; the loop reads until read returns 0, so a file
  // that grows or reports size 0 is still read to its end.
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
