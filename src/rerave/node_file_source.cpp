/*
 * Adapts a node's file functions to the fileSource interface, turning the engine's reader into a
 * fileStream and its record into a fileRecord.
 */
#include "rerave/node_file_source.h"

#include "engine/core/node.h"
#include "engine/files/file_port.h"
#include "rerave/file_reader_stream.h"

namespace vox::rerave {

namespace {

class nodeFileSource final : public fileSource {
 public:
  Result<std::pair<std::unique_ptr<fileStream>, fileRecord>> OpenFileStream(
      engine::Node& node, const Context& ctx, const std::string& chatID, const std::string& fileID,
      std::chrono::nanoseconds wait) override {
    // A failed open returns its error from here, before any record or stream is built.
    VOX_ASSIGN_OR_RETURN(auto opened, engine::OpenFileStream(node, ctx, chatID, fileID, wait));
    const storage::FileRecord& rec = opened.record;
    // The fields are filled by position, so their order must match fileRecord; they are copied, as
    // rec is a const reference into opened.
    fileRecord out{rec.Name, rec.MIME, rec.Size, rec.TS};
    return std::pair<std::unique_ptr<fileStream>, fileRecord>(
        fileStreamOf(std::move(opened.reader)), std::move(out));
  }
  std::optional<int64_t> FileAvailableEnd(engine::Node& node, const std::string& fileID,
                                          int64_t offset) override {
    // The file port's answer passes through unchanged, an empty optional included.
    return node.ports().files->FileAvailableEnd(fileID, offset);
  }
  std::optional<int64_t> MediaIndexInTail(engine::Node& node, const std::string& fileID) override {
    return node.ports().files->MediaIndexInTail(fileID);
  }
};

}  // namespace

std::shared_ptr<fileSource> NewNodeFileSource() { return std::make_shared<nodeFileSource>(); }

}  // namespace vox::rerave
