/*
 * Declares the command handler that asks the server to begin an upload.
 */
#pragma once

#include "rerave/commands/command_table.h"

namespace vox::rerave {

void uploadBegin(const commandCall& c);

}  // namespace vox::rerave
