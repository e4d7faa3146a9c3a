// The raw cryptographic building blocks of vox. Every other component reaches
// OpenSSL only through these functions and key objects; no OpenSSL type shows
// in this header. Bytes travel as std::string.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vox::crypto {

// Secure random bytes from the platform's generator.
Result<std::string> RandomBytes(size_t n);
// Random bytes that must never repeat but are no secret (GCM nonces, which
// travel beside their ciphertext), at most kNonceSupply: taken from a
// supply of the calling thread, drawn from the platform's generator
// kNonceSupply bytes at a time, as the generator's cost is per call, not
// per byte. A fork empties the supply in the child, so that parent and
// child never hand out the same bytes.
inline constexpr size_t kNonceSupply = 480;
Result<std::string> NonceBytes(size_t n);

// SHA-256 digest, 32 raw bytes.
std::string SHA256(std::string_view data);
// HMAC-SHA-256, 32 raw bytes.
std::string HMACSHA256(std::string_view key, std::string_view message);
// HKDF-SHA-256 (extract and expand). At most 255*32 bytes of output.
Result<std::string> HKDFSHA256(std::string_view secret, std::string_view salt,
                               std::string_view info, size_t length);
// PBKDF2 with HMAC-SHA-256.
Result<std::string> PBKDF2SHA256(std::string_view password, std::string_view salt,
                                 uint32_t iterations, size_t length);

// AES-GCM with a 16-byte tag appended to the ciphertext. The key is 16 or 32
// bytes (AES-128 or AES-256); the nonce is any non-empty length, 12 being the
// usual one. Open fails when the tag does not match (wrong key, nonce, AAD or
// altered ciphertext).
Result<std::string> SealAESGCM(std::string_view key, std::string_view nonce,
                               std::string_view plaintext, std::string_view aad = {});
Result<std::string> OpenAESGCM(std::string_view key, std::string_view nonce,
                               std::string_view sealed, std::string_view aad = {});
// SealAESGCM that appends the sealed bytes to out, behind what it holds (a
// nonce, say), instead of into a string of their own; on failure out is as
// it was.
Error SealAESGCMAppend(std::string_view key, std::string_view nonce, std::string_view plaintext,
                       std::string& out, std::string_view aad = {});
// OpenAESGCM that appends the plaintext to out, so that many chunks open
// into one buffer; on failure out is as it was.
Error OpenAESGCMAppend(std::string_view key, std::string_view nonce, std::string_view sealed,
                       std::string& out, std::string_view aad = {});

// Key import failures that callers tell apart by identity.
extern const Error ErrNotECDSAPrivateKey;  // "not an ecdsa private key"
extern const Error ErrNotECDSAPublicKey;   // "not an ecdsa public key"
extern const Error ErrNotP256;             // "not P-256"

inline constexpr size_t kGCMNonceSize = 12;
inline constexpr size_t kGCMTagSize = 16;
inline constexpr size_t kP256PointSize = 65;      // 0x04 || X || Y
inline constexpr size_t kP256SPKISize = 91;       // SubjectPublicKeyInfo DER
inline constexpr size_t kP256ScalarSize = 32;
inline constexpr size_t kP256SignatureSize = 64;  // r || s

// A P-256 public key. Cheap to copy (shared, immutable); safe to use from
// many threads at once. A default-constructed key is empty.
class PublicKey {
 public:
  PublicKey();
  ~PublicKey();
  PublicKey(const PublicKey&);
  PublicKey& operator=(const PublicKey&);
  PublicKey(PublicKey&&) noexcept;
  PublicKey& operator=(PublicKey&&) noexcept;

  // From SubjectPublicKeyInfo DER. Errors name why: "parse spki: ...",
  // "not an ecdsa public key", "not P-256". The point must lie on the curve
  // and be written uncompressed: the text of a key is its 91 DER bytes.
  static Result<PublicKey> FromSPKI(std::string_view der);
  // From a raw uncompressed point (65 bytes, 0x04 || X || Y) on P-256.
  static Result<PublicKey> FromPoint(std::string_view point);

  bool empty() const { return impl_ == nullptr; }
  // The 91-byte SubjectPublicKeyInfo DER: named curve, uncompressed point.
  std::string SPKI() const;
  // The 65-byte uncompressed point.
  std::string Point() const;
  // Whether sig (raw 64-byte r || s) is a valid ECDSA signature over
  // SHA-256(message). A signature of the wrong length answers false; use
  // the text forms in crypto.h for the length error.
  bool Verify(std::string_view message, std::string_view sig) const;

  struct Impl;

 private:
  friend class PrivateKey;
  explicit PublicKey(std::shared_ptr<const Impl> impl);
  std::shared_ptr<const Impl> impl_;
};

// A P-256 private key. Cheap to copy (shared, immutable); safe to use from
// many threads at once. A default-constructed key is empty.
class PrivateKey {
 public:
  PrivateKey();
  ~PrivateKey();
  PrivateKey(const PrivateKey&);
  PrivateKey& operator=(const PrivateKey&);
  PrivateKey(PrivateKey&&) noexcept;
  PrivateKey& operator=(PrivateKey&&) noexcept;

  // A fresh random key.
  static Result<PrivateKey> Generate();
  // From PKCS#8 PrivateKeyInfo DER; the inner ECPrivateKey may carry or
  // leave out its parameters and public key. The public key is derived
  // from the secret number; one carried in the encoding is ignored. Errors:
  // "parse pkcs8: ...", "not an ecdsa private key", "not P-256".
  static Result<PrivateKey> FromPKCS8(std::string_view der);
  // From the secret number as 32 big-endian bytes, 1 <= d < n.
  static Result<PrivateKey> FromScalar(std::string_view scalar);

  bool empty() const { return impl_ == nullptr; }
  // PKCS#8 PrivateKeyInfo DER (inner ECPrivateKey with the public key and
  // without repeated parameters), 138 bytes.
  std::string PKCS8() const;
  // The secret number, 32 big-endian bytes.
  std::string Scalar() const;
  PublicKey Public() const;

  // ECDSA over SHA-256(message) with a fresh random nonce; raw 64-byte r || s.
  Result<std::string> Sign(std::string_view message) const;
  // ECDH: the 32-byte X coordinate of the shared point.
  Result<std::string> ECDH(const PublicKey& peer) const;

  struct Impl;

 private:
  explicit PrivateKey(std::shared_ptr<const Impl> impl);
  std::shared_ptr<const Impl> impl_;
};

// ECDSA signature forms: raw 64 bytes (r || s, each 32 bytes big-endian) and
// DER (SEQUENCE of two INTEGERs). FromDER is strict: non-minimal or BER
// encodings, negative numbers and numbers wider than 32 bytes are refused.
Result<std::string> SignatureToDER(std::string_view raw);
Result<std::string> SignatureFromDER(std::string_view der);

// Overwrites n bytes at p in a way the compiler does not drop: for secrets
// that leave memory.
void WipeBytes(void* p, size_t n);

// Equality of two byte strings in time independent of where they differ.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace vox::crypto
