// The decoders behind image.h, kept apart so that tests and fuzzers reach
// them with small limits.
#pragma once

#include <cstdint>
#include <string_view>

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

struct ThumbnailLimits {
  int64_t maxBytes = kImageReadLimit;
  int64_t maxPixels = kPixelLimit;
};
Result<ThumbnailImage> thumbnailOf(ReadSeeker& src, int64_t size, int longest,
                                   const ThumbnailLimits& limits);

}  // namespace vox::file::internal
