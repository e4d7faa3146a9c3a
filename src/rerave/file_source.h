// What the "/file/" endpoint needs of the engine's file streams. The engine
// side is not built yet: this is the one place where the facade meets it,
// and tests give a fake whose chunks arrive on command.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"

namespace vox::engine {
class Node;
}

namespace vox::rerave {

// The fields of a file's record the endpoint reads.
struct fileRecord {
  std::string Name;
  std::string MIME;
  int64_t Size = 0;  // bytes
  int64_t TS = 0;    // Unix microseconds
};

// A seekable stream of a file's plaintext. A read that needs a chunk not
// yet held waits for it at most the wait it was opened with, or until the
// cancellation ends, and then fails.
class fileStream {
 public:
  virtual ~fileStream() = default;
  // 0 only at the end of the file.
  virtual Result<size_t> read(char* buf, size_t n) = 0;
  virtual Error seek(int64_t offset) = 0;
};

class fileSource {
 public:
  virtual ~fileSource() = default;
  virtual Result<std::pair<std::unique_ptr<fileStream>, fileRecord>> OpenFileStream(
      engine::Node& node, const Context& ctx, const std::string& chatID,
      const std::string& fileID, std::chrono::nanoseconds wait) = 0;
  // The last byte held without a gap from the chunk holding offset.
  virtual std::optional<int64_t> FileAvailableEnd(engine::Node& node, const std::string& fileID,
                                                  int64_t offset) = 0;
  // Where the media index begins when it lies in the file's tail.
  virtual std::optional<int64_t> MediaIndexInTail(engine::Node& node,
                                                  const std::string& fileID) = 0;
};

}  // namespace vox::rerave
