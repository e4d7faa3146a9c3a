// The envelope time source: Unix microseconds that strictly increase within
// the process.
#pragma once

#include <cstdint>

namespace vox::protocol {

int64_t NextMicros();

}  // namespace vox::protocol
