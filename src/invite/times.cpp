/*
 * Converts invite times between RFC 3339 text and numeric times. ParseExpiry adds the "no expiry"
 * case on top of ParseRFC3339; the formatter works the other way, from Unix milliseconds.
 */
#include "invite/times.h"

#include <cstdio>

#include "base/format.h"
#include "base/timefmt.h"

namespace vox::invite::internal {

// The division cuts rather than rounds: 999999999 ns becomes 999999 µs.
Result<ExpiryTime> ParseRFC3339(std::string_view s) {
  VOX_ASSIGN_OR_RETURN(RFC3339Fields f, ReadRFC3339(s));
  // Microseconds hold every four-digit year.
  return ExpiryTime(std::chrono::seconds(f.unix_sec) +
                    std::chrono::microseconds(f.nano / 1000));
}

std::string FormatRFC3339UTCSeconds(int64_t unix_ms) {
  using namespace std::chrono;
  // floor rounds towards the past also before 1970: -1 ms gives 1969-12-31T23:59:59Z, and the time
  // of day below stays non-negative.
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
  // An empty text is a success without a value, not an error.
  if (text.empty()) return Expiry();
  auto t = ParseRFC3339(text);
  if (!t.ok()) return Errorf("invite: срок %q не разбирается: %w", text, t.error());
  return Expiry(*t);
}

}  // namespace vox::invite::internal
