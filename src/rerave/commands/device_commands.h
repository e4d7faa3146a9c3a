// "device.front": the device reports whether its person is in front of it.
#pragma once

#include "rerave/commands/command_table.h"

namespace vox::rerave {

void deviceFront(const commandCall& c);

}  // namespace vox::rerave
