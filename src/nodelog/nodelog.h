// The node's log file: a writer that rotates the file by size and keeps one
// older generation (PATH.1), and a reader of both generations from a moment
// on. The process logger (base/log.h) hands the writer one whole line per
// call; a writer failure never stops the node, the line still reaches
// standard error.
//
// The file is created 0640 in a directory created 0750 (with parents), so a
// log collector of the same group can read it; the node's other files stay
// 0600/0700.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vox::nodelog {

// The size past which the file is rotated when Open is given 0 or less.
inline constexpr int64_t kDefaultMaxBytes = 8 << 20;
// The file name in the data directory when the "log" flag is empty.
inline constexpr std::string_view kFileName = "vox-dozaz.log";

class Writer {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // Creates the directory and opens (or creates) the file for appending.
  static Result<std::unique_ptr<Writer>> Open(const std::string& path, int64_t maxBytes);
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Writes one whole line. Rotates first when the line would take a
  // non-empty file past maxBytes, so a line is never split between
  // generations. At most once a second the path is checked and a file
  // deleted or replaced from outside is opened anew.
  Result<size_t> Write(std::string_view line);
  // Every later Write fails.
  Error Close();
  const std::string& Path() const { return path_; }

  // Replaces the clock of the once-a-second path check (tests).
  void SetClock(Clock now);

 private:
  Writer(std::string path, int64_t maxBytes, int fd, int64_t size);
  Error followPath();  // requires mu_
  Error rotate();      // requires mu_
  Error reopen(std::string_view what);  // requires mu_

  std::mutex mu_;
  const std::string path_;
  const int64_t maxBytes_;
  int fd_ = -1;        // -1: no file held
  int64_t size_ = 0;   // bytes in the open file
  std::optional<std::chrono::steady_clock::time_point> checkedAt_;
  Clock now_;
  bool closed_ = false;
};

struct Sliced {
  std::string bytes;  // kept lines, each ending in a line feed
  int64_t lines = 0;
};

// The lines of PATH.1 then PATH from since on. A stamped line is kept when
// its stamp is not before since; a line without stamp (the continuation of a
// multi-line message) follows the line before it in the same file, and is
// dropped at the top of a file. Missing files contribute nothing.
Result<Sliced> Slice(const std::string& path, std::chrono::system_clock::time_point since);

// Sets the logger's level from the "log-level" flag: "" and "info" give
// info, "debug" gives debug, any other word is reported and gives info.
void applyLogLevel(std::string_view word);

struct FileLog {
  std::function<Error()> close;  // empty when there is no file
  std::string path;              // empty when there is no file
};

// Starts the node's file log from the "log" flag: "-" means standard error
// alone, "" the file vox-dozaz.log in dataDir, anything else that path.
// Once the file is open, every line goes to standard error and then to the
// file; a file that cannot be opened is reported and the log stays on
// standard error.
FileLog startFileLog(std::string_view flag, const std::string& dataDir);

}  // namespace vox::nodelog
