// The decoders behind image.h, kept apart so that tests and fuzzers reach
// them with small limits.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "file/image.h"

namespace vox::file::internal {

struct ImageConfig {
  int width = 0;
  int height = 0;
};

// The header of a JPEG, PNG or GIF; no pixel is decoded.
Result<ImageConfig> decodeConfig(std::string_view data);
// The pixels (a GIF's first frame), refused before allocation when the
// frame has more than maxPixels.
Result<RGBAImage> decodeImage(std::string_view data, int64_t maxPixels);
Result<std::string> encodeJPEG(const RGBAImage& img, int quality);

// The thumbnail size of a w × h frame for a longest side (default when 0
// or less): scaled to fit, never enlarged, each side at least 1.
std::pair<int, int> thumbnailSize(int w, int h, int longest);

// The box average of downscale, fed one source row at a time, so that a
// decoder never holds the whole frame: its memory is the output's.
class rowScaler {
 public:
  // A W × H average of a source with bounds (minX, minY) to (minX + SW,
  // minY + SH).
  rowScaler(int64_t minX, int64_t minY, int64_t SW, int64_t SH, int W, int H);
  // Source row y (absolute) as SW RGBA pixels; rows in any order, each once.
  void addRow(int64_t y, const uint8_t* rgba);
  RGBAImage finish() const;

 private:
  struct span {
    int64_t from, to, step;
  };
  int64_t minX_, minY_, SW_, SH_;
  int W_, H_;
  std::vector<span> cols_, rows_;
  std::vector<uint32_t> sums_;  // W × H × (r, g, b, n)
};

// The frame's thumbnail (thumbnailSize of its own bounds) without the
// whole frame in memory where the format allows it: a JPEG decoded at the
// largest reduction that still covers the thumbnail, a PNG (unless
// interlaced) and a GIF row by row. Refused, like decodeImage, when the
// frame has more than maxPixels.
Result<RGBAImage> decodeThumbnail(std::string_view data, int64_t maxPixels, int longest);

// The size a JPEG of w × h is decoded at for a want × wantH thumbnail: the
// largest reduction (down to 1/8) that still covers it.
std::pair<int, int> jpegScaledSize(int w, int h, int wantW, int wantH);

// Thumbnails made at once in this process; a caller beyond waits.
inline constexpr int kThumbnailsAtOnce = 2;
// The most thumbnails that ran at once since the process started.
int TEST_ThumbnailsPeak();

struct ThumbnailLimits {
  int64_t maxBytes = kImageReadLimit;
  int64_t maxPixels = kPixelLimit;
};
Result<ThumbnailImage> thumbnailOf(ReadSeeker& src, int64_t size, int longest,
                                   const ThumbnailLimits& limits);

}  // namespace vox::file::internal
