/*
 * Checks the shape and track readers against containers built in memory. Small helpers encode
 * single boxes and values, the tables join them into whole files, and most checks go through the
 * public functions, so type selection is covered as well. A few call the internal value decoders
 * directly for inputs that are awkward to place in a file.
 */
#include "file/tracks.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "file/media_walk.h"
#include "file/testing_media.h"
#include "file/tracks_internal.h"

namespace vox::file {
namespace VOX_FILE_LOCAL {

using namespace std::string_literals;
using namespace testing;

// The inverse of the 16.16 reader. Going through int32_t keeps negative values defined: -1 becomes
// 0xFFFF0000.
std::string Fixed(double v) { return BE(static_cast<uint32_t>(static_cast<int32_t>(v * 65536)), 4); }

// A "tkhd" of version 0: matrix a, b, c, d and the frame in 16.16.
std::string Tkhd(double w, double h, double a = 1, double b = 0, double c = 0, double d = 1) {
  // The matrix is stored row by row as a, b, 0, c, d, 0, 0, 0, 1. The last entry is 2.30 fixed
  // point, where 1 is 0x40000000.
  std::string m = Fixed(a) + Fixed(b) + BE(0, 4) + Fixed(c) + Fixed(d) + BE(0, 4) + BE(0, 4) + BE(0, 4) +
                  BE(0x40000000, 4);
  // The 4 bytes of version and flags plus 36 zero bytes put the matrix at offset 40, which is
  // where the version 0 reader looks (24 + 16).
  return IsoBox("tkhd", BE(0, 4) + std::string(36, '\0') + m + Fixed(w) + Fixed(h));
}
std::string Mvhd(uint32_t scale, uint32_t duration) {
  // Eight zero bytes stand for the two 32-bit times, so the scale lands at offset 12 and the
  // duration at 16.
  return IsoBox("mvhd", BE(0, 4) + BE(0, 8) + BE(scale, 4) + BE(duration, 4) + std::string(80, '\0'));
}
std::string Mvhd1(uint32_t scale, uint64_t duration) {
  // The leading byte 1 selects version 1. Its two 64-bit times move the scale to offset 20 and the
  // duration to 24.
  return IsoBox("mvhd", BE(0x01000000, 4) + BE(0, 16) + BE(scale, 4) + BE(duration, 8) + std::string(80, '\0'));
}
std::string Double(double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, 8);
  return BE(bits, 8);
}

// The name stays empty, so the MIME type alone selects the reader.
VideoShape Shape(const std::string& file, std::string_view mime) {
  BytesReader src(file);
  return VideoShapeOf(&src, static_cast<int64_t>(file.size()), "", mime);
}

TEST(VideoShape, MP4) {
  // A frame of 0 × 0, as audio tracks have, which the search must pass over.
  const std::string audioTrak = IsoBox("trak", Tkhd(0, 0));
  struct Case {
    const char* name;
    std::string file;
    std::string mime;
    VideoShape want;
  };
  // A case without a usable track can still be found through its duration: 900000 units at 90000
  // per second are 10000 ms. With scale 0 there is neither size nor duration, so the result is
  // empty.
  const Case cases[] = {
      {"quarter turn swaps", IsoBox("moov", Mvhd(1000, 5500) + IsoBox("trak", Tkhd(1920, 1080, 0, 1, -1, 0))),
       "video/mp4", {1080, 1920, 5500, true}},
      {"audio track first", IsoBox("moov", audioTrak + IsoBox("trak", Tkhd(640, 480))), "video/quicktime",
       {640, 480, 0, true}},
      {"half a turn does not swap", IsoBox("moov", IsoBox("trak", Tkhd(640, 480, -1, 0, 0, -1))), "video/mp4",
       {640, 480, 0, true}},
      {"time scale 0", IsoBox("moov", Mvhd(0, 5500)), "video/mp4", {}},
      {"version 1", IsoBox("moov", Mvhd1(90000, 900000)), "video/x-m4v", {0, 0, 10000, true}},
      // A duration far past the int64 range of milliseconds is unknown.
      {"duration past int64", IsoBox("moov", Mvhd1(1, UINT64_MAX)), "video/mp4", {}},
      {"audio MP4", IsoBox("moov", Mvhd(1000, 5500)), "audio/mp4", {}},
      {"movie box over 8 MiB", IsoBox("moov", Mvhd(1000, 5500) + std::string(kShapeMoovLimit, '\0')), "video/mp4", {}},
      {"huge trak ends the walk", IsoBox("moov", IsoBox64("trak", "", 0x7FFFFFFFFFFFFFF0) + IsoBox("trak", Tkhd(8, 8))),
       "video/mp4", {}},
  };
  // VideoShape has no equality operator, so its fields are compared one by one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const VideoShape got = Shape(c.file, c.mime);
    EXPECT_EQ(got.found, c.want.found);
    EXPECT_EQ(got.width, c.want.width);
    EXPECT_EQ(got.height, c.want.height);
    EXPECT_EQ(got.durationMs, c.want.durationMs);
  }
}

