// A node's participation in a chat: whether it still takes part in the
// chat's history, and the pure state machine the engine runs over the stored
// participation record and its own seat each time it weighs a chat. The
// machine keeps no state; the engine stores what it returns.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "storage/records.h"

namespace vox::sync {

inline constexpr std::string_view kMember = "member";
// Left by its own leave: still announces and asks, takes no new events.
inline constexpr std::string_view kLeaving = "leaving";
// The leave is confirmed; only the membership journal is kept.
inline constexpr std::string_view kDeparted = "departed";
// Erased here, or never recorded.
inline constexpr std::string_view kGone = "gone";
// The record could not be read; counts as "gone" for sync.
inline constexpr std::string_view kUnknown = "unknown";

// Takes new events, pulls and offers collection state, asks for missing
// chunks: "member" only.
bool AcceptsNew(std::string_view participation);
// Announces its state and asks for history: "member" and "leaving".
bool TakesPart(std::string_view participation);

// The node's own membership in the chat, as the engine reads it.
struct OwnSeat {
  bool LeftByOwnLeave = false;
  int64_t LeftAt = 0;    // Unix ms of that leave; 0 when none
  int64_t JoinedAt = 0;  // Unix ms of the newest join; 0 when none
};

enum class ParticipationAction {
  kNone,    // nothing to do or store
  kMark,    // store the new "leaving" record
  kClear,   // store the new "member" record and resubscribe
  kPurge,   // erase the chat
  kRetire,  // keep only the membership journal, store "departed"
};

// "none", "mark", "clear", "purge", "retire".
std::string_view ActionName(ParticipationAction a);

inline constexpr int64_t kRetireAfterMS = 7LL * 24 * 3600 * 1000;  // leaving → departed
inline constexpr int64_t kPurgeAfterMS = 30LL * 24 * 3600 * 1000;  // left → erased

struct NextStep {
  std::optional<storage::ChatParticipation> Record;  // none after a purge
  ParticipationAction Action = ParticipationAction::kNone;
};

// The next record and what to do, from the stored record (none when there
// is none), the own seat (none without one) and now in Unix ms. Never fails.
NextStep NextParticipation(const std::optional<storage::ChatParticipation>& record,
                           const std::optional<OwnSeat>& seat, int64_t nowMS);

}  // namespace vox::sync
