/*
 * Pins the rendered texts byte for byte: one table for Sprintf over the verbs, flags and mismatch
 * marks, another for FormatDuration. The Sprintf results are computed while the table is built,
 * and the loop only compares them.
 */
#include "base/format.h"

#include <gtest/gtest.h>

#include "base/error.h"

namespace vox {
namespace VOX_FILE_LOCAL {

using namespace std::chrono_literals;

TEST(FormatTest, Verbs) {
  Error err = Error::New("сбой");
  std::vector<std::string> list{"a", "b", "c"};
  struct Case {
    std::string got, want;
  } cases[] = {
      {Sprintf("%s=%d", "n", 42), "n=42"},
      {Sprintf("%v", -7), "-7"},
      {Sprintf("%v %v", true, false), "true false"},
      {Sprintf("%t", true), "true"},
      {Sprintf("%q", "чат \"x\"\n"), "\"чат \\\"x\\\"\\n\""},
      {Sprintf("%q", std::string("\x01\xff", 2)), "\"\\x01\\xff\""},
      {Sprintf("%q", "\u2028"), "\"\\u2028\""},
      {Sprintf("%x", 255), "ff"},
      {Sprintf("%#x", 255), "0xff"},
      {Sprintf("%x", "AZ"), "415a"},
      {Sprintf("%w", err), "сбой"},
      {Sprintf("%v", err), "сбой"},
      {Sprintf("%v", Error()), "<nil>"},
      {Sprintf("%v", kNil), "<nil>"},
      {Sprintf("%v", list), "[a b c]"},
      {Sprintf("%v", std::vector<int>{}), "[]"},
      {Sprintf("%.1f", 2.25), "2.2"},
      {Sprintf("%.1f", 3), "3.0"},
      {Sprintf("%v", 0.5), "0.5"},
      {Sprintf("%v", 1e6), "1e+06"},
      {Sprintf("%v", 123456.0), "123456"},
      {Sprintf("%v", 1e-5), "1e-05"},
      {Sprintf("%v", 250ms), "250ms"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%5s|%-3d|%03d", "ab", 7, 7), "   ab|7  |007"},
      {Sprintf("%d"), "%!d(MISSING)"},
      {Sprintf("x", 1), "x%!(EXTRA 1)"},
      {Sprintf("%d", uint64_t{18446744073709551615ULL}), "18446744073709551615"},
      {Sprintf("%d", int64_t{INT64_MIN}), "-9223372036854775808"},
  };
  // Two rows need care when changed: 2.25 is an exact tie in binary and rounds to the even digit,
  // giving "2.2", and the "\x01\xff" text tells an unprintable character from an invalid byte,
  // though both are written with "\x".
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// The rows touch each unit, a negative value and 36 hours, which must not turn into days.
TEST(FormatTest, Durations) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},          {250ms, "250ms"},   {1250ms, "1.25s"},
      {90s, "1m30s"},       {5min, "5m0s"},     {1h, "1h0m0s"},
      {1500us, "1.5ms"},    {2us, "2\xC2\xB5s"}, {999ns, "999ns"},
      {-90s, "-1m30s"},     {36h + 1s, "36h0m1s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.want;
}

}  // namespace
}  // namespace vox
