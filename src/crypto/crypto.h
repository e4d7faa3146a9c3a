// The node's cryptographic operations and their text forms: the sealed text
// of AES-256-GCM, P-256 key texts (standard base64 of PKCS#8 and of
// SubjectPublicKeyInfo), signature texts (standard base64 of raw r || s over
// SHA-256), hex digests, Base58, opaque ids, and the shapes in which a chat's
// AES key may arrive.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "crypto/primitives.h"

namespace vox::crypto {

// AES-GCM text form: standard base64 of a random 12-byte nonce followed by
// the ciphertext and its 16-byte tag; no additional data; 32-byte key.
Result<std::string> EncryptAESGCM(std::string_view plaintext, std::string_view key);
Result<std::string> DecryptAESGCM(std::string_view text, std::string_view key);

// 32 random bytes.
Result<std::string> GenerateAES256Key();

// A P-256 key pair as texts.
struct P256KeyPair {
  std::string priv;  // standard base64 of PKCS#8 DER
  std::string pub;   // standard base64 of SubjectPublicKeyInfo DER
};
Result<P256KeyPair> GenerateP256KeyPair();

// Key texts to key objects. Parsed keys are kept in small bounded caches,
// found by a digest of their text, since importing a key costs more than
// using it.
Result<PrivateKey> ParseP256Private(std::string_view text);
Result<PublicKey> ParseP256Public(std::string_view text);

// A private key text read by parse, through the same cache: for readers
// that take key texts in other forms. domain names the reader, so that a
// text one reader accepts is never handed to another from the cache; only
// keys that parsed are kept, and parse's errors come back as they are.
Result<PrivateKey> CachedPrivateKey(std::string_view domain, std::string_view text,
                                    Result<PrivateKey> (*parse)(std::string_view));
// Lookups of the private-key cache that found their key (for tests).
uint64_t TEST_PrivateKeyCacheHits();

// Signature text of SHA-256(message) under the private key text.
Result<std::string> SignP256(std::string_view private_key, std::string_view message);
// Whether the signature text holds for message under the public key text. A
// well-formed signature that does not match answers false without error.
Result<bool> VerifyP256(std::string_view public_key, std::string_view message,
                        std::string_view signature);

// r and s (big-endian, at most 32 significant bytes each) as the 64-byte
// raw signature, each left-filled with zeros. A wider number gives "".
std::string encodeRawSignature(std::string_view r, std::string_view s);

// Lower-case hex of SHA-256 over data.
std::string SHA256Hex(std::string_view data);
// Lower-case hex of HMAC-SHA-256 with the key text's bytes as key.
std::string HMACSHA256Hex(std::string_view key, std::string_view message);

// Base58 with the Bitcoin alphabet; each leading zero byte becomes "1".
std::string Base58Encode(std::string_view bytes);

// 16 random bytes as 32 lower-case hex digits.
Result<std::string> OpaqueID();

// The 32 bytes of an AES key in any of the shapes it arrives in: raw base64
// text (standard with or without fill, or base64url without fill), a JSON
// Web Key object or its JSON text, either possibly nested under "key". A
// null value is "nil key".
Result<std::string> ExtractAES256Key(std::string_view key);
Result<std::string> ExtractAES256Key(const json::Value& key);
inline Result<std::string> ExtractAES256Key(const std::string& key) {
  return ExtractAES256Key(std::string_view(key));
}
inline Result<std::string> ExtractAES256Key(const char* key) {
  return ExtractAES256Key(std::string_view(key));
}

// The JSON Web Key object of a 32-byte AES key:
// {"kty":"oct","k":<base64url, no fill>,"alg":"A256GCM","key_ops":["encrypt","decrypt"],"ext":true}
Result<json::Value> EncodeAES256AsJWK(std::string_view key);

// The key's epoch: its positive "version", else 1. Never fails.
int64_t KeyEpoch(std::string_view key);
int64_t KeyEpoch(const json::Value& key);
inline int64_t KeyEpoch(const std::string& key) { return KeyEpoch(std::string_view(key)); }
inline int64_t KeyEpoch(const char* key) { return KeyEpoch(std::string_view(key)); }

// 12 hex digits naming a key text ("нет" for an empty one).
std::string KeyFingerprint(std::string_view key);

}  // namespace vox::crypto
