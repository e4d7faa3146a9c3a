// The vault key pair derived from a person's cold key (the same on every
// device of that person), its pool names and challenge proof, and the relay
// host text that a pool proof is bound to.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/shared_values.h"

namespace vox::crypto {

// "vault: cold-ключ не разобран"
extern const Error ErrVaultColdKey;

struct VaultKeyPair {
  std::string pub;   // base64url without fill of SubjectPublicKeyInfo DER
  std::string priv;  // base64url without fill of PKCS#8 DER
};

// Deterministic: the same cold private key text always gives the same pair.
Result<VaultKeyPair> DeriveVaultKeyPair(std::string_view cold_private_key);

// "__v" and the first 16 hex digits of SHA-256 over the vault public key text.
std::string VaultSlug(std::string_view vault_public_key);
// "vlt:" and the vault public key text.
std::string VaultPoolID(std::string_view vault_public_key);
// The id of a pool proven by its key: lower-case hex SHA-256 of the slug
// followed by the key.
std::string PoolID(std::string_view slug, std::string_view key);

// base64url without fill of the raw r || s signature of SHA-256(challenge).
Result<std::string> VaultProof(std::string_view challenge, std::string_view vault_private_key);

// The bare host (and any port other than 443 and 80) of a relay address.
std::string NormalizeRelayHost(std::string_view address);

// The label that opens every pool proof message; node and relay must agree.
using vox::kClientProofLabel;

// label, 0x00, normalised relay host, 0x00, challenge.
std::string ClientProofMessage(std::string_view relay_address, std::string_view challenge);

}  // namespace vox::crypto
