#include "invite/times.h"

#include <cstdio>

#include "base/format.h"

namespace vox::invite::internal {
namespace {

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

}  // namespace

Result<ExpiryTime> ParseRFC3339(std::string_view s) {
  using namespace std::chrono;
  auto bad = [&] { return Errorf("time %q is not RFC 3339", s); };
  int y, mo, d, h, mi, sec;
  if (!Digits(s, 0, 4, &y) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, &mo) ||
      s[7] != '-' || !Digits(s, 8, 2, &d) || s[10] != 'T' || !Digits(s, 11, 2, &h) ||
      s[13] != ':' || !Digits(s, 14, 2, &mi) || s[16] != ':' || !Digits(s, 17, 2, &sec)) {
    return bad();
  }
  year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return Errorf("time %q is out of range", s);

  size_t pos = 19;
  microseconds frac{0};
  if (pos < s.size() && s[pos] == '.') {
    size_t start = ++pos;
    int64_t us = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (pos - start < 6) us = us * 10 + (s[pos] - '0');
      ++pos;
    }
    if (pos == start) return bad();
    for (size_t k = pos - start; k < 6; ++k) us *= 10;
    frac = microseconds(us);
  }
  seconds offset{0};
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!Digits(s, pos + 1, 2, &oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !Digits(s, pos + 4, 2, &om) || oh > 23 || om > 59) {
      return bad();
    }
    offset = hours(oh) + minutes(om);
    if (s[pos] == '-') offset = -offset;
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();

  return ExpiryTime(sys_days(ymd) + hours(h) + minutes(mi) + seconds(sec) + frac - offset);
}

std::string FormatRFC3339UTCSeconds(int64_t unix_ms) {
  using namespace std::chrono;
  sys_seconds t = floor<seconds>(sys_time<milliseconds>(milliseconds(unix_ms)));
  sys_days day = floor<days>(t);
  year_month_day ymd(day);
  hh_mm_ss hms(t - day);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return buf;
}

Result<std::optional<ExpiryTime>> ParseExpiry(const std::string& text) {
  using Expiry = std::optional<ExpiryTime>;
  if (text.empty()) return Expiry();
  auto t = ParseRFC3339(text);
  if (!t.ok()) return Errorf("invite: срок %q не разбирается: %w", text, t.error());
  return Expiry(*t);
}

}  // namespace vox::invite::internal
