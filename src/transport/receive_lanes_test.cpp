/*
 * Drives the receive lanes and their worker pool with real threads. The fixture's callback records
 * each frame and holds the worker that got a/1 until release() is called, so a test can look at
 * the lanes while one chat is stuck. Checks poll through waitUntil, as workers run at their own
 * pace, and values shared with them are read under a mutex or as atomics. Stop waits for a held
 * frame, so it can return only once that frame is released.
 */
#include "transport/receive_lanes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>
#include <vector>

namespace vox::transport {
namespace VOX_FILE_LOCAL {

using namespace std::chrono_literals;

// Polls about every millisecond and gives up after five seconds, so a condition that stays false
// fails the test instead of hanging it. The predicate runs without a lock and must take the one it
// needs.
template <class Pred>
bool waitUntil(Pred pred) {
  auto until = std::chrono::steady_clock::now() + 5s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Frames are "chat/n"; a frame "a/1" blocks until released.
class LanesTest : public ::testing::Test {
 protected:
  LanesTest()
      : lanes([this](const std::string& f, bool) { apply(f); }, [this] { ++throttled; }) {
    lanes.Start();
  }
  void apply(const std::string& f) {
    std::unique_lock lk(mu);
    // Recorded before the wait, which is how a test knows that a/1 has begun; the wait gives up
    // mu, so other workers can still record theirs.
    seen.push_back(f);
    cv.notify_all();
    if (f == "a/1") cv.wait(lk, [&] { return released; });
  }
  void release() {
    std::lock_guard lk(mu);
    released = true;
    cv.notify_all();
  }
  std::vector<std::string> got() {
    std::lock_guard lk(mu);
    return seen;
  }
  bool has(const std::string& f) {
    auto s = got();
    return std::find(s.begin(), s.end(), f) != s.end();
  }

  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::vector<std::string> seen;
  std::atomic<int> throttled{0};
  // Declared last so that it is destroyed first: its destructor waits for the workers, which still
  // use mu, cv and seen.
  ReceiveLanes lanes;
};

TEST_F(LanesTest, SlowChatHoldsNeitherOtherChatsNorItsOwnOrder) {
  ASSERT_TRUE(lanes.PushChat("a", "a/1"));
  ASSERT_TRUE(waitUntil([&] { return has("a/1"); }));
  ASSERT_TRUE(lanes.PushChat("a", "a/2"));
  ASSERT_TRUE(lanes.PushChat("a", "a/3"));
  for (int i = 0; i < 5; ++i) lanes.PushChat("chat" + std::to_string(i), "other");
  lanes.PushMisc("misc");
  lanes.PushBulk("blob");
  // Eight are a/1, five chat frames, misc and blob; a/2 and a/3 wait behind a/1, hence the depth
  // of 2 below.
  ASSERT_TRUE(waitUntil([&] { return got().size() == 8; }));
  EXPECT_FALSE(has("a/2"));
  EXPECT_EQ(lanes.LaneDepths(), (std::map<std::string, int64_t>{{"a", 2}}));
  EXPECT_EQ(lanes.QueueDepth(), 2);
  EXPECT_EQ(throttled.load(), 1) << "only blob frames are throttled";
  release();
  ASSERT_TRUE(waitUntil([&] { return got().size() == 10; }));
  auto s = got();
  auto a2 = std::find(s.begin(), s.end(), "a/2"), a3 = std::find(s.begin(), s.end(), "a/3");
  EXPECT_LT(a2, a3);
  // Idle, empty chat lanes go; a chat's next frame makes its lane again.
  EXPECT_TRUE(waitUntil([&] { return lanes.ChatLanes() == 0; }));
  ASSERT_TRUE(lanes.PushChat("a", "a/4"));
  EXPECT_TRUE(waitUntil([&] { return has("a/4"); }));
}

TEST_F(LanesTest, StopDropsWhatIsQueuedAndRefusesNewChats) {
  ASSERT_TRUE(lanes.PushChat("a", "a/1"));
  ASSERT_TRUE(waitUntil([&] { return has("a/1"); }));
  lanes.PushChat("a", "a/2");
  std::thread stopper([&] { lanes.Stop(); });
  // Gives Stop time to begin, so that a/2 is dropped before a/1 lets its lane go on.
  std::this_thread::sleep_for(20ms);
  release();  // Stop waits for the frame being applied
  stopper.join();
  EXPECT_FALSE(lanes.PushChat("b", "b/1"));
  EXPECT_FALSE(has("a/2"));
}

TEST(WorkerPoolTest, AddsAThreadWhenEveryWorkerIsBusyAndLetsIdleOnesGo) {
  WorkerPool pool(20ms);
  std::atomic<int> running{0};
  std::atomic<bool> go{false};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(pool.Post([&] {
      ++running;
      while (!go) std::this_thread::sleep_for(1ms);
    }));
  }
  EXPECT_TRUE(waitUntil([&] { return running == 3; })) << "three busy tasks, three threads";
  go = true;
  EXPECT_TRUE(waitUntil([&] { return pool.Threads() == 0; }));
}

// One busy frame for each of 2,000 chats: the lanes never hold more than
// the cap of threads, and every frame is still applied once they free up.
TEST(ReceiveLanesBound, ThousandsOfBusyChatsShareCappedWorkers) {
  constexpr int kChats = 2000;
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  int applied = 0, busy = 0, peak = 0;
  ReceiveLanes lanes(
      [&](const std::string&, bool) {
        std::unique_lock lk(mu);
        peak = std::max(peak, ++busy);
        // Waiting gives up mu, so many callbacks can be inside at once and peak counts the workers
        // busy together.
        cv.wait(lk, [&] { return go; });
        --busy;
        ++applied;
      },
      [] {});
  lanes.Start();
  for (int i = 0; i < kChats; ++i) ASSERT_TRUE(lanes.PushChat("c" + std::to_string(i), "f"));
  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard lk(mu);
    return busy == static_cast<int>(kMaxLaneWorkers);
  }));
  EXPECT_EQ(lanes.Threads(), kMaxLaneWorkers);
  {
    std::lock_guard lk(mu);
    go = true;
  }
  cv.notify_all();
  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard lk(mu);
    return applied == kChats;
  }));
  std::lock_guard lk(mu);
  EXPECT_LE(peak, static_cast<int>(kMaxLaneWorkers));
}

}  // namespace
}  // namespace vox::transport
