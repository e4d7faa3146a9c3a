// Cutting descriptive metadata (camera and location data, IPTC, comments,
// text chunks, timestamps) out of JPEG and PNG files before they are
// announced. Only whole segments and chunks are dropped; everything kept is
// copied byte for byte, and no checksum is recomputed. Pure; any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/reader.h"

namespace vox::filesync {

// Largest image cleaned (larger ones pass untouched), and the most read.
inline constexpr int64_t kImageStripLimit = 67108864;  // 64 MiB

// Whether the MIME begins with "image/", in any case.
bool ImageMIME(std::string_view mime);

struct StrippedImage {
  std::string bytes;                // the input itself when nothing was dropped
  std::vector<std::string> labels;  // what was dropped, in order met
};
// JPEG (more than 3 bytes, starting FF D8) and PNG (its signature) are
// cleaned; anything else comes back as it is.
StrippedImage StripImageMetadata(std::string data);
StrippedImage stripJPEG(std::string data);
StrippedImage stripPNG(std::string data);

struct CleanedSource {
  std::unique_ptr<Reader> source;
  int64_t size = 0;
  std::vector<std::string> labels;
};
// For an image type of at most kImageStripLimit declared bytes: the stream
// read whole (at most kImageStripLimit bytes) and handed on stripped, with
// its new size. Others come back unchanged. Fails only when the stream
// cannot be read ("обмен: снимок не прочитан: %w").
Result<CleanedSource> CleanImageSource(std::string_view mime, std::unique_ptr<Reader> source,
                                       int64_t size);
// The same with another limit, for tests.
Result<CleanedSource> cleanImageSource(std::string_view mime, std::unique_ptr<Reader> source,
                                       int64_t size, int64_t limit);

}  // namespace vox::filesync
