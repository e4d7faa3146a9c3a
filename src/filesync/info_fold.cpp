#include "filesync/info_fold.h"

#include <vector>

#include "base/casefold.h"
#include "base/json_raw.h"
#include "file/info.h"

namespace vox::filesync {
namespace {

// The kind of a block, read the way a record is: "t" in any case, the last
// one winning; anything that does not read gives the empty kind.
std::string named(std::string_view raw) {
  auto fields = json::RawObject(raw, file::kInfoMaxDepth);
  if (!fields.ok()) return {};
  std::string_view t;
  for (const auto& f : *fields) {
    if (EqualFold(f.key, "t")) t = f.raw;
  }
  std::string kind;
  if (!t.empty() && !json::DecodeRawString(t, &kind)) return {};
  return kind;
}

}  // namespace

Result<std::string> foldFileInfo(std::string_view info, const json::Value& newBlocks) {
  auto written = json::MarshalNoHTMLEscape(newBlocks);
  if (!written.ok()) return Errorf("filesync: правка описи: %w", written.take_error());
  auto fresh = json::RawArray(*written);
  if (!fresh.ok()) return Errorf("filesync: правка описи: %w", fresh.take_error());

  std::vector<std::string> freshKinds;
  for (std::string_view b : *fresh) freshKinds.push_back(named(b));
  auto replaced = [&](const std::string& kind) {
    for (const auto& k : freshKinds) {
      if (k == kind) return true;
    }
    return false;
  };

  std::string out = "[";
  bool first = true;
  auto append = [&](std::string_view raw) {
    if (!first) out += ',';
    first = false;
    json::AppendCompact(raw, &out);
  };
  if (auto old = json::RawArray(info, file::kInfoMaxDepth + 1); old.ok()) {
    for (std::string_view b : *old) {
      if (!replaced(named(b))) append(b);
    }
  }
  for (std::string_view b : *fresh) append(b);
  out += ']';
  return out;
}

}  // namespace vox::filesync
