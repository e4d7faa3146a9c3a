#include "clock/clock.h"

#include <gtest/gtest.h>

#include <limits>

namespace vox::clock {
namespace VOX_FILE_LOCAL {

TEST(OffsetTest, AcceptComputesOffsetAndDelay) {
  Offset o;
  EXPECT_FALSE(o.Best().has_value());
  ASSERT_TRUE(o.Accept(0, 1'000'500, 1'000'600, 1'000));
  ASSERT_EQ(o.samples().size(), 1u);
  EXPECT_EQ(o.samples()[0].delay, 900);
  EXPECT_EQ(o.samples()[0].offset, -1'000'050);  // local clock behind
  EXPECT_EQ(o.Best(), -1'000'050);
  // Truncation toward zero before the sign change: -((1 + 0) / 2) = 0.
  ASSERT_TRUE(o.Accept(0, 1, 1, 1));
  EXPECT_EQ(o.samples().back().offset, 0);
  ASSERT_TRUE(o.Accept(10, 0, 0, 11));  // -((-10 + -11) / 2) = 10
  EXPECT_EQ(o.samples().back().offset, 10);
}

TEST(OffsetTest, RefusedSamplesStoreNothing) {
  constexpr int64_t kBig = std::numeric_limits<int64_t>::max();
  struct Case {
    int64_t t1, t2, t3, t4;
  };
  const Case cases[] = {
      {0, 100, 50, 1000},               // t3 < t2
      {1000, 0, 0, 999},                // t4 < t1
      {0, 0, 0, 2'000'001},             // delay 2,000,001
      {0, 10, 500, 100},                // negative delay
      {-kBig, kBig, kBig, -kBig + 1},   // absurd relay times
  };
  Offset o;
  for (const Case& c : cases) EXPECT_FALSE(o.Accept(c.t1, c.t2, c.t3, c.t4));
  EXPECT_TRUE(o.samples().empty());
  EXPECT_TRUE(o.Accept(0, 0, 0, 2'000'000));  // exactly 2 s is kept
  o.Reset();
  EXPECT_FALSE(o.Best().has_value());
}

TEST(OffsetTest, KeepsEightAndPicksLeastDelayOldestOnTie) {
  Offset o;
  // Sample i has offset (i + 1) * 100: with t1 = 0, t4 = d and t2 = t3 = x,
  // delay = d and offset = d/2 - x for even d.
  const int64_t delays[9] = {6, 50, 40, 30, 8, 30, 8, 60, 70};
  for (int i = 0; i < 9; i++) {
    int64_t d = delays[i];
    int64_t x = d / 2 - (i + 1) * 100;
    ASSERT_TRUE(o.Accept(0, x, x, d));
    ASSERT_EQ(o.samples().back().offset, (i + 1) * 100);
  }
  EXPECT_EQ(o.samples().size(), 8u);
  EXPECT_EQ(o.samples().front().delay, 50);  // the first (delay 6) was dropped
  // Delay 8 appears at samples 5 and 7: the older one wins.
  EXPECT_EQ(o.Best(), 500);
}

TEST(StampTest, KeepsCorrectedTimeMovingForward) {
  Stamp s;
  EXPECT_EQ(s.OffsetFor(1000, 100), 100);  // key 900
  EXPECT_EQ(s.OffsetFor(1010, 50), 50);    // key 960 > 900: taken
  // The estimate jumps up: key 1020 - 200 = 820 is not past 960, keep 50.
  EXPECT_EQ(s.OffsetFor(1020, 200), 50);   // last key becomes 970
  EXPECT_EQ(s.OffsetFor(1500, 200), 200);  // key 1300 > 970: taken
  // Without an estimate, key = ts; 1250 is not past 1300: keep 200.
  EXPECT_EQ(s.OffsetFor(1250, std::nullopt), 200);  // last key 1050
  // 1400 is past 1050: "no estimate" is taken.
  EXPECT_EQ(s.OffsetFor(1400, std::nullopt), std::nullopt);

  Stamp fresh;
  EXPECT_EQ(fresh.OffsetFor(1000, std::nullopt), std::nullopt);
  // Key 1000 - 500 = 500 not past 1000, and the last answer had no offset.
  EXPECT_EQ(fresh.OffsetFor(1000, 500), std::nullopt);
  EXPECT_EQ(fresh.OffsetFor(2000, 500), 500);  // key 1500 > 1000
  fresh.Reset();
  EXPECT_EQ(fresh.OffsetFor(0, 7), 7);
}

}  // namespace
}  // namespace vox::clock