TEST(VideoShape, Matroska) {
  // The second track is always 99 × 99. A result of 99 therefore shows that the first track gave
  // no size of its own.
  auto file = [](std::string_view info, std::string_view video) {
    return EBMLHead() +
           EBML(kSegmentID, EBML(kInfoID, info) +
                                EBML(kTracksID, EBML(kTrackEntryID, EBMLUint(0xD7, 1) + EBML(0xE0, video)) +
                                                    EBML(kTrackEntryID, EBML(0xE0, EBMLUint(0xB0, 99) + EBMLUint(0xBA, 99)))));
  };
  const std::string info = EBMLUint(0x2AD7B1, 1000000) + EBML(0x4489, Double(10000.0));
  const std::string pixels = EBMLUint(0xB0, 1280) + EBMLUint(0xBA, 720);
  struct Case {
    const char* name;
    std::string file;
    std::string mime;
    VideoShape want;
  };
  // 1706 × 720 replaces the pixel size only when both display values are there. The infinite
  // duration counts as seen but converts to 0, and the empty first video lets 99 × 99 through.
  const Case cases[] = {
      {"display size", file(info, pixels + EBMLUint(0x54B0, 1706) + EBMLUint(0x54BA, 720)), "video/x-matroska",
       {1706, 720, 10000, true}},
      {"display width alone", file(info, pixels + EBMLUint(0x54B0, 1706)), "video/webm", {1280, 720, 10000, true}},
      {"float duration, other scale", file(EBMLUint(0x2AD7B1, 1000) + EBML(0x4489, BE(0x47C35000, 4)), pixels),
       "video/webm", {1280, 720, 100, true}},  // 100000.0 ticks of 1 µs
      {"infinite duration", file(EBML(0x4489, Double(INFINITY)), ""), "video/webm", {99, 99, 0, true}},
      {"audio webm", EBMLHead() + EBML(kSegmentID, EBML(kInfoID, info)), "audio/webm", {0, 0, 10000, true}},
      {"nothing seen", EBMLHead() + EBML(kSegmentID, EBML(kInfoID, EBML(0x7BA9, "t"))), "video/webm", {}},
      {"not EBML", "RIFF" + info, "video/webm", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const VideoShape got = Shape(c.file, c.mime);
    EXPECT_EQ(got.found, c.want.found);
    EXPECT_EQ(got.width, c.want.width);
    EXPECT_EQ(got.height, c.want.height);
    EXPECT_EQ(got.durationMs, c.want.durationMs);
  }
  // These cover a zero divisor, a result of 1e303 that does not fit int64, and a value that is not
  // finite.
  EXPECT_EQ(internal::millisOf(1, 0), 0);
  EXPECT_EQ(internal::millisOf(1e300, 1), 0);
  EXPECT_EQ(internal::millisOf(NAN, 1), 0);
}

TEST(MediaTracks, ListsTracksInFileOrder) {
  // The name carries a trailing zero byte, which must not reach the result.
  const std::string tracks = EBML(
      kTracksID,
      EBML(kTrackEntryID, EBMLUint(0xD7, 1) + EBMLUint(0x83, 1) + EBML(0x86, "V_VP9") + EBML(0x536E, "Main\0"s) +
                              EBMLUint(0x88, 1) + EBML(0xE0, EBMLUint(0xB0, 16))) +
          EBML(kTrackEntryID, EBMLUint(0xD7, 2) + EBMLUint(0x83, 2) + EBML(0x22B59C, "rus") + EBMLUint(0x55AA, 1) +
                                  EBMLUint(0x88, 0) + EBMLUint(0x83, 17)) +  // the last type wins
          EBML(kTrackEntryID, EBMLUint(0x83, 3) + EBML(0x88, "")));
  const std::string mkv = EBMLHead() + EBML(kSegmentID, tracks);
  BytesReader src(mkv);
  const int64_t n = static_cast<int64_t>(mkv.size());
  // The type is empty here, so the file name decides that this is Matroska.
  const MediaTracks got = MediaTracksOf(&src, n, "a.mkv", "");
  ASSERT_TRUE(got.found);
  // The third entry has type 3 and an empty default flag, which read as "other" and false, and no
  // number, which stays 0.
  const std::vector<MediaTrack> want = {
      {1, "video", "Main", "", true, false, "V_VP9"},
      {2, "subtitle", "", "rus", false, true, ""},
      {0, "other", "", "", false, false, ""},
  };
  EXPECT_EQ(got.tracks, want);
  EXPECT_FALSE(MediaTracksOf(&src, n, "a.mp4", "").found);
  EXPECT_FALSE(MediaTracksOf(&src, 0, "a.mkv", "").found);
  EXPECT_FALSE(MediaTracksOf(nullptr, n, "a.mkv", "").found);
  // A track list that reads well but holds no entry still counts as not found.
  const std::string empty = EBMLHead() + EBML(kSegmentID, EBML(kTracksID, ""));
  BytesReader none(empty);
  EXPECT_FALSE(MediaTracksOf(&none, static_cast<int64_t>(empty.size()), "", "video/webm").found);

  // A file naming a flood of tracks lists the first kMediaTrackLimit.
  std::string flood;
  // Each pair of bytes is an empty track entry: the id 0xAE, then 0x80, which is the one-byte form
  // of length 0.
  for (size_t i = 0; i < kMediaTrackLimit * 3; ++i) flood += "\xAE\x80";
  const std::string many = EBMLHead() + EBML(kSegmentID, EBML(kTracksID, flood));
  BytesReader manySrc(many);
  EXPECT_EQ(MediaTracksOf(&manySrc, static_cast<int64_t>(many.size()), "", "video/webm").tracks.size(),
            kMediaTrackLimit);
}

TEST(MediaTracks, ElementValues) {
  EXPECT_EQ(internal::ebmlUint("\xFF"), 255u);
  EXPECT_FALSE(internal::ebmlUint(""));
  // Nine bytes cannot fit a uint64_t, so the value is refused instead of cut.
  EXPECT_FALSE(internal::ebmlUint(std::string(9, '\1')));
  EXPECT_EQ(internal::ebmlFloat(BE(0x3F800000, 4)), 1.0);
  EXPECT_FALSE(internal::ebmlFloat("abc"));
  EXPECT_EQ(internal::ebmlText(" eng \0\0"s), "eng");
}

}  // namespace
}  // namespace vox::file
