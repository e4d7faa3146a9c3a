// The three "access." commands.
#pragma once

#include "rerave/commands/command_table.h"

namespace vox::rerave {

void accessGrant(const commandCall& c);
void accessDevice(const commandCall& c);
void accessRevoke(const commandCall& c);

}  // namespace vox::rerave
