/*
 * Checks the source ranking and the text forms with two tables of cases, one run through
 * ResolveMeta and the other through textOf. The defaulted equality of MediaMeta compares all five
 * fields at once, so a value that lands in the wrong field fails its row too. An expected {} means
 * five empty texts.
 */
#include "file/meta.h"

#include <gtest/gtest.h>

namespace vox::file {
namespace VOX_FILE_LOCAL {

TEST(ResolveMeta, RanksSources) {
  struct Case {
    const char* name;
    const char* info;
    // Listed in the order MediaMeta declares its members: title, artist, album, year, track.
    MediaMeta want;
  };
  // In the first row the title goes from "Atom" at rank 5 to "Frame" at rank 6, while the artist
  // "A" stays because the id3 block names none.
  const Case cases[] = {
      {"id3 beats mp4 in either order",
       R"([{"t":"mp4","v":{"©nam":"Atom","©ART":"A"}},{"t":"id3","v":{"TIT2":"Frame"}}])", {"Frame", "A", "", "", ""}},
      {"id3 first", R"([{"t":"id3","v":{"TIT2":"Frame"}},{"t":"mp4","v":{"©nam":"Atom"}}])", {"Frame", "", "", "", ""}},
      {"user wins, empty user text does not hide",
       R"([{"t":"id3","v":{"TIT2":"Tag","TPE1":"Tagged"}},{"t":"user","v":{"title":" ","artist":"Me"}}])",
       {"Tag", "Me", "", "", ""}},
      {"v1 track number", R"([{"t":"id3v1","v":{"title":"T","track":7,"genre":3,"year":"1999"}}])",
       {"T", "", "", "1999", "7"}},
      {"track 0 gives nothing", R"([{"t":"id3v1","v":{"track":0}}])", {}},
      {"number and total kept", R"([{"t":"mp4","v":{"trkn":"3/12"}}])", {"", "", "", "", "3/12"}},
      // Within a block, document order: the first non-empty key wins.
      {"TPE1 before TPE2", R"([{"t":"id3","v":{"TPE2":"","TPE1":"Lead","TPE2":"Band"}}])", {"", "Lead", "", "", ""}},
      {"equal rank keeps the first block",
       R"([{"t":"vorbis","v":{"TITLE":"One"}},{"t":"vorbis","v":{"TITLE":"Two","ALBUMARTIST":"X"}}])",
       {"One", "X", "", "", ""}},
      {"other sources ignored", R"([{"t":"chapters","v":{"0":"Intro"}},{"t":"full","v":{"title":"x"}}])", {}},
      {"keys match case", R"([{"t":"vorbis","v":{"title":"low"}}])", {}},
      {"all sources", R"([{"t":"aiff","v":{"NAME":"n","AUTH":"a"}},{"t":"riff","v":{"IPRD":"p","ITRK":"2","ICRD":"2001"}},)"
                      R"({"t":"matroska","v":{"DATE_RELEASED":"2002","PART_NUMBER":"4"}}])",
       {"n", "a", "p", "2002", "4"}},
      {"not an array", R"({"t":"id3","v":{"TIT2":"x"}})", {}},
      {"one v not an object empties all", R"([{"t":"id3","v":{"TIT2":"x"}},{"t":"mp4","v":[1]}])", {}},
      {"malformed", R"([{"t":"id3","v":{"TIT2":"x"})", {}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ResolveMeta(c.info), c.want);
  }
}

TEST(ResolveMeta, TextOfValues) {
  struct Case {
    const char* raw;
    const char* want;
  };
  // 1e3 is whole and comes out as 1000, while 2.5 is not. The largest int64 ends in 807, so the
  // row ending in 808 is one past it, and the same digits with a minus are the lowest value that
  // fits.
  const Case cases[] = {
      {R"("text")", "text"}, {"7", "7"},   {"-12", "-12"}, {"1e3", "1000"}, {"0", ""},
      {"2.5", ""},           {"true", ""}, {"null", ""},   {"[1]", ""},     {"{}", ""},
      // Past the int64 range a number is not whole: nothing, never a wrapped value.
      {"9223372036854775808", ""},         {"1e300", ""},  {"-9223372036854775808", "-9223372036854775808"},
  };
  for (const auto& c : cases) EXPECT_EQ(textOf(c.raw), c.want) << c.raw;
}

}  // namespace
}  // namespace vox::file
