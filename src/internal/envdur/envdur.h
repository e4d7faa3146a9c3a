// Tuning durations from environment variables, with a safe fallback.
#pragma once

#include <chrono>
#include <string_view>

namespace vox::envdur {

// The duration in the variable name (read at every call), e.g. 800ms, 1.5s,
// 1m30s or 0. Unset or empty gives fallback silently; a text that does not
// parse, or a negative one, gives fallback and logs a warning.
std::chrono::nanoseconds Duration(std::string_view name, std::chrono::nanoseconds fallback);

}  // namespace vox::envdur
