// The node's device power state, stall book and automatic download
// runtime, each over the node through its small host seam. They are parts
// behind the node's own files port, made with it once in Node::New and
// living as long as the node; the port hands the engine's calls to them,
// and the facade reaches them through fileRuntimesOf.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "engine/files/auto_download.h"
#include "engine/files/folder_links.h"
#include "engine/files/power_state.h"
#include "engine/files/stalled.h"
#include "engine/ports/ports.h"

namespace vox::engine {

class Node;

class nodeFileRuntimes {
 public:
  explicit nodeFileRuntimes(Node& n);
  ~nodeFileRuntimes();
  nodeFileRuntimes(const nodeFileRuntimes&) = delete;
  nodeFileRuntimes& operator=(const nodeFileRuntimes&) = delete;

  folderRuntime& power() { return *power_; }
  stallWakes& stalls() { return *stalls_; }
  autoDownloadRuntime& downloads() { return *downloads_; }
  folderLinkBook& folders() { return folders_; }
  Node& node() { return n_; }

  // The fetch of a file the node already knows, until it is complete,
  // stalled or past the deadline; the stall book learns how it ended.
  Error keepFile(const std::string& chat, const std::string& fileID,
                 std::chrono::milliseconds deadline);

 private:
  class powerSide;
  class stallSide;
  class downloadSide;

  Node& n_;
  std::unique_ptr<powerSide> powerHost_;
  std::unique_ptr<stallSide> stallHost_;
  std::unique_ptr<downloadSide> downloadHost_;
  std::unique_ptr<folderRuntime> power_;
  std::unique_ptr<stallWakes> stalls_;
  std::unique_ptr<autoDownloadRuntime> downloads_;
  folderLinkBook folders_;
};

// The node's own file port (files/file_port.h) with the runtimes behind
// its seams: the stall wakes, the download offer and task, the phone's
// naming, the settings and connection kind of the file list.
std::shared_ptr<FilesPort> newNodeFilesPort(Node& n);

// The runtimes of a node with its own files port; null for a node given
// another one (a test's).
nodeFileRuntimes* fileRuntimesOf(const Node& n);

}  // namespace vox::engine
