// The entries of a data directory that belong to the node: the only ones a
// wipe removes. Anything else found there is left in place with a warning,
// so a data directory named by mistake (a home directory, ".") loses nothing
// but the node's own files. Later subsystems that keep a file in the data
// directory add its name here.
#pragma once

#include <array>
#include <string_view>

namespace vox::rerave {

inline constexpr std::array<std::string_view, 16> kNodeEntries = {
    "node.db",          "node.db-wal",         "node.db-shm",        "node.db-journal",
    "blobs",            "seal.json",           "identity.sealed",    "identity.json",
    "node.key",         "facade.clients.json", "facade.access.json", "site-config.json",
    "import-pending",   "incoming",            "vox-dozaz.log",      "vox-dozaz.log.1",
};

// A name of kNodeEntries, its ".tmp" sibling, or a temporary file an atomic
// write left behind (".tmp-" and 16 hex digits).
bool isNodeEntry(std::string_view name);

}  // namespace vox::rerave
