// Time texts: RFC 3339 with a fraction of 0 to 9 digits (read and written
// with the zone kept as it was), RFC 3339 UTC to the second, the log stamp
// "yyyy/mm/dd hh:mm:ss" in local time, and Unix micro/millisecond helpers.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vox {

// An instant (UTC, nanoseconds since the Unix epoch) with the zone offset
// it is shown in. `utc` marks the zone written "Z"; an offset of zero
// without it is written "+00:00", so a text read back is written unchanged.
inline int64_t SaturatingMul(int64_t v, int64_t by) {
  int64_t out;
  if (__builtin_mul_overflow(v, by, &out)) {
    return (v < 0) != (by < 0) ? INT64_MIN : INT64_MAX;
  }
  return out;
}

struct Time {
  int64_t unix_nano = 0;
  int32_t offset_sec = 0;  // east of UTC
  bool utc = true;

  static Time Now();  // in UTC
  static Time FromUnixNano(int64_t ns) { return Time{ns, 0, true}; }
  // Times from outside can lie past what nanoseconds hold (1678–2262):
  // they saturate at the ends instead of wrapping around.
  static Time FromUnixMicro(int64_t us) { return FromUnixNano(SaturatingMul(us, 1000)); }
  static Time FromUnixMilli(int64_t ms) { return FromUnixNano(SaturatingMul(ms, 1000000)); }
  static Time FromSystem(std::chrono::system_clock::time_point tp);

  std::chrono::system_clock::time_point ToSystem() const;
  int64_t Unix() const;  // whole seconds, rounded down
  int64_t UnixMilli() const { return FloorDiv(unix_nano, 1000000); }
  int64_t UnixMicro() const { return FloorDiv(unix_nano, 1000); }

  // The same instant shown in UTC ("Z") or in the machine's local zone.
  Time UTC() const { return Time{unix_nano, 0, true}; }
  Time Local() const;

  // Same instant; the zone is not compared.
  bool operator==(const Time& o) const { return unix_nano == o.unix_nano; }
  auto operator<=>(const Time& o) const { return unix_nano <=> o.unix_nano; }

 private:
  static int64_t FloorDiv(int64_t a, int64_t b) { return a / b - (a % b < 0 ? 1 : 0); }
};

// "2024-05-01T10:20:30.5Z", "2024-05-01T13:20:30.123456789+03:00": the
// fraction with up to nine digits, trailing zeros dropped, none when zero.
std::string FormatRFC3339Nano(const Time& t);
// "2024-05-01T10:20:30+03:00": to the second, in the time's zone.
std::string FormatRFC3339(const Time& t);
// "2024-05-01T10:20:30Z": UTC, to the second.
std::string FormatRFC3339UTC(const Time& t);
// The fields of an RFC 3339 text, not yet fitted to any clock: whole
// seconds since the Unix epoch (UTC), the fraction in nanoseconds and the
// zone as written.
struct RFC3339Fields {
  int64_t unix_sec = 0;
  int64_t nano = 0;
  int32_t offset_sec = 0;
  bool utc = true;
};
// Reads RFC 3339 with an optional fraction of any length (digits past the
// ninth are dropped) and the zone "Z" or ±hh:mm; years 0000 to 9999.
Result<RFC3339Fields> ReadRFC3339(std::string_view text);
// The same as a Time; years a Time cannot hold are an error.
Result<Time> ParseRFC3339(std::string_view text);

// The log stamp "yyyy/mm/dd hh:mm:ss" in local time (19 characters).
std::string FormatLogStamp(std::chrono::system_clock::time_point tp);
// Reads a log stamp as local time; years the clock cannot hold are an error.
Result<std::chrono::system_clock::time_point> ParseLogStamp(std::string_view text);

int64_t NowUnixNano();
int64_t NowUnixMicro();
int64_t NowUnixMilli();
std::chrono::system_clock::time_point FromUnixMicro(int64_t us);
std::chrono::system_clock::time_point FromUnixMilli(int64_t ms);
int64_t ToUnixMicro(std::chrono::system_clock::time_point tp);
int64_t ToUnixMilli(std::chrono::system_clock::time_point tp);

// Days since 1970-01-01 of a civil date, and back (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d);
void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d);

}  // namespace vox
