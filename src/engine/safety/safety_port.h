// The safety port a node uses when it is given none: the node's own
// mailbox (its key, its knocks and the sealed knocks it sends) through the
// knock desk it owns. Members not overridden here keep the port's
// defaults; the knock hooks of blocking do nothing yet.
#pragma once

#include <memory>

#include "engine/ports/ports.h"

namespace vox::engine {

class Node;

// Lives as long as the node that owns it.
std::shared_ptr<SafetyPort> NewNodeSafetyPort(Node& n);

}  // namespace vox::engine
