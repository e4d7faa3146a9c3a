// The states a view shows while no node is open.
#pragma once

#include <string_view>

#include "base/json.h"

namespace vox::rerave {

// The empty state of a view; {} for a view without one ("pools", "access",
// "profile" and "vault" are drawn by their own builders in any case).
json::Value emptyState(std::string_view view);

// The "diagnostics" state of a node that counts nothing yet: every figure 0,
// no receive depth, and the wake book's loops as they stand.
json::Value diagnosticsZero();

// The "guard" object of the "connection" view without a node.
json::Value guardZero();

}  // namespace vox::rerave
