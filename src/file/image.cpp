#include "file/image.h"

#include <algorithm>
#include <cmath>

#include "file/image_internal.h"

namespace vox::file {

const Error kErrThumbnailFileTooLarge = Error::New("file: превью не снято: файл крупнее предела");
const Error kErrThumbnailFrameTooLarge = Error::New("file: превью не снято: кадр крупнее предела");

namespace {

uint32_t BE32(std::string_view d, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(d[at])) << 24 |
         static_cast<uint32_t>(static_cast<unsigned char>(d[at + 1])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(d[at + 2])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(d[at + 3]));
}
int BE16(std::string_view d, size_t at) {
  return static_cast<unsigned char>(d[at]) << 8 | static_cast<unsigned char>(d[at + 1]);
}

bool IsSOF(unsigned m) { return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC; }

// The frame header of a JPEG that the decoder refuses (arithmetic coding,
// damaged tables), found by walking its markers.
ImageSize JPEGFrameWalk(std::string_view d) {
  size_t p = 2;
  while (p + 1 < d.size()) {
    if (static_cast<unsigned char>(d[p]) != 0xFF) break;
    const unsigned m = static_cast<unsigned char>(d[p + 1]);
    if (m == 0x01 || (m >= 0xD0 && m <= 0xD9)) {
      p += 2;
      continue;
    }
    if (p + 3 >= d.size()) break;
    const size_t len = static_cast<size_t>(BE16(d, p + 2));
    if (IsSOF(m)) {
      if (p + 9 > d.size()) break;
      return {BE16(d, p + 7), BE16(d, p + 5), true};
    }
    p += 2 + len;
  }
  return {};
}

}  // namespace

ImageSize ImageDimensions(std::string_view data) {
  if (auto cfg = internal::decodeConfig(data); cfg.ok()) return {cfg->width, cfg->height, true};
  if (data.size() > 23 && data.substr(0, 8) == "\x89PNG\r\n\x1A\n") {
    // A PNG side is at most 2^31 - 1 by its own rules; larger values are
    // not a size.
    const uint32_t w = BE32(data, 16), h = BE32(data, 20);
    if (w <= 0x7FFFFFFF && h <= 0x7FFFFFFF) return {static_cast<int>(w), static_cast<int>(h), true};
    return {};
  }
  if (data.size() > 3 && data[0] == '\xFF' && data[1] == '\xD8') return JPEGFrameWalk(data);
  return {};
}

RGBAImage downscale(const RGBAImage& src, int W, int H) {
  RGBAImage out;
  out.width = W;
  out.height = H;
  out.pix.assign(static_cast<size_t>(W) * H * 4, 0);
  const int64_t SW = src.width, SH = src.height;
  if (SW <= 0 || SH <= 0) return out;
  auto at = [&](int64_t x, int64_t y) {
    return src.pix.data() + static_cast<size_t>(((y - src.minY) * SW + (x - src.minX)) * 4);
  };
  for (int64_t i = 0; i < H; ++i) {
    const int64_t y0 = src.minY + SH * i / H;
    int64_t y1 = src.minY + SH * (i + 1) / H;
    if (y1 <= y0) y1 = y0 + 1;
    const int64_t ys = std::max<int64_t>(1, (y1 - y0 + 15) / 16);
    for (int64_t j = 0; j < W; ++j) {
      const int64_t x0 = src.minX + SW * j / W;
      int64_t x1 = src.minX + SW * (j + 1) / W;
      if (x1 <= x0) x1 = x0 + 1;
      const int64_t xs = std::max<int64_t>(1, (x1 - x0 + 15) / 16);
      uint64_t r = 0, g = 0, b = 0, n = 0;
      for (int64_t y = y0; y < y1 && y < src.minY + SH; y += ys) {
        for (int64_t x = x0; x < x1 && x < src.minX + SW; x += xs) {
          const uint8_t* p = at(x, y);
          r += p[0], g += p[1], b += p[2], ++n;
        }
      }
      uint8_t* o = out.pix.data() + static_cast<size_t>((i * W + j) * 4);
      if (n > 0) {
        o[0] = static_cast<uint8_t>(r / n);
        o[1] = static_cast<uint8_t>(g / n);
        o[2] = static_cast<uint8_t>(b / n);
      }
      o[3] = 255;
    }
  }
  return out;
}

