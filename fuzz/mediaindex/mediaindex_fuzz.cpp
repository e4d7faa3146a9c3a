// The media index place of a file's head: the first 8 bytes of an input
// are the file's size (big-endian, signed), the rest its head. Nothing may
// crash; a tail offset lies after the first box and before the end of the
// file; the answer depends only on the first 256 bytes of the head.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/fuzz_support.h"
#include "file/media_index.h"

using vox::file::IndexPlace;
using vox::file::MediaIndex;
using vox::file::MediaIndexPlace;

namespace {

std::string be(uint64_t v, int n) {
  std::string out(static_cast<size_t>(n), '\0');
  for (int i = n - 1; i >= 0; --i, v >>= 8) out[static_cast<size_t>(i)] = static_cast<char>(v & 0xFF);
  return out;
}

void WriteSeeds() {
  const std::string ftyp = be(24, 4) + "ftypisom" + be(0x200, 4) + "isomiso2";
  vox::fuzz::WriteSeed("tail", be(4500, 8) + ftyp + be(8, 4) + "free" + be(4000, 4) + "mdat");
  vox::fuzz::WriteSeed("head", be(4500, 8) + ftyp + be(8, 4) + "moov" + be(4000, 4) + "mdat");
  vox::fuzz::WriteSeed("mdat64", be(4500, 8) + ftyp + be(1, 4) + "mdat" + be(4000, 8));
  vox::fuzz::WriteSeed("mdat_past_int64",
                       be(INT64_MAX, 8) + ftyp + be(1, 4) + "mdat" + be(INT64_MAX, 8));
  vox::fuzz::WriteSeed("free_past_head",
                       be(9000, 8) + ftyp + be(300, 4) + "free" + std::string(292, '\0'));
  vox::fuzz::WriteSeed("negative_size", be(static_cast<uint64_t>(-5), 8) + ftyp);
}

}  // namespace

VOX_FUZZ_SEEDS_AT_START(WriteSeeds)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  uint64_t u = 0;
  for (int i = 0; i < 8; ++i) u = u << 8 | data[i];
  const auto fileSize = static_cast<int64_t>(u);
  const std::string_view head(reinterpret_cast<const char*>(data) + 8, size - 8);
  const MediaIndex got = MediaIndexPlace(head, fileSize);
  switch (got.kind) {
    case IndexPlace::kTail:
      if (got.offset < 16 || got.offset >= fileSize) vox::fuzz::Die("tail offset out of the file", "");
      break;
    case IndexPlace::kHead:
    case IndexPlace::kUnplaced:
      if (got.offset != 0) vox::fuzz::Die("offset without a tail", "");
      break;
    default:
      vox::fuzz::Die("unknown place", "");
  }
  if (head.size() > static_cast<size_t>(vox::file::kMediaHeadLength) &&
      !(MediaIndexPlace(head.substr(0, vox::file::kMediaHeadLength), fileSize) == got)) {
    vox::fuzz::Die("answer depends on bytes past the head", "");
  }
  return 0;
}
