// A look at the listen address before the node makes anything on disk: a
// node started on an occupied port must fail without leaving a fresh data
// directory and log behind.
#pragma once

#include <string>

#include "base/error.h"

namespace vox::nodeprog {

// Binds "HOST:PORT" once (as the facade's listener will, reusing an
// address in TIME_WAIT) and lets it go. An error only when the bind
// itself is refused, in the system's words ("Address already in use");
// an address that does not parse or resolve is left to the listener,
// which names it.
Error probeListen(const std::string& addr);

}  // namespace vox::nodeprog
