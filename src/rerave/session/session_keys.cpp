/*
 * Turns one shared secret into two AES-256-GCM keys, one for each direction, and seals and opens
 * session frames with them. The nonce comes from a counter kept on each side and not sent with the
 * frame, so frames of one direction must be opened in the order they were sealed, with none
 * skipped.
 */
#include "rerave/session/session_keys.h"

#include <utility>

#include "base/encoding.h"
#include "crypto/primitives.h"

namespace vox::rerave {

namespace {

constexpr size_t kKeySize = 32;

Result<std::shared_ptr<sessionKeys>> arrange(std::string_view shared, std::string_view open_label,
                                             std::string_view seal_label) {
  VOX_ASSIGN_OR_RETURN(Aead open, aeadFor(shared, open_label));
  VOX_ASSIGN_OR_RETURN(Aead seal, aeadFor(shared, seal_label));
  return std::make_shared<sessionKeys>(std::move(open), std::move(seal));
}

}  // namespace

// The label alone separates keys derived from the same secret.
Result<std::string> sessionKeyBytes(std::string_view shared, std::string_view label) {
  return crypto::HKDFSHA256(shared, {}, label, kKeySize);
}

// Writes the counter big-endian into bytes 4 to 11 and leaves the first four zero: 258 gives byte
// 10 = 1 and byte 11 = 2.
std::string frameNonce(uint64_t counter) {
  std::string nonce(crypto::kGCMNonceSize, '\0');
  for (int i = 0; i < 8; ++i) {
    nonce[11 - i] = static_cast<char>(counter & 0xff);
    counter >>= 8;
  }
  return nonce;
}

Result<Aead> Aead::New(std::string key) {
  if (key.size() != kKeySize) {
    return Errorf("aes-256-gcm: key of %d bytes, want %d", key.size(), kKeySize);
  }
  return Aead(std::move(key));
}

// A counter must never repeat under one key, as GCM breaks on a reused nonce; the caller advances
// it.
Result<std::string> Aead::seal(uint64_t counter, std::string_view plaintext) const {
  return crypto::SealAESGCM(key_, frameNonce(counter), plaintext);
}

Result<std::string> Aead::open(uint64_t counter, std::string_view sealed) const {
  return crypto::OpenAESGCM(key_, frameNonce(counter), sealed);
}

Result<Aead> aeadFor(std::string_view shared, std::string_view label) {
  VOX_ASSIGN_OR_RETURN(std::string key, sessionKeyBytes(shared, label));
  return Aead::New(std::move(key));
}

Result<std::shared_ptr<sessionKeys>> sessionKeys::forNode(std::string_view shared) {
  return arrange(shared, kClientToNodeLabel, kNodeToClientLabel);
}

// Mirrors forNode, so what one side seals the other opens.
Result<std::shared_ptr<sessionKeys>> sessionKeys::forClient(std::string_view shared) {
  return arrange(shared, kNodeToClientLabel, kClientToNodeLabel);
}

Result<std::string> sessionKeys::sealFrame(std::string_view plaintext) {
  // Held across sealing and counting, so two threads cannot share a nonce.
  std::lock_guard lock(sendMu_);
  VOX_ASSIGN_OR_RETURN(std::string sealed, seal_.seal(sendSeq_, plaintext));
  ++sendSeq_;
  return Base64StdEncode(sealed);
}

Result<std::string> sessionKeys::openSealed(std::string_view sealed) {
  std::lock_guard lock(recvMu_);
  VOX_ASSIGN_OR_RETURN(std::string plain, open_.open(recvSeq_, sealed));
  // Reached only on success: a rejected frame leaves the counter alone, and a repeated one fails.
  ++recvSeq_;
  return plain;
}

Result<std::string> sessionKeys::openFrame(std::string_view text) {
  auto sealed = Base64StdDecode(text);
  if (!sealed.ok()) return Errorf("rerave: кадр не разбирается: %w", sealed.error());
  auto plain = openSealed(*sealed);
  if (!plain.ok()) return Errorf("rerave: кадр не расшифровался: %w", plain.error());
  return plain;
}

uint64_t sessionKeys::sendSeq() const {
  std::lock_guard lock(sendMu_);
  return sendSeq_;
}

uint64_t sessionKeys::recvSeq() const {
  std::lock_guard lock(recvMu_);
  return recvSeq_;
}

}  // namespace vox::rerave
