// Info documents from peers: every form written is valid UTF-8 JSON, the
// clamp keeps its budget and clamping again changes nothing, and the
// operations that promise the input back give it byte for byte.
// Input: info, then new blocks for the fold, then a side file id.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/json_raw.h"
#include "base/utf8.h"
#include "common/fuzz_support.h"
#include "file/info.h"
#include "file/info_internal.h"
#include "filesync/info_fold.h"

using vox::fuzz::Die;
namespace file = vox::file;

namespace {

// Empty output passes; any other text has to satisfy both Parse and ValidRaw, so a document that
// only one of the two accepts ends the run as well.
void MustBeDocument(const char* what, const std::string& doc) {
  if (doc.empty()) return;
  if (!vox::ValidUTF8(doc)) Die(what, "invalid UTF-8 written");
  if (!vox::json::Parse(doc).ok() || !vox::json::ValidRaw(doc)) Die(what, doc);
  // JSON allows whitespace after the value, so the parse above would not notice a newline. back()
  // needs a non-empty string, which the first check ensures.
  if (doc.back() == '\n') Die(what, "trailing newline");
}

void WriteSeeds() {
  vox::fuzz::WriteNumberedSeeds({
      R"([{"t":"id3","v":{"title":"x","title":"y","n":1.50},"r":[{"k":"part","id":"f_0123456789abcdef"}]}])",
      R"([{"t":"user","v":{"d":"\u0436<&>"}},{"t":"full","v":{"bytes":5,"blocks":1},"r":[{"k":"info","id":"f_1"}]}])"
      "\x1e"
      R"([{"t":"probe","v":{"charset":"utf-8","sure":1}}])"
      "\x1e"
      "f_2",
      "[{\"t\":\"a\xff\",\"v\":[1]},null,{\"t\":\"b\",\"v\":null,\"r\":[{\"k\":\"x\"}]}]",
  });
}

}  // namespace

VOX_FUZZ_SEEDS_AT_START(WriteSeeds)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto parts = vox::fuzz::Split(std::string_view(reinterpret_cast<const char*>(data), size), 3);
  const std::string_view info = parts[0];
  const std::string_view blocks = parts.size() > 1 ? parts[1] : "";
  const std::string_view side = parts.size() > 2 ? parts[2] : "";

  const std::string clamped = file::ClampFileInfo(info);
  MustBeDocument("clamp", clamped);
  // The budget is measured on the blocks parsed back from the written text, not on the input, so
  // it covers what a reader of the clamped form would get. A second clamp must return the same
  // bytes, and the dropped count of a clamped text must be zero.
  if (!clamped.empty()) {
    auto parsed = file::internal::parseInfoBlocks(clamped);
    if (!parsed) Die("clamped does not parse", clamped);
    if (file::internal::clampCost(*parsed) > file::kInfoBudget) Die("over the budget", clamped);
    if (file::ClampFileInfo(clamped) != clamped) Die("clamp not stable", clamped);
    if (file::FileInfoDroppedCount(clamped) != 0) Die("clamped drops more", clamped);
  }
  if (file::FileInfoDroppedCount(info) < 0) Die("negative count", info);
  MustBeDocument("full", file::FullFileInfoBytes(info));
  MustBeDocument("with full", file::WithFullFileInfoRef(info, side, blocks));
  (void)file::FullFileInfoRef(info);

  const std::string stripped = file::StripFullFileInfoRef(info);
  // An unchanged result may be input that was never JSON, handed back byte for byte, so only a
  // result that differs has to be a valid document. The retarget check below follows the same
  // rule.
  if (stripped != info) MustBeDocument("strip", stripped);
  const std::string moved = file::RetargetFullFileInfoRef(info, side);
  if (moved != info) MustBeDocument("retarget", moved);

  auto fresh = vox::json::Parse(blocks);
  // The fold takes parsed blocks, so it is reached only when the second part is JSON by itself. A
  // fold that returns an error is accepted; one that succeeds must write a valid document.
  if (fresh.ok()) {
    auto folded = vox::filesync::foldFileInfo(info, *fresh);
    if (folded.ok()) MustBeDocument("fold", *folded);
  }
  return 0;
}
