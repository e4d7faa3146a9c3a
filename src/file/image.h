// Pictures: their size read cheaply and a small JPEG thumbnail. The files
// come from strangers, so both the byte size and the frame size are checked
// before any pixel is decoded. JPEG, PNG and GIF (its first frame) are
// decoded; everything is pure, any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/reader_forms.h"

namespace vox::file {

inline constexpr int64_t kImageReadLimit = 67108864;  // 64 MiB: largest thumbnail input
inline constexpr int64_t kPixelLimit = 60000000;      // largest width × height thumbnailed
inline constexpr int kDefaultThumbnailSide = 320;     // longest side when none is asked
inline constexpr int kThumbnailQuality = 80;          // JPEG quality

// The image is larger than kImageReadLimit bytes.
extern const Error kErrThumbnailFileTooLarge;   // "file: превью не снято: файл крупнее предела"
// Its frame has more than kPixelLimit pixels.
extern const Error kErrThumbnailFrameTooLarge;  // "file: превью не снято: кадр крупнее предела"

struct ImageSize {
  int width = 0;
  int height = 0;
  bool known = false;
};
// Width and height from the decoders' header reads, else straight from a
// PNG or JPEG header the decoders refuse.
ImageSize ImageDimensions(std::string_view data);

struct ThumbnailImage {
  std::string jpeg;  // empty: no thumbnail
  int width = 0;
  int height = 0;
};
// A JPEG no larger than longest (kDefaultThumbnailSide when 0 or less) on
// either side, never enlarged. Empty data gives no thumbnail and no error.
Result<ThumbnailImage> Thumbnail(std::string_view data, int longest);
// The same over size bytes of src, read from its start.
Result<ThumbnailImage> ThumbnailOf(ReadSeeker& src, int64_t size, int longest);

// Pixels in rows of RGBA, colours premultiplied by alpha; the bounds start
// at (minX, minY).
struct RGBAImage {
  int minX = 0, minY = 0;
  int width = 0, height = 0;
  std::vector<uint8_t> pix;  // width × height × 4
};
// A width × height box average of src (at most 16 × 16 samples per output
// pixel), alpha 255.
RGBAImage downscale(const RGBAImage& src, int width, int height);

}  // namespace vox::file
