// Values that the node, the clients and the stand-in relay must agree on.
// They live in one place so that no program can drift from the others.
#pragma once

#include <string_view>

namespace vox {

// Leads the statement a cold key signs to say a hot key belongs to a DID:
// prefix, DID, ":", hot public key text. Exactly 21 ASCII characters.
inline constexpr std::string_view kDIDOwnershipPrefix = "vox-did-ownership-v1:";
static_assert(kDIDOwnershipPrefix.size() == 21);

// Leads a client's pool proof: label, zero byte, relay host, zero byte,
// challenge. Every node and relay of a deployment must use the same value.
inline constexpr std::string_view kClientProofLabel = "vox-client-pool-proof";
static_assert(kClientProofLabel.size() == 21);

// Leads the digest the node signs over its ephemeral exchange key when it
// greets a facade client: label, then the 65-byte point. Exactly 16 ASCII
// characters; the node and every client must use the same value.
inline constexpr std::string_view kFacadeNodeSignatureLabel = "vox-rerave/1 kex";
static_assert(kFacadeNodeSignatureLabel.size() == 16);

// Leads the digest a registered facade client signs to prove itself: label,
// the node's ephemeral point, then the client's. Exactly 19 ASCII characters.
inline constexpr std::string_view kFacadeClientSignatureLabel = "vox-rerave/1 client";
static_assert(kFacadeClientSignatureLabel.size() == 19);

// The display name of an identity generated without one.
inline constexpr std::string_view kDefaultDisplayName = "Аноним";

}  // namespace vox
