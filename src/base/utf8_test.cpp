/*
 * Runs the UTF-8 helpers over well-formed, truncated, overlong and surrogate bytes. One table
 * drives validation, repair and counting together, so they must agree on where each ill-formed
 * subpart ends; cutting and trimming have their own cases.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

namespace vox {
namespace VOX_FILE_LOCAL {

const std::string kFFFD = "\xEF\xBF\xBD";

TEST(UTF8, ValidityRepairAndCount) {
  struct Case {
    std::string in;
    bool valid;
    std::string repaired;
    size_t runes;
  };
  // E2 82 is a good start of a three-byte form and becomes one U+FFFD, while in E0 80 AF the
  // second byte is already out of range, so each byte is replaced alone. Literals such as "\xff"
  // "b" are split because a hex escape would swallow the b.
  const Case cases[] = {
      {"", true, "", 0},
      {"abc", true, "abc", 3},
      {"привет", true, "привет", 6},
      {"😀x", true, "😀x", 2},
      {"a\xff" "b", false, "a" + kFFFD + "b", 3},
      {"\x80\x80", false, kFFFD + kFFFD, 2},
      // A truncated sequence is one maximal subpart.
      {"\xE2\x82" "A", false, kFFFD + "A", 2},
      {"\xF0\x9F\x98", false, kFFFD, 1},
      // Overlong forms and surrogates have no valid prefix past the lead.
      {"\xC0\xAF", false, kFFFD + kFFFD, 2},
      {"\xE0\x80\xAF", false, kFFFD + kFFFD + kFFFD, 3},
      {"\xED\xA0\x80", false, kFFFD + kFFFD + kFFFD, 3},
      {"\xF4\x90\x80\x80", false, kFFFD + kFFFD + kFFFD + kFFFD, 4},
      {"\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidUTF8(c.in), c.valid) << c.in;
    EXPECT_EQ(RepairUTF8(c.in), c.repaired) << c.in;
    EXPECT_EQ(RuneCount(c.in), c.runes) << c.in;
    EXPECT_TRUE(ValidUTF8(RepairUTF8(c.in)));
    // Repair puts one code point in place of one subpart, so the count cannot change.
    EXPECT_EQ(RuneCount(RepairUTF8(c.in)), c.runes);
  }
}

TEST(UTF8, CutRunes) {
  EXPECT_EQ(CutRunes("привет", 3), "при");
  EXPECT_EQ(CutRunes("привет", 6), "привет");
  EXPECT_EQ(CutRunes("привет", 60), "привет");
  EXPECT_EQ(CutRunes("a😀b", 2), "a😀");
  EXPECT_EQ(CutRunes("abc", 0), "");
  // The truncated pair counts as the second code point, so the cut falls after three bytes.
  EXPECT_EQ(CutRunes("a\xE2\x82" "b", 2), "a\xE2\x82");
}

TEST(UTF8, TrimSpaceUsesUnicodeWhiteSpace) {
  // C2 begins both U+0085 and U+00A0, yet alone it is ill-formed and stays.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"  имя  ", "имя"},
      {"\u00a0\u3000имя\u2003\u2029", "имя"},
      {"\u0085a b\u205f", "a b"},
      {"\u200bzero\u200b", "\u200bzero\u200b"},  // ZWSP is not White_Space
      {"\xff x \xff", "\xff x \xff"},
      {" \xC2", "\xC2"},
      {"x\xA0", "x\xA0"},  // a lone continuation byte is not a space
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(TrimSpace(in), want) << in;
}

}  // namespace
}  // namespace vox
