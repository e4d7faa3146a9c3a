// The size bound of the facade's frames, shared by the node and its clients.
#pragma once

#include <cstddef>

namespace vox {

// The largest WebSocket message a facade connection reads from a client;
// a larger one ends the connection. Clients refuse to send a frame over it.
inline constexpr size_t kFacadeFrameLimit = size_t{64} << 20;

}  // namespace vox
