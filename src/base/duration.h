// Duration texts with units: "300ms", "1.5h", "2h45m", "-1.5s", "0".
#pragma once

#include <chrono>
#include <string_view>

#include "base/error.h"
#include "base/format.h"  // FormatDuration, the text form written back

namespace vox {

// An optional sign, then one or more decimal numbers with an optional
// fraction, each followed by a unit: ns, us (µs, μs), ms, s, m, h. "0" alone
// is zero; a bare number is refused. Errors: `time: invalid duration "x"`,
// `time: unknown unit "u" in duration "x"`, `time: missing unit in duration "x"`.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace vox
