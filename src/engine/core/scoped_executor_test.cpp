#include "engine/core/scoped_executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

namespace vox::engine {
namespace VOX_FILE_LOCAL {

using namespace std::chrono_literals;

// Stopping the view drops only what went through it; the base goes on.
TEST(ScopedExecutor, StopDropsOnlyItsOwnWork) {
  auto base = std::make_shared<manualExecutor>();
  scopedExecutor view(base);
  int ownRan = 0, cancelledRan = 0, baseRan = 0, lateRan = 0;
  view.after(1s, [&] { ++ownRan; });
  auto cancel = view.after(1s, [&] { ++cancelledRan; });
  cancel();
  base->advance(1s);
  EXPECT_EQ(ownRan, 1);
  EXPECT_EQ(cancelledRan, 0);

  view.after(1s, [&] { ++ownRan; });
  view.stop();
  EXPECT_TRUE(view.stopped());
  view.after(0s, [&] { ++lateRan; });
  base->after(1s, [&] { ++baseRan; });
  base->advance(2s);
  EXPECT_EQ(ownRan, 1);
  EXPECT_EQ(lateRan, 0);
  EXPECT_EQ(baseRan, 1);
  EXPECT_FALSE(base->stopped());
}

// stop waits for work of the view that is running on the base's threads.
TEST(ScopedExecutor, StopWaitsForRunningWork) {
  auto base = std::make_shared<threadExecutor>(2);
  scopedExecutor view(base);
  std::atomic<bool> started{false}, finished{false};
  view.post([&] {
    started = true;
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  while (!started) std::this_thread::yield();
  view.stop();
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace vox::engine
