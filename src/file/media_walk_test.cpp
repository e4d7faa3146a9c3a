/*
 * Feeds hand-built bytes to the readers and walkers of media_walk and compares what they return or
 * pass to the visitor. Many of the tests are tables whose rows pair an input with the expected
 * result. Complete sources are BytesReader, while FakeAt serves where a read has to be short, find
 * the end early or fail. Malformed input must end a walk quietly with what was met so far, whereas
 * a failing source must come out as an error, except from moovBytes.
 */
#include "file/media_walk.h"

#include <gtest/gtest.h>

#include <string>

#include "base/test_ok.h"
#include "file/testing_media.h"

namespace vox::file {
namespace VOX_FILE_LOCAL {

using namespace std::string_literals;
using namespace testing;

// Delivers at most `give` bytes per read, or fails with `err` at once.
class FakeAt final : public ReaderAt {
 public:
  // A set err makes the reads fail whatever the offset; the default Error is empty and lets them
  // through.
  FakeAt(std::string data, size_t give, Error err = {}) : d_(std::move(data)), give_(give), err_(err) {}
  Result<size_t> ReadAt(char* buf, size_t n, int64_t off) override {
    if (err_) return err_;
    if (static_cast<size_t>(off) >= d_.size()) return kErrEOF;
    const size_t take = std::min({n, give_, d_.size() - static_cast<size_t>(off)});
    d_.copy(buf, take, static_cast<size_t>(off));
    return take;
  }

