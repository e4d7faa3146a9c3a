// Invite tokens: the inviter's signed statement that the bearer may take a
// seat in one chat. The signature covers the compact JSON of {c, i, ts, exp}
// as the default JSON writer produces it ("exp" left out when 0).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vox::invite {

struct Token {
  std::string ChatID;
  std::string InviterDID;
  int64_t TS = 0;   // Unix milliseconds
  int64_t Exp = 0;  // Unix milliseconds; 0: never expires
};

// The signed bytes of a token's payload.
Result<std::string> MarshalTokenPayload(const Token& t);

// A token for chat_id by inviter_did, stamped now, never expiring.
Result<std::string> CreateToken(std::string_view chat_id, std::string_view inviter_did,
                                std::string_view inviter_hot_private);
// The token's fields; the signature is not checked.
Result<Token> ParseTokenUnverified(std::string_view token);
// Checks the chat binding, the signature under the inviter's hot public key
// and the expiry against now_ms (Unix milliseconds; an expiry equal to it
// still passes).
Result<Token> VerifyToken(std::string_view token, std::string_view expected_chat_id,
                          std::string_view inviter_hot_public, int64_t now_ms);

}  // namespace vox::invite
