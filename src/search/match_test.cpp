/*
 * Checks matching, range merging, snippets and scoring through tables of texts and queries. Each
 * query goes through Parse, and MatchesText gets Terms of the same text, so the rows also depend
 * on the query syntax and the tokenizer, not on the matcher alone. Snippet ranges are expected in
 * characters, whereas mergeRanges is tried on bare numbers. The long-text cases build their input
 * from dots, so that every position can be worked out by hand.
 */
#include "search/match.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "search/internal.h"
#include "search/testing_text.h"

namespace vox::search {
namespace VOX_FILE_LOCAL {

using testing::Repeat;

// Distinct filler words, enough to fill a token set.
std::string Filler(int n) {
  std::string out;
  // The closing space keeps the last filler word apart from whatever a case appends.
  for (int i = 0; i < n; ++i) out += "w" + std::to_string(i) + " ";
  return out;
}

TEST(MatchesText, Table) {
  struct Case {
    std::string text;
    std::string query;
    // Passed to Parse: the last word of the query is taken as unfinished and matches as a prefix.
    // The rows show that a space after it, quotes around it or a minus before it prevent this.
    bool prefixLast;
    bool want;
  };
  // "e-mail" is one word to the user but two tokens in order, which is why "mail e" fails and
  // "e-ma" can still match by its last part. The same holds for 京タ, where each character is a
  // token.
  const Case cases[] = {
      {"Котёнок спит", "кот*", false, true},
      {"Котёнок спит", "кот", true, true},
      {"Котёнок спит", "кот ", true, false},
      {"Котёнок спит", "кот", false, false},
      {"Ёлка и Café", "елка CAFE", false, true},
      {"anything", "", false, false},
      {"рыжий кот", "-пёс", false, false},  // only exclusions: empty
      {"рыжий котёнок", "рыжий -кот", true, true},
      {"рыжий котёнок", "рыжий -кот*", false, false},
      {"рыжий пёс", "рыжий -кот*", false, true},
      {"рыжий кот", "\"рыжий кот\"", false, true},
      {"кот рыжий", "\"рыжий кот\"", false, false},
      {"рыжий и кот", "\"рыжий кот\"", false, false},
      {"рыжий котёнок", "\"рыжий кот\"", true, false},  // quoted: never a prefix
      {"рыжий котёнок", "рыжий кот", true, true},
      {"мой e-mail", "e-mail", false, true},
      {"mail e", "e-mail", false, false},
      {"my e-mail", "e-ma", true, true},
      {"東京タワー", "京タ", false, true},
      {"東京タワー", "タ京", false, false},
      {"a e-mail b", "-e-mail", false, false},
      {"a mail e b", "a -e-mail", false, true},
      // Only the first 512 distinct words are in the set...
      {Filler(600) + "кот", "кот", false, false},
      // ...but a phrase is checked over the whole text.
      {"рыжий кот " + Filler(600) + "рыжий кот", "\"кот рыжий\"", false, false},
      {"кот рыжий " + Filler(600) + "рыжий кот", "\"рыжий кот\"", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40) + " / " + c.query);
    // Parse gets prefixLast separately from an explicit star, so "кот*" matches "Котёнок" even
    // when the flag is false.
    const Query q = Parse(c.query, c.prefixLast);
    EXPECT_EQ(MatchesText(c.text, Terms(c.text), q), c.want);
  }
}

TEST(MergeRanges, SortsAndJoinsOverlappingAndTouching) {
  using internal::mergeRanges;
  // Sorted, the input is {0, 2}, {2, 3}, {5, 6}, {5, 7}, {6, 9}, {10, 11}. The first two touch and
  // the next three overlap, while 10 lies past the end 9 and stays apart.
  EXPECT_EQ(mergeRanges({{5, 7}, {0, 2}, {2, 3}, {6, 9}, {10, 11}, {5, 6}}),
            (std::vector<Range>{{0, 3}, {5, 9}, {10, 11}}));
  EXPECT_EQ(mergeRanges({}), std::vector<Range>{});
}

TEST(BuildSnippet, ShortTextsAreShownWhole) {
  struct Case {
    std::string text;
    std::string query;
    std::vector<Range> ranges;
  };
  // Ranges count characters: "Кот" is {0, 3} although it takes 6 bytes. In "a b a b a" the phrases
  // lie at 0-3, 4-7, 2-5 and 6-9, which join into {0, 9}. The accent typed after "cafe" is a
  // character of its own, so that stretch ends at 5.
  const Case cases[] = {
      {"hello world", "zzz", {}},
      {"Кот и кот, котёнок", "кот", {{0, 3}, {6, 9}}},
      {"Кот и кот, котёнок", "кот*", {{0, 3}, {6, 9}, {11, 18}}},
      // Overlapping phrase occurrences merge into one stretch.
      {"a b a b a", "\"a b\" \"b a\"", {{0, 9}}},
      {"東京", "東 京", {{0, 2}}},
      // Excluded words are never highlighted.
      {"кот и пёс", "кот -пёс*", {{0, 3}}},
      {"cafe\u0301 ok", "cafe", {{0, 5}}},
      {Repeat("я", 170) + " кот", "кот", {{171, 174}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40) + " / " + c.query);
    const Snippet s = BuildSnippet(c.text, Parse(c.query, false));
    EXPECT_EQ(s.Text, c.text);
    EXPECT_EQ(s.Ranges, c.ranges);
    EXPECT_FALSE(s.ClippedStart);
    EXPECT_FALSE(s.ClippedEnd);
  }
}

TEST(BuildSnippet, LongTextsAreShownThroughAWindow) {
  // Text of dots (one character each) with words put at given characters.
  auto text = [](size_t n, std::vector<std::pair<size_t, std::string>> at) {
    std::string out;
    size_t chars = 0;
    for (auto& [pos, word] : at) {
      out += Repeat(".", pos - chars);
      out += word;
      chars = pos + RuneCount(word);
    }
    return out + Repeat(".", n - chars);
  };
  struct Case {
    const char* name;
    std::string text;
    std::string query;
    // The end is exclusive, so to equals the text's length when nothing is cut after the window.
    size_t from, to;  // the window, in characters of the text
    std::vector<Range> ranges;
  };
  // Longer than the 180 characters of a usual window, so the window has to stretch for it.
  const std::string longWord = Repeat("a", 200);
  // The window starts 40 characters before the first match, or at 0: a match at 100 gives 60, and
  // one at 290 gives 250. A space at 45 moves the start to 46, just after it, so the match shows
  // at 100 - 46 = 54. In the straddling case "котик" covers 178 to 183 and crosses the end at 180.
  const Case cases[] = {
      {"181 chars, match at 100", text(181, {{100, "кот"}}), "кот", 60, 181, {{40, 43}}},
      {"space 15 back moves the start", text(181, {{45, " "}, {100, "кот"}}), "кот", 46, 181, {{54, 57}}},
      {"space 20 back does not", text(181, {{40, " "}, {100, "кот"}}), "кот", 60, 181, {{40, 43}}},
      {"no match: window from 0", text(300, {{10, "кот"}}), "пёс", 0, 180, {}},
      {"space 10 on ends the window", text(300, {{10, "кот"}, {190, " "}}), "кот", 0, 190, {{10, 13}}},
      {"space 20 on does not", text(300, {{10, "кот"}, {200, " "}}), "кот", 0, 180, {{10, 13}}},
      // The first match is never cut: the window stretches to its end.
      {"long first match", text(400, {{100, longWord}}), longWord, 60, 300, {{40, 240}}},
      // A later match crossing the window's end is dropped, not cut.
      {"straddling match dropped", text(300, {{10, "кот"}, {178, "котик"}}), "кот*", 0, 180, {{10, 13}}},
      {"match near the end", text(300, {{290, "кот"}}), "кот", 250, 300, {{40, 43}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Snippet s = BuildSnippet(c.text, Parse(c.query, false));
    const auto starts = internal::runeStarts(c.text);
    // runeStarts turns the character window into byte offsets for substr. Its last entry is the
    // text's size, which makes starts[c.to] valid even at the end of the text.
    EXPECT_EQ(s.Text, c.text.substr(starts[c.from], starts[c.to] - starts[c.from]));
    EXPECT_EQ(s.Ranges, c.ranges);
    EXPECT_EQ(s.ClippedStart, c.from > 0);
    // starts has one entry more than the text has characters, hence the - 1.
    EXPECT_EQ(s.ClippedEnd, c.to < starts.size() - 1);
  }
}

TEST(Score, CountsOccurrences) {
  struct Case {
    std::string text;
    std::string query;
    int want;
  };
  // Quoted, "рыжий кот" is one phrase worth 3. Unquoted it is two single words worth 1 each, and
  // "рыжий кот рыжий" reaches 3 as 2 + 1. Excluded words add nothing, and a query with only
  // exclusions scores 0.
  const Case cases[] = {
      {"кот и кот и кот", "кот", 3},
      {"рыжий кот", "\"рыжий кот\"", 3},
      {"рыжий кот рыжий", "рыжий кот", 3},
      {"a a a", "\"a a\"", 6},  // overlapping occurrences count
      {"котик кот", "кот*", 2},
      {"кот пёс пёс", "кот -пёс", 1},
      {"кот", "-кот", 0},
      {"пёс", "кот", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " / " + c.query);
    EXPECT_EQ(Score(c.text, Parse(c.query, false)), c.want);
  }
}

}  // namespace
}  // namespace vox::search
