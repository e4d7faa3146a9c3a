// The engine calls of the file commands, one seam for all of them so that
// the commands' argument checks and reply codes can be tested against a
// fake. Each default calls the node's file port.
//
// Any thread; no call takes a lock of the facade.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "engine/files/folder_links.h"

namespace vox::engine {
class Node;
}

namespace vox::rerave {

class fileCalls {
 public:
  virtual ~fileCalls() = default;

  // Publishes "FI" with the info (JSON text of any value).
  virtual Error editFileInfo(engine::Node& n, const std::string& chat, const std::string& file,
                             const std::string& info);
  // Revokes the attachment with "FD".
  virtual Error deleteFile(engine::Node& n, const std::string& chat, const std::string& file);
  // The first timeline message carrying the file; none when no message
  // does.
  virtual Result<std::optional<std::string>> fileMessage(engine::Node& n, const std::string& chat,
                                                         const std::string& file);

  // The folder links (engine/files/folder_links.h).
  virtual Result<storage::FolderLink> linkFolder(
      engine::Node& n, const std::string& chat, const std::string& path,
      const std::string& label, const std::string& direction,
      const std::optional<foldersync::Rules>& toChat,
      const std::optional<foldersync::Rules>& toFolder, const std::string& serveMode,
      std::optional<int64_t> sendSince);
  virtual Result<storage::FolderLink> updateFolder(engine::Node& n, const std::string& id,
                                                   const engine::FolderLinkPatch& patch);
  virtual Error unlinkFolder(engine::Node& n, const std::string& id);
  virtual Error runFolders(engine::Node& n, const std::string& id, const Context& stop);
};

}  // namespace vox::rerave
