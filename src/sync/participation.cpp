/*
 * Decides from a stored record, the own seat and the time how a chat's participation moves on.
 * NextParticipation handles a member first, looking for a newer own leave; for other states it
 * tests for a rejoin, then for age. It changes nothing itself, so the returned action has to be
 * carried out by the caller.
 */
#include "sync/participation.h"

#include <cstdint>

namespace vox::sync {

bool AcceptsNew(std::string_view p) { return p == kMember; }

bool TakesPart(std::string_view p) { return p == kMember || p == kLeaving; }

std::string_view ActionName(ParticipationAction a) {
  switch (a) {
    case ParticipationAction::kNone:
      return "none";
    case ParticipationAction::kMark:
      return "mark";
    case ParticipationAction::kClear:
      return "clear";
    case ParticipationAction::kPurge:
      return "purge";
    case ParticipationAction::kRetire:
      return "retire";
  }
  // Reached for a value outside the enum.
  return "none";
}

NextStep NextParticipation(const std::optional<storage::ChatParticipation>& record,
                           const std::optional<OwnSeat>& seat, int64_t nowMS) {
  storage::ChatParticipation cur{std::string(kMember), 0, 0};
  if (record && !record->State.empty()) cur = *record;

  if (cur.State == kGone) return {cur, ParticipationAction::kNone};

  if (cur.State == kMember) {
    const int64_t ownLeave = seat && seat->LeftByOwnLeave ? seat->LeftAt : 0;
    if (ownLeave == 0) return {cur, ParticipationAction::kNone};
    // Rejoined after that leave.
    if (seat->JoinedAt != 0 && ownLeave < seat->JoinedAt) return {cur, ParticipationAction::kNone};
    // The leave is older than the current membership.
    if (cur.Since != 0 && ownLeave <= cur.Since) return {cur, ParticipationAction::kNone};
    // Since is when the leave was noticed and LeftAt when it happened; the ageing below runs from
    // Since.
    return {storage::ChatParticipation{std::string(kLeaving), nowMS, ownLeave},
            ParticipationAction::kMark};
  }

  // "leaving", "departed", or a value outside the known ones.
  const int64_t leftTime = cur.LeftAt != 0 ? cur.LeftAt : cur.Since;
  if (seat && seat->JoinedAt != 0 && leftTime != 0 && leftTime < seat->JoinedAt) {
    return {storage::ChatParticipation{std::string(kMember), nowMS, 0}, ParticipationAction::kClear};
  }
  // A record without Since keeps age 0 and never ages. A difference too big for int64_t is pinned
  // to the end it ran past.
  int64_t age = 0;
  if (cur.Since != 0 && __builtin_sub_overflow(nowMS, cur.Since, &age)) {
    age = cur.Since < 0 ? INT64_MAX : INT64_MIN;
  }
  // Tested before retiring, so a "leaving" record first weighed after 30 days is purged at once.
  if (age >= kPurgeAfterMS) return {std::nullopt, ParticipationAction::kPurge};
  if (cur.State == kLeaving && age >= kRetireAfterMS) {
    // Since is kept: a chat retired on day 7 is purged on day 30, not 37.
    cur.State = std::string(kDeparted);
    return {cur, ParticipationAction::kRetire};
  }
  return {cur, ParticipationAction::kNone};
}

}  // namespace vox::sync
