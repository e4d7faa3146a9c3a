// "folder.link", "folder.update", "folder.unlink" and "folder.run": the
// folder links of the open node, through the file commands' engine seam.
#pragma once

#include "rerave/commands/command_table.h"

namespace vox::rerave {

void folderLink(const commandCall& c);
void folderUpdate(const commandCall& c);
void folderUnlink(const commandCall& c);
void folderRun(const commandCall& c);

}  // namespace vox::rerave
