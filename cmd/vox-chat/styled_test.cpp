/*
 * Pins the exact strings and rows the layout functions return, with Cyrillic and CJK text chosen
 * so that bytes, code points and display columns give different counts. Each test builds its input
 * in place and shares no state.
 */
#include "styled.h"

#include <gtest/gtest.h>

#include "testing_fakes.h"

namespace vox::chat {
namespace VOX_FILE_LOCAL {

TEST(Styled, Truncate) {
  struct tc {
    std::string text;
    size_t n;
    std::string want;
  } cases[] = {
      {"короткий", 8, "короткий"},
      {"длиннее!", 7, "длинне…"},
      {"", 3, ""},
      {"漢字漢字", 3, "漢字…"},  // code points, not columns
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(truncate(c.text, c.n), c.want);
  }
}

// The line has 6 + 8 = 14 code points, so a limit of 9 keeps 8 and the mark: all of the title,
// then two spaces and "…" in the second span's style.
TEST(Styled, TruncateKeepsEachSpansStyle) {
  line l{{"^ Тест", style::kTitle}, {"  превью", style::kDim}};
  line got = truncate(l, 9);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (span{"^ Тест", style::kTitle}));
  EXPECT_EQ(got[1], (span{"  …", style::kDim}));
}

TEST(Styled, WrapLines) {
  struct tc {
    std::string text;
    int width;
    std::vector<std::string> want;
  } cases[] = {
      {"один два три", 8, {"один два", "три     "}},
      // A word longer than the line is broken where the line is full.
      {"abcdefghij xy", 4, {"abcd", "efgh", "ij  ", "xy  "}},
      {"a\n\nb", 3, {"a  ", "   ", "b  "}},
      {"", 2, {"  "}},
      {"как есть", 0, {"как есть"}},
      // Wide characters take two columns and are never split.
      {"漢字漢", 5, {"漢字 ", "漢   "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(wrapLines(c.text, c.width), c.want);
  }
}

TEST(Styled, ChunkStringCutsByCodePoints) {
  EXPECT_EQ(chunkString("абвгд", 2), (std::vector<std::string>{"аб", "вг", "д"}));
  EXPECT_EQ(chunkString("", 5), (std::vector<std::string>{""}));
}

// In 4 columns "a" and the first wide character take 3; the second would need 5, so one space
// fills the row.
TEST(Styled, FitCutsWideCharactersWhole) {
  EXPECT_EQ(plainText(fit({{"a漢字", style::kNone}}, 4)), "a漢 ");
  EXPECT_EQ(plainText(fit({{"ab", style::kNone}}, 4)), "ab  ");
}

// A 1 × 1 block on a 5 × 3 screen gets two columns and one row before it. In the joined blocks,
// the shorter left one adds a blank third row, which keeps "3" in its column.
TEST(Styled, FramesAndPlacing) {
  block f = frame({{{"hi", style::kNone}}}, 4, 2, style::kBorder);
  EXPECT_EQ(plainText(f), "╭────╮\n│hi  │\n│    │\n╰────╯");
  block placed = place({{{"x", style::kNone}}}, 5, 3);
  EXPECT_EQ(plainText(placed), "     \n  x  \n     ");
  block side = joinSideBySide(textBlock("a\nb"), textBlock("1\n2\n3"));
  EXPECT_EQ(plainText(side), "a1\nb2\n 3");
}

}  // namespace
}  // namespace vox::chat
