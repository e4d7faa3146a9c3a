// The facade's long-lived ECDSA P-256 key "node.key", with which the node
// signs its half of every session exchange, and the key texts and ids by
// which clients are known.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "crypto/primitives.h"

namespace vox::rerave {

inline constexpr std::string_view kNodeKeyFile = "node.key";

// Reads "node.key" of the data directory; a missing file is not an error but
// makes a new key (newNodeKey). Errors: "rerave: ключ узла не прочитан: %w",
// "rerave: ключ узла не разбирается: %w", "rerave: ключ узла не PKCS8: %w",
// "rerave: ключ узла не ECDSA P-256".
Result<crypto::PrivateKey> loadNodeKey(const std::string& data_dir);

// A fresh key written as standard base64 of its PKCS#8 DER to "node.key"
// (mode 0600), the data directory made first with its parents (mode 0700).
// Errors: "rerave: ключ узла: %w", "rerave: каталог данных: %w",
// "rerave: ключ узла не записан: %w".
Result<crypto::PrivateKey> newNodeKey(const std::string& data_dir);

// Standard base64 of the public key's SubjectPublicKeyInfo DER: the node key
// as the hello carries it.
std::string publicSPKI(const crypto::PrivateKey& key);

// A client or device key text: standard base64 of an ECDSA P-256
// SubjectPublicKeyInfo. Errors: "ключ не разбирается: %w",
// "ключ не SPKI: %w", "ключ не ECDSA P-256".
Result<crypto::PublicKey> parseECDSAKey(std::string_view text);

// 16 lower-case hex digits: the first 8 bytes of SHA-256 over the key text as
// the client sent it. Two spellings of one key are two clients.
std::string clientID(std::string_view key_text);

}  // namespace vox::rerave
