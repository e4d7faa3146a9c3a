#include "internal/steadyclock/steadyclock.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace vox::steadyclock {
namespace {

using namespace std::chrono_literals;

TEST(SteadyClockTest, RealWaitTimesOutAndWakes) {
  auto clock = Real();
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock<std::mutex> lock(mu);
  const TimePoint start = clock->Now();
  EXPECT_TRUE(clock->WaitUntil(lock, cv, start + 2ms));
  EXPECT_GE(clock->Now(), start + 2ms);
  EXPECT_TRUE(clock->WaitUntil(lock, cv, start));  // already past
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
      while (!clock.WaitUntil(lock, cv, t0 + i * 1s)) {
      }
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

// A notify from the waiter's owner ends a manual wait early, reported as
// not due, and the wait leaves the clock's list.
TEST(SteadyClockTest, ManualWaitEndsOnNotify) {
  Manual clock;
  std::mutex mu;
  std::condition_variable cv;
  bool flag = false;
  bool due = true;
  std::thread t([&] {
    std::unique_lock<std::mutex> lock(mu);
    while (!flag) due = clock.WaitUntil(lock, cv, clock.Now() + 1h);
  });
  ASSERT_TRUE(clock.AwaitSleepers(1));
  {
    std::lock_guard<std::mutex> g(mu);
    flag = true;
  }
  cv.notify_all();
  t.join();
  EXPECT_FALSE(due);
  EXPECT_EQ(clock.Sleepers(), 0u);
}

}  // namespace
}  // namespace vox::steadyclock
