// The time source of the facade's stores, replaceable so that tests can set
// and move time by hand.
#pragma once

#include <functional>

#include "base/timefmt.h"

namespace vox::rerave {

// Empty means the system clock.
using Clock = std::function<Time()>;

inline Time clockNow(const Clock& clock) { return clock ? clock() : Time::Now(); }

}  // namespace vox::rerave
