/*
 * Tests the wake book through its public calls, on a fake clock that moves only when a test
 * advances it. Each fixture test gets a fresh book, registers loops, wakes them and compares the
 * snapshot rows with exact counts. The last two tests leave the fixture: one uses the process-wide
 * book on the system clock, the other checks the loop name constants.
 */
#include "wakebook/wakebook.h"

#include <gtest/gtest.h>

#include <set>

#include "internal/testclock/testclock.h"
#include "wakebook/loops.h"

namespace vox::wakebook {
namespace VOX_FILE_LOCAL {

using namespace std::chrono_literals;

// The clock is declared before the book because the book is built from its source; swapping the
// two members would use the clock before it exists.
struct BookTest : ::testing::Test {
  testclock::Fake clock{testclock::TimePoint(std::chrono::seconds(1700000000))};
  Book book{clock.AsSource()};

  // An empty book gives a blank row after the recorded failure, so the caller goes on to its own
  // checks instead of reading e[0] out of range.
  Entry only() {
    auto e = book.Entries();
    EXPECT_EQ(e.size(), 1u);
    return e.empty() ? Entry{} : e[0];
  }
};

TEST_F(BookTest, RegisterIsIdempotentAndTheFirstPeriodWins) {
  Loop* a = book.Register("a", 5s);
  EXPECT_EQ(book.Register("a", 10s), a);
  Entry e = only();
  EXPECT_EQ(e.Period, 5s);
  // Never woke: nothing counted, no reason, zero time.
  Entry want;
  want.Name = "a";
  want.Period = 5s;
  EXPECT_EQ(e, want);
}

TEST_F(BookTest, MinuteCountsTheLastSixtySeconds) {
  Loop* l = book.Register("l", 1s);
  for (int i = 0; i < 3; ++i) l->Wake("x");
  clock.Advance(30s);
  l->Wake("y");
  l->Wake("z");
  Entry e = only();
  EXPECT_EQ(e.Total, 5);
  EXPECT_EQ(e.Minute, 5);
  EXPECT_EQ(e.Reason, "z");
  EXPECT_EQ(e.Last, clock.Now());

  clock.Advance(30s);  // the first three are 60 s old now
  EXPECT_EQ(only().Minute, 2);
  clock.Advance(31s);  // 61 s after the last wake-up
  e = only();
  EXPECT_EQ(e.Minute, 0);
  EXPECT_EQ(e.Total, 5);
}

// The fake clock starts at 1700000000, which is 20 mod 60, and 1700000060 is 20 as well. The four
// old wake-ups must leave the slot, giving 1 and not 5, while the total keeps them.
TEST_F(BookTest, ASlotReusedAMinuteLaterStartsFromZero) {
  Loop* l = book.Register("l", 1s);
  for (int i = 0; i < 4; ++i) l->Wake("r");
  clock.Advance(60s);  // same slot, next minute
  l->Wake("r");
  EXPECT_EQ(only().Minute, 1);
  EXPECT_EQ(only().Total, 5);
}

TEST_F(BookTest, EntriesAreSortedByNameBytes) {
  for (auto name : {"b", "ä", "a"}) book.Register(name, 1s);
  auto e = book.Entries();
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0].Name, "a");
  EXPECT_EQ(e[1].Name, "b");
  // In UTF-8 "ä" starts with byte 0xC3, above "b" at 0x62, so it sorts last.
  EXPECT_EQ(e[2].Name, "ä");
}

TEST(WakebookTest, AbsentLoopAndDefaultBook) {
  Wake(nullptr, "ничего");  // does nothing
  Loop* l = Register("тест: книга процесса", 1s);
  EXPECT_EQ(Register("тест: книга процесса", 2s), l);
  Wake(l, kReasonOnTimer);
  bool found = false;
  for (const Entry& e : Entries()) {
    if (e.Name != "тест: книга процесса") continue;
    found = true;
    EXPECT_EQ(e.Total, 1);
    EXPECT_EQ(e.Minute, 1);
    EXPECT_EQ(e.Reason, kReasonOnTimer);
  }
  EXPECT_TRUE(found);
}

TEST(WakebookTest, LoopNamesAreDistinct) {
  std::set<std::string_view> names{kRelayPingLoop, kLoadSamplerLoop, kAssemblyChaseLoop,
                                   kGuardLoop, kPresenceQuestionLoop, kIdleLockLoop,
                                   kCallHeartbeatLoop, kCallSweepLoop};
  // A set drops duplicates, so two constants with equal text would make the size fall below eight.
  EXPECT_EQ(names.size(), 8u);
}

}  // namespace
}  // namespace vox::wakebook
