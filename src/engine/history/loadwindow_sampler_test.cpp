/*
 * Runs the sampler on an executor whose time the tests advance by hand, so no test waits for a
 * real clock. At 100 ms a sample, advancing by 10 s gives 100 samples, which is both a full window
 * and the length of an idle run. Tests set the rig's depth to make the following samples busy or
 * idle.
 */
#include "engine/history/loadwindow_sampler.h"

#include <gtest/gtest.h>

#include <atomic>

namespace vox::engine {
namespace VOX_FILE_LOCAL {

using namespace std::chrono_literals;

// The callbacks capture this, so a rig must stay where it was built. sampler is declared last and
// so destroyed first, while the executor and window it points to still exist.
struct samplerRig {
  samplerRig() {
    sampler = std::make_unique<loadSampler>(loadSamplerDeps{
        .window = &window,
        .exec = &exec,
        .queueDepth = [this]() -> std::optional<int64_t> { return depth; },
        .countWake =
            [this](const std::string& loop, std::chrono::nanoseconds period,
                   const std::string& reason) {
              EXPECT_EQ(loop, "приём: замер нагрузки");
              EXPECT_EQ(period, 100ms);
              EXPECT_EQ(reason, "приём не пуст");
              ++wakes;
            },
    });
  }
  manualExecutor exec;
  loadWindow window;
  std::optional<int64_t> depth = 0;
  int wakes = 0;
  std::unique_ptr<loadSampler> sampler;
};

TEST(LoadSampler, DetectsOverload) {
  samplerRig rig;
  rig.depth = 5;
  rig.sampler->wake();
  rig.exec.advance(9900ms);  // 99 busy samples: the window is not yet full
  EXPECT_FALSE(rig.window.shareKnown().second);
  EXPECT_FALSE(rig.window.overloaded());
  rig.exec.advance(100ms);
  EXPECT_TRUE(rig.window.overloaded());
  EXPECT_EQ(rig.wakes, 100);
  auto [over, share] = receiveLoad(&rig.window);
  EXPECT_TRUE(over);
  EXPECT_DOUBLE_EQ(share, 1.0);
  EXPECT_EQ(receiveLoad(nullptr), std::make_pair(false, 0.0));

  // 71 idle samples leave 29 busy of 100: the flag clears.
  rig.depth = 0;
  // The 70 idle samples overwrite 70 busy ones. A share of exactly 0.3 is not below the limit, so
  // the flag needs one more idle sample to clear.
  rig.exec.advance(7000ms);
  EXPECT_TRUE(rig.window.overloaded());  // 30 busy
  rig.exec.advance(100ms);
  EXPECT_FALSE(rig.window.overloaded());
}

TEST(LoadSampler, RunEndsAfterAHundredIdleSamples) {
  samplerRig rig;
  rig.sampler->wake();
  rig.exec.advance(5000ms);
  rig.depth = 1;  // one busy sample restarts the idle count
  rig.exec.advance(100ms);
  rig.depth = 0;
  // These are 99 idle samples after the busy one. Had that one not reset the count, the 50 idle
  // samples before it would have ended the run during this step.
  rig.exec.advance(9900ms);
  EXPECT_TRUE(rig.sampler->running());
  rig.exec.advance(100ms);
  EXPECT_FALSE(rig.sampler->running());
  EXPECT_EQ(rig.exec.pending(), 0u);  // no timer while nothing is received
  const int wakes = rig.wakes;
  rig.exec.advance(60s);
  EXPECT_EQ(rig.wakes, wakes);
}

TEST(LoadSampler, WakeDuringARunStartsTheNextOne) {
  samplerRig rig;
  rig.sampler->wake();
  rig.sampler->wake();  // during the run: kept
  rig.sampler->wake();  // one slot: dropped
  // The first 100 idle samples use up the kept wake and go straight into a second run; the next
  // 100 find none kept and stop.
  rig.exec.advance(10s);
  EXPECT_TRUE(rig.sampler->running());
  rig.exec.advance(10s);
  EXPECT_FALSE(rig.sampler->running());
}

TEST(LoadSampler, WithoutQueueStatisticsNothingIsBehind) {
  manualExecutor exec;
  loadWindow window;
  loadSampler s(loadSamplerDeps{
      .window = &window, .exec = &exec, .queueDepth = {}, .countWake = {}, .interval = 100ms});
  // An empty queueDepth must be tested before the call, as calling an empty std::function throws.
  EXPECT_FALSE(s.receiveBehind());
}

}  // namespace
}  // namespace vox::engine
