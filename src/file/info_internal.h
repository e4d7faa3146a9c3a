// The parsed form of info documents, shared by the info functions of file
// and the fold of filesync; not for other callers.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vox::file::internal {

struct infoPair {
  std::string Key;
  std::string Raw;  // the value's JSON text as read
};

struct infoRef {
  std::string K, ID, Lang;
  bool complete() const { return !K.empty() && !ID.empty(); }
};

struct infoBlock {
  std::string T;
  std::vector<infoPair> Pairs;
  std::vector<infoRef> Refs;
};

// The blocks of a document; nullopt when it is not one. A block whose "v"
// is not an object (nor null) is skipped alone.
std::optional<std::vector<infoBlock>> parseInfoBlocks(std::string_view info);

// The written form of the blocks, as they stand (no filtering).
std::string writeInfoBlocks(const std::vector<infoBlock>& blocks);

// A reference as compact JSON ("lang" left out when empty).
std::string writeInfoRef(const infoRef& r);

// A string in the written form of info documents.
void appendInfoString(std::string_view s, std::string* out);

}  // namespace vox::file::internal
