// Test-only: small images encoded with the same libraries the decoders use,
// so fixtures are made in the test rather than stored.
#pragma once

#include <gif_lib.h>
#include <png.h>
#include <turbojpeg.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vox::file::testing {

// A w × h RGBA picture whose colour is f(x, y).
template <class F>
std::vector<uint8_t> Pixels(int w, int h, F f) {
  std::vector<uint8_t> pix(static_cast<size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const uint32_t c = f(x, y);  // 0xRRGGBBAA
      uint8_t* p = &pix[(static_cast<size_t>(y) * w + x) * 4];
      p[0] = c >> 24, p[1] = c >> 16, p[2] = c >> 8, p[3] = c;
    }
  }
  return pix;
}

inline std::string EncodeJPEG(int w, int h, uint32_t rgba = 0x336699FF) {
  auto pix = Pixels(w, h, [&](int, int) { return rgba; });
  tjhandle tj = tjInitCompress();
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  tjCompress2(tj, pix.data(), w, 0, h, TJPF_RGBA, &buf, &size, TJSAMP_420, 90, 0);
  std::string out(reinterpret_cast<char*>(buf), size);
  tjFree(buf);
  tjDestroy(tj);
  return out;
}

// An RGBA PNG, or a 1-bit grey one (cheap for huge frames) when grey1 is set.
inline std::string EncodePNG(int w, int h, uint32_t rgba = 0x336699FF, bool grey1 = false) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep d, size_t n) {
        static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<char*>(d), n);
      },
      nullptr);
  png_set_IHDR(png, info, w, h, grey1 ? 1 : 8, grey1 ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_RGBA,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  std::vector<uint8_t> row(grey1 ? (static_cast<size_t>(w) + 7) / 8 : static_cast<size_t>(w) * 4);
  for (size_t x = 0; !grey1 && x < static_cast<size_t>(w); ++x) {
    row[4 * x] = rgba >> 24, row[4 * x + 1] = rgba >> 16, row[4 * x + 2] = rgba >> 8,
            row[4 * x + 3] = rgba;
  }
  for (int y = 0; y < h; ++y) png_write_row(png, row.data());
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

// A GIF of one or more frames over a two-colour table (index 0 red, 1
// blue); each frame is filled with its index, transparent when asked.
inline std::string EncodeGIF(int w, int h, const std::vector<int>& frames, int transparent = -1,
                             bool interlace = false) {
  std::string out;
  int err = 0;
  GifFileType* gif = EGifOpen(&out,
                              [](GifFileType* g, const GifByteType* d, int n) {
                                static_cast<std::string*>(g->UserData)
                                    ->append(reinterpret_cast<const char*>(d), n);
                                return n;
                              },
                              &err);
  GifColorType colors[2] = {{255, 0, 0}, {0, 0, 255}};
  ColorMapObject* cmap = GifMakeMapObject(2, colors);
  EGifSetGifVersion(gif, true);
  EGifPutScreenDesc(gif, w, h, 1, 0, cmap);
  for (int index : frames) {
    if (transparent >= 0) {
      GraphicsControlBlock gcb{};
      gcb.TransparentColor = transparent;
      GifByteType ext[4];
      const size_t n = EGifGCBToExtension(&gcb, ext);
      EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(n), ext);
    }
    EGifPutImageDesc(gif, 0, 0, w, h, interlace, nullptr);
    std::vector<GifPixelType> line(static_cast<size_t>(w), static_cast<GifPixelType>(index));
    for (int y = 0; y < h; ++y) EGifPutLine(gif, line.data(), w);
  }
  EGifCloseFile(gif, &err);
  GifFreeMapObject(cmap);
  return out;
}

}  // namespace vox::file::testing
