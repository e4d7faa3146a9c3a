// Personal invites: a chat's content key sealed to one invitee's P-256 key,
// carried in a web link's "pkey". New blobs are sealed in the tagged form
// to the invitee's cold key; the untagged form (to a hot key) is still read.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace vox::invite {

// Fixed error, compared by identity also when wrapped: the blob's first
// byte names no known form.
extern const Error ErrPersonalFormat;  // "invite: личное приглашение неизвестного образца"

// Seals plaintext to the public key text; the tagged form.
Result<std::string> SealPersonal(std::string_view plaintext, std::string_view public_key);
// Opens a blob of either form with the private key text.
Result<std::string> OpenPersonal(std::string_view blob, std::string_view private_key);
// The opened content key as a JSON value or text (as links carry keys).
Result<json::Value> OpenPersonalContentKey(std::string_view blob, std::string_view private_key);
// 0 for the tagged form, 1 for the untagged one.
Result<int> PersonalBlobFormat(std::string_view blob);

}  // namespace vox::invite
