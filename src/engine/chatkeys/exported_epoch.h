// The exported epoch {"key", "version", "keyType"} that rotations, chain
// links, gives and own copies carry, read the same way on every road.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vox::engine {

struct exportedEpoch {
  // A string "key"'s text, else the member's JSON exactly as received; ""
  // when absent or null.
  std::string keyText;
  int64_t version = 0;  // 0 when absent or null
  std::string keyType;  // "" when absent or null
};

// Fails on text that is no JSON object, a "version" that is no whole number
// and a "keyType" that is no text. What a road requires of the fields (a
// stream it knows, a positive version, material) it checks itself.
Result<exportedEpoch> readExportedEpoch(std::string_view text);

}  // namespace vox::engine
