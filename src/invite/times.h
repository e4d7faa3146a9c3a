// Time texts of invites: RFC 3339 expiries and token expiry messages.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "invite/link.h"

namespace vox::invite::internal {

// RFC 3339 with an optional fraction of a second and a "Z" or ±hh:mm zone.
// Years 0000 to 9999; the fraction is kept to the microsecond.
Result<ExpiryTime> ParseRFC3339(std::string_view text);

// Unix milliseconds as RFC 3339 in UTC to the second ("2024-01-02T03:04:05Z").
std::string FormatRFC3339UTCSeconds(int64_t unix_ms);

// An invite's expiry text: unset when empty, else its time.
Result<std::optional<ExpiryTime>> ParseExpiry(const std::string& text);

}  // namespace vox::invite::internal
