// "invite.describe": what an invite link offers, with or without a profile.
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "invite/link.h"
#include "rerave/commands/command_table.h"

namespace vox::rerave {

// The reply code of an invite failure: "bad_password", "invite_foreign" or
// "invite_expired" for the fixed invite failures, else fallback.
std::string_view inviteRefusalCode(const Error& err, std::string_view fallback);

// The booleans always; the texts when not empty; "expiresAt" as RFC 3339
// when the invite has an expiry.
json::Value inviteDescription(const invite::Description& d);

void inviteDescribe(const commandCall& c);

}  // namespace vox::rerave
