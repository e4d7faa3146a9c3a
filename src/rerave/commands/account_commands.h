// The two "account." commands, both answered before a profile exists.
#pragma once

#include "rerave/commands/command_table.h"

namespace vox::rerave {

void accountImport(const commandCall& c);
void accountExport(const commandCall& c);

}  // namespace vox::rerave
