// The node's side of a facade session's key agreement: the connection's
// ephemeral key, the direction keys derived from a client's "session.open",
// and the proof sealed in it. The frames themselves are sealed and opened by
// sessionKeys (rerave/session), which the clients share.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "crypto/primitives.h"
#include "rerave/session/session_keys.h"

namespace vox::rerave {

// The client naming itself in a proof.
struct proofClient {
  std::string Name;    // "name"
  std::string Key;     // "key": standard base64 of its P-256 SubjectPublicKeyInfo
  std::string Device;  // "device": its device public key, empty when none
};

// The plaintext of the proof a client seals into "session.open". Holds a
// password or PIN: never log it.
struct facadeProof {
  std::string Method;    // "pin", "init", "client", "orphan" or "password"
  std::string ID;        // "id": client id, for "client"
  std::string Sig;       // "sig": client signature, for "client"
  std::string Password;  // "password": for "password" and "init"
  std::string Pin;       // "pin": for "pin"
  std::optional<proofClient> Client;  // "client": absent for "client"
};

// What a good "session.open" key gives: fresh keys with both counters at 0,
// and the client's point exactly as decoded, which its signature covers.
struct derivedSession {
  std::shared_ptr<sessionKeys> keys;
  std::string clientKey;
};

// One connection's ephemeral ECDH key. Every "session.open" on the
// connection agrees with the same key.
class handshake {
 public:
  // The uncompressed point (65 bytes) and its standard base64.
  std::string publicPoint() const { return priv_.Public().Point(); }
  std::string publicText() const;

  // Agrees with the client's ephemeral key text. Errors:
  // "rerave: ключ клиента не разбирается: %w" (base64),
  // "rerave: ключ клиента не годится: %w" (not an uncompressed P-256 point),
  // "rerave: общий секрет: %w", "rerave: вывод ключа: %w", "rerave: шифр: %w".
  Result<derivedSession> derive(std::string_view client_key) const;

 private:
  friend Result<handshake> newHandshake();
  explicit handshake(crypto::PrivateKey priv) : priv_(std::move(priv)) {}
  crypto::PrivateKey priv_;
};

// A fresh ephemeral key. Error: "rerave: эфемерный ключ: %w".
Result<handshake> newHandshake();

// Opens the client's first frame of a session (counter 0 of fresh keys) and
// reads the proof from it. Errors: those of sessionKeys::openFrame, and
// "rerave: доказательство не разбирается: %w".
Result<facadeProof> openProof(sessionKeys& keys, std::string_view text);

}  // namespace vox::rerave
