// The process-wide microsecond clock: Unix microseconds that strictly
// increase across every thread, so two events stamped in the same
// microsecond still order.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace vox::microclock {

using Source = std::function<std::chrono::system_clock::time_point()>;

// The platform's wall clock, the default source.
std::chrono::system_clock::time_point baseNow();

// The current time in Unix microseconds, or the previous value plus 1 when
// the source has not moved past it (several calls in one microsecond, or a
// wall clock stepped back).
int64_t Next();

// Replaces the time source and answers the previous one; an empty source
// restores baseNow. The last value handed out is kept, so values still
// increase after a change.
Source SetSource(Source source);

}  // namespace vox::microclock
