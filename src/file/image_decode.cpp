// The image libraries, kept to this file: TurboJPEG for JPEG, libpng and
// giflib. Each sees untrusted bytes, so sizes are checked before buffers
// are made, libpng's chunk limits are set, progressive JPEG scans are
// limited, and a GIF is read record by record up to its first frame only.
// A file cut short fails in every decoder alike.
#include <gif_lib.h>
#include <png.h>
#include <turbojpeg.h>

#include <csetjmp>
#include <cstring>
#include <memory>
#include <string>
#include <tuple>

#include "base/format.h"
#include "file/image_internal.h"

namespace vox::file::internal {
namespace {

const Error kErrUnknownFormat = Error::New("image: unknown format");

bool IsJPEG(std::string_view d) { return d.size() >= 2 && d[0] == '\xFF' && d[1] == '\xD8'; }
bool IsPNG(std::string_view d) { return d.substr(0, 8) == "\x89PNG\r\n\x1A\n"; }
bool IsGIF(std::string_view d) { return d.substr(0, 6) == "GIF87a" || d.substr(0, 6) == "GIF89a"; }

Error FrameTooLarge(int64_t w, int64_t h, int64_t maxPixels) {
  if (w > 0 && h > 0 && w * h > maxPixels) {
    return Errorf("%w: %dx%d при пределе %d", kErrThumbnailFrameTooLarge, w, h, maxPixels);
  }
  return {};
}

// ---- JPEG ----

using TJHandle = std::unique_ptr<void, int (*)(tjhandle)>;

Result<ImageConfig> JPEGConfig(tjhandle tj, std::string_view d, int* colorspace) {
  int w = 0, h = 0, subsamp = 0, cs = 0;
  if (tjDecompressHeader3(tj, reinterpret_cast<const unsigned char*>(d.data()),
                          static_cast<unsigned long>(d.size()), &w, &h, &subsamp, &cs) != 0) {
    return Errorf("jpeg: %s", std::string(tjGetErrorStr2(tj)));
  }
  if (colorspace) *colorspace = cs;
  return ImageConfig{w, h};
}

// The largest reduction TurboJPEG decodes at (1/8 to 1/1) whose result
// still covers want × wantH; the frame itself when none does.
}  // namespace

std::pair<int, int> jpegScaledSize(int w, int h, int wantW, int wantH) {
  int n = 0;
  const tjscalingfactor* f = tjGetScalingFactors(&n);
  std::pair<int, int> best{w, h};
  for (int i = 0; f != nullptr && i < n; ++i) {
    if (f[i].num > f[i].denom) continue;  // enlargements
    const int sw = TJSCALED(w, f[i]), sh = TJSCALED(h, f[i]);
    if (sw >= wantW && sh >= wantH && static_cast<int64_t>(sw) * sh <
                                          static_cast<int64_t>(best.first) * best.second) {
      best = {sw, sh};
    }
  }
  return best;
}

namespace {

// The frame, or with want set a reduction of it that covers want (the
// decoder scales in the DCT domain, so the full frame is never held).
Result<RGBAImage> JPEGDecode(std::string_view d, int64_t maxPixels,
                             std::pair<int, int> want = {0, 0}) {
  TJHandle tj(tjInitDecompress(), tjDestroy);
  if (!tj) return Error::New("jpeg: decoder not made");
  int cs = 0;
  auto cfg = JPEGConfig(tj.get(), d, &cs);
  if (!cfg.ok()) return cfg.take_error();
  if (Error e = FrameTooLarge(cfg->width, cfg->height, maxPixels)) return e;
  if (cfg->width <= 0 || cfg->height <= 0) return Error::New("jpeg: empty frame");
  const bool cmyk = cs == TJCS_CMYK || cs == TJCS_YCCK;
  RGBAImage img;
  img.width = cfg->width;
  img.height = cfg->height;
  if (want.first > 0 && want.second > 0) {
    std::tie(img.width, img.height) = jpegScaledSize(cfg->width, cfg->height, want.first, want.second);
  }
  img.pix.resize(static_cast<size_t>(img.width) * img.height * 4);
  // Progressive files with absurd numbers of scans are refused, and a
  // warning (a file cut short) is a failure as in the other decoders.
  const int flags = TJFLAG_LIMITSCANS | TJFLAG_STOPONWARNING;
  if (tjDecompress2(tj.get(), reinterpret_cast<const unsigned char*>(d.data()),
                    static_cast<unsigned long>(d.size()), img.pix.data(), img.width, 0,
                    img.height, cmyk ? TJPF_CMYK : TJPF_RGBA, flags) != 0) {
    return Errorf("jpeg: %s", std::string(tjGetErrorStr2(tj.get())));
  }
  if (cmyk) {
    // Four-channel JPEGs are written inverted by the programs that make
    // them (Adobe's convention), so each channel is the light let through.
    for (size_t i = 0; i < img.pix.size(); i += 4) {
      const unsigned k = img.pix[i + 3];
      for (size_t c = 0; c < 3; ++c) img.pix[i + c] = static_cast<uint8_t>(img.pix[i + c] * k / 255);
      img.pix[i + 3] = 255;
    }
  }
  return img;
}

// ---- PNG ----

// Chunks above 8 MiB and more than 1000 ancillary chunks are refused: a
// picture's text and profile chunks are far smaller.
constexpr png_alloc_size_t kPNGChunkMax = 8 << 20;
constexpr png_uint_32 kPNGChunkCacheMax = 1000;
// Wider or taller frames cannot pass the pixel limit with a side of 1.
constexpr png_uint_32 kPNGSideMax = static_cast<png_uint_32>(kPixelLimit);

struct PNGSource {
  const unsigned char* data;
  size_t size;
  size_t pos;
  char message[128];
};

void PNGRead(png_structp png, png_bytep out, size_t n) {
  auto* s = static_cast<PNGSource*>(png_get_io_ptr(png));
  if (n > s->size - s->pos) png_error(png, "unexpected EOF");
  std::memcpy(out, s->data + s->pos, n);
  s->pos += n;
}

void PNGError(png_structp png, png_const_charp msg) {
  auto* s = static_cast<PNGSource*>(png_get_error_ptr(png));
  std::snprintf(s->message, sizeof s->message, "%s", msg ? msg : "error");
  png_longjmp(png, 1);
}

void PNGWarning(png_structp, png_const_charp) {}

// Premultiplies a row of RGBA by its alpha.
void Premultiply(uint8_t* p, size_t bytes) {
  for (size_t i = 0; i < bytes; i += 4) {
    const unsigned a = p[i + 3];
    if (a == 255) continue;
    for (size_t c = 0; c < 3; ++c) p[i + c] = static_cast<uint8_t>((p[i + c] * a + 127) / 255);
  }
}

// Where a row-by-row read hands its rows: the scaler is made once the
// header tells the frame's size.
struct PNGRows {
  int longest = 0;
  std::unique_ptr<rowScaler> scaler;
};

// Reads the header and, when pix is given, the pixels as RGBA; with rows
// given and a frame that is not interlaced, row by row into its scaler
// instead (pix stays one row). No object with a destructor lives in this
// frame, since errors jump back into it.
bool PNGRun(PNGSource* src, ImageConfig* cfg, int64_t maxPixels, std::vector<uint8_t>* pix,
            std::vector<png_bytep>* rows, bool* tooLarge, PNGRows* byRow = nullptr) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, src, PNGError, PNGWarning);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_set_user_limits(png, kPNGSideMax, kPNGSideMax);
  png_set_chunk_malloc_max(png, kPNGChunkMax);
  png_set_chunk_cache_max(png, kPNGChunkCacheMax);
  png_set_read_fn(png, src, PNGRead);
  png_read_info(png, info);
  cfg->width = static_cast<int>(png_get_image_width(png, info));
  cfg->height = static_cast<int>(png_get_image_height(png, info));
  if (pix) {
    if (static_cast<int64_t>(cfg->width) * cfg->height > maxPixels) {
      *tooLarge = true;
      png_destroy_read_struct(&png, &info, nullptr);
      return false;
    }
    png_set_expand(png);
    png_set_strip_16(png);
    png_set_gray_to_rgb(png);
    png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    if (png_get_rowbytes(png, info) != static_cast<size_t>(cfg->width) * 4) {
      png_error(png, "unexpected row size");
    }
    if (byRow != nullptr && png_get_interlace_type(png, info) == PNG_INTERLACE_NONE) {
      const auto [W, H] = thumbnailSize(cfg->width, cfg->height, byRow->longest);
      byRow->scaler = std::make_unique<rowScaler>(0, 0, cfg->width, cfg->height, W, H);
      pix->resize(static_cast<size_t>(cfg->width) * 4);
      for (int y = 0; y < cfg->height; ++y) {
        png_read_row(png, pix->data(), nullptr);
        Premultiply(pix->data(), pix->size());
        byRow->scaler->addRow(y, pix->data());
      }
      png_destroy_read_struct(&png, &info, nullptr);
      return true;
    }
    pix->resize(static_cast<size_t>(cfg->width) * cfg->height * 4);
    rows->resize(static_cast<size_t>(cfg->height));
    for (size_t y = 0; y < rows->size(); ++y) {
      (*rows)[y] = pix->data() + y * static_cast<size_t>(cfg->width) * 4;
    }
    png_read_image(png, rows->data());
  }
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

Result<ImageConfig> PNGConfig(std::string_view d) {
  // Only the signature and the header chunk are read (its checksum
  // checked): an empty data chunk is put after them, where libpng stops.
  constexpr size_t kHeadLen = 8 + 4 + 4 + 13 + 4;
  std::string head(d.substr(0, kHeadLen));
  if (head.size() == kHeadLen) head.append("\0\0\0\0IDAT", 8);
  PNGSource src{reinterpret_cast<const unsigned char*>(head.data()), head.size(), 0, {}};
  ImageConfig cfg;
  bool tooLarge = false;
  if (!PNGRun(&src, &cfg, 0, nullptr, nullptr, &tooLarge)) {
    return Errorf("png: %s", std::string(src.message));
  }
  return cfg;
}

// Whether every chunk up to IEND lies within the data. libpng sizes a
// chunk's buffer by its length field before reading it, so a lying length
// would cost up to 2 GiB for a file of a few bytes.
bool PNGChunksFit(std::string_view d) {
  size_t p = 8;
  while (d.size() - p >= 12) {
    const uint64_t n = static_cast<uint64_t>(static_cast<unsigned char>(d[p])) << 24 |
                       static_cast<unsigned char>(d[p + 1]) << 16 |
                       static_cast<unsigned char>(d[p + 2]) << 8 | static_cast<unsigned char>(d[p + 3]);
    if (n > d.size() - p - 12) return false;
    if (d.substr(p + 4, 4) == "IEND") return true;
    p += 12 + static_cast<size_t>(n);
  }
  return d.size() == p;
}

// The frame, premultiplied; with byRow, a non-interlaced frame goes row by
// row into its scaler instead and the scaled picture is the answer.
Result<RGBAImage> PNGFrame(std::string_view d, int64_t maxPixels, PNGRows* byRow) {
  if (!PNGChunksFit(d)) return Error::New("png: unexpected EOF");
  PNGSource src{reinterpret_cast<const unsigned char*>(d.data()), d.size(), 0, {}};
  RGBAImage img;
  ImageConfig cfg;
  std::vector<png_bytep> rows;
  bool tooLarge = false;
  if (!PNGRun(&src, &cfg, maxPixels, &img.pix, &rows, &tooLarge, byRow)) {
    if (tooLarge) return FrameTooLarge(cfg.width, cfg.height, maxPixels);
    return Errorf("png: %s", std::string(src.message));
  }
  if (byRow != nullptr && byRow->scaler) return byRow->scaler->finish();
  img.width = cfg.width;
  img.height = cfg.height;
  Premultiply(img.pix.data(), img.pix.size());
  return img;
}

Result<RGBAImage> PNGDecode(std::string_view d, int64_t maxPixels) {
  return PNGFrame(d, maxPixels, nullptr);
}

Result<RGBAImage> PNGThumbnail(std::string_view d, int64_t maxPixels, int longest) {
  PNGRows byRow{longest, nullptr};
  VOX_ASSIGN_OR_RETURN(RGBAImage img, PNGFrame(d, maxPixels, &byRow));
  if (byRow.scaler) return img;
  // Interlaced: its passes need the whole frame.
  const auto [W, H] = thumbnailSize(img.width, img.height, longest);
  return downscale(img, W, H);
}

// ---- GIF ----

struct GIFSource {
  std::string_view data;
  size_t pos = 0;
};

int GIFRead(GifFileType* gif, GifByteType* out, int n) {
  auto* s = static_cast<GIFSource*>(gif->UserData);
  const size_t take = std::min(static_cast<size_t>(std::max(n, 0)), s->data.size() - s->pos);
  std::memcpy(out, s->data.data() + s->pos, take);
  s->pos += take;
  return static_cast<int>(take);
}

struct GIFCloser {
  void operator()(GifFileType* g) const {
    int err = 0;
    DGifCloseFile(g, &err);
  }
};
using GIFHandle = std::unique_ptr<GifFileType, GIFCloser>;

Result<GIFHandle> GIFOpen(GIFSource* src) {
  int err = 0;
  GIFHandle gif(DGifOpen(src, GIFRead, &err));
  if (!gif) return Errorf("gif: %s", std::string(GifErrorString(err) ? GifErrorString(err) : "?"));
  return gif;
}

Error GIFFail(GifFileType* gif) {
  const char* msg = GifErrorString(gif->Error);
  return Errorf("gif: %s", std::string(msg ? msg : "read failed"));
}

// The first frame, or with longest set its thumbnail, made row by row.
Result<RGBAImage> GIFDecode(std::string_view d, int64_t maxPixels, int longest = 0) {
  GIFSource src{d};
  auto opened = GIFOpen(&src);
  if (!opened.ok()) return opened.take_error();
  GifFileType* gif = opened->get();
  if (Error e = FrameTooLarge(gif->SWidth, gif->SHeight, maxPixels)) return e;
  int transparent = NO_TRANSPARENT_COLOR;
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(gif, &type) == GIF_ERROR) return GIFFail(gif);
    if (type == TERMINATE_RECORD_TYPE) return Error::New("gif: no image");
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(gif, &code, &ext) == GIF_ERROR) return GIFFail(gif);
      if (code == GRAPHICS_EXT_FUNC_CODE && ext && ext[0] >= 4) {
        GraphicsControlBlock gcb;
        if (DGifExtensionToGCB(ext[0], ext + 1, &gcb) == GIF_OK) transparent = gcb.TransparentColor;
      }
      while (ext) {
        if (DGifGetExtensionNext(gif, &ext) == GIF_ERROR) return GIFFail(gif);
      }
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(gif) == GIF_ERROR) return GIFFail(gif);
    const GifImageDesc& desc = gif->Image;
    const int64_t left = desc.Left, top = desc.Top, w = desc.Width, h = desc.Height;
    if (w <= 0 || h <= 0 || left + w > gif->SWidth || top + h > gif->SHeight) {
      return Error::New("gif: frame bounds larger than image bounds");
    }
    if (Error e = FrameTooLarge(w, h, maxPixels)) return e;
    const ColorMapObject* cmap = desc.ColorMap ? desc.ColorMap : gif->SColorMap;
    if (!cmap) return Error::New("gif: no colour table");
    std::vector<GifPixelType> line(static_cast<size_t>(w));
    RGBAImage img;
    img.minX = static_cast<int>(left);
    img.minY = static_cast<int>(top);
    img.width = static_cast<int>(w);
    img.height = static_cast<int>(h);
    std::unique_ptr<rowScaler> scaler;
    if (longest > 0) {
      const auto [W, H] = thumbnailSize(img.width, img.height, longest);
      scaler = std::make_unique<rowScaler>(left, top, w, h, W, H);
      img.pix.resize(static_cast<size_t>(w * 4));
    } else {
      img.pix.resize(static_cast<size_t>(w * h * 4));
    }
    auto putRow = [&](int64_t y) -> Error {
      if (DGifGetLine(gif, line.data(), static_cast<int>(w)) == GIF_ERROR) return GIFFail(gif);
      uint8_t* out = img.pix.data() + static_cast<size_t>(scaler ? 0 : y * w * 4);
      uint8_t* const row = out;
      for (int64_t x = 0; x < w; ++x, out += 4) {
        const int idx = line[static_cast<size_t>(x)];
        if (idx == transparent) {
          std::memset(out, 0, 4);
          continue;
        }
        if (idx >= cmap->ColorCount) return Error::New("gif: invalid pixel value");
        const GifColorType& c = cmap->Colors[idx];
        out[0] = c.Red, out[1] = c.Green, out[2] = c.Blue, out[3] = 255;
      }
      if (scaler) scaler->addRow(top + y, row);
      return {};
    };
    if (desc.Interlace) {
      static constexpr int kStart[] = {0, 4, 2, 1}, kStep[] = {8, 8, 4, 2};
      for (int pass = 0; pass < 4; ++pass) {
        for (int64_t y = kStart[pass]; y < h; y += kStep[pass]) {
          if (Error e = putRow(y)) return e;
        }
      }
    } else {
      for (int64_t y = 0; y < h; ++y) {
        if (Error e = putRow(y)) return e;
      }
    }
    if (scaler) return scaler->finish();
    return img;
  }
}

}  // namespace

