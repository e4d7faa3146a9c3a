// Pool ids and the proofs a client gives for the pools it holds.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "engine/core/network.h"

namespace vox::transport {

using engine::PoolCreds;

// 64 lower-case hex digits of SHA-256 over the slug followed by the key.
std::string PoolID(std::string_view slug, std::string_view key);
// "vlt:" and the vault public key when the pool has one, else PoolID.
std::string ID(const PoolCreds& pool);

// The proof for a challenge: the vault signature, else the HMAC under the key.
Result<std::string> proof(const PoolCreds& pool, std::string_view challenge);
// The same over the bound message of the relay's address and the challenge.
Result<std::string> boundProof(const PoolCreds& pool, std::string_view challenge,
                               std::string_view relayURL);

// The first 16 lower-case hex digits of HMAC-SHA-256 under a pool key over a
// DID: how a DID shows to a relay in presence lists.
std::string PresenceHash(std::string_view key, std::string_view did);

// The slug of a chat id: the text before its first colon ("" without one).
std::string_view SlugOf(std::string_view chat);

}  // namespace vox::transport
