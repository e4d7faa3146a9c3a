// STAND-IN: the few file operations of the node's file side that the
// profile image needs (publishing an announcement, re-announcing a held
// file, fetching a file with a wait), written straight over the node's one
// transfer until the engine's own file side replaces this port. Every
// other member keeps FilesPort's default.
#pragma once

#include <memory>

#include "engine/ports/ports.h"

namespace vox::engine {

class Node;

std::shared_ptr<FilesPort> newStandinFilesPort(Node& n);

}  // namespace vox::engine
