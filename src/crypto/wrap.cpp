/*
 * Wraps a message key for one recipient and opens it again. Wrapping makes a one-time P-256 key
 * pair, runs ECDH with the recipient's hot key, stretches the shared secret through HKDF and seals
 * the key with AES-GCM. The blob carries the one-time public point and the nonce in front of the
 * sealed bytes, so unwrapping can repeat the same steps from the other side. A blinded id,
 * computed alike on both sides, tells whose entry it is.
 */
#include "crypto/wrap.h"

#include "base/encoding.h"
#include "crypto/crypto.h"
#include "crypto/primitives.h"

namespace vox::crypto {
namespace {

// Salt and info are part of the wire format: changing either gives another wrapping key, and blobs
// already written no longer open.
constexpr std::string_view kWrapSalt = "mox-pin-dusk-glow-q7";
constexpr std::string_view kWrapInfo = "vox-wrap-v3";
// Ephemeral point, then the nonce; the sealed key follows.
constexpr size_t kNonceAt = kP256PointSize;
// 65 + 12 = 77, the offset of the first sealed byte.
constexpr size_t kSealedAt = kNonceAt + kGCMNonceSize;

const Error kErrBlindKidMismatch = Error::New("blind kid mismatch: запись не наша");

Result<std::string> deriveWrappingKey(std::string_view shared) {
  return HKDFSHA256(shared, kWrapSalt, kWrapInfo, 32);
}

Result<PublicKey> parseECDHPublic(std::string_view text) { return ParseP256Public(text); }
Result<PrivateKey> parseECDHPrivate(std::string_view text) { return ParseP256Private(text); }

}  // namespace

// A SHA-256 hex text has 64 digits, so the cut starts at 56. The envelope id is hashed in so that
// one DID does not show the same id in every envelope.
std::string BlindKid(std::string_view did, std::string_view envelope_id) {
  std::string input;
  input.reserve(did.size() + envelope_id.size());
  input.append(did);
  input.append(envelope_id);
  return SHA256Hex(input).substr(64 - 8);
}

Result<RecipientKey> WrapKeyForRecipient(std::string_view key, std::string_view did,
                                         std::string_view hot_public_key,
                                         std::string_view envelope_id) {
  if (key.size() != 32) return Errorf("key must be 32 bytes, got %d", key.size());
  auto recipient = parseECDHPublic(hot_public_key);
  if (!recipient.ok()) return Errorf("recipient hot key: %w", recipient.error());
  // A new pair for each call gives each entry its own wrapping key; the private half is dropped on
  // return.
  auto eph = PrivateKey::Generate();
  if (!eph.ok()) return Errorf("ephemeral key: %w", eph.error());
  auto shared = eph->ECDH(*recipient);
  if (!shared.ok()) return Errorf("ecdh: %w", shared.error());
  auto wk = deriveWrappingKey(*shared);
  if (!wk.ok()) return Errorf("hkdf: %w", wk.error());
  auto nonce = NonceBytes(kGCMNonceSize);
  if (!nonce.ok()) return Errorf("iv: %w", nonce.error());
  auto sealed = SealAESGCM(*wk, *nonce, key);
  if (!sealed.ok()) return Errorf("new cipher: %w", sealed.error());
  // This order must match kNonceAt and kSealedAt, by which unwrapping slices the blob.
  std::string blob = eph->Public().Point();
  blob += *nonce;
  blob += *sealed;
  return RecipientKey{BlindKid(did, envelope_id), Base64StdEncode(blob)};
}

Result<std::string> UnwrapKeyForRecipient(std::string_view d, std::string_view k,
                                          std::string_view did,
                                          std::string_view hot_private_key,
                                          std::string_view envelope_id) {
  // Checked first, so an entry for someone else costs no decoding or key work.
  if (!ConstantTimeEqual(BlindKid(did, envelope_id), d)) return kErrBlindKidMismatch;
  auto blob = Base64StdDecode(k);
  if (!blob.ok()) return Errorf("decode k: %w", blob.error());
  // Refuses 76 bytes or fewer; below 77 the substr at kSealedAt would throw.
  if (blob->size() <= kSealedAt - 1) return Errorf("k blob too short: %d", blob->size());
  std::string_view b = *blob;
  auto eph = PublicKey::FromPoint(b.substr(0, kP256PointSize));
  if (!eph.ok()) return Errorf("ephemeral pub: %w", eph.error());
  auto own = parseECDHPrivate(hot_private_key);
  if (!own.ok()) return Errorf("own hot key: %w", own.error());
  // The own private key with the one-time public point gives the same secret as the sender's
  // reversed pairing.
  auto shared = own->ECDH(*eph);
  if (!shared.ok()) return Errorf("ecdh: %w", shared.error());
  auto wk = deriveWrappingKey(*shared);
  if (!wk.ok()) return Errorf("hkdf: %w", wk.error());
  auto key = OpenAESGCM(*wk, b.substr(kNonceAt, kGCMNonceSize), b.substr(kSealedAt));
  if (!key.ok()) return Errorf("unwrap: %w", key.error());
  return std::move(*key);
}

}  // namespace vox::crypto
