// The node log as the facade reads it: the window of "log.measure" and the
// page notes of "log.note".
#include "base/log.h"
#include "rerave/server.h"

namespace vox::rerave {

void Server::defaultNoteSink(const std::string& line) {
  log::Info("страница", {{"line", line}});
}

Time Server::logWindowStart(int64_t sinceMs) const {
  return sinceMs > 0 ? Time::FromUnixMilli(sinceMs) : startedAt_;
}

Result<nodelog::Sliced> Server::logSlice(int64_t sinceMs) const {
  const std::string file = LogPath.empty() ? path(nodelog::kFileName) : LogPath;
  // Stamps hold whole seconds: a line of the window's first second is
  // stamped before its start and would be lost.
  const auto start = std::chrono::floor<std::chrono::seconds>(logWindowStart(sinceMs).ToSystem());
  return nodelog::Slice(file, start);
}

}  // namespace vox::rerave
