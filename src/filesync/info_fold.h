// Folding new blocks into a file's info document: a new block replaces
// every earlier block of its kind, and the new blocks come last. No clamp is
// applied here; the document goes through file::ClampFileInfo when it is
// announced or accepted.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace vox::filesync {

// The earlier blocks of info whose kinds are not among the new ones, then
// the new blocks (expected to be an array of blocks). An info that is empty
// or not an array counts as no blocks. Fails with "filesync: правка описи:
// %w" when the new blocks are not an array.
Result<std::string> foldFileInfo(std::string_view info, const json::Value& newBlocks);

}  // namespace vox::filesync
