// The small JSON list codecs of the file rows: a chunk id list and a
// waveform, kept as JSON arrays with no extra spaces.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vox::sqlitestore {

// An empty list is written as "[]", never as "null".
std::string jsonMarshalStrings(const std::vector<std::string>& list);
// Empty text gives an empty list; anything else must be a JSON array of
// strings.
Result<std::vector<std::string>> jsonUnmarshalStrings(std::string_view text);
std::string jsonMarshalInts(const std::vector<int64_t>& list);
Result<std::vector<int64_t>> jsonUnmarshalInts(std::string_view text);

}  // namespace vox::sqlitestore
