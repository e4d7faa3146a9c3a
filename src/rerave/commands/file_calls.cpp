/*
 * Passes each file request to the engine and returns its answer as it comes. The calls on a single
 * file go through the node's file port, while the folder link calls go to free functions of the
 * engine that take the node itself. Arguments are not checked here and no state is kept.
 */
#include "rerave/commands/file_calls.h"

#include "engine/core/node.h"

namespace vox::rerave {

Error fileCalls::editFileInfo(engine::Node& n, const std::string& chat, const std::string& file,
                              const std::string& info) {
  // Needs a node whose files port is set; this call and the next two use it directly.
  return n.ports().files->EditFileInfo(chat, file, info);
}

Error fileCalls::deleteFile(engine::Node& n, const std::string& chat, const std::string& file) {
  return n.ports().files->DeleteFile(chat, file);
}

Result<std::optional<std::string>> fileCalls::fileMessage(engine::Node& n,
                                                          const std::string& chat,
                                                          const std::string& file) {
  return n.ports().files->FileMessage(chat, file);
}

Result<storage::FolderLink> fileCalls::linkFolder(
    engine::Node& n, const std::string& chat, const std::string& path, const std::string& label,
    const std::string& direction, const std::optional<foldersync::Rules>& toChat,
    const std::optional<foldersync::Rules>& toFolder, const std::string& serveMode,
    std::optional<int64_t> sendSince) {
  // An unset toChat, toFolder or sendSince is passed on as unset, so the engine decides what its
  // absence means.
  return engine::LinkFolder(n, chat, path, label, direction, toChat, toFolder, serveMode,
                            sendSince);
}

Result<storage::FolderLink> fileCalls::updateFolder(engine::Node& n, const std::string& id,
                                                    const engine::FolderLinkPatch& patch) {
  return engine::UpdateFolder(n, id, patch);
}

Error fileCalls::unlinkFolder(engine::Node& n, const std::string& id) {
  return engine::UnlinkFolder(n, id);
}

Error fileCalls::runFolders(engine::Node& n, const std::string& id, const Context& stop) {
  return engine::RunFolders(n, id, stop);
}

}  // namespace vox::rerave
