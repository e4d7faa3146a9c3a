// Sealing a 32-byte message key to one device's hot public key, so that only
// the listed devices of an enhanced-encryption chat can open a message.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vox::crypto {

// One entry of an envelope's "k" list.
struct RecipientKey {
  std::string D;  // "d": blinded key id
  std::string K;  // "k": wrapped key blob, standard base64
};

// The last 8 hex digits of SHA-256 over the DID followed by the envelope id.
std::string BlindKid(std::string_view did, std::string_view envelope_id);

// key: 32 bytes; hot_public_key: standard base64 SubjectPublicKeyInfo.
Result<RecipientKey> WrapKeyForRecipient(std::string_view key, std::string_view did,
                                         std::string_view hot_public_key,
                                         std::string_view envelope_id);

// d, k: the entry's fields; hot_private_key: standard base64 PKCS#8. An entry
// meant for another device fails with "blind kid mismatch: запись не наша".
Result<std::string> UnwrapKeyForRecipient(std::string_view d, std::string_view k,
                                          std::string_view did,
                                          std::string_view hot_private_key,
                                          std::string_view envelope_id);

}  // namespace vox::crypto
