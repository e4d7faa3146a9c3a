// Helpers shared by the parts of the JSON layer; not for other components.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json.h"

namespace vox::json::internal {

// Length of the JSON number at the start of s (RFC 8259 grammar), or 0.
size_t ScanNumber(std::string_view s);

// Reads a whole JSON number text the way parsed numbers are held: a double,
// plus the exact integer when the text is a plain integer that fits 64 bits.
// False when the text is not a number or its value overflows a double.
bool ReadNumber(std::string_view text, Number* out);

}  // namespace vox::json::internal
