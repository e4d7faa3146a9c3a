// Password-locked invites: the whole invite sealed under a key derived from
// a password passed on by another way, carried by a link that says only
// "locked".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "invite/link.h"

namespace vox::invite {

// Fixed error, compared by identity: the blob does not open with the password.
extern const Error ErrWrongPassword;  // "invite: пароль не подходит"

struct SealedPoolHints {
  std::string ServerURL;  // "serverUrl"
};

// The invite inside a password blob.
struct SealedInvite {
  std::string ChatID;
  std::string ChatName;
  json::Value MetaKey;  // null: none
  json::Value ChatKey;  // null: none
  std::string CreatedBy;
  std::string CreatedAt;
  std::string InviteToken;
  std::string InviterHot;
  std::string PoolSlug;
  std::string PoolKey;
  std::optional<SealedPoolHints> PoolHints;
  // The dotted class hint; written as "classHint" only when it reads.
  std::string ClassHint;
  bool Password = false;
};

// The JSON text of a sealed invite, keys in their fixed order.
Result<std::string> MarshalSealedInvite(const SealedInvite& inv);

// iterations: the password key derivation cost; only tests pass anything
// but the default.
Result<std::string> SealWithPassword(std::string_view plaintext, std::string_view password,
                                     uint32_t iterations = kPasswordIterations);
Result<std::string> OpenWithPassword(std::string_view blob, std::string_view password,
                                     uint32_t iterations = kPasswordIterations);

Result<std::string> BuildPasswordLink(std::string_view base_url, std::string_view password,
                                      SealedInvite inv,
                                      uint32_t iterations = kPasswordIterations);
Result<Parsed> ParseWithPassword(std::string_view link, std::string_view password,
                                 uint32_t iterations = kPasswordIterations);

// What a password blob describes, with the DID the invite is personal for
// (kept from callers; Describe checks it against the reader).
struct SealedDescription {
  Description description;
  std::string personal_for;
};
Result<SealedDescription> describeSealed(std::string_view blob, std::string_view password,
                                         uint32_t iterations = kPasswordIterations);

}  // namespace vox::invite
