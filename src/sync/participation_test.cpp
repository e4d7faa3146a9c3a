/*
 * Checks the participation rules as tables, with one loop running the rows through the functions.
 * The first table covers the two yes-or-no tests for the known states and the empty string. The
 * second gives NextParticipation a record, a seat and a fixed time, and compares both the returned
 * record and the action.
 */
#include "sync/participation.h"

#include <gtest/gtest.h>

namespace vox::sync {
namespace VOX_FILE_LOCAL {

using storage::ChatParticipation;
using A = ParticipationAction;

TEST(Participation, Tests) {
  struct row {
    std::string value;
    bool acceptsNew, takesPart;
  };
  // The empty string takes no part here, although NextParticipation reads a record with an empty
  // state as "member".
  const row rows[] = {
      {"member", true, true},    {"leaving", false, true}, {"departed", false, false},
      {"gone", false, false},    {"unknown", false, false}, {"", false, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.value);
    EXPECT_EQ(AcceptsNew(r.value), r.acceptsNew);
    EXPECT_EQ(TakesPart(r.value), r.takesPart);
  }
}

TEST(Participation, NextParticipation) {
  // A fixed time keeps the age limits exact to the millisecond.
  constexpr int64_t now = 1700000000000;
  struct row {
    std::string name;
    std::optional<ChatParticipation> record;
    std::optional<OwnSeat> seat;
    // No value means that no record is left, which is the outcome of a purge.
    std::optional<ChatParticipation> want;
    A action;
  };
  // The order of the checks matters in several rows. "departed, rejoined" has Since 500, so its
  // age is far beyond the purge limit of 2592000000 ms, yet the join at 2000 after the leave at
  // 1000 is tested first and clears it. "gone stays gone" is as old and has a fresh join, and
  // still does not move. The limits themselves are tried at the exact value and one millisecond
  // short of it, which pins them as inclusive.
  const row rows[] = {
      {"no record, no seat", std::nullopt, std::nullopt, ChatParticipation{"member", 0, 0},
       A::kNone},
      {"empty state reads as member", ChatParticipation{"", 9, 9}, std::nullopt,
       ChatParticipation{"member", 0, 0}, A::kNone},
      {"no record, own leave", std::nullopt, OwnSeat{true, 2000, 500},
       ChatParticipation{"leaving", now, 2000}, A::kMark},
      {"own leave after the membership began", ChatParticipation{"member", 1000, 0},
       OwnSeat{true, 2000, 500}, ChatParticipation{"leaving", now, 2000}, A::kMark},
      {"rejoined after the leave", ChatParticipation{"member", 1000, 0}, OwnSeat{true, 2000, 3000},
       ChatParticipation{"member", 1000, 0}, A::kNone},
      {"leave predates the membership", ChatParticipation{"member", 5000, 0},
       OwnSeat{true, 2000, 0}, ChatParticipation{"member", 5000, 0}, A::kNone},
      {"leave at the very start of the membership", ChatParticipation{"member", 2000, 0},
       OwnSeat{true, 2000, 0}, ChatParticipation{"member", 2000, 0}, A::kNone},
      {"seat ended by removal", ChatParticipation{"member", 1000, 0}, OwnSeat{false, 2000, 0},
       ChatParticipation{"member", 1000, 0}, A::kNone},
      {"leaving since 0 never ages", ChatParticipation{"leaving", 0, 0}, std::nullopt,
       ChatParticipation{"leaving", 0, 0}, A::kNone},
      {"leaving exactly 7 days", ChatParticipation{"leaving", now - kRetireAfterMS, 10},
       std::nullopt, ChatParticipation{"departed", now - kRetireAfterMS, 10}, A::kRetire},
      {"leaving a millisecond short of 7 days",
       ChatParticipation{"leaving", now - kRetireAfterMS + 1, 10}, std::nullopt,
       ChatParticipation{"leaving", now - kRetireAfterMS + 1, 10}, A::kNone},
      {"departed exactly 30 days", ChatParticipation{"departed", now - kPurgeAfterMS, 10},
       std::nullopt, std::nullopt, A::kPurge},
      {"leaving exactly 30 days", ChatParticipation{"leaving", now - kPurgeAfterMS, 10},
       std::nullopt, std::nullopt, A::kPurge},
      {"departed a millisecond short of 30 days",
       ChatParticipation{"departed", now - kPurgeAfterMS + 1, 10}, std::nullopt,
       ChatParticipation{"departed", now - kPurgeAfterMS + 1, 10}, A::kNone},
      {"departed, rejoined", ChatParticipation{"departed", 500, 1000}, OwnSeat{false, 0, 2000},
       ChatParticipation{"member", now, 0}, A::kClear},
      {"leaving without leftAt: since stands in", ChatParticipation{"leaving", 1000, 0},
       OwnSeat{false, 0, 2000}, ChatParticipation{"member", now, 0}, A::kClear},
      {"leaving, joined before the leave", ChatParticipation{"leaving", now - 1000, now - 2000},
       OwnSeat{false, 0, now - 3000}, ChatParticipation{"leaving", now - 1000, now - 2000},
       A::kNone},
      {"gone stays gone", ChatParticipation{"gone", 100, 0}, OwnSeat{false, 0, now},
       ChatParticipation{"gone", 100, 0}, A::kNone},
      {"unknown text ages like departed", ChatParticipation{"odd", now - kPurgeAfterMS, 0},
       std::nullopt, std::nullopt, A::kPurge},
  };
  for (const auto& r : rows) {
    // Names the failing row in the output, since the rows share the same two checks.
    SCOPED_TRACE(r.name);
    NextStep got = NextParticipation(r.record, r.seat, now);
    EXPECT_EQ(got.Record, r.want);
    // Comparing names instead of enum values makes a mismatch print as words such as "purge" and
    // "retire".
    EXPECT_EQ(ActionName(got.Action), ActionName(r.action));
  }
}

}  // namespace
}  // namespace vox::sync
