// Which views the facade can draw in this build. A view of the catalogue
// without a builder is refused at watch time as not available yet; the
// issue that writes a builder adds it to the dispatcher (push_view.cpp).
#pragma once

#include <string_view>

#include "base/json.h"

namespace vox::rerave {

class Server;

bool hasViewBuilder(std::string_view view);

// The state a watch's first draw sends while no node is open: the pools
// state for "pools", else the view's empty state, which for "connection"
// also names the node program's version when it is known.
json::Value firstStateWithoutNode(Server& srv, std::string_view view);

}  // namespace vox::rerave
