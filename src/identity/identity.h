// The node owner's long-lived self: a DID derived from the cold key, a
// display name, the hot key that does the daily work (and earlier hot keys,
// so that material wrapped for them still opens), and a few profile fields.
// The cold key vouches for each hot key with a signed ownership statement.
//
// The record has no lock of its own: its owner serialises mutation and
// hands copies to readers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"

namespace vox::identity {

// "identity: приватный hot-ключ не сходится со своим открытым"
extern const Error ErrHotKeyMismatch;

// DID forms.
inline constexpr std::string_view kColdDIDPrefix = "did:vox:avatar-";
inline constexpr std::string_view kLegacyDIDPrefix = "did:vox:bot-";

// Most proofs of earlier hot keys one statement may carry.
inline constexpr size_t kMaxKeyProofs = 16;

// One P-256 key pair as text (standard base64 PKCS#8 / SubjectPublicKeyInfo).
struct KeyPair {
  std::string PrivatePKCS8B64;  // "private_pkcs8_b64"
  std::string PublicSPKIB64;    // "public_spki_b64"

  friend bool operator==(const KeyPair&, const KeyPair&) = default;
};

// A proof that a hot key belonged to a DID.
struct KeyProof {
  std::string Pk;   // "pk": a hot public key text
  std::string Cps;  // "cps": the cold key's signature over the ownership statement

  friend bool operator==(const KeyProof&, const KeyProof&) = default;
};

// The cold public key and its signature over the ownership statement of the
// current hot key.
struct OwnershipProof {
  std::string ColdPublicKey;
  std::string Signature;
};

struct Identity {
  std::string DID;
  std::string Name;
  KeyPair HotKey;
  KeyPair ColdKey;  // may be empty for an identity with a legacy DID
  Time CreatedAt;
  std::string Lang;        // left out of the file when empty
  std::string Image;       // base64 JPEG; left out when empty
  int64_t ImageStamp = 0;  // Unix µs; left out when 0
  std::vector<KeyPair> HotHistory;  // oldest first; left out when empty

  // The identity file: indented JSON, keys in field order, no trailing
  // newline.
  Result<std::string> Encode() const;

  // True when the cold public key is set and the DID derives from it.
  bool IsColdDerivedDID() const;
  // The current hot private key (when set), then the history newest first.
  std::vector<std::string> HotPrivateKeys() const;
  // Whether the public key text is the current hot key or one in history.
  bool KnowsHotKey(std::string_view public_key) const;

  // Adds the pair to the end of the history. False without a check when the
  // key is already known; the pair's mismatch error leaves the record as it
  // was.
  Result<bool> AdoptHotKey(std::string_view private_key, std::string_view public_key);
  // Makes the history entry with that public key current; the previous
  // current pair moves to the end of the history. True when it switched.
  bool SwitchHotKey(std::string_view public_key);
  // Removes the first history entry with that public key.
  void DropHotKey(std::string_view public_key);

  // The cold key's signature over the ownership statement of the DID and
  // the current hot public key.
  Result<OwnershipProof> ProveDIDOwnership() const;

  friend bool operator==(const Identity&, const Identity&) = default;
};

// A new identity; an empty name takes the default display name.
Result<Identity> Generate(std::string_view name);
// Reads an identity file.
Result<Identity> Decode(std::string_view data);

// prefix + Base58 of SHA-256 over the key text's bytes.
std::string DeriveDIDWithPrefix(std::string_view prefix, std::string_view key);
std::string DeriveDIDFromCold(std::string_view cold_public_key);
// "did:vox:bot-" + the first 16 hex digits of SHA-256 over the key text.
std::string DeriveDIDLegacyFromHot(std::string_view hot_public_key);

// No error when the private key's public point is the public key.
Error CheckKeyPair(std::string_view private_key, std::string_view public_key);

// The ownership statement: prefix, DID, ":", hot public key text.
std::string DidOwnershipPayload(std::string_view did, std::string_view hot_public_key);

// The proofs in a decoded JSON list, and whether the list was well formed
// (a list of objects). Non-text "pk"/"cps" values read as empty.
std::pair<std::vector<KeyProof>, bool> ParseKeyProofs(const json::Value& v);

// True only for 1 to 16 proofs with distinct, non-empty keys and signatures,
// a DID derived from the cold key, and every signature valid.
bool VerifyKeyProofs(std::string_view did, std::string_view cold_public_key,
                     const std::vector<KeyProof>& proofs);

}  // namespace vox::identity
