/*
 * Collects log lines from a given moment on, reading the older generation first so that the output
 * keeps the order of writing. Each file is read in chunks and cut into lines; a line with a stamp
 * sets the decision to keep or drop, and lines without one inherit it. A failure in either file
 * makes Slice return an error and no partial text.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/atomic_file.h"
#include "base/timefmt.h"
#include "nodelog/nodelog.h"

namespace vox::nodelog {
namespace {

constexpr size_t kMaxLine = 4 << 20;
constexpr size_t kStampLen = 19;

// Reads one generation, appending its kept lines to out.
Error sliceFile(const std::string& path, std::chrono::system_clock::time_point since,
                Sliced* out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    return Errorf("журнал узла: чтение %s: %w", path, PathError("open", path, errno));
  }
  bool keep = false;  // the decision of the line before, per file
  auto take = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // When the first 19 bytes do not parse as a stamp, keep stays as the previous line left it.
    if (line.size() >= kStampLen) {
      auto stamp = ParseLogStamp(line.substr(0, kStampLen));
      if (stamp.ok()) keep = *stamp >= since;
    }
    if (!keep) return;
    out->bytes.append(line);
    out->bytes.push_back('\n');
    ++out->lines;
  };
  std::string pending;  // the unfinished line
  char buf[64 * 1024];
  Error err;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = Errorf("журнал узла: чтение %s: %w", path, PathError("read", path, errno));
      break;
    }
    if (n == 0) break;
    std::string_view chunk(buf, static_cast<size_t>(n));
    while (!chunk.empty()) {
      const size_t lf = chunk.find('\n');
      const std::string_view part = chunk.substr(0, lf);
      // Tested before appending, so pending never grows past the limit even when a file has no
      // line feed at all.
      if (pending.size() + part.size() > kMaxLine) {
        err = Errorf("журнал узла: чтение %s: %w", path,
                     Errorf("строка длиннее %d байт", static_cast<int64_t>(kMaxLine)));
        break;
      }
      if (lf == std::string_view::npos) {
        pending.append(part);
        break;
      }
      // A line lying wholly inside the chunk is used in place; only one that spans reads is copied
      // together in pending.
      if (pending.empty()) {
        take(part);
      } else {
        pending.append(part);
        take(pending);
        pending.clear();
      }
      chunk.remove_prefix(lf + 1);
    }
    // The break above leaves only the loop over the chunk; this one ends the reading.
    if (err) break;
  }
  ::close(fd);
  if (err) return err;
  // The file may end without a line feed; take adds one to the last line.
  if (!pending.empty()) take(pending);
  return {};
}

}  // namespace

Result<Sliced> Slice(const std::string& path, std::chrono::system_clock::time_point since) {
  Sliced out;
  VOX_RETURN_IF_ERROR(sliceFile(path + ".1", since, &out));
  VOX_RETURN_IF_ERROR(sliceFile(path, since, &out));
  return out;
}

}  // namespace vox::nodelog
