// The "space" view: the node's chunk space from the engine's report.
#pragma once

#include "base/json.h"
#include "engine/files/space.h"

namespace vox::rerave {

// {"usedBytes": 0, "unknown": true} when the store keeps no accounting.
json::Value spaceState(const engine::spaceAnswer& a);

}  // namespace vox::rerave
