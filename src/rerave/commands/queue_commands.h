// The play-queue commands: "queue.start", "queue.next", "queue.at",
// "queue.mode" and "queue.stop", over the node's play queue. Arguments are
// checked before the engine is called; a refused command changes nothing.
#pragma once

#include <string>

#include "base/error.h"
#include "rerave/commands/command_table.h"

namespace vox::rerave {

void queueCommand(const commandCall& c);

// "not_found" for the queue's two fixed failures, else "internal".
std::string queueRefusal(const Error& err);

}  // namespace vox::rerave