Result<ImageConfig> decodeConfig(std::string_view d) {
  if (IsJPEG(d)) {
    TJHandle tj(tjInitDecompress(), tjDestroy);
    if (!tj) return Error::New("jpeg: decoder not made");
    return JPEGConfig(tj.get(), d, nullptr);
  }
  if (IsPNG(d)) return PNGConfig(d);
  if (IsGIF(d)) {
    GIFSource src{d};
    auto gif = GIFOpen(&src);
    if (!gif.ok()) return gif.take_error();
    return ImageConfig{(*gif)->SWidth, (*gif)->SHeight};
  }
  return kErrUnknownFormat;
}

Result<RGBAImage> decodeImage(std::string_view d, int64_t maxPixels) {
  if (IsJPEG(d)) return JPEGDecode(d, maxPixels);
  if (IsPNG(d)) return PNGDecode(d, maxPixels);
  if (IsGIF(d)) return GIFDecode(d, maxPixels);
  return kErrUnknownFormat;
}

Result<RGBAImage> decodeThumbnail(std::string_view d, int64_t maxPixels, int longest) {
  const int S = longest > 0 ? longest : kDefaultThumbnailSide;
  if (IsJPEG(d)) {
    TJHandle tj(tjInitDecompress(), tjDestroy);
    if (!tj) return Error::New("jpeg: decoder not made");
    auto cfg = JPEGConfig(tj.get(), d, nullptr);
    if (!cfg.ok()) return cfg.take_error();
    if (Error e = FrameTooLarge(cfg->width, cfg->height, maxPixels)) return e;
    if (cfg->width <= 0 || cfg->height <= 0) return Error::New("jpeg: empty frame");
    const auto want = thumbnailSize(cfg->width, cfg->height, S);
    auto img = JPEGDecode(d, maxPixels, want);
    if (!img.ok()) return img.take_error();
    return downscale(*img, want.first, want.second);
  }
  if (IsPNG(d)) return PNGThumbnail(d, maxPixels, S);
  if (IsGIF(d)) return GIFDecode(d, maxPixels, S);
  return kErrUnknownFormat;
}

Result<std::string> encodeJPEG(const RGBAImage& img, int quality) {
  TJHandle tj(tjInitCompress(), tjDestroy);
  if (!tj) return Error::New("jpeg: encoder not made");
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  if (tjCompress2(tj.get(), img.pix.data(), img.width, 0, img.height, TJPF_RGBA, &buf, &size,
                  TJSAMP_420, quality, 0) != 0) {
    if (buf) tjFree(buf);
    return Errorf("jpeg: %s", std::string(tjGetErrorStr2(tj.get())));
  }
  std::string out(reinterpret_cast<const char*>(buf), size);
  tjFree(buf);
  return out;
}

}  // namespace vox::file::internal
