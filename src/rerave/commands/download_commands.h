// The automatic-download commands: "autodownload.set" (the settings, as a
// whole) and "file.download" (one file now, waited for up to 300 s, far past
// the command time limit: the client gets "timeout" first and the real
// answer later under the same tag).
#pragma once

#include <chrono>

#include "engine/files/node_runtimes.h"
#include "rerave/commands/command_table.h"

namespace vox::rerave {

// How long "file.download" waits for the file.
inline constexpr std::chrono::seconds kFileDownloadWait{300};

// The node's own download and power runtimes; none (and the command is
// answered "unsupported") for a node that was given another files port.
engine::nodeFileRuntimes* runtimesFor(const commandCall& c);

void autoDownloadSet(const commandCall& c);
void fileDownload(const commandCall& c);

}  // namespace vox::rerave
