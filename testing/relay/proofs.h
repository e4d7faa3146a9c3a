// What the relay checks, computed here with its own few lines rather than
// with the node's functions, so that a fault in the node's code is not
// mirrored by the relay that tests it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vox::standin {

// 64 lower-case hex digits of SHA-256 over slug then key.
std::string PlainPoolID(std::string_view slug, std::string_view key);
// "__v" and the first 16 hex digits of SHA-256 over the key text.
std::string VaultSlugOf(std::string_view keyText);
// Host text as the node binds it into a proof: lower case, ":443" and ":80"
// dropped.
std::string NormalHost(std::string_view host);
// label, 0x00, host, 0x00, challenge.
std::string BoundMessage(std::string_view label, std::string_view host,
                         std::string_view challenge);
// Whether proof is the HMAC-SHA-256 of message under key, in lower-case hex.
bool PlainProofHolds(std::string_view key, std::string_view message, std::string_view proof);
// Whether proof (base64url of r||s) signs message under the SubjectPublicKeyInfo
// in base64url that follows "vlt:" in a vault pool id.
bool VaultProofHolds(std::string_view keyText, std::string_view message, std::string_view proof);
// Whether the key text of a vault pool id is a P-256 public key.
bool VaultKeyParses(std::string_view keyText);
// Leading zero bits of SHA-256 over "vox:knock:v1:" chat ":" epoch ":"
// hex SHA-256 of e ":" nonce.
int KnockWorkBits(std::string_view chat, int64_t epoch, std::string_view e,
                  std::string_view nonce);

}  // namespace vox::standin
