// The membership port a node uses when it is given none: the parts of
// chats and seats that the node's steps call through the port. Members not
// overridden here keep the port's defaults.
#pragma once

#include <memory>

#include "engine/ports/ports.h"

namespace vox::engine {

class Node;

// Lives as long as the node that owns it.
std::shared_ptr<MembershipPort> NewNodeMembershipPort(Node& n);

}  // namespace vox::engine
