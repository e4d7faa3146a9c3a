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
  return nodelog::Slice(file, logWindowStart(sinceMs).ToSystem());
}

}  // namespace vox::rerave
