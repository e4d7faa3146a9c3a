// Proof of work: a knock costs a tunable amount of SHA-256 hashing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace vox::crypto {

// The highest difficulty SolveProofOfWork accepts. Each bit doubles the
// expected work; 28 bits is already minutes of hashing on one core, and the
// difficulty comes from a relay that may be hostile or broken.
inline constexpr int kMaxProofOfWorkBits = 28;

// "%s:%d:%s" of the mailbox chat id, the epoch and the digest.
std::string KnockPowPayload(std::string_view mailbox_chat_id, int64_t epoch,
                            std::string_view digest);

// Leading zero bits (0 to 256) of SHA-256 over a ":" b ":" nonce.
int ProofOfWorkBits(std::string_view a, std::string_view b, std::string_view nonce);

// The first of the nonces "0", "1", "2", ... whose ProofOfWorkBits reaches
// bits; "0" at once when bits < 1. Fails when bits exceeds
// kMaxProofOfWorkBits or when ctx ends first (with ctx's error wrapped).
Result<std::string> SolveProofOfWork(const Context& ctx, std::string_view a, std::string_view b,
                                     int bits);

}  // namespace vox::crypto
