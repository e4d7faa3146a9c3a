/*
 * Finds picture sizes and turns pictures into small JPEGs. A thumbnail request checks the byte
 * size, waits for a slot at a process-wide gate, reads the input into memory, checks the frame
 * size from the header, then decodes, scales and encodes. Scaling is done by rowScaler, which
 * takes source rows one at a time and keeps running sums, so a decoder can feed it without holding
 * the full frame.
 */
#include "file/image.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>

#include "file/image_internal.h"

namespace vox::file {

const Error kErrThumbnailFileTooLarge = Error::New("file: превью не снято: файл крупнее предела");
const Error kErrThumbnailFrameTooLarge = Error::New("file: превью не снято: кадр крупнее предела");

namespace {

// The caller makes sure that at + 3 is inside d. A plain char may be signed, and 0x80 would then
// spread its sign over the higher bits.
uint32_t BE32(std::string_view d, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(d[at])) << 24 |
         static_cast<uint32_t>(static_cast<unsigned char>(d[at + 1])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(d[at + 2])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(d[at + 3]));
}
int BE16(std::string_view d, size_t at) {
  return static_cast<unsigned char>(d[at]) << 8 | static_cast<unsigned char>(d[at + 1]);
}

// C4, C8 and CC lie in the same range but start no frame: Huffman tables, a reserved code and
// arithmetic coding conditions.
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
      // The last byte read is p + 8. Height is stored before width, hence p + 7 comes first in the
      // result.
      if (p + 9 > d.size()) break;
      return {BE16(d, p + 7), BE16(d, p + 5), true};
    }
    // The length counts its own two bytes but not the marker: a segment at 2 with length 16 ends
    // at 20. Even a length of 0 moves p on, so the walk ends.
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
  internal::rowScaler scaler(src.minX, src.minY, src.width, src.height, W, H);
  if (src.width > 0 && src.height > 0) {
    const size_t stride = static_cast<size_t>(src.width) * 4;
    for (int64_t y = 0; y < src.height; ++y) {
      scaler.addRow(src.minY + y, src.pix.data() + static_cast<size_t>(y) * stride);
    }
  }
  return scaler.finish();
}

