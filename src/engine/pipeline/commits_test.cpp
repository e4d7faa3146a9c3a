#include "engine/pipeline/commits.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "sqlitestore/testing_fixture.h"

namespace vox::engine {
namespace VOX_FILE_LOCAL {

// Waits up to a generous bound for a condition another thread makes true.
template <class Pred>
bool eventually(Pred pred) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

class LiveCommitsTest : public ::testing::Test {
 protected:
  sqlitestore::testing::TempStore temp_;
  liveCommits commits_;
  // Works that count themselves; the store is not written.
  std::atomic<int> ran_{0};
  liveCommits::Work work_ = [this](storage::Store&) -> Error {
    ++ran_;
    return {};
  };
};

// Callers on their way that queue while a leader's transaction is open join
// it, without waiting out the window: their works run after the leader's
// and all commit once.
TEST_F(LiveCommitsTest, CallersQueuedWhileATransactionIsOpenJoinIt) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  liveCommits::Work holding = [&](storage::Store&) -> Error {
    std::unique_lock g(mu);
    cv.wait(g, [&] { return release; });
    return {};
  };
  std::thread first([&] { EXPECT_FALSE(commits_.run(temp_.store(), holding)); });
  ASSERT_TRUE(eventually([&] { return commits_.stats().transactions == 1; }));

  std::vector<std::thread> others;
  for (int i = 0; i < 2; ++i) {
    others.emplace_back([&] {
      liveCommits::arrival onTheWay(commits_);
      EXPECT_FALSE(commits_.run(temp_.store(), work_));
    });
  }
  ASSERT_TRUE(eventually([&] { return commits_.queued() == 2; }));
  {
    std::lock_guard g(mu);
    release = true;
  }
  cv.notify_all();
  first.join();
  for (auto& t : others) t.join();

  auto st = commits_.stats();
  EXPECT_EQ(st.transactions, 1);
  EXPECT_EQ(st.widest, 3);
  EXPECT_EQ(st.windowsOut, 0);
  EXPECT_EQ(ran_.load(), 2);
}

// A caller on its way that never comes (it was parked, or its chat is slow)
// holds a leader back no longer than the window: the leader commits alone.
TEST_F(LiveCommitsTest, ACallerThatNeverComesHoldsTheLeaderOnlyForTheWindow) {
  liveCommits::arrival neverComes(commits_);
  {
    liveCommits::arrival onTheWay(commits_);
    EXPECT_FALSE(commits_.run(temp_.store(), work_));
  }
  auto st = commits_.stats();
  EXPECT_EQ(st.transactions, 1);
  EXPECT_EQ(st.windowsOut, 1);
  EXPECT_EQ(ran_.load(), 1);
}

// A caller alone, or one without an arrival, never waits.
TEST_F(LiveCommitsTest, ACallerAloneCommitsAtOnce) {
  {
    liveCommits::arrival onTheWay(commits_);
    EXPECT_FALSE(commits_.run(temp_.store(), work_));
  }
  EXPECT_FALSE(commits_.run(temp_.store(), work_));
  EXPECT_EQ(commits_.stats().windowsOut, 0);
  EXPECT_EQ(commits_.stats().transactions, 2);
}

}  // namespace
}  // namespace vox::engine
