// The sealed channel of a facade session, the same on both ends: two
// direction keys derived from one ECDH secret, and a counter per direction
// that names each frame's nonce. Every frame after the exchange travels as
// standard base64 of its AES-256-GCM output (ciphertext then tag), sealed
// under the nonce of four zero bytes and the counter as 64-bit big-endian,
// with no additional data.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vox::rerave {

// HKDF info labels of the two directions.
inline constexpr std::string_view kClientToNodeLabel = "vox-rerave/1 c2n";
inline constexpr std::string_view kNodeToClientLabel = "vox-rerave/1 n2c";

// HKDF-SHA-256 of the shared secret with an empty salt and the label as
// info, 32 bytes: the key of one direction.
Result<std::string> sessionKeyBytes(std::string_view shared, std::string_view label);

// The 12-byte nonce of the frame with this counter.
std::string frameNonce(uint64_t counter);

// AES-256-GCM under one direction key, with the frame nonces above.
class Aead {
 public:
  // Refuses a key that is not 32 bytes.
  static Result<Aead> New(std::string key);

  Result<std::string> seal(uint64_t counter, std::string_view plaintext) const;
  Result<std::string> open(uint64_t counter, std::string_view sealed) const;

 private:
  explicit Aead(std::string key) : key_(std::move(key)) {}
  std::string key_;
};

// sessionKeyBytes, then Aead::New.
Result<Aead> aeadFor(std::string_view shared, std::string_view label);

// One session's keys and counters. The node opens with the client-to-node
// key and seals with the node-to-client one; a client the other way round.
// Safe to use from several threads; the writer that seals must also hold
// its own write lock across sealing and sending, so that counter order is
// wire order.
class sessionKeys {
 public:
  sessionKeys(Aead open, Aead seal) : open_(std::move(open)), seal_(std::move(seal)) {}
  sessionKeys(const sessionKeys&) = delete;
  sessionKeys& operator=(const sessionKeys&) = delete;

  // Both direction keys from the shared secret, arranged for the node's
  // side or for a client's.
  static Result<std::shared_ptr<sessionKeys>> forNode(std::string_view shared);
  static Result<std::shared_ptr<sessionKeys>> forClient(std::string_view shared);

  // Seals under the next send counter and answers the base64 text. The
  // counter moves only when sealing succeeded, so a frame that was never
  // made does not leave a gap the peer would stumble on.
  Result<std::string> sealFrame(std::string_view plaintext);

  // Opens raw GCM output under the next receive counter. The counter moves
  // only on success: a frame that fails leaves it, and the next frame must
  // still carry the expected counter. Errors come back unchanged.
  Result<std::string> openSealed(std::string_view sealed);

  // The node's reading of an "enc" text: base64, then openSealed. Errors:
  // "rerave: кадр не разбирается: %w", "rerave: кадр не расшифровался: %w".
  Result<std::string> openFrame(std::string_view text);

  uint64_t sendSeq() const;
  uint64_t recvSeq() const;

 private:
  const Aead open_;
  const Aead seal_;
  // One lock per direction, each held across its counter's use, so the
  // reader never waits behind a large frame being sealed.
  mutable std::mutex sendMu_;  // guards sendSeq_
  uint64_t sendSeq_ = 0;
  mutable std::mutex recvMu_;  // guards recvSeq_
  uint64_t recvSeq_ = 0;
};

}  // namespace vox::rerave
