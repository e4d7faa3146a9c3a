#include "rerave/commands/file_calls.h"

#include "engine/core/node.h"

namespace vox::rerave {

Error fileCalls::editFileInfo(engine::Node& n, const std::string& chat, const std::string& file,
                              const std::string& info) {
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

}  // namespace vox::rerave
