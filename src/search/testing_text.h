// Test-only text builders for the search tests.
#pragma once

#include <string>
#include <string_view>

namespace vox::search::testing {

inline std::string Repeat(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

}  // namespace vox::search::testing
