/*
 * Checks member rows twice: through a node with a stored chat of three seats, and by mapping one
 * hand-made seat directly. The first test also reads the stays of the same chat, which come from
 * the journal and not from the seats.
 */
#include "engine/readmodels/members.h"

#include <gtest/gtest.h>

#include "base/test_ok.h"
#include "engine/timeline/testing_timeline.h"

namespace vox::engine {
namespace VOX_FILE_LOCAL {

TEST(Members, SeatsAsRows) {
  testing::timelineRig r;
  // Боря left; his seat keeps its leave facts and a stale role list.
  VOX_ASSERT_OK(r.store().MarkIntroductionFormer(r.chat, r.b.did(), storage::FromUnixMicro(5'000'000),
                                                 "removed", r.self().did()));
  auto members = r.node().Members(r.chat);
  VOX_ASSERT_OK(members);
  ASSERT_EQ(members->size(), 3u);
  // Keyed by DID so that the checks do not depend on the order in which the store lists seats.
  std::map<std::string, Member> byID;
  for (const auto& m : *members) byID[m.ID] = m;

  const Member& me = byID[r.self().did()];
  EXPECT_EQ(me.Status, "active");
  EXPECT_TRUE(me.IsCreator);
  EXPECT_EQ(me.HotPub, r.self().hotPub());
  EXPECT_TRUE(storage::IsZero(me.LeftAt));
  EXPECT_EQ(me.LeftReason, "");

  const Member& bob = byID[r.b.did()];
  EXPECT_EQ(bob.Status, "former");
  EXPECT_EQ(bob.Name, "Боря");
  EXPECT_FALSE(bob.IsCreator);
  EXPECT_EQ(storage::UnixMicro(bob.LeftAt), 5'000'000);
  EXPECT_EQ(bob.LeftReason, "removed");
  EXPECT_EQ(bob.RemovedBy, r.self().did());

  // Only the seat was marked former above, with no leave in the journal, so all three stays are
  // still expected to be open.
  auto periods = r.node().MembershipPeriods(r.chat);
  VOX_ASSERT_OK(periods);
  ASSERT_EQ(periods->size(), 3u);
  int creators = 0;
  for (const auto& p : *periods) {
    EXPECT_TRUE(p->Open());
    creators += p->IsCreator;
  }
  EXPECT_EQ(creators, 1);
}

// Fills the leave fields of an active seat on purpose: a mapping that copied them regardless of
// IsActive would fail here.
TEST(Members, LeaveFactsOnlyOnFormerSeats) {
  storage::Introduction seat;
  seat.DID = "did:a";
  seat.IsActive = true;
  seat.Roles = {"admin", "creator-ish"};
  seat.LeftReason = "left";  // stale: an active seat shows none
  seat.RemovedBy = "did:x";
  seat.LeftAt = storage::FromUnixMicro(9);
  Member m = memberOf(seat);
  EXPECT_EQ(m.Status, "active");
  EXPECT_FALSE(m.IsCreator);  // only the exact role "creator" counts
  EXPECT_TRUE(storage::IsZero(m.LeftAt));
  EXPECT_EQ(m.LeftReason, "");
  EXPECT_EQ(m.RemovedBy, "");
}

}  // namespace
}  // namespace vox::engine
