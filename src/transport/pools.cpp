/*
 * Derives pool ids and answers relay challenges, using the vault keys when a pool has a vault
 * public key and its slug and key otherwise. Both proofs go through sign and differ only in the
 * message.
 */
#include "transport/pools.h"

#include "crypto/crypto.h"
#include "crypto/vault.h"

namespace vox::transport {

std::string PoolID(std::string_view slug, std::string_view key) {
  return crypto::PoolID(slug, key);
}

std::string ID(const PoolCreds& pool) {
  if (!pool.VaultPublicKey.empty()) return crypto::VaultPoolID(pool.VaultPublicKey);
  return PoolID(pool.Slug, pool.Key);
}

namespace {
Result<std::string> sign(const PoolCreds& pool, std::string_view message) {
  if (!pool.VaultPublicKey.empty()) return crypto::VaultProof(message, pool.VaultPrivateKey);
  return crypto::HMACSHA256Hex(pool.Key, message);
}
}  // namespace

Result<std::string> proof(const PoolCreds& pool, std::string_view challenge) {
  return sign(pool, challenge);
}

Result<std::string> boundProof(const PoolCreds& pool, std::string_view challenge,
                               std::string_view relayURL) {
  return sign(pool, crypto::ClientProofMessage(relayURL, challenge));
}

std::string PresenceHash(std::string_view key, std::string_view did) {
  return crypto::HMACSHA256Hex(key, did).substr(0, 16);
}

std::string_view SlugOf(std::string_view chat) {
  size_t colon = chat.find(':');
  // "team:42" gives "team", while "team" and ":42" both give "". The result points into chat, so
  // it must not outlive that text.
  if (colon == chat.npos) return {};
  return chat.substr(0, colon);
}

}  // namespace vox::transport
