/*
 * Checks ParseDuration against tables of accepted and refused texts, then against FormatDuration.
 * Errors are compared by their full text, so a change of wording or quoting fails here.
 */
#include "base/duration.h"

#include <gtest/gtest.h>

namespace vox {
namespace VOX_FILE_LOCAL {

using namespace std::chrono_literals;

TEST(ParseDuration, Table) {
  // Covers signs, a number with digits on only one side of the point, both spellings of micro, a
  // 19-digit fraction, and the two ends of the int64_t range.
  const std::pair<std::string, std::chrono::nanoseconds> ok[] = {
      {"0", 0ns},          {"-0", 0ns},           {"+0", 0ns},        {"5s", 5s},
      {"300ms", 300ms},    {"-1.5s", -1500ms},    {"1.5h", 90min},    {"2h45m", 165min},
      {"1m30s", 90s},      {".5s", 500ms},        {"1.s", 1s},        {"100ns", 100ns},
      {"3us", 3us},        {"3\xc2\xb5s", 3us},   {"3\xce\xbcs", 3us}, {"1h1m1s1ms1us1ns", 3661001001001ns},
      {"0.3333333333333333333h", 1200000000000ns},
      {"9223372036854775807ns", std::chrono::nanoseconds(INT64_MAX)},
      {"-9223372036854775808ns", std::chrono::nanoseconds(INT64_MIN)},
      {"0s", 0ns},
  };
  for (const auto& [text, want] : ok) {
    auto r = ParseDuration(text);
    ASSERT_TRUE(r.ok()) << text << ": " << r.error().text();
    EXPECT_EQ(r->count(), want.count()) << text;
  }
  // A unit runs up to the next digit or point, so in "1s 2s" it is "s " with the space, and that
  // is reported as unknown.
  const std::pair<std::string, std::string> bad[] = {
      {"", "time: invalid duration \"\""},
      {"-", "time: invalid duration \"-\""},
      {"800", "time: missing unit in duration \"800\""},
      {"1.5", "time: missing unit in duration \"1.5\""},
      {"s", "time: invalid duration \"s\""},
      {".s", "time: invalid duration \".s\""},
      {"1d", "time: unknown unit \"d\" in duration \"1d\""},
      {"3мс", "time: unknown unit \"\\xd0\\xbc\\xd1\\x81\" in duration \"3\\xd0\\xbc\\xd1\\x81\""},
      {"1s 2s", "time: unknown unit \"s \" in duration \"1s 2s\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"3000000h", "time: invalid duration \"3000000h\""},
  };
  for (const auto& [text, msg] : bad) {
    auto r = ParseDuration(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().text(), msg);
  }
}

TEST(ParseDuration, RoundTripsFormatDuration) {
  // Includes zero, a single nanosecond, a negative value and one with nine significant digits,
  // where lost precision would show up.
  for (std::chrono::nanoseconds d : std::initializer_list<std::chrono::nanoseconds>{
           0ns, 1ns, 1500ms, 90s, 3661s, -250ms, std::chrono::nanoseconds(123456789)}) {
    EXPECT_EQ(ParseDuration(FormatDuration(d))->count(), d.count()) << FormatDuration(d);
  }
}

}  // namespace
}  // namespace vox
