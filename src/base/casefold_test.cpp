/*
 * Checks the folding table against ICU over the whole code point range, then the two text
 * functions on chosen strings. The table of pairs runs through EqualFold in both directions and
 * through FoldText, because both functions must give the same verdict.
 */
#include "base/casefold.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <string>

namespace vox {
namespace VOX_FILE_LOCAL {

// The table behind SimpleFold is built from ICU: every code point must fold
// as ICU folds it, including the gaps between runs and the runs that take
// every other code point.
TEST(CaseFoldTest, SimpleFoldAgreesWithICUEverywhere) {
  int differ = 0;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    const auto want = static_cast<char32_t>(u_foldCase(static_cast<UChar32>(c), U_FOLD_CASE_DEFAULT));
    // Only the first ten differences are printed, but the rest are still counted, so a broken
    // table gives a readable failure and a true total.
    if (SimpleFold(c) != want && ++differ <= 10) {
      ADD_FAILURE() << std::hex << "U+" << static_cast<uint32_t>(c) << " folds to "
                    << static_cast<uint32_t>(SimpleFold(c)) << ", ICU says "
                    << static_cast<uint32_t>(want);
    }
  }
  EXPECT_EQ(differ, 0);
}

TEST(CaseFoldTest, EqualFold) {
  struct Case {
    const char* name;
    std::string a, b;
    bool equal;
  };
  // Literals such as "\xFF" "B" are split because a hex escape would otherwise take the B as
  // another digit. For "\xD0" against "\xD0\x9A" the first bytes match as raw bytes, then one side
  // has ended while the other has a byte left, so the pair is unequal.
  const Case cases[] = {
      {"ASCII", "hot_KEY", "HOT_key", true},
      {"ASCII, one letter off", "hot_key", "hot_kez", false},
      {"ASCII punctuation is not folded", "a[", "A{", false},
      {"Latin-1", "ÉCOLE", "école", true},
      {"Latin Extended-A", "ŁÓDŹ", "łódź", true},
      {"Y with diaeresis", "Ÿ", "ÿ", true},
      {"Cyrillic", "Команда", "команда", true},
      {"Cyrillic all capitals", "КОМАНДА", "команда", true},
      {"Cyrillic Yo", "ЁЛКА", "ёлка", true},
      {"Yo is not Ye", "ёлка", "елка", false},
      {"Ukrainian", "ҐАНОК Її", "ґанок її", true},
      {"Greek final sigma against capital sigma", "ΟΔΟΣ", "οδο\u03C2", true},
      {"Greek final sigma against small sigma", "οδο\u03C3", "οδο\u03C2", true},
      {"Greek with tonos", "ΆΡΗΣ", "άρης", true},
      {"long s folds onto s", "ſig", "SIG", true},
      {"Kelvin sign folds onto k", "\u212Aey", "key", true},
      {"Armenian", "ԱԲ", "աբ", true},
      {"Deseret (four bytes)", "\U00010400", "\U00010428", true},
      {"dotted capital I has no simple folding", "İ", "i", false},
      {"sharp s has no simple folding onto ss", "ß", "ss", false},
      {"capital sharp s folds onto sharp s", "ẞ", "ß", true},
      {"different lengths", "sig", "sign", false},
      {"longer in bytes, same length in letters", "k", "\u212A", true},
      {"a prefix is not equal", "Команда", "Ком", false},
      {"empty", "", "", true},
      {"empty against text", "", "a", false},
      {"invalid bytes match themselves", "a\xFF" "B", "A\xFF" "b", true},
      {"invalid bytes differ", "a\xFF", "a\xFE", false},
      {"a cut sequence is not its letter", "\xD0", "\xD0\x9A", false},
      {"invalid byte against a letter", "\xC0\x80", "\xC0\x81", false},
      {"invalid lead against valid letter", "\xD0" "A", "\xD0\x9A", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EqualFold(c.a, c.b), c.equal);
    EXPECT_EQ(EqualFold(c.b, c.a), c.equal);
    // Comparing folded copies must agree with EqualFold, or a search within a text would find
    // other matches than a whole comparison.
    EXPECT_EQ(FoldText(c.a) == FoldText(c.b), c.equal) << FoldText(c.a) << " " << FoldText(c.b);
  }
}

TEST(CaseFoldTest, FoldTextKeepsInvalidBytes) {
  EXPECT_EQ(FoldText("Team ROOM"), "team room");
  // The final sigma folds to the ordinary small sigma, so the result is a form for comparing and
  // not a proper lower-case spelling.
  EXPECT_EQ(FoldText("ΛΌΓΟ\u03C2 Ёж"), "λόγο\u03C3 ёж");
  // \xFF never occurs in UTF-8 and the closing \xD0 lacks its second byte; both are copied
  // through, while the A before them is still folded.
  EXPECT_EQ(FoldText("A\xFF\xD0"), "a\xFF\xD0");
}

}  // namespace
}  // namespace vox
