/*
 * Holds the time text and Unix time conversions to fixed instants, many of them at 1714558830,
 * which is 2024-05-01T10:20:30Z. Texts are parsed to nanoseconds and formatted back, so both
 * directions must agree on one number. The log stamp test depends on the process time zone: it
 * sets TZ, calls tzset before converting and puts the old value back at the end. Range limits
 * matter throughout, since an int64 of nanoseconds reaches only from 1677 to 2262.
 */
#include "base/timefmt.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "base/test_ok.h"

namespace vox {
namespace VOX_FILE_LOCAL {

TEST(RFC3339, ParseAndFormatKeepZoneAndDigits) {
  struct Case {
    std::string in, out;  // out empty: written back unchanged
    int64_t unix_nano;
  };
  // The offset is subtracted to reach UTC: 04:50:30 at -05:30 is 10:20:30Z. Before 1970 the
  // fraction still counts forward, so 23:59:59.9 is second -1 plus 900000000 ns, or -100000000.
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", "", 0},
      {"2024-05-01T10:20:30.5Z", "", 1714558830500000000},
      {"2024-05-01T10:20:30.500000000Z", "2024-05-01T10:20:30.5Z", 1714558830500000000},
      {"2024-05-01T13:20:30.123456789+03:00", "", 1714558830123456789},
      {"2024-05-01T04:50:30.000000001-05:30", "", 1714558830000000001},
      {"2024-05-01T10:20:30+00:00", "", 1714558830000000000},
      {"2024-05-01T10:20:30.1234567891Z", "2024-05-01T10:20:30.123456789Z", 1714558830123456789},
      {"1969-12-31T23:59:59.9Z", "", -100000000},
      {"2000-02-29T00:00:00Z", "", 951782400000000000},
  };
  for (const auto& c : cases) {
    auto t = ParseRFC3339(c.in);
    VOX_ASSERT_OK(t) << c.in;
    EXPECT_EQ(t->unix_nano, c.unix_nano) << c.in;
    EXPECT_EQ(FormatRFC3339Nano(*t), c.out.empty() ? c.in : c.out);
  }
  const auto t = *ParseRFC3339("2024-05-01T13:20:30.75+03:00");
  EXPECT_EQ(FormatRFC3339(t), "2024-05-01T13:20:30+03:00");
  EXPECT_EQ(FormatRFC3339UTC(t), "2024-05-01T10:20:30Z");
  EXPECT_EQ(FormatRFC3339Nano(t.UTC()), "2024-05-01T10:20:30.75Z");
  EXPECT_EQ(FormatRFC3339Nano(Time::FromUnixMicro(1714558830000001)),
            "2024-05-01T10:20:30.000001Z");
}

TEST(RFC3339, RefusesMalformed) {
  // The last text is well formed, but its year does not fit a Time; ReadRFC3339 below accepts such
  // a year.
  for (const char* bad : {"", "2024-05-01", "2024-05-01T10:20:30", "2024-05-01 10:20:30Z",
                          "2024-13-01T00:00:00Z", "2023-02-29T00:00:00Z", "2024-05-01T24:00:00Z",
                          "2024-05-01T10:60:00Z", "2024-05-01T10:20:60Z", "2024-05-01T10:20:30.Z",
                          "2024-05-01T10:20:30+0300", "2024-05-01T10:20:30+24:00",
                          "2024-05-01T10:20:30Zjunk", "2024-05-01t10:20:30z", "24-05-01T10:20:30Z",
                          "9999-01-01T00:00:00Z"}) {
    EXPECT_FALSE(ParseRFC3339(bad).ok()) << bad;
  }
  EXPECT_EQ(ParseRFC3339("2024-13-01T00:00:00Z").error().text(),
            "parsing time \"2024-13-01T00:00:00Z\": month out of range");
  // The fields themselves reach every four-digit year.
  auto far = ReadRFC3339("9999-12-31T23:59:59.5-01:00");
  VOX_ASSERT_OK(far);
  // A clock one hour west of UTC shows an earlier hour, so the instant lies 3600 seconds later.
  EXPECT_EQ(far->unix_sec, 253402300799 + 3600);
  EXPECT_EQ(far->nano, 500000000);
  EXPECT_EQ(far->offset_sec, -3600);
}

TEST(LogStamp, LocalTimeBothWays) {
  // A fixed zone makes the local form predictable.
  const char* old = std::getenv("TZ");
  // Copied because setenv may invalidate the pointer from getenv; afterwards old serves only as a
  // null test.
  std::string saved = old ? old : "";
  // POSIX counts TZ offsets westward, so "UTC-3" is three hours ahead of UTC and shows as +03:00.
  setenv("TZ", "UTC-3", 1);
  tzset();
  const auto tp = Time::FromUnixNano(1714558830123000000).ToSystem();
  EXPECT_EQ(FormatLogStamp(tp), "2024/05/01 13:20:30");
  auto back = ParseLogStamp("2024/05/01 13:20:30");
  VOX_ASSERT_OK(back);
  // The stamp has no fraction, so the .123 of tp is lost.
  EXPECT_EQ(ToUnixMilli(*back), 1714558830000);
  EXPECT_EQ(FormatRFC3339Nano(Time::FromUnixNano(1714558830123000000).Local()),
            "2024-05-01T13:20:30.123+03:00");
  EXPECT_FALSE(ParseLogStamp("2024/05/01 13:20").ok());
  EXPECT_FALSE(ParseLogStamp("2024-05-01 13:20:30").ok());
  // Years past what the nanosecond clock holds are refused, not wrapped.
  for (const char* far : {"0224/05/01 13:20:30", "1677/01/01 00:00:00", "2263/01/01 00:00:00",
                          "9999/12/31 23:59:59"}) {
    auto r = ParseLogStamp(far);
    ASSERT_FALSE(r.ok()) << far;
    // Checking the text keeps a refusal for bad syntax from passing as a range error.
    EXPECT_NE(r.error().text().find("year out of range"), std::string::npos) << r.error().text();
  }
  VOX_EXPECT_OK(ParseLogStamp("1700/01/01 00:00:00"));
  VOX_EXPECT_OK(ParseLogStamp("2261/12/31 23:59:59"));
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(UnixTime, Conversions) {
  EXPECT_EQ(ToUnixMicro(FromUnixMicro(1714558830123456)), 1714558830123456);
  EXPECT_EQ(ToUnixMilli(FromUnixMilli(-1500)), -1500);
  EXPECT_EQ(ToUnixMilli(FromUnixMicro(-1)), -1);  // rounds down
  // Plain division would give 0; the remainder of -1 makes FloorDiv subtract one.
  EXPECT_EQ(Time::FromUnixNano(-1).UnixMicro(), -1);
  const int64_t a = NowUnixMicro();
  const int64_t b = NowUnixMilli();
  EXPECT_NEAR(static_cast<double>(a / 1000), static_cast<double>(b), 1000.0);
  EXPECT_GT(a, 1700000000000000);
  // Instants past what nanoseconds hold saturate instead of wrapping.
  EXPECT_EQ(Time::FromUnixMilli(INT64_MAX / 10).unix_nano, INT64_MAX);
  // A tenth of the minimum times 1000 is a hundred times past the range.
  EXPECT_EQ(Time::FromUnixMicro(INT64_MIN / 10).unix_nano, INT64_MIN);
  EXPECT_GT(ToUnixMilli(FromUnixMilli(253402300799000)), 0);  // year 9999
}

}  // namespace
}  // namespace vox
