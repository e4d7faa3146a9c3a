#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <cstring>
#include <string>
#include <thread>

#include "search/internal.h"

namespace vox::search::internal {
namespace VOX_FILE_LOCAL {

std::string Utf8(std::u32string_view s) {
  std::string out;
  for (char32_t c : s) AppendRune(&out, c);
  return out;
}

TEST(FoldChar, Table) {
  struct Case {
    char32_t in;
    const char* want;
  };
  const Case cases[] = {
      {U'É', "e"},
      {U'Ё', "е"},
      {U'ё', "е"},
      {U'Й', "й"},  // marks stay on letters of other scripts
      {U'ḉ', "c"},  // both marks after a Latin letter go
      {U'ǅ', "dz"},  // the caron of the compatibility form's second letter goes too
      {U'ﬁ', "fi"},
      {U'Ａ', "a"},
      {U'İ', "i"},
      {U'ẞ', "ß"},  // simple lower case: no expansion to "ss"
      {U'Ω', "ω"},  // ohm sign
      {U'½', "1⁄2"},
      {U'①', "1"},
      {U'㌀', "アパート"},
      {U'\u0301', "\u0301"},  // a lone accent has no Latin letter before it
      {U'👍', "👍"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf8(std::u32string(1, c.in)));
    EXPECT_EQ(Utf8(foldChar(c.in)), c.want);
  }
}

TEST(CharClass, Table) {
  struct Case {
    char32_t c;
    CharClass want;
  };
  const Case cases[] = {
      {U'a', CharClass::kWord},
      {U'7', CharClass::kWord},
      {U'\u0301', CharClass::kWord},
      {U'ー', CharClass::kWord},  // prolonged sound mark: script Common, not kana
      {U'東', CharClass::kSingle},
      {U'タ', CharClass::kSingle},
      {U'ひ', CharClass::kSingle},
      {U'한', CharClass::kSingle},
      {U'👍', CharClass::kSingle},
      {U'©', CharClass::kSingle},
      {U'\U0001FC00', CharClass::kSingle},  // reserved for pictographs, unassigned here
      {U'\U0001F1E6', CharClass::kOther},   // regional indicator
      {U'#', CharClass::kOther},            // keycap base
      {U'\u200D', CharClass::kGlue},
      {U'\uFE0F', CharClass::kGlue},
      {U'\U0001F3FD', CharClass::kGlue},
      {U'_', CharClass::kOther},
      {U'\uFFFD', CharClass::kOther},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<uint32_t>(c.c));
    EXPECT_EQ(classOf(c.c), c.want);
  }
}

TEST(IsSpace, QuerySpaces) {
  for (char32_t c : {0x09u, 0x0Du, 0x20u, 0xA0u, 0x1680u, 0x2001u, 0x200Au, 0x2028u, 0x2029u, 0x202Fu,
                     0x205Fu, 0x3000u, 0xFEFFu}) {
    EXPECT_TRUE(isSpace(c)) << std::hex << static_cast<uint32_t>(c);
  }
  for (char32_t c : {0x2000u, 0x0085u, 0x200Bu, 0x200Du, 0x61u}) EXPECT_FALSE(isSpace(c)) << std::hex << static_cast<uint32_t>(c);
}

TEST(Pictographic, RangesByTheRule) {
  const auto ranges = pictographicRanges();
  ASSERT_FALSE(ranges.empty());
  EXPECT_EQ(ranges.front(), std::make_pair(char32_t{0xA9}, char32_t{0xA9}));
  EXPECT_EQ(ranges.back(), std::make_pair(char32_t{0x1FC00}, char32_t{0x1FFFD}));
  size_t bmp = 0;
  while (bmp < ranges.size() && ranges[bmp].first < 0x10000) ++bmp;
  ASSERT_GT(bmp, 0u);
  EXPECT_EQ(ranges[bmp - 1].second, char32_t{0x3299});
  EXPECT_EQ(ranges[bmp].first, char32_t{0x1F004});  // the first mahjong tile
  // Unicode 15.0 gives one range fewer than 17.0's 156: a stretch that is
  // still reserved here was split by non-pictographic characters later.
  if (std::strcmp(U_UNICODE_VERSION, "15.0") == 0) {
    EXPECT_EQ(ranges.size(), 155u);
  }
}

// The ASCII fast path of the scanner must fold exactly like the general one.
TEST(FoldCache, AsciiTableAgreesWithTheData) {
  for (char32_t c = 0; c < 128; ++c) {
    SCOPED_TRACE(static_cast<int>(c));
    const Fold& f = foldOf(c);
    const AsciiFold& a = kAsciiFold[c];
    EXPECT_FALSE(f.mark);
    ASSERT_EQ(f.count, 1);
    EXPECT_EQ(f.chars[0].cls == CharClass::kWord, a.word);
    if (a.word) {
      EXPECT_EQ(f.chars[0].cp, static_cast<char32_t>(static_cast<unsigned char>(a.lower)));
      EXPECT_EQ(f.chars[0].latin, a.latin);
    }
  }
}

// Threads that meet an unbuilt block at once must all see one complete fold.
TEST(FoldCache, ConcurrentFirstUseAgreesWithFoldChar) {
  const char32_t first = 0x10400;  // Deseret and neighbours: no other test touches them
  const char32_t last = 0x10FFF;
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (char32_t c = first + static_cast<char32_t>(t); c <= last; c += 3) {
        const Fold& f = foldOf(c);
        const std::u32string want = foldChar(c);
        if (f.count != want.size() || f.mark != isMark(c)) {
          ++wrong;
          continue;
        }
        for (size_t k = 0; k < want.size(); ++k) {
          const FoldedChar& x = f.chars[k];
          if (x.cp != want[k] || x.cls != classOf(want[k]) || Utf8(std::u32string(1, want[k])) !=
                                                                   std::string(x.utf8, x.len)) {
            ++wrong;
          }
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace vox::search::internal
