// The call commands and the node-wide switches.
#pragma once

#include "rerave/commands/command_table.h"

namespace vox::rerave {

// "call.start", "call.accept", "call.decline", "call.leave", "call.mute".
void callCommand(const commandCall& c);
void syncSet(const commandCall& c);
void guardBackground(const commandCall& c);

}  // namespace vox::rerave
