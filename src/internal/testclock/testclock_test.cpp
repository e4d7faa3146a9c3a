/*
 * Checks the default source against the system clock, then a fake one through nested scopes.
 */
#include "internal/testclock/testclock.h"

#include <gtest/gtest.h>

namespace vox::testclock {
namespace VOX_FILE_LOCAL {

using namespace std::chrono_literals;

TEST(TestclockTest, SystemClockByDefault) {
  int64_t before = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  int64_t got = NowMS();
  EXPECT_GE(got, before);
  // The minute of slack tolerates a slow run.
  EXPECT_LT(got, before + 60000);
}

TEST(TestclockTest, FakeInstalledAndRestored) {
  Fake fake(TimePoint(1000s) + 1500us);
  {
    ScopedSource scoped(fake);
    EXPECT_EQ(NowMS(), 1000001);  // fractions of a millisecond dropped
    fake.Advance(2s);
    EXPECT_EQ(NowMS(), 1002001);
    EXPECT_EQ(fake.NowMicros(), 1002001500);
    fake.Set(TimePoint(5s));
    EXPECT_EQ(Now(), TimePoint(5s));
    {
      // Declared before nested so that it is destroyed after it, and the installed source does not
      // lose its clock.
      Fake inner(TimePoint(7s));
      ScopedSource nested(inner);
      EXPECT_EQ(NowMS(), 7000);
    }
    EXPECT_EQ(NowMS(), 5000);
  }
  // Only a real clock passes: the fake last read 5000.
  EXPECT_GT(NowMS(), 1600000000000);
}

}  // namespace
}  // namespace vox::testclock
