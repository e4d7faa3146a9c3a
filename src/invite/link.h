// Reading invite links: the scheme and bare forms carrying a base64 JSON
// payload, and the web form with the chat id in the path and the rest in
// query keys. Reading keeps no state and may run on any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace vox::invite {

// The production cost of deriving a key from an invite password.
inline constexpr uint32_t kPasswordIterations = 600000;

// The chat's genesis envelope and its creator's join envelope, carried by a
// link so that the joiner can start the chat before any relay history.
struct Bootstrap {
  std::string Genesis;  // "g"
  std::string Join;     // "j"
};

// The chat's class as carried by links: form.encryption.invite.
struct ClassHint {
  std::string Form;        // "group", "direct" or "channel"
  std::string Encryption;  // "none", "basic" or "enhanced"
  std::string Invite;      // "open" or "closed"

  std::string String() const;
};

// What a link carries. Keys are JSON values or texts (a JSON string).
struct Parsed {
  std::string ChatID;
  std::optional<json::Value> MetaKey;
  std::optional<json::Value> ContentKey;
  std::string PoolSlug;
  std::string PoolKey;
  std::string Server;
  std::string InviteToken;
  std::string InviterPub;
  std::string InviterDID;
  std::string Code;
  std::string Name;
  std::optional<invite::Bootstrap> Bootstrap;
  std::optional<invite::ClassHint> ClassHint;
  std::string PersonalKey;
  std::string PersonalFor;
  int64_t InvitedAtKey = 0;
};

// The record as JSON with its declared names; the optional parts are left
// out when absent.
json::Value ToJSON(const Parsed& p);

using ExpiryTime = std::chrono::sys_time<std::chrono::microseconds>;

// What a link offers before anyone joins.
struct Description {
  std::string ChatID;
  std::string ChatName;
  std::string InviterDID;
  bool Personal = false;
  bool NeedsPassword = false;
  bool CarriesKeys = false;
  std::string ChatType;
  std::string EncryptionMode;
  // Unset when the invite names no expiry. Microseconds reach any year a
  // link may name (far-future expiries such as 9999 stand for "never").
  std::optional<ExpiryTime> ExpiresAt;
};

// Fixed errors, compared by identity.
extern const Error ErrInviteExpired;    // "invite: срок приглашения вышел"
extern const Error ErrPersonalForOther; // "invite: личное приглашение выдано другому"
// A chat id that holds control characters; such ids would become
// configuration keys and routing slugs.
extern const Error ErrBadChatID;

Result<Parsed> Parse(std::string_view link);

// What Describe takes the time from; absent means the system clock.
using Clock = std::function<std::chrono::system_clock::time_point()>;

// reader_did may be empty (no personal check); password may be empty (a
// locked link then reports only that it needs one). iterations is the
// password key derivation cost; only tests pass anything but the default.
// An expiry is checked against now.
Result<Description> Describe(std::string_view link, std::string_view password,
                             std::string_view reader_did,
                             uint32_t iterations = kPasswordIterations,
                             const Clock& now = nullptr);

std::optional<ClassHint> ParseClassHint(std::string_view text);
std::optional<Bootstrap> ParseBootstrap(std::string_view text);

// A key value as links carry it: JSON when it begins with "{", else JSON
// from base64url without fill when that gives bytes beginning with "{",
// else the text itself (as a JSON string).
json::Value decodeKey(std::string_view value);

}  // namespace vox::invite
