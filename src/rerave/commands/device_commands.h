// "device.awake": the device reports its screen and power state;
// "device.front": the device reports whether its person is in front of it.
#pragma once

#include "rerave/commands/command_table.h"

namespace vox::rerave {

void deviceAwake(const commandCall& c);
void deviceFront(const commandCall& c);

}  // namespace vox::rerave
