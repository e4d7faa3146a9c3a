/*
 * Converts instants, held as signed 64-bit nanoseconds since the Unix epoch, to and from RFC 3339
 * text, log stamps and system_clock. RFC 3339 output splits the count into days and seconds of the
 * day and gets the date from CivilFromDays; both parsers check the fields and go back through
 * DaysFromCivil. Parsed values stay in whole seconds until FitsUnixNano has passed them, so
 * scaling to nanoseconds cannot overflow. A log stamp carries no zone and is written and read in
 * the machine's local one.
 */
#include "base/timefmt.h"

#include <ctime>
#include <limits>

namespace vox {
namespace {

using std::chrono::system_clock;

constexpr int64_t kNanosPerSec = 1000000000;

void Put2(std::string* out, unsigned v) {
  out->push_back(static_cast<char>('0' + v / 10 % 10));
  out->push_back(static_cast<char>('0' + v % 10));
}

// Pads to four digits after any minus sign, so -5 becomes "-0005"; years above 9999 are written at
// full length.
void Put4(std::string* out, int64_t y) {
  if (y < 0) {
    out->push_back('-');
    y = -y;
  }
  if (y > 9999) {
    out->append(std::to_string(y));
    return;
  }
  auto v = static_cast<unsigned>(y);
  Put2(out, v / 100);
  Put2(out, v % 100);
}

struct Civil {
  int64_t year;
  unsigned month, day, hour, min, sec;
  int64_t nano;
};

// The wall-clock fields of an instant shifted by an offset.
Civil ToCivil(int64_t unix_nano, int32_t offset_sec) {
  int64_t sec = unix_nano / kNanosPerSec;
  int64_t nano = unix_nano % kNanosPerSec;
  // Division truncates toward zero, so instants before the epoch need a borrow: -1 ns gives second
  // 0 and nano -1, corrected to second -1 and nano 999999999. The days below are borrowed the same
  // way, which makes that instant 23:59:59 on 1969-12-31.
  if (nano < 0) {
    nano += kNanosPerSec;
    --sec;
  }
  sec += offset_sec;
  int64_t days = sec / 86400;
  int64_t rem = sec % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  Civil c{};
  CivilFromDays(days, &c.year, &c.month, &c.day);
  c.hour = static_cast<unsigned>(rem / 3600);
  c.min = static_cast<unsigned>(rem / 60 % 60);
  c.sec = static_cast<unsigned>(rem % 60);
  c.nano = nano;
  return c;
}

std::string Format(const Time& t, bool fraction) {
  const Civil c = ToCivil(t.unix_nano, t.utc ? 0 : t.offset_sec);
  std::string out;
  out.reserve(36);
  Put4(&out, c.year);
  out.push_back('-');
  Put2(&out, c.month);
  out.push_back('-');
  Put2(&out, c.day);
  out.push_back('T');
  Put2(&out, c.hour);
  out.push_back(':');
  Put2(&out, c.min);
  out.push_back(':');
  Put2(&out, c.sec);
  if (fraction && c.nano != 0) {
    char digits[9];
    int64_t v = c.nano;
    for (int i = 8; i >= 0; --i) {
      digits[i] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
    // Trailing zeros are cut, so 120000000 is written as ".12". The loop stops because nano is not
    // 0 here, which leaves at least one other digit.
    int n = 9;
    while (digits[n - 1] == '0') --n;
    out.push_back('.');
    out.append(digits, static_cast<size_t>(n));
  }
  if (t.utc) {
    out.push_back('Z');
  } else {
    // The sign is written first and the parts are taken from the magnitude: -12600 becomes
    // "-03:30".
    int32_t off = t.offset_sec;
    out.push_back(off < 0 ? '-' : '+');
    if (off < 0) off = -off;
    Put2(&out, static_cast<unsigned>(off / 3600));
    out.push_back(':');
    Put2(&out, static_cast<unsigned>(off / 60 % 60));
  }
  return out;
}

// Reads exactly n digits at pos. It answers false when the text is too short or holds anything
// else, and sets out only on success.
bool Digits(std::string_view s, size_t pos, size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

// The month must already be known to be 1 to 12, as it indexes the table. 2000 is a leap year,
// 1900 is not.
unsigned DaysIn(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m == 2 && (y % 4 == 0 && (y % 100 != 0 || y % 400 == 0))) return 29;
  return kDays[m - 1];
}

Error BadTime(std::string_view text, std::string_view why) {
  return Errorf("parsing time %q: %s", text, why);
}

// Whether whole seconds since the epoch, plus a fraction, fit in signed
// 64-bit nanoseconds (about the years 1678 to 2262).
bool FitsUnixNano(int64_t unix_sec) {
  // The last whole second is given up to leave room for a fraction: the limit is 9223372035, and
  // adding 999999999 ns to it still fits.
  constexpr int64_t kMaxSec = std::numeric_limits<int64_t>::max() / kNanosPerSec - 1;
  return unix_sec <= kMaxSec && unix_sec >= -kMaxSec;
}

// Seconds east of UTC of the machine's zone at an instant.
int32_t LocalOffset(int64_t unix_sec) {
  std::time_t t = static_cast<std::time_t>(unix_sec);
  std::tm tm{};
  if (!localtime_r(&t, &tm)) return 0;
  return static_cast<int32_t>(tm.tm_gmtoff);
}

}  // namespace

// Counts years from March, so that a leap day falls at the end of its year, in eras of 400 years
// or 146097 days. For 1970-01-01 the year becomes 1969: era 4, year of era 369, day of year 306,
// day of era 135080. 4 * 146097 + 135080 is 719468, and taking off that constant gives day 0.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  // Rounds down for negative years too, which keeps yoe within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The inverse of DaysFromCivil. Day 0 becomes 719468, so era 4 and day of era 135080; that yields
// year of era 369, day of year 306 and month index 10 counted from March, which is January 1.
// January and February belong to the next calendar year, hence 1970.
void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out of the day count first, so that dividing by 365 does not run into the
  // next year at an era's end.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2);
}

Time Time::Now() { return FromUnixNano(NowUnixNano()); }

Time Time::FromSystem(system_clock::time_point tp) {
  return FromUnixNano(
      std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count());
}

system_clock::time_point Time::ToSystem() const {
  return system_clock::time_point(
      std::chrono::duration_cast<system_clock::duration>(std::chrono::nanoseconds(unix_nano)));
}

int64_t Time::Unix() const { return FloorDiv(unix_nano, kNanosPerSec); }

// The instant stays the same and only its presentation changes. Since utc is false, a zone at
// offset 0 prints "+00:00" and not "Z".
Time Time::Local() const { return Time{unix_nano, LocalOffset(Unix()), false}; }

std::string FormatRFC3339Nano(const Time& t) { return Format(t, true); }
std::string FormatRFC3339(const Time& t) { return Format(t, false); }
std::string FormatRFC3339UTC(const Time& t) { return Format(t.UTC(), false); }

Result<RFC3339Fields> ReadRFC3339(std::string_view s) {
  int year, month, day, hour, min, sec;
  // Each length test stands before the index it protects, and the chain stops at the first
  // failure, so short text is refused without reading past its end.
  if (!Digits(s, 0, 4, &year) || s.size() < 5 || s[4] != '-' || !Digits(s, 5, 2, &month) ||
      s.size() < 8 || s[7] != '-' || !Digits(s, 8, 2, &day) || s.size() < 11 || s[10] != 'T' ||
      !Digits(s, 11, 2, &hour) || s.size() < 14 || s[13] != ':' || !Digits(s, 14, 2, &min) ||
      s.size() < 17 || s[16] != ':' || !Digits(s, 17, 2, &sec)) {
    return BadTime(s, "not in the form 2006-01-02T15:04:05Z07:00");
  }
  if (month < 1 || month > 12) return BadTime(s, "month out of range");
  // Relies on the month check above, because DaysIn indexes by month.
  if (day < 1 || static_cast<unsigned>(day) > DaysIn(year, static_cast<unsigned>(month)))
    return BadTime(s, "day out of range");
  if (hour > 23) return BadTime(s, "hour out of range");
  if (min > 59) return BadTime(s, "minute out of range");
  if (sec > 59) return BadTime(s, "second out of range");
  size_t i = 19;
  RFC3339Fields f;
  if (i < s.size() && s[i] == '.') {
    ++i;
    const size_t start = i;
    // The first digit is worth 100 ms, so ".5" adds 500000000. After nine digits the scale is 0:
    // further digits are accepted but add nothing.
    int64_t scale = 100000000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      f.nano += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return BadTime(s, "empty fraction of a second");
  }
  if (i < s.size() && s[i] == 'Z') {
    f.utc = true;
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!Digits(s, i + 1, 2, &oh) || i + 3 >= s.size() || s[i + 3] != ':' ||
        !Digits(s, i + 4, 2, &om)) {
      return BadTime(s, "bad zone offset");
    }
    if (oh > 23 || om > 59) return BadTime(s, "zone offset out of range");
    f.utc = false;
    f.offset_sec = (s[i] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
    // Sign, two digits, colon and two digits make six characters.
    i += 6;
  } else {
    return BadTime(s, "missing zone");
  }
  if (i != s.size()) return BadTime(s, "extra text after the time");
  const int64_t days = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  // The offset is subtracted to get from wall time to UTC: 1970-01-01T03:00:00+03:00 is 10800 -
  // 10800 = 0.
  f.unix_sec = days * 86400 + hour * 3600 + min * 60 + sec - f.offset_sec;
  return f;
}

Result<Time> ParseRFC3339(std::string_view s) {
  VOX_ASSIGN_OR_RETURN(RFC3339Fields f, ReadRFC3339(s));
  // ReadRFC3339 accepts any four-digit year; this has to come before the multiplication below,
  // which would overflow for the year 9999.
  if (!FitsUnixNano(f.unix_sec)) return BadTime(s, "year out of range");
  Time t;
  t.utc = f.utc;
  t.offset_sec = f.offset_sec;
  t.unix_nano = f.unix_sec * kNanosPerSec + f.nano;
  return t;
}

std::string FormatLogStamp(system_clock::time_point tp) {
  const std::time_t sec = system_clock::to_time_t(tp);
  std::tm tm{};
  localtime_r(&sec, &tm);
  std::string out;
  out.reserve(19);
  Put4(&out, tm.tm_year + 1900);
  out.push_back('/');
  Put2(&out, static_cast<unsigned>(tm.tm_mon + 1));
  out.push_back('/');
  Put2(&out, static_cast<unsigned>(tm.tm_mday));
  out.push_back(' ');
  Put2(&out, static_cast<unsigned>(tm.tm_hour));
  out.push_back(':');
  Put2(&out, static_cast<unsigned>(tm.tm_min));
  out.push_back(':');
  Put2(&out, static_cast<unsigned>(tm.tm_sec));
  return out;
}

Result<system_clock::time_point> ParseLogStamp(std::string_view s) {
  int year, month, day, hour, min, sec;
  // The exact length is tested first, so the fixed positions after it can be indexed freely.
  if (s.size() != 19 || !Digits(s, 0, 4, &year) || s[4] != '/' || !Digits(s, 5, 2, &month) ||
      s[7] != '/' || !Digits(s, 8, 2, &day) || s[10] != ' ' || !Digits(s, 11, 2, &hour) ||
      s[13] != ':' || !Digits(s, 14, 2, &min) || s[16] != ':' || !Digits(s, 17, 2, &sec)) {
    return BadTime(s, "not in the form 2006/01/02 15:04:05");
  }
  if (month < 1 || month > 12 || day < 1 ||
      static_cast<unsigned>(day) > DaysIn(year, static_cast<unsigned>(month)) || hour > 23 ||
      min > 59 || sec > 59) {
    return BadTime(s, "field out of range");
  }
  // Treat the fields as UTC, then move by the local offset in force at that
  // moment (checked twice to land on the right side of a zone change).
  const int64_t wall = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) *
                           86400 + hour * 3600 + min * 60 + sec;
  // Say the zone goes from +1h to +2h at instant T and the stamp reads T + 0:30 as if UTC. The
  // first pass uses +2h and lands on T - 1:30; there the offset is +1h, so the second pass gives T
  // - 0:30, which is right.
  int64_t unix = wall - LocalOffset(wall);
  unix = wall - LocalOffset(unix);
  // The clock counts nanoseconds: years it cannot hold are refused rather
  // than wrapped around.
  if (!FitsUnixNano(unix)) return BadTime(s, "year out of range");
  return system_clock::time_point(std::chrono::seconds(unix));
}

int64_t NowUnixNano() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             system_clock::now().time_since_epoch())
      .count();
}
int64_t NowUnixMicro() { return ToUnixMicro(system_clock::now()); }
int64_t NowUnixMilli() { return ToUnixMilli(system_clock::now()); }

// system_clock counts nanoseconds here: saturate rather than wrap.
system_clock::time_point FromUnixMicro(int64_t us) {
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
      std::chrono::nanoseconds(SaturatingMul(us, 1000))));
}
system_clock::time_point FromUnixMilli(int64_t ms) {
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
      std::chrono::nanoseconds(SaturatingMul(ms, 1000000))));
}
int64_t ToUnixMicro(system_clock::time_point tp) {
  // Rounds down, where a plain cast would go toward zero: 1 ns before the epoch is microsecond -1,
  // not 0.
  return std::chrono::floor<std::chrono::microseconds>(tp.time_since_epoch()).count();
}
int64_t ToUnixMilli(system_clock::time_point tp) {
  return std::chrono::floor<std::chrono::milliseconds>(tp.time_since_epoch()).count();
}

}  // namespace vox