namespace internal {

rowScaler::rowScaler(int64_t minX, int64_t minY, int64_t SW, int64_t SH, int W, int H)
    : minX_(minX), minY_(minY), SW_(SW), SH_(SH), W_(std::max(W, 0)), H_(std::max(H, 0)) {
  // Four counters per output pixel: the sums of red, green and blue, then the number of samples.
  // At most 256 samples of 255 add up to 65280, far within 32 bits.
  sums_.assign(static_cast<size_t>(W_) * H_ * 4, 0);
  if (SW_ <= 0 || SH_ <= 0) return;
  // Output pixel (i, j) averages the source rows y0, y0 + ys, … below y1
  // and the columns x0, x0 + xs, … below x1: at most 16 × 16 samples.
  auto spans = [](int64_t origin, int64_t source, int n, std::vector<span>& out) {
    out.reserve(static_cast<size_t>(n));
    for (int64_t k = 0; k < n; ++k) {
      // For 100 source pixels and n = 3 the spans are 0 to 33, 33 to 66 and 66 to 100; a step of 3
      // takes 11, 11 and 12 samples.
      const int64_t from = origin + source * k / n;
      int64_t to = origin + source * (k + 1) / n;
      // When enlarging, neighbouring bounds can coincide: 2 pixels over 4 give 0 to 0 for k = 0,
      // widened to hold one pixel. Spans may therefore overlap.
      if (to <= from) to = from + 1;
      out.push_back({from, std::min(to, origin + source), std::max<int64_t>(1, (to - from + 15) / 16)});
    }
  };
  spans(minX_, SW_, W_, cols_);
  spans(minY_, SH_, H_, rows_);
}

// rgba points at column minX_. Rows may come in any order, as from an interlaced GIF, but a row
// given twice would count twice.
void rowScaler::addRow(int64_t y, const uint8_t* rgba) {
  if (rows_.empty() || y < minY_ || y >= minY_ + SH_) return;
  // Spans only move forward with i: those holding y start at the first
  // whose end passes y.
  auto first = std::upper_bound(rows_.begin(), rows_.end(), y,
                                [](int64_t v, const span& s) { return v < s.to; });
  for (auto it = first; it != rows_.end() && it->from <= y; ++it) {
    if ((y - it->from) % it->step != 0) continue;
    uint32_t* out = sums_.data() + static_cast<size_t>(it - rows_.begin()) * W_ * 4;
    for (const span& c : cols_) {
      for (int64_t x = c.from; x < c.to; x += c.step) {
        const uint8_t* p = rgba + static_cast<size_t>(x - minX_) * 4;
        // The fourth counter takes a 1, not the alpha: premultiplied colours already fade to black
        // as alpha falls.
        out[0] += p[0], out[1] += p[1], out[2] += p[2], out[3] += 1;
      }
      out += 4;
    }
  }
}

RGBAImage rowScaler::finish() const {
  RGBAImage out;
  out.width = W_;
  out.height = H_;
  out.pix.assign(static_cast<size_t>(W_) * H_ * 4, 0);
  for (size_t k = 0; k < out.pix.size(); k += 4) {
    if (const uint32_t n = sums_[k + 3]; n > 0) {
      out.pix[k] = static_cast<uint8_t>(sums_[k] / n);
      out.pix[k + 1] = static_cast<uint8_t>(sums_[k + 1] / n);
      out.pix[k + 2] = static_cast<uint8_t>(sums_[k + 2] / n);
    }
    out.pix[k + 3] = 255;
  }
  return out;
}

// A picture within the limit keeps its size. At 320, 1000 × 500 becomes 320 × 160, and 4000 × 3
// becomes 320 × 1, since the short side would round to 0.
std::pair<int, int> thumbnailSize(int w, int h, int longest) {
  const int S = longest > 0 ? longest : kDefaultThumbnailSide;
  if (S < w || S < h) {
    const double scale = std::min(static_cast<double>(S) / w, static_cast<double>(S) / h);
    w = std::max(1, static_cast<int>(w * scale + 0.5));
    h = std::max(1, static_cast<int>(h * scale + 0.5));
  }
  return {w, h};
}

namespace {

// The process-wide gate of thumbnails at once: each holds its input (up to
// 64 MiB) and its decoder's buffers.
std::mutex gateMu;
std::condition_variable gateCv;
int running = 0;
int peak = 0;

// Holds one place at the gate for its lifetime, so any return gives it back. A thread holding one
// must not wait for another, or the holders could block each other for good.
class thumbnailSlot {
 public:
  thumbnailSlot() {
    std::unique_lock lk(gateMu);
    gateCv.wait(lk, [] { return running < kThumbnailsAtOnce; });
    ++running;
    peak = std::max(peak, running);
  }
  ~thumbnailSlot() {
    {
      std::lock_guard lk(gateMu);
      --running;
    }
    gateCv.notify_one();
  }
};

}  // namespace

int TEST_ThumbnailsPeak() {
  std::lock_guard lk(gateMu);
  return peak;
}

Result<ThumbnailImage> thumbnailOf(ReadSeeker& src, int64_t size, int longest,
                                   const ThumbnailLimits& limits) {
  if (size <= 0) return ThumbnailImage{};
  if (size > limits.maxBytes) {
    return Errorf("%w: %d при пределе %d", kErrThumbnailFileTooLarge, size, limits.maxBytes);
  }
  // Taken after the size checks, so a refused file does not wait. Declared before the buffers, it
  // is destroyed after them, so the place comes free once their memory has.
  thumbnailSlot slot;
  if (Error e = src.Seek(0)) return Errorf("file: картинка не перечитана с начала: %w", e);
  std::string data(static_cast<size_t>(size), '\0');
  size_t got = 0;
  // A read may return less than asked. An early end is no error here: data is cut to what came and
  // the decoder judges it.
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
  // 64-bit, since a product such as 65535 × 65535 does not fit in an int.
  const int64_t cw = cfg->width, ch = cfg->height;
  if (cw > 0 && ch > 0 && cw * ch > limits.maxPixels) {
    return Errorf("%w: %dx%d при пределе %d", kErrThumbnailFrameTooLarge, cw, ch, limits.maxPixels);
  }
  auto img = decodeThumbnail(data, limits.maxPixels, longest);
  if (!img.ok()) {
    if (Is(img.error(), kErrThumbnailFrameTooLarge)) return img.take_error();
    return Errorf("file: картинка не раскодирована: %w", img.take_error());
  }
  const int w = img->width, h = img->height;
  if (w <= 0 || h <= 0) return ThumbnailImage{};
  auto jpeg = encodeJPEG(*img, kThumbnailQuality);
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
      // substr throws when the start is past the end, so the offset is capped; seeking beyond
      // leaves nothing to read.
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
