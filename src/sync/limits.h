// The fixed values of history sync that other components copy: the engine
// holds untagged answers and relay tails for as long as an answer window
// stays open.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace vox::sync {

// An untagged answer is let in for this long after a history request.
inline constexpr std::chrono::seconds kAnswerWindow{30};
// A response frame is packed to at most this many bytes of JSON when the
// node gives no budget of its own.
inline constexpr int64_t kDefaultFrameBytes = 3145728;
// Drill-down and loose events per answer when the node gives no budget.
inline constexpr int kDefaultEventBudget = 3000;
// Re-announces in answer to other devices' announces, per chat, at most
// this often (at once for a device with an empty state).
inline constexpr std::chrono::seconds kReannounceGap{10};

// Lost envelopes: kept one by one per chat up to this many; newer ones fold
// into one floor mark.
inline constexpr size_t kLostKept = 256;
// Tombstone ids carried per request.
inline constexpr size_t kLostAskedPerRequest = 4;
// A tombstone or floor is given up after this many answers, or this many
// requests that carried it.
inline constexpr int kLostAnswersLimit = 3;
inline constexpr int kLostRoundsLimit = 20;

}  // namespace vox::sync
