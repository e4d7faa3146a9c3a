/*
 * Builds the first bytes of imaginary files, hands them to MediaIndexPlace with a claimed file
 * size, and compares both the kind and the offset of the answer. The heads are put together from
 * the helpers of testing_media.h and two pieces defined here, kFtyp and header. The size is passed
 * apart from the bytes, so a row can describe a 4500-byte file with a few dozen bytes of data.
 */
#include "file/media_index.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "file/testing_media.h"

namespace vox::file {
namespace VOX_FILE_LOCAL {

using namespace testing;

// A box header claiming size bytes, without its content: the head of a
// file holds only the start of a large box.
std::string header(std::string_view type, uint64_t size) { return BE(size, 4) + std::string(type); }

const std::string kFtyp = IsoBox("ftyp", "isom" + BE(0x200, 4) + "isomiso2");  // 24 bytes

TEST(MediaIndexPlace, Table) {
  // After the 24 bytes of "ftyp" a box of this size ends beyond int64; a wrapped, negative end
  // would pass the check against the size and read as kTail.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    const char* name;
    std::string head;
    int64_t size;
    MediaIndex want;
  };
  // In the first row "ftyp" ends at 24, the empty "free" at 32 and "mdat" at 32 + 4000 = 4032.
  // With a size of 4500 that is kTail; with a size of 4032 the same head is unplaced, since the
  // end must lie below the size.
  const Case cases[] = {
      {"mdat first: index after it", kFtyp + IsoBox("free", "") + header("mdat", 4000), 4500,
       {4032, IndexPlace::kTail}},
      {"moov first", kFtyp + IsoBox("moov", "mvhd") + header("mdat", 4000), 4500,
       {0, IndexPlace::kHead}},
      {"64-bit mdat size", kFtyp + BE(1, 4) + "mdat" + BE(4000, 8), 4500, {4024, IndexPlace::kTail}},
      {"mdat to the very end", kFtyp + IsoBox("free", "") + header("mdat", 4000), 4032, {}},
      {"mdat past the end", kFtyp + header("mdat", 5000), 4500, {}},
      {"not ftyp first", EBMLHead(), 4500, {}},
      {"ID3 audio", ID3v2(3, ""), 4500, {}},
      {"size zero", kFtyp + header("mdat", 100), 0, {}},
      {"size negative", kFtyp + header("mdat", 100), -1, {}},
      {"empty head", "", 4500, {}},
      {"first box sized 0 (to the end)", header("ftyp", 0) + "isom", 4500, {}},
      {"box size below its header", kFtyp + header("free", 4) + header("mdat", 100), 4500, {}},
      {"large free pushes mdat past the head", kFtyp + IsoBox("free", std::string(300, '\0')) +
                                                    header("mdat", 100),
       4500, {}},
      {"mdat header cut at the head's end", kFtyp + IsoBox("free", std::string(220, '\0')) + "\0\0",
       4500, {}},
      {"mdat end past int64", kFtyp + BE(1, 4) + "mdat" + BE(static_cast<uint64_t>(kMax), 8), kMax,
       {}},
      {"64-bit size negative", kFtyp + BE(1, 4) + "mdat" + BE(~0ull, 8), 4500, {}},
      // Only the first 256 bytes count, however many the caller gives.
      {"mdat beyond 256 in a longer head",
       kFtyp + IsoBox("free", std::string(240, '\0')) + header("mdat", 100), 4500, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const MediaIndex got = MediaIndexPlace(c.head, c.size);
    EXPECT_EQ(got.kind, c.want.kind);
    EXPECT_EQ(got.offset, c.want.offset);
  }
}

}  // namespace
}  // namespace vox::file
