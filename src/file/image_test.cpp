#include "file/image.h"

#include <gtest/gtest.h>

#include <turbojpeg.h>

#include <atomic>
#include <string>
#include <thread>

#include "base/test_ok.h"
#include "file/image_internal.h"
#include "file/testing_images.h"

namespace vox::file {
namespace VOX_FILE_LOCAL {

using testing::EncodeGIF;
using testing::EncodeJPEG;
using testing::EncodePNG;
using testing::Pixels;

// Width and height of a JPEG as the decoder reads them back.
std::pair<int, int> JPEGSize(const std::string& jpeg) {
  tjhandle tj = tjInitDecompress();
  int w = 0, h = 0, ss = 0, cs = 0;
  const int rc = tjDecompressHeader3(tj, reinterpret_cast<const unsigned char*>(jpeg.data()),
                                     jpeg.size(), &w, &h, &ss, &cs);
  tjDestroy(tj);
  return rc == 0 ? std::pair{w, h} : std::pair{-1, -1};
}

TEST(ImageDimensions, DecodersAndFallbacks) {
  std::string badCRC = EncodePNG(31, 17);
  badCRC[29] ^= 0x55;  // a byte of the header's checksum
  std::string arith = EncodeJPEG(40, 30);
  // Turn the baseline frame into an arithmetic-coded one (SOF9).
  const size_t sof = arith.find("\xFF\xC0");
  ASSERT_NE(sof, std::string::npos);
  arith[sof + 1] = '\xC9';
  const std::string sofOnly = std::string("\xFF\xD8\xFF\xE0\x00\x04xx\xFF\xC2\x00\x11\x08\x00\x07\x00\x09", 17);
  struct Case {
    const char* name;
    std::string data;
    ImageSize want;
  };
  const Case cases[] = {
      {"jpeg", EncodeJPEG(64, 48), {64, 48, true}},
      {"png", EncodePNG(5, 7), {5, 7, true}},
      {"gif", EncodeGIF(9, 4, {0}), {9, 4, true}},
      {"png with a wrong header checksum", badCRC, {31, 17, true}},
      {"arithmetic-coded jpeg", arith, {40, 30, true}},
      {"jpeg cut after its frame header", sofOnly, {9, 7, true}},
      {"jpeg frame header cut short", sofOnly.substr(0, 15), {0, 0, false}},
      {"webp", "RIFF\x10\0\0\0WEBPVP8 xxxxxxxxxxxx", {0, 0, false}},
      {"png too short for a header", EncodePNG(5, 7).substr(0, 23), {0, 0, false}},
      {"empty", "", {0, 0, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ImageSize s = ImageDimensions(c.data);
    EXPECT_EQ(s.known, c.want.known);
    EXPECT_EQ(s.width, c.want.width);
    EXPECT_EQ(s.height, c.want.height);
  }
}

TEST(Thumbnail, Sizes) {
  struct Case {
    const char* name;
    std::string data;
    int longest;
    int w, h;
  };
  const Case cases[] = {
      {"640 x 480", EncodeJPEG(640, 480), 0, 320, 240},
      {"kept", EncodePNG(100, 50), 320, 100, 50},
      {"thin", EncodePNG(1000, 1), -5, 320, 1},
      {"tall", EncodeJPEG(30, 90), 60, 20, 60},
      {"gif", EncodeGIF(400, 200, {1, 0}), 100, 100, 50},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = Thumbnail(c.data, c.longest);
    VOX_ASSERT_OK(t);
    EXPECT_EQ(t->width, c.w);
    EXPECT_EQ(t->height, c.h);
    EXPECT_EQ(JPEGSize(t->jpeg), std::pair(c.w, c.h));
  }
  auto none = Thumbnail("", 0);
  VOX_ASSERT_OK(none);
  EXPECT_TRUE(none->jpeg.empty());
}

TEST(Thumbnail, Refusals) {
  // A header alone of 8000 x 8000: refused on the frame size, so no pixel
  // was asked for (they are not there to decode).
  std::string header = EncodePNG(8000, 8000, 0, true);
  header = header.substr(0, header.find("IDAT") - 4);
  auto t = Thumbnail(header, 0);
  ASSERT_FALSE(t.ok());
  EXPECT_TRUE(Is(t.error(), kErrThumbnailFrameTooLarge));
  EXPECT_EQ(t.error().text(),
            "file: превью не снято: кадр крупнее предела: 8000x8000 при пределе 60000000");

  BytesReader any("x");
  t = ThumbnailOf(any, kImageReadLimit + 1, 0);
  ASSERT_FALSE(t.ok());
  EXPECT_TRUE(Is(t.error(), kErrThumbnailFileTooLarge));
  EXPECT_EQ(t.error().text(),
            "file: превью не снято: файл крупнее предела: 67108865 при пределе 67108864");

  t = ThumbnailOf(any, 0, 0);
  VOX_ASSERT_OK(t);
  EXPECT_TRUE(t->jpeg.empty());

  // A file cut short fails alike in every decoder.
  const std::string gif = EncodeGIF(64, 64, {0});
  for (std::string broken : {std::string("not a picture"), EncodeJPEG(64, 64).substr(0, 300),
                             EncodePNG(64, 64).substr(0, 60), gif.substr(0, gif.size() - 8)}) {
    t = Thumbnail(broken, 0);
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().text().rfind("file: картинка не раскодирована: ", 0), 0u) << t.error().text();
  }
}

TEST(Thumbnail, FrameLimitIsInclusive) {
  // 7500 x 8000 is exactly the limit; one row more is refused.
  auto t = Thumbnail(EncodePNG(7500, 8000, 0, true), 0);
  VOX_ASSERT_OK(t);
  EXPECT_EQ(t->width, 300);
  EXPECT_EQ(t->height, 320);
  t = Thumbnail(EncodePNG(7500, 8001, 0, true), 0);
  EXPECT_TRUE(Is(t.error(), kErrThumbnailFrameTooLarge));
}

TEST(Decode, ColoursPremultipliedAndFirstGIFFrame) {
  // Half-transparent PNG pixels come out premultiplied.
  auto png = internal::decodeImage(EncodePNG(2, 2, 0xC8643280), kPixelLimit);
  VOX_ASSERT_OK(png);
  EXPECT_NEAR(png->pix[0], 200 * 128 / 255, 1);
  EXPECT_NEAR(png->pix[1], 100 * 128 / 255, 1);
  EXPECT_EQ(png->pix[3], 128);

  // Only the first frame is read: red, then blue ignored.
  auto gif = internal::decodeImage(EncodeGIF(3, 3, {0, 1}), kPixelLimit);
  VOX_ASSERT_OK(gif);
  EXPECT_EQ(gif->pix[0], 255);
  EXPECT_EQ(gif->pix[2], 0);
  // The transparent index is clear; interlaced rows all land.
  gif = internal::decodeImage(EncodeGIF(4, 9, {1}, 1, true), kPixelLimit);
  VOX_ASSERT_OK(gif);
  for (size_t i = 0; i < gif->pix.size(); ++i) EXPECT_EQ(gif->pix[i], 0) << i;

  // The pixel limit holds inside the decoders too.
  EXPECT_TRUE(Is(internal::decodeImage(EncodeJPEG(10, 10), 99).error(), kErrThumbnailFrameTooLarge));
  EXPECT_TRUE(Is(internal::decodeImage(EncodeGIF(10, 10, {0}), 99).error(), kErrThumbnailFrameTooLarge));
}

// A large picture is never held whole for its thumbnail: a JPEG decodes
// at the largest reduction that covers it (a 7745 × 7745 one at 969 × 969,
// 3.7 MB instead of 240 MB of pixels), a PNG and a GIF go row by row, and
// the result is the box average of the whole frame.
TEST(Thumbnail, LargeFramesInBoundedMemory) {
  EXPECT_EQ(internal::jpegScaledSize(7745, 7745, 320, 320), std::pair(969, 969));
  EXPECT_EQ(internal::jpegScaledSize(640, 480, 320, 240), std::pair(320, 240));
  EXPECT_EQ(internal::jpegScaledSize(630, 480, 320, 240), std::pair(394, 300));  // 5/8: 1/2 would not cover
  EXPECT_EQ(internal::jpegScaledSize(100, 50, 100, 50), std::pair(100, 50));

  // A progressive JPEG of 4000 × 3000.
  auto pix = Pixels(4000, 3000, [](int x, int y) { return (x / 500 + y / 500) % 2 ? 0xFFFFFFFF : 0x000000FF; });
  tjhandle tj = tjInitCompress();
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  ASSERT_EQ(tjCompress2(tj, pix.data(), 4000, 0, 3000, TJPF_RGBA, &buf, &size, TJSAMP_420, 80,
                        TJFLAG_PROGRESSIVE),
            0);
  const std::string progressive(reinterpret_cast<char*>(buf), size);
  tjFree(buf);
  tjDestroy(tj);
  auto t = Thumbnail(progressive, 0);
  VOX_ASSERT_OK(t);
  EXPECT_EQ(std::pair(t->width, t->height), std::pair(320, 240));

  // Row by row gives what the whole frame gives.
  for (const std::string& data : {EncodePNG(1000, 700, 0x80402080), EncodeGIF(900, 650, {1, 0})}) {
    auto whole = internal::decodeImage(data, kPixelLimit);
    VOX_ASSERT_OK(whole);
    const auto [W, H] = internal::thumbnailSize(whole->width, whole->height, 0);
    auto rows = internal::decodeThumbnail(data, kPixelLimit, 0);
    VOX_ASSERT_OK(rows);
    EXPECT_EQ(rows->pix, downscale(*whole, W, H).pix);
  }
}

// Thumbnails asked for by many tasks at once run at most two at a time.
TEST(Thumbnail, AtMostTwoAtOnce) {
  const std::string png = EncodePNG(1500, 1500);
  std::vector<std::thread> tasks;
  std::atomic<int> failed{0};
  for (int i = 0; i < 6; ++i) {
    tasks.emplace_back([&] {
      if (!Thumbnail(png, 0).ok()) ++failed;
    });
  }
  for (auto& t : tasks) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_GE(internal::TEST_ThumbnailsPeak(), 1);
  EXPECT_LE(internal::TEST_ThumbnailsPeak(), internal::kThumbnailsAtOnce);
}

TEST(Downscale, BoxAverageWithinBounds) {
  // Four columns: black, white, red, blue; offset bounds as a GIF frame has.
  RGBAImage src;
  src.minX = 5, src.minY = 7, src.width = 4, src.height = 1;
  src.pix = {0, 0, 0, 255, 255, 255, 255, 255, 255, 0, 0, 255, 0, 0, 255, 255};
  RGBAImage out = downscale(src, 2, 1);
  EXPECT_EQ(out.pix, (std::vector<uint8_t>{127, 127, 127, 255, 127, 0, 127, 255}));
  // Enlarging repeats a pixel; transparency is dropped.
  src.pix[3] = 0;
  out = downscale(src, 8, 2);
  EXPECT_EQ(out.pix.size(), 8u * 2 * 4);
  EXPECT_EQ(out.pix[3], 255);
}

}  // namespace
}  // namespace vox::file
