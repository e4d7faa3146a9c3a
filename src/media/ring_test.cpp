/*
 * Checks the queue's loss counting, its limit, draining after close, and what ends a waiting Pop.
 */
#include "media/ring.h"

#include <gtest/gtest.h>

#include <thread>

namespace vox::media {
namespace VOX_FILE_LOCAL {

TEST(Ring, KeepsTheNewestAndCountsTheRest) {
  Ring<int> r(5);
  size_t dropped = 0;
  // Pushes 6 to 12 each evict one item, so 7 are lost and 8 to 12 remain.
  for (int i = 1; i <= 12; ++i) dropped += r.PushDropOldest(i);
  EXPECT_EQ(dropped, 7u);
  EXPECT_EQ(r.Size(), 5u);
  for (int want = 8; want <= 12; ++want) EXPECT_EQ(r.TryPop(), want);
  EXPECT_EQ(r.TryPop(), std::nullopt);
}

TEST(Ring, OneSlotRefusesASecondItem) {
  Ring<int> r(1);
  EXPECT_TRUE(r.TryPush(1));
  EXPECT_FALSE(r.TryPush(2));
  EXPECT_EQ(r.TryPop(), 1);
}

TEST(Ring, CloseDrainsThenEndsWaiters) {
  Ring<int> r(3);
  r.PushDropOldest(1);
  r.Close();
  EXPECT_EQ(r.PushDropOldest(2), 1u);  // refused after close: counted lost
  EXPECT_FALSE(r.TryPush(3));
  EXPECT_EQ(r.Pop(Context::Background()), 1);
  EXPECT_EQ(r.Pop(Context::Background()), std::nullopt);
}

TEST(Ring, PopWakesOnItemCloseOrContext) {
  Ring<int> r(2);
  // The push may land before or after Pop begins waiting; both orders must yield 7.
  std::thread t([&] { r.PushDropOldest(7); });
  EXPECT_EQ(r.Pop(Context::Background()), 7);
  t.join();

  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread c([&] { cancel(); });
  // The ring is empty but still open, so only the cancelled context can end this Pop; closing
  // first would hide that.
  EXPECT_EQ(r.Pop(ctx), std::nullopt);
  c.join();

  std::thread closer([&] { r.Close(); });
  EXPECT_EQ(r.Pop(Context::Background()), std::nullopt);
  closer.join();
}

}  // namespace
}  // namespace vox::media
