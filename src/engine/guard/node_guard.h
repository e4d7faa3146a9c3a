// The keeper guard over a real node: guardHost answered by the node's
// store, transport binding, presence, files port and executor.
#pragma once

#include <memory>

#include "engine/guard/guard.h"

namespace vox::engine {

class Node;

// Made by the node's safety port once the node exists; lives as long as it.
std::unique_ptr<guardHost> newNodeGuardHost(Node& n);

// The node's guard, or null for a node given another safety port.
keeperGuard* guardOf(Node& n);

}  // namespace vox::engine
