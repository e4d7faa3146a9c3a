// Chat ids and DIDs run long; history sync's log lines keep their first 24
// bytes and mark the cut with "...". Envelope and device ids stay whole.
#pragma once

#include <string>
#include <string_view>

namespace vox::sync {

inline constexpr size_t kLoggedIDBytes = 24;

inline std::string shortForLog(std::string_view id) {
  if (id.size() <= kLoggedIDBytes) return std::string(id);
  return std::string(id.substr(0, kLoggedIDBytes)) + "...";
}

}  // namespace vox::sync
