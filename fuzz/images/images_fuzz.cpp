// Images: stripping only removes whole segments and hands back the same
// bytes when it removes none; sizes and thumbnails never crash, and a
// thumbnail is a JPEG of the size it reports, within the side asked for.
// Inputs above 1 MiB are skipped, and frames above 4 megapixels refused, so
// a run stays within the fuzzer's memory limit.
#include <turbojpeg.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/reader_forms.h"
#include "common/fuzz_support.h"
#include "file/image.h"
#include "file/image_internal.h"
#include "file/testing_images.h"
#include "filesync/image_clean.h"

using vox::fuzz::Die;
namespace file = vox::file;

namespace {

constexpr size_t kMaxInput = 1 << 20;
constexpr int64_t kMaxPixels = 4000000;

void WriteSeeds() {
  using namespace file::testing;
  const std::string jpeg = EncodeJPEG(24, 16);
  // A comment segment right after the start of the image.
  vox::fuzz::WriteSeed("jpeg_com", jpeg.substr(0, 2) + std::string("\xFF\xFE\x00\x05hey", 7) + jpeg.substr(2));
  const std::string png = EncodePNG(9, 5, 0x80402010);
  vox::fuzz::WriteSeed("png_text", png.substr(0, 33) + std::string("\0\0\0\x03tEXtabcCRC!", 15) + png.substr(33));
  vox::fuzz::WriteSeed("gif", EncodeGIF(7, 3, {0, 1}, 1, true));
}

}  // namespace

VOX_FUZZ_SEEDS_AT_START(WriteSeeds)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  const std::string in(reinterpret_cast<const char*>(data), size);

  auto s = vox::filesync::StripImageMetadata(in);
  if (s.labels.empty() && s.bytes != in) Die("changed without a label", in);
  if (s.bytes.size() > in.size()) Die("stripping grew the data", in);

  (void)file::ImageDimensions(in);

  vox::BytesReader src(in);
  const int longest = size > 0 ? data[0] % 64 : 0;
  auto t = file::internal::thumbnailOf(src, static_cast<int64_t>(size), longest,
                                       {file::kImageReadLimit, kMaxPixels});
  if (t.ok() && !t->jpeg.empty()) {
    const int side = longest > 0 ? longest : file::kDefaultThumbnailSide;
    if (t->width < 1 || t->height < 1 || (t->width > side && t->height > side)) Die("size", in);
    tjhandle tj = tjInitDecompress();
    int w = 0, h = 0, ss = 0, cs = 0;
    const int rc = tjDecompressHeader3(tj, reinterpret_cast<const unsigned char*>(t->jpeg.data()),
                                       t->jpeg.size(), &w, &h, &ss, &cs);
    tjDestroy(tj);
    if (rc != 0 || w != t->width || h != t->height) Die("thumbnail does not decode", in);
  }
  // A PNG or GIF thumbnail made row by row is the box average of the whole
  // frame (a JPEG is decoded reduced, so it differs by design).
  if (size > 2 && !(in[0] == '\xFF' && in[1] == '\xD8')) {
    auto whole = file::internal::decodeImage(in, kMaxPixels);
    auto rows = file::internal::decodeThumbnail(in, kMaxPixels, longest);
    if (whole.ok() && rows.ok() && whole->width > 0 && whole->height > 0) {
      const auto [W, H] = file::internal::thumbnailSize(whole->width, whole->height, longest);
      if (rows->pix != file::downscale(*whole, W, H).pix) Die("row by row differs", in);
    }
  }
  return 0;
}