 private:
  std::string d_;
  size_t give_;
  Error err_;
};

TEST(ReadAt, BoundsAndFailures) {
  FakeAt whole("0123456789", 100);
  struct Case {
    int64_t off, count, size;
    const char* want;
  };
  const Case cases[] = {
      {2, 3, 10, "234"}, {8, 100, 10, "89"},  // never past the size
      {10, 1, 10, ""},   {-1, 4, 10, ""},     {0, 0, 10, ""},
      {4, 4, 6, "45"},   // the given size wins over the source
  };
  for (const auto& c : cases) {
    auto got = readAt(whole, c.off, c.count, c.size);
    VOX_ASSERT_OK(got);
    EXPECT_EQ(*got, c.want) << c.off << " " << c.count;
  }
  // A short read is taken as it came.
  FakeAt trickle("0123456789", 3);
  EXPECT_EQ(readAt(trickle, 0, 8, 10).value_or("?"), "012");
  // The source ends before the size it claimed: no bytes, no error.
  FakeAt shorter("01", 100);
  // Offset 5 is below the claimed size of 10, so the read is really made and FakeAt answers
  // kErrEOF.
  EXPECT_EQ(readAt(shorter, 5, 2, 10).value_or("?"), "");
  // A failure with no byte is the error, its cause kept.
  const Error cause = Error::New("disk gone");
  FakeAt broken("0123", 100, cause);
  auto got = readAt(broken, 0, 2, 4);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "file: чтение заголовка: disk gone");
  EXPECT_TRUE(Is(got.error(), cause));
}

TEST(BoxAt, Sizes) {
  struct Case {
    const char* name;
    std::string buf;
    int64_t pos;
    Box want;
  };
  // The s suffix keeps zero bytes that would otherwise end the string. "\x07" and "free" are
  // written apart because f is a hex digit and would join the escape.
  const Case cases[] = {
      {"32-bit", "\0\0\0\x10moovxxxxxxxx"s, 0, {16, "moov", 8, true}},
      {"64-bit", "\0\0\0\x01mdat\0\0\0\0\0\0\0\x18"s, 0, {24, "mdat", 16, true}},
      {"64-bit size under its header", "\0\0\0\x01mdat\0\0\0\0\0\0\0\x0F"s, 0, {15, "mdat", 16, false}},
      {"negative 64-bit", "\0\0\0\x01mdat\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xF0"s, 0, {-16, "mdat", 16, false}},
      {"64-bit header cut", "\0\0\0\x01mdat\0\0"s, 0, {0, "mdat", 8, false}},
      {"size 0 is not a box", "\0\0\0\0free"s, 0, {0, "free", 8, false}},
      {"size under 8", "\0\0\0\x07" "free"s, 0, {7, "free", 8, false}},
      {"latin-1 type", "xx\0\0\0\x0C\xA9namabcd"s, 2, {12, "©nam", 8, true}},
      {"end not checked", "\0\0\x10\0trak"s, 0, {4096, "trak", 8, true}},
      {"past the buffer", "\0\0\0\x10moov"s, 1, {0, "", 0, false}},
      {"negative position", "\0\0\0\x10moov"s, -1, {0, "", 0, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Box b = boxAt(c.buf, c.pos);
    EXPECT_EQ(b.ok, c.want.ok);
    // A wanted header of 0 marks the rows where boxAt returns before it reads any byte; there ok
    // alone is compared.
    if (c.want.header != 0) {
      EXPECT_EQ(b.size, c.want.size);
      EXPECT_EQ(b.type, c.want.type);
      EXPECT_EQ(b.header, c.want.header);
    }
  }
}


TEST(FindChild, WalksSiblingsWithinBounds) {
  // With 8-byte headers "free" starts at 0, "udta" at 10 and "meta" at 21, so the content of
  // "udta" is 18 to 21 and that of "meta" is empty at 29.
  const std::string kids = IsoBox("free", "ab") + IsoBox("udta", "xyz") + IsoBox("meta", "");
  struct Case {
    const char* name;
    std::string buf;
    std::string type;
    int64_t end;  // -1: the whole buffer
    ChildBox want;
  };
  const int64_t n = static_cast<int64_t>(kids.size());
  // With an end of 21 the walk stops before "meta", as no header fits there; with 20 the header of
  // "udta" still fits and its content loses one byte. The size near int64 does not overflow from
  // position 0: its end is just far past the buffer, which stops the loop.
  const Case cases[] = {
      {"second sibling", kids, "udta", -1, {18, 21, true}},
      {"empty content", kids, "meta", -1, {29, 29, true}},
      {"missing", kids, "trak", -1, {}},
      {"outside the end", kids, "meta", 21, {}},
      {"content cut at the end", kids, "udta", 20, {18, 20, true}},
      // A size of 0 (to the end of the file) is not a box: the walk stops.
      {"size 0 stops", "\0\0\0\0free"s + IsoBox("udta", ""), "udta", -1, {}},
      {"64-bit size", IsoBox64("free", "12345678") + IsoBox("udta", "q"), "udta", -1, {32, 33, true}},
      // Sizes near the int64 limit end the level instead of wrapping.
      {"64-bit size past int64", IsoBox("free", "") + "\0\0\0\x01skip\x7F\xFF\xFF\xFF\xFF\xFF\xFF\xFF"s +
                                     IsoBox("udta", ""),
       "udta", -1, {}},
      {"64-bit size near int64", "\0\0\0\x01skip\x7F\xFF\xFF\xFF\xFF\xFF\xFF\xF0"s + IsoBox("udta", ""),
       "udta", -1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ChildBox got = findChild(c.buf, 0, c.end < 0 ? static_cast<int64_t>(c.buf.size()) : c.end, c.type);
    EXPECT_EQ(got.found, c.want.found);
    if (c.want.found) {
      EXPECT_EQ(got.start, c.want.start);
      EXPECT_EQ(got.end, c.want.end);
    }
  }
  (void)n;
}

TEST(MoovBytes, FindsTheTopLevelMovieBox) {
  const std::string moov = IsoBox("moov", IsoBox("mvhd", "x"));
  struct Case {
    const char* name;
    std::string file;
    int64_t limit;
    bool found;
  };
  // The movie box is 8 + 9 = 17 bytes, so a limit of 16 refuses it. In the row past int64 the box
  // begins at 0 and its end is exactly the int64 maximum, which boxEnd accepts; the walk stops
  // because that offset lies past the file.
  const Case cases[] = {
      {"at the head", moov + IsoBox("mdat", "data"), 1000, true},
      {"at the tail", IsoBox("ftyp", "isom") + IsoBox64("mdat", "data") + moov, 1000, true},
      {"over the limit", moov, static_cast<int64_t>(moov.size()) - 1, false},
      {"after a box of size 0", "\0\0\0\0mdat"s + moov, 1000, false},
      {"after a box past int64", "\0\0\0\x01mdat\x7F\xFF\xFF\xFF\xFF\xFF\xFF\xFF"s + moov, 1000, false},
      {"none", IsoBox("mdat", "x"), 1000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BytesReader src(c.file);
    const MoovBox got = moovBytes(src, static_cast<int64_t>(c.file.size()), c.limit);
    EXPECT_EQ(got.found, c.found);
    if (c.found) {
      EXPECT_EQ(got.bytes, moov);
      EXPECT_EQ(got.box.type, "moov");
    }
  }
  // A file cut inside the box delivers its head; callers work on that.
  const std::string cut = moov.substr(0, moov.size() - 2);
  BytesReader src(cut);
  const MoovBox got = moovBytes(src, static_cast<int64_t>(cut.size()), 1000);
  EXPECT_TRUE(got.found);
  EXPECT_EQ(got.bytes, cut);
  // A failed read is reported by readMoov and swallowed by moovBytes.
  FakeAt broken(moov, 100, Error::New("gone"));
  EXPECT_FALSE(readMoov(broken, 100, 1000).ok());
  EXPECT_FALSE(moovBytes(broken, 100, 1000).found);
}

TEST(EBML, ElementIDsAndSizes) {
  struct SizeCase {
    std::string bytes;
    ElementSize want;
  };
  // A first byte of 0x10 means 4 bytes, and without its marker 0x10 0x40 0x00 0x00 is 0x400000 =
  // 4194304, exactly kEBMLMasterLimit and still known. An unknown size keeps its length, which the
  // walks need to find the content.
  const SizeCase sizes[] = {
      {"\xFF", {0, 1, true}},
      {"\x81", {1, 1, false}},
      {"\x40\x02"s, {2, 2, false}},
      {"\x7F\xFF", {0, 2, true}},  // all value bits set
      {"\x01\xFF\xFF\xFF\xFF\xFF\xFF\xFF", {0, 8, true}},
      {"\x10\x40\x00\x00"s, {4194304, 4, false}},
      {"\x10\x40\x00\x01"s, {0, 4, true}},            // just over 4 MiB
      {"\x10\x4C\x4B\x40"s, {0, 4, true}},            // 5,000,000
      {"\x00"s, {0, 0, false}}, {"\x40", {0, 0, false}},  // invalid, cut
      {"", {0, 0, false}},
  };
  for (const auto& c : sizes) {
    SCOPED_TRACE(testing::BE(c.bytes.empty() ? 0 : static_cast<unsigned char>(c.bytes[0]), 1));
    const ElementSize got = readElementSize(c.bytes);
    EXPECT_EQ(got.size, c.want.size);
    EXPECT_EQ(got.length, c.want.length);
    EXPECT_EQ(got.unknown, c.want.unknown);
  }
  // 0x18 has three leading zero bits, so the ID is 4 bytes long, and the marker bit stays in the
  // value. 0x42 asks for two bytes and has one.
  EXPECT_EQ(readElementID("\x18\x53\x80\x67").id, 0x18538067u);
  EXPECT_EQ(readElementID("\x18\x53\x80\x67").length, 4);
  EXPECT_EQ(readElementID("\xAE").length, 1);
  EXPECT_EQ(readElementID("\x0F\xFF").length, 0);  // below 0x10
  EXPECT_EQ(readElementID("\x42").length, 0);       // cut
}

TEST(EBML, WalkInMemoryEntersMastersToDepthEight) {
  std::string nested = EBML(0x4487, "leaf");
  for (int i = 0; i < 12; ++i) nested = EBML(kSimpleTagID, nested);
  std::vector<std::pair<uint32_t, int>> seen;
  walkEBML(nested + EBML(0x4487, "x"), 0, [&](uint32_t id, std::string_view, int depth) {
    seen.emplace_back(id, depth);
  });
  // Twelve SimpleTags deep: depths 0 to 8 are visited, the rest not.
  ASSERT_EQ(seen.size(), 10u);
  EXPECT_EQ(seen[8], std::make_pair(kSimpleTagID, 8));
  EXPECT_EQ(seen.back(), std::make_pair(0x4487u, 0));
  // An unknown size runs to the end of its parent; a cut size stops.
  std::vector<std::string> contents;
  // The unknown size takes in the trailing 0x44 too, so that byte arrives as content and not as
  // the start of another element.
  walkEBML(EBMLUnknown(0x4487, "abc") + "\x44", 0,
           [&](uint32_t, std::string_view c, int) { contents.emplace_back(c); });
  EXPECT_EQ(contents, std::vector<std::string>{"abc\x44"});
}

TEST(EBML, WalkOnSourceVisitsOnlyTheSegmentsMasters) {
  struct Case {
    const char* name;
    std::string file;
    std::vector<std::string> want;  // the TagStrings met
  };
  const std::string tag = EBML(kTagsID, EBML(0x4487, "in-tags"));
  const std::string big(kEBMLMasterLimit + 1, 'x');
  // The nested Segment would be walked at depth 2, where walkEBMLAt returns at once, while the
  // tags after it are still read. In the row over 4 MiB the second Tags element runs to the end of
  // the Segment and is too large to load, so the third is lost with it and one string remains.
  const Case cases[] = {
      {"plain", EBMLHead() + EBML(kSegmentID, EBML(0x1F43B675, EBML(0x4487, "in-cluster")) + tag), {"in-tags"}},
      {"unknown segment", EBMLHead() + EBMLUnknown(kSegmentID, tag + tag), {"in-tags", "in-tags"}},
      {"nested segment not entered", EBMLHead() + EBML(kSegmentID, EBML(kSegmentID, tag) + tag), {"in-tags"}},
      // Over 4 MiB is an unknown size: skipped, and the level ends there.
      {"tags over 4 MiB", EBMLHead() + EBML(kSegmentID, tag + EBML(kTagsID, EBML(0x4487, big)) + tag),
       {"in-tags"}},
      {"level ends at an unknown size", EBMLHead() + EBML(kSegmentID, EBMLUnknown(0x1F43B675, "") + tag), {}},
      {"garbage", "\x00\x01\x02"s, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BytesReader src(c.file);
    std::vector<std::string> got;
    VOX_EXPECT_OK(walkEBMLAt(src, static_cast<int64_t>(c.file.size()), 0, 0,
                             [&](uint32_t id, std::string_view content, int) {
                               if (id == 0x4487) got.emplace_back(content);
                             }));
    EXPECT_EQ(got, c.want);
  }
  FakeAt broken("x", 100, Error::New("gone"));
  // An Error tests true when it is set, so this expects the failed read to come through.
  EXPECT_TRUE(walkEBMLAt(broken, 100, 0, 0, [](uint32_t, std::string_view, int) {}));
}

TEST(Chunks, WalkOnSourceAndInMemory) {
  // The content has 7 bytes; without the pad byte in the step the next header would be read one
  // byte early and "NAME" missed.
  const std::string list = Chunk("LIST", "INFOabc", false);  // odd: one pad byte
  const std::string big(kChunkLimit + 1, 'b');
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> want;  // ids visited by walkChunksAt
  };
  // 0xFFFFFFFF stays 4294967295 in the int64_t size, so it counts as a claim past the end and not
  // as -1.
  const Case cases[] = {
      {"odd size padded", list + Chunk("NAME", "n", false), {"LIST", "NAME"}},
      {"unwanted skipped", Chunk("fmt ", "1234", false) + list, {"LIST"}},
      {"over 1 MiB skipped", Chunk("LIST", big, false) + list, {"LIST"}},
      // A data chunk claiming more than the file ends the walk.
      {"claims past the end", "data" + LE(1000, 4) + "xx" + list, {}},
      {"claims 0xFFFFFFFF", "data\xFF\xFF\xFF\xFF"s + list, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = Wave(c.body);
    BytesReader src(file);
    std::vector<std::string> got;
    // The walk starts at 12, after the "RIFF" id, the size and the form type.
    VOX_EXPECT_OK(walkChunksAt(src, static_cast<int64_t>(file.size()), 12, false,
                               [&](std::string_view id, std::string_view) { got.emplace_back(id); }));
    EXPECT_EQ(got, c.want);
  }
  // In memory every chunk is visited, and one over 1 MiB stops the walk.
  std::vector<std::string> got;
  // Here "fmt " is visited, as walkChunks has no list of wanted ids. "AUTH" is one byte over
  // kChunkLimit, so "ANNO" after it is not reached.
  walkChunks(Chunk("fmt ", "x", true) + Chunk("NAME", "y", true) + Chunk("AUTH", big, true) +
                 Chunk("ANNO", "z", true),
             true, [&](std::string_view id, std::string_view) { got.emplace_back(id); });
  EXPECT_EQ(got, (std::vector<std::string>{"fmt ", "NAME"}));
  FakeAt broken("x", 100, Error::New("gone"));
  EXPECT_TRUE(walkChunksAt(broken, 100, 12, false, [](std::string_view, std::string_view) {}));
}

}  // namespace
}  // namespace vox::file