namespace internal {

Result<ThumbnailImage> thumbnailOf(ReadSeeker& src, int64_t size, int longest,
                                   const ThumbnailLimits& limits) {
  if (size <= 0) return ThumbnailImage{};
  if (size > limits.maxBytes) {
    return Errorf("%w: %d при пределе %d", kErrThumbnailFileTooLarge, size, limits.maxBytes);
  }
  if (Error e = src.Seek(0)) return Errorf("file: картинка не перечитана с начала: %w", e);
  std::string data(static_cast<size_t>(size), '\0');
  size_t got = 0;
  while (got < data.size()) {
    auto n = src.Read(data.data() + got, data.size() - got);
    if (!n.ok()) {
      if (Is(n.error(), kErrEOF)) break;
      return Errorf("file: картинка не раскодирована: %w", n.take_error());
    }
    if (*n == 0) break;
    got += std::min(*n, data.size() - got);
  }
  data.resize(got);
  auto cfg = decodeConfig(data);
  if (!cfg.ok()) return Errorf("file: картинка не раскодирована: %w", cfg.take_error());
  const int64_t cw = cfg->width, ch = cfg->height;
  if (cw > 0 && ch > 0 && cw * ch > limits.maxPixels) {
    return Errorf("%w: %dx%d при пределе %d", kErrThumbnailFrameTooLarge, cw, ch, limits.maxPixels);
  }
  auto img = decodeImage(data, limits.maxPixels);
  if (!img.ok()) {
    if (Is(img.error(), kErrThumbnailFrameTooLarge)) return img.take_error();
    return Errorf("file: картинка не раскодирована: %w", img.take_error());
  }
  int w = img->width, h = img->height;
  if (w <= 0 || h <= 0) return ThumbnailImage{};
  const int S = longest > 0 ? longest : kDefaultThumbnailSide;
  if (S < w || S < h) {
    const double scale = std::min(static_cast<double>(S) / w, static_cast<double>(S) / h);
    w = std::max(1, static_cast<int>(w * scale + 0.5));
    h = std::max(1, static_cast<int>(h * scale + 0.5));
  }
  auto jpeg = encodeJPEG(downscale(*img, w, h), kThumbnailQuality);
  if (!jpeg.ok()) return Errorf("file: превью не закодировано: %w", jpeg.take_error());
  return ThumbnailImage{std::move(*jpeg), w, h};
}

}  // namespace internal

Result<ThumbnailImage> ThumbnailOf(ReadSeeker& src, int64_t size, int longest) {
  return internal::thumbnailOf(src, size, longest, {});
}

Result<ThumbnailImage> Thumbnail(std::string_view data, int longest) {
  if (data.empty()) return ThumbnailImage{};
  // Read in place: the bytes may be up to the read limit.
  class ViewReader final : public ReadSeeker {
   public:
    explicit ViewReader(std::string_view d) : all_(d), rest_(d) {}
    Result<size_t> Read(char* buf, size_t n) override { return rest_.Read(buf, n); }
    Error Seek(int64_t offset) override {
      if (offset < 0) return Error::New("bytes: negative seek");
      rest_ = StringReader(all_.substr(std::min(static_cast<size_t>(offset), all_.size())));
      return {};
    }

   private:
    std::string_view all_;
    StringReader rest_;
  } src(data);
  return ThumbnailOf(src, static_cast<int64_t>(data.size()), longest);
}

}  // namespace vox::file
