// The commands on a chat's files: info edits, revocation, the carrying
// message and download tickets.
#pragma once

#include "rerave/commands/command_table.h"

namespace vox::rerave {

void fileInfo(const commandCall& c);
void fileDelete(const commandCall& c);
void fileMessage(const commandCall& c);
void fileOpen(const commandCall& c);

}  // namespace vox::rerave
