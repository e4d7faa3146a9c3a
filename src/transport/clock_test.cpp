#include "transport/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "transport/sent.h"

namespace vox::transport {
namespace VOX_FILE_LOCAL {

using namespace std::chrono_literals;

TEST(ManualClockTest, TimersRunInDeadlineOrderWhenTheClockReachesThem) {
  ManualClock c;
  std::mutex mu;
  std::vector<int> ran;
  auto note = [&](int n) {
    return [&, n] {
      std::lock_guard lk(mu);
      ran.push_back(n);
    };
  };
  auto t3 = c.After(3s, note(3));
  auto t1 = c.After(1s, note(1));
  auto t2 = c.After(2s, note(2));
  EXPECT_TRUE(c.WaitTimerAt(c.Now() + 2s, 1s));
  t2->Cancel();
  c.Advance(999ms);
  EXPECT_TRUE(ran.empty());
  c.Advance(3s);
  EXPECT_EQ(ran, (std::vector<int>{1, 3}));
  // Not positive: runs without an Advance, on the clock's own thread.
  std::atomic<bool> now{false};
  auto t0 = c.After(0s, [&] { now = true; });
  for (int i = 0; i < 1000 && !now; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(now.load());
}

TEST(SystemClockTest, TimerRunsAndCancelledOneDoesNot) {
  auto c = NewSystemClock();
  std::atomic<int> ran{0};
  // Due late enough that a loaded machine still cancels it first.
  auto never = c->After(200ms, [&] { ran += 100; });
  never->Cancel();
  auto soon = c->After(1ms, [&] { ++ran; });
  for (int i = 0; i < 2000 && ran == 0; ++i) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(250ms);
  EXPECT_EQ(ran.load(), 1);
}

TEST(SentEnvelopesTest, EntriesGiveOneSampleWithinThirtySecondsAndArePruned) {
  sentEnvelopes s;
  s.Record("a", 1'000'000);
  s.Record("b", 2'000'000);
  EXPECT_EQ(s.take("a", 31'000'000), 1'000'000);
  EXPECT_EQ(s.take("a", 31'000'000), std::nullopt) << "one sample per entry";
  EXPECT_EQ(s.take("b", 32'000'001), std::nullopt) << "older than 30 s";
  // Entries whose acknowledgement never comes go on a later insert.
  s.Record("c", 3'000'000);
  s.Record("d", 40'000'000);
  EXPECT_EQ(s.Size(), 1u);
}

}  // namespace
}  // namespace vox::transport
