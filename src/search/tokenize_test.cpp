#include "search/tokenize.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>
#include "search/testing_text.h"

namespace vox::search {
namespace VOX_FILE_LOCAL {

using testing::Repeat;

std::string Render(const std::vector<Span>& spans) {
  std::string out;
  for (const Span& s : spans) {
    out += s.Token + "[" + std::to_string(s.Start) + "," + std::to_string(s.End) + ") ";
  }
  return out;
}

TEST(TokenizeSpans, Table) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"Ёжик ежик", "ежик[0,8) ежик[9,17) "},
      {"naïve", "naive[0,6) "},
      // A combining accent after a Latin letter is dropped but spanned.
      {"cafe\u0301!", "cafe[0,6) "},
      {"x\u0301\u0302y", "xy[0,6) "},
      // After a Cyrillic letter the accent stays part of the word.
      {"и\u0306о", "и\u0306о[0,6) "},
      {"Йод", "йод[0,6) "},
      {"AB12cd, Straße", "ab12cd[0,6) straße[8,15) "},
      {"e-mail", "e[0,1) mail[2,6) "},
      {"ﬁne", "fine[0,5) "},
      // Han and kana are words of one character; the prolonged sound mark
      // belongs to no listed script and is an ordinary word character.
      {"東京タワー", "東[0,3) 京[3,6) タ[6,9) ワ[9,12) ー[12,15) "},
      {"東京tower", "東[0,3) 京[3,6) tower[6,11) "},
      // Every character of a multi-character fold carries its source's span.
      {"㌀", "ア[0,3) パ[0,3) ー[0,3) ト[0,3) "},
      // The skin tone is glue: dropped, and it ends the word.
      {"ok👍🏽ok", "ok[0,2) 👍[2,6) ok[10,12) "},
      {"👨\u200D👩\u200D👧", "👨[0,4) 👩[7,11) 👧[14,18) "},
      {"я\uFE0Fb", "я[0,2) b[5,6) "},
      // The presentation selector is a mark, so after a Latin letter it is
      // dropped like an accent before it can act as glue.
      {"a\uFE0Fb", "ab[0,5) "},
      // Regional indicators are symbols, not pictographs.
      {"🇷🇺", ""},
      {"a\xFF" "b\xE2\x82" "c", "a[0,1) b[2,3) c[5,6) "},
      {"", ""},
      {" \t.,;", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Render(TokenizeSpans(c.text)), c.want);
  }
}

TEST(TokenizeSpans, LongWordsAreCutButSpannedWhole) {
  struct Case {
    std::string letter;
    size_t width;
  };
  for (const Case& c : {Case{"a", 1}, Case{"Я", 2}, Case{"ё", 2}}) {
    SCOPED_TRACE(c.letter);
    const std::string word = Repeat(c.letter, 70);
    const auto spans = TokenizeSpans("<" + word + "> x");
    ASSERT_EQ(spans.size(), 2u);
    EXPECT_EQ(spans[0].Token, Tokenize(Repeat(c.letter, 64))[0]);
    EXPECT_EQ(spans[0].Start, 1u);
    EXPECT_EQ(spans[0].End, 1 + 70 * c.width);
    EXPECT_EQ(spans[1].Token, "x");
  }
}

TEST(ScanTokens, StopsWhenTheVisitorSaysSo) {
  std::vector<std::string> seen;
  ScanTokens("one 東京 two", [&](std::string_view t, size_t, size_t) {
    seen.emplace_back(t);
    return seen.size() < 2;
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"one", "東"}));
}

TEST(Terms, DistinctInTextOrderAndCapped) {
  const TermSet small = Terms("Кот пёс КОТ кот-пёс Котёнок");
  EXPECT_EQ(small.Tokens(), (std::vector<std::string>{"кот", "пес", "котенок"}));
  EXPECT_TRUE(small.Contains("кот"));
  EXPECT_FALSE(small.Contains("ко"));
  EXPECT_TRUE(small.HasPrefix("ко"));
  EXPECT_TRUE(small.HasPrefix("котен"));
  EXPECT_FALSE(small.HasPrefix("котт"));
  EXPECT_TRUE(small.HasPrefix(""));
  EXPECT_FALSE(Terms("").HasPrefix(""));

  std::string many;
  for (int i = 0; i < 600; ++i) many += "w" + std::to_string(i) + " w0 ";
  const TermSet big = Terms(many);
  ASSERT_EQ(big.size(), kMaxTerms);
  EXPECT_EQ(big.Tokens().back(), "w511");
  EXPECT_TRUE(big.Contains("w511"));
  EXPECT_FALSE(big.Contains("w512"));
  EXPECT_FALSE(big.HasPrefix("w512"));
}

}  // namespace
}  // namespace vox::search
