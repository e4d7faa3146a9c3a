// Signatures of the facade exchange: ECDSA P-256 over SHA-256 of a label
// followed by byte parts, written in P1363 form (r then s, 32 bytes each,
// big-endian) as standard base64. The node signs its ephemeral point for the
// hello; a registered client signs both ephemeral points to prove itself.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "base/error.h"
#include "crypto/primitives.h"

namespace vox::rerave {

// SHA-256 over the label's bytes, then each part's, with no separator and no
// length prefixes.
std::string signDigest(std::string_view label, std::initializer_list<std::string_view> parts);

// Always 88 characters: r and s are left-padded to 32 bytes each. Error:
// "rerave: подпись: %w".
Result<std::string> signP1363(const crypto::PrivateKey& key, std::string_view label,
                              std::initializer_list<std::string_view> parts);

// False, never an error, when the key text is not a P-256 SubjectPublicKeyInfo
// in standard base64, when the signature is not standard base64 or not
// exactly 64 bytes once decoded, or when it does not verify.
bool verifyP1363(std::string_view public_key, std::string_view signature,
                 std::string_view label, std::initializer_list<std::string_view> parts);

// The two digests of the exchange: the node's over its ephemeral point, and
// a registered client's over the node's point, then the client key bytes
// exactly as it sent them in "session.open".
std::string nodeSignatureDigest(std::string_view node_point);
std::string clientSignatureDigest(std::string_view node_point, std::string_view client_key);

Result<std::string> signNodeExchange(const crypto::PrivateKey& node_key,
                                     std::string_view node_point);
bool verifyNodeExchange(std::string_view node_key, std::string_view signature,
                        std::string_view node_point);
Result<std::string> signClientExchange(const crypto::PrivateKey& client_key,
                                       std::string_view node_point,
                                       std::string_view client_key_bytes);
bool verifyClientExchange(std::string_view client_key, std::string_view signature,
                          std::string_view node_point, std::string_view client_key_bytes);

}  // namespace vox::rerave
