// "space.clear" and "space.reclaim": freeing the chunk space of a scope, or
// a number of bytes.
#pragma once

#include "rerave/commands/command_table.h"

namespace vox::rerave {

void spaceClear(const commandCall& c);
void spaceReclaim(const commandCall& c);

}  // namespace vox::rerave
