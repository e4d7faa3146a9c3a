// The four "pool." commands.
#pragma once

#include "rerave/commands/command_table.h"

namespace vox::rerave {

void poolAdd(const commandCall& c);
void poolUpdate(const commandCall& c);
void poolRemove(const commandCall& c);
void poolKey(const commandCall& c);

}  // namespace vox::rerave
