#include "internal/steadyclock/steadyclock.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace vox::steadyclock {
namespace VOX_FILE_LOCAL {

using namespace std::chrono_literals;

TEST(SteadyClockTest, RealWaitTimesOutAndWakes) {
  auto clock = Real();
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock<std::mutex> lock(mu);
  const TimePoint start = clock->Now();
  auto never = [] { return false; };
  EXPECT_FALSE(clock->WaitUntil(lock, cv, start + 2ms, never));
  EXPECT_GE(clock->Now(), start + 2ms);
  EXPECT_FALSE(clock->WaitUntil(lock, cv, start, never));  // already past
  EXPECT_TRUE(clock->WaitUntil(lock, cv, start + 1h, [] { return true; }));
}

// Waits parked on the manual clock are its timers: each wakes exactly when
// the clock reaches its deadline, earliest first, and not before.
TEST(SteadyClockTest, ManualWakesWaitsInDeadlineOrder) {
  Manual clock;
  const TimePoint t0 = clock.Now();
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> woke;
  std::vector<std::thread> threads;
  for (int i : {3, 1, 2}) {
    threads.emplace_back([&, i] {
      std::unique_lock<std::mutex> lock(mu);
      EXPECT_FALSE(clock.WaitUntil(lock, cv, t0 + i * 1s, [] { return false; }));
      woke.push_back(i);
    });
  }
  ASSERT_TRUE(clock.AwaitSleepers(3));
  EXPECT_EQ(clock.NextDeadline(), t0 + 1s);
  clock.Advance(999ms);
  // Nobody is due: all three stay parked however long real time passes.
  ASSERT_TRUE(clock.AwaitSleepers(3));
  for (size_t left : {2u, 1u, 0u}) {
    ASSERT_TRUE(clock.AdvanceToNext());
    // Bounded poll for the woken wait to leave.
    for (int spin = 0; spin < 50000 && clock.Sleepers() != left; ++spin) {
      std::this_thread::sleep_for(100us);
    }
    ASSERT_EQ(clock.Sleepers(), left);
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(woke, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(clock.Now(), t0 + 3s);
  EXPECT_FALSE(clock.AdvanceToNext());
  EXPECT_FALSE(clock.NextDeadline());
}

// The waiter's own condition ends a manual wait early, whether the notify
// finds it asleep or not, and the wait leaves the clock's list.
TEST(SteadyClockTest, ManualWaitEndsOnNotify) {
  Manual clock;
  std::mutex mu;
  std::condition_variable cv;
  bool flag = false;
  bool ready = false;
  std::thread t([&] {
    std::unique_lock<std::mutex> lock(mu);
    ready = clock.WaitUntil(lock, cv, clock.Now() + 1h, [&] { return flag; });
  });
  ASSERT_TRUE(clock.AwaitSleepers(1));
  {
    std::lock_guard<std::mutex> g(mu);
    flag = true;
  }
  cv.notify_all();
  t.join();
  EXPECT_TRUE(ready);
  EXPECT_EQ(clock.Sleepers(), 0u);
  EXPECT_EQ(clock.Parks(), 1u);
}

}  // namespace
}  // namespace vox::steadyclock
