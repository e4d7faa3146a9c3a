#include "file/media_walk.h"

#include <gtest/gtest.h>

#include <string>

#include "base/test_ok.h"

namespace vox::file {
namespace {

using namespace std::string_literals;

// Delivers at most `give` bytes per read, or fails with `err` at once.
class FakeAt final : public ReaderAt {
 public:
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
    if (c.want.header != 0) {
      EXPECT_EQ(b.size, c.want.size);
      EXPECT_EQ(b.type, c.want.type);
      EXPECT_EQ(b.header, c.want.header);
    }
  }
}

}  // namespace
}  // namespace vox::file
