#include "filesync/image_clean.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/reader_forms.h"
#include "base/test_ok.h"
#include "file/image.h"

namespace vox::filesync {
namespace VOX_FILE_LOCAL {

using Labels = std::vector<std::string>;

// A JPEG segment: marker, big-endian length (payload + 2), payload.
std::string Seg(unsigned char marker, std::string_view payload) {
  std::string s = {'\xFF', static_cast<char>(marker)};
  const size_t len = payload.size() + 2;
  s += static_cast<char>(len >> 8);
  s += static_cast<char>(len & 0xFF);
  s += payload;
  return s;
}
const std::string kSOI = "\xFF\xD8";
const std::string kScan = Seg(0xDA, std::string("\x01\x01\x00\x00\x3F\x00", 6)) + "scan\x12\x34";
const std::string kEOI = "\xFF\xD9";

// A PNG chunk with a checksum that nothing here verifies.
std::string Chunk(std::string_view type, std::string_view data) {
  std::string s;
  const uint32_t n = static_cast<uint32_t>(data.size());
  for (int i = 3; i >= 0; --i) s += static_cast<char>(n >> (8 * i));
  s += type;
  s += data;
  s += "CRC!";
  return s;
}
const std::string kSig = "\x89PNG\r\n\x1A\n";

TEST(StripImageMetadata, JPEG) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
    Labels labels;
  };
  const std::string app0 = Seg(0xE0, "JFIF"), app1 = Seg(0xE1, "Exif\0\0gps"),
                    app2 = Seg(0xE2, "ICC"), com = Seg(0xFE, "hello"), iptc = Seg(0xED, "8BIM"),
                    ducky = Seg(0xEE, "Ducky"), dqt = Seg(0xDB, "tables");
  const Case cases[] = {
      {"metadata before the scan", kSOI + app0 + app1 + app2 + com + dqt + kScan + kEOI,
       kSOI + app0 + app2 + dqt + kScan + kEOI, {"APP1 (EXIF/XMP)", "COM (комментарий)"}},
      {"after the scan stays", kSOI + iptc + kScan + com + kEOI, kSOI + kScan + com + kEOI,
       {"APP13 (IPTC)"}},
      {"markers without a length", kSOI + "\xFF\xD0" + ducky + kScan, kSOI + "\xFF\xD0" + kScan,
       {"APP14 (Ducky)"}},
      // A length of 1 stops the walk; the rest is copied as it is.
      {"length field of 1", kSOI + app1 + "\xFF\xE1\x00\x01" + com + kScan,
       kSOI + "\xFF\xE1\x00\x01" + com + kScan, {"APP1 (EXIF/XMP)"}},
      {"segment past the end", kSOI + com + "\xFF\xE1\x00\x40short",
       kSOI + "\xFF\xE1\x00\x40short", {"COM (комментарий)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = StripImageMetadata(c.in);
    EXPECT_EQ(s.bytes, c.want);
    EXPECT_EQ(s.labels, c.labels);
  }
}

TEST(StripImageMetadata, PNG) {
  const std::string ihdr = Chunk("IHDR", std::string(13, '\1')), idat = Chunk("IDAT", "pixels"),
                    iend = Chunk("IEND", ""), text = Chunk("tEXt", "Author\0me"),
                    time = Chunk("tIME", "1234567"), exif = Chunk("eXIf", "MM"),
                    itxt = Chunk("iTXt", "x"), ztxt = Chunk("zTXt", "y"), phys = Chunk("pHYs", "p");
  struct Case {
    const char* name;
    std::string in;
    std::string want;
    Labels labels;
  };
  const Case cases[] = {
      {"text before and after the data, tail kept",
       kSig + ihdr + text + idat + text + iend + "trailer",
       kSig + ihdr + idat + iend + "trailer", {"tEXt", "tEXt"}},
      {"every dropped type", kSig + ihdr + exif + itxt + ztxt + time + phys + idat + iend,
       kSig + ihdr + phys + idat + iend, {"eXIf", "iTXt", "zTXt", "tIME"}},
      // The last chunk claims more than remains: kept as it is.
      {"truncated last chunk", kSig + ihdr + time + "\x00\x00\x10\x00IDATabc",
       kSig + ihdr + "\x00\x00\x10\x00IDATabc", {"tIME"}},
      // A length near 2^32 must not wrap the span around.
      {"huge length", kSig + time + "\xFF\xFF\xFF\xF8tEXtabcdefgh", kSig + "\xFF\xFF\xFF\xF8tEXtabcdefgh",
       {"tIME"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = StripImageMetadata(c.in);
    EXPECT_EQ(s.bytes, c.want);
    EXPECT_EQ(s.labels, c.labels);
  }
}

TEST(StripImageMetadata, NothingToDropGivesTheSameBytes) {
  const std::string pad(4096, 'x');  // past any small-string buffer
  const std::string inputs[] = {
      kSOI + Seg(0xE0, "JFIF") + Seg(0xDB, pad) + kScan + kEOI,
      kSig + Chunk("IHDR", pad) + Chunk("IEND", ""),
      "GIF89a" + pad,
      "RIFF\x10\0\0\0WEBPVP8 " + pad,
      "\xFF\xD8\xFF",  // too short to walk
  };
  for (const auto& in : inputs) {
    std::string copy = in;
    const char* before = copy.data();
    auto s = StripImageMetadata(std::move(copy));
    EXPECT_EQ(s.bytes, in);
    EXPECT_TRUE(s.labels.empty());
    if (in.size() > 100) {
      EXPECT_EQ(s.bytes.data(), before);  // handed back, not copied
    }
  }
}

std::string ReadFixture(const char* name) {
  std::ifstream f(std::filesystem::path(VOX_TESTDATA_DIR) / "images" / name, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Files written by a metadata tool: every kind is found and cut, and the
// picture still decodes at its size.
TEST(StripImageMetadata, ToolMadeFixtures) {
  struct Case {
    const char* file;
    Labels labels;
    std::vector<std::string> gone;  // texts of the metadata that must not remain
    int w, h;
  };
  const Case cases[] = {
      {"metadata.jpg",
       {"APP1 (EXIF/XMP)", "APP13 (IPTC)", "APP1 (EXIF/XMP)", "COM (комментарий)"},
       {"Exif", "Secret", "Photoshop 3.0", "Moscow", "ns.adobe.com", "a comment"}, 16, 8},
      {"metadata.png", {"tEXt", "tEXt", "iTXt", "tIME", "iTXt", "eXIf"},
       {"Author", "Someone", "a comment", "Camera", "XML:com.adobe.xmp"}, 12, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string in = ReadFixture(c.file);
    ASSERT_FALSE(in.empty());
    for (const auto& g : c.gone) ASSERT_NE(in.find(g), std::string::npos) << g;
    auto s = StripImageMetadata(in);
    EXPECT_EQ(s.labels, c.labels);
    for (const auto& g : c.gone) EXPECT_EQ(s.bytes.find(g), std::string::npos) << g;
    const file::ImageSize size = file::ImageDimensions(s.bytes);
    EXPECT_TRUE(size.known);
    EXPECT_EQ(size.width, c.w);
    EXPECT_EQ(size.height, c.h);
    auto thumb = file::Thumbnail(s.bytes, 0);
    VOX_ASSERT_OK(thumb);
    EXPECT_EQ(thumb->width, c.w);
  }
}

// Fails every read after the first.
class BrokenReader final : public Reader {
 public:
  Result<size_t> Read(char* buf, size_t n) override {
    if (calls_++ > 0 || n == 0) return Error::New("disk gone");
    buf[0] = '\xFF';
    return size_t{1};
  }

 private:
  int calls_ = 0;
};

TEST(CleanImageSource, LimitsTypesAndErrors) {
  const std::string jpeg = kSOI + Seg(0xFE, "comment") + kScan + kEOI;
  const std::string clean = kSOI + kScan + kEOI;
  const int64_t limit = static_cast<int64_t>(jpeg.size());

  // Exactly the limit is stripped.
  auto got = cleanImageSource("IMAGE/JPEG", std::make_unique<BytesReader>(jpeg), limit, limit);
  VOX_ASSERT_OK(got);
  EXPECT_EQ(got->size, static_cast<int64_t>(clean.size()));
  EXPECT_EQ(got->labels, Labels{"COM (комментарий)"});
  std::string out(clean.size() + 1, '\0');
  EXPECT_EQ(got->source->Read(out.data(), out.size()).value_or(0), clean.size());
  EXPECT_EQ(out.substr(0, clean.size()), clean);

  // One byte more passes untouched: the very same source.
  auto src = std::make_unique<BytesReader>(jpeg + "x");
  Reader* before = src.get();
  got = cleanImageSource("image/jpeg", std::move(src), limit + 1, limit);
  VOX_ASSERT_OK(got);
  EXPECT_EQ(got->source.get(), before);
  EXPECT_EQ(got->size, limit + 1);
  EXPECT_TRUE(got->labels.empty());

  // Declared within the limit but grown past it while read: the send fails
  // rather than announcing the first limit bytes as the whole picture.
  got = cleanImageSource("image/jpeg", std::make_unique<BytesReader>(jpeg + "more"), limit, limit);
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().text().find("превысил предел"), std::string::npos);
  // Grown, but still within the limit: read whole.
  got = cleanImageSource("image/jpeg", std::make_unique<BytesReader>(jpeg), limit - 4, limit);
  VOX_ASSERT_OK(got);
  EXPECT_EQ(got->size, static_cast<int64_t>(clean.size()));

  // Not an image.
  src = std::make_unique<BytesReader>(jpeg);
  before = src.get();
  got = CleanImageSource("application/octet-stream", std::move(src), limit);
  VOX_ASSERT_OK(got);
  EXPECT_EQ(got->source.get(), before);

  // A failed read is the one error.
  got = CleanImageSource("image/png", std::make_unique<BrokenReader>(), 100);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "обмен: снимок не прочитан: disk gone");

  EXPECT_TRUE(ImageMIME("Image/WebP"));
  EXPECT_FALSE(ImageMIME("imag"));
  EXPECT_FALSE(ImageMIME("video/mp4"));
}

}  // namespace
}  // namespace vox::filesync
