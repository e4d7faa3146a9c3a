#include "engine/core/lanes.h"
#include "engine/history/loadwindow.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"

namespace vox::engine {
namespace {

TEST(Lanes, RunInOrderAndStopWithContext) {
  receiveLane lane("эфемерное");
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread worker([&, c = ctx] { lane.run(c); });
  std::mutex mu;
  std::vector<int> seen;
  std::atomic<int> done{0};
  for (int i = 0; i < 500; ++i) {
    lane.submit([&, i] {
      std::lock_guard lk(mu);
      seen.push_back(i);
      ++done;
    });
  }
  while (done < 500) std::this_thread::yield();
  cancel();
  worker.join();
  ASSERT_EQ(seen.size(), 500u);
  for (int i = 0; i < 500; ++i) EXPECT_EQ(seen[i], i);
  EXPECT_GE(lane.peak(), 1);
  // Stopped lanes drop new work.
  lane.submit([&] { ++done; });
  EXPECT_EQ(lane.depth(), 0);
}

TEST(Lanes, GrowthWarnsAtEveryThousand) {
  receiveLane lane("звонки");  // no worker: items stay queued
  log::CaptureSink cap;
  int warnings = 0;
  auto count = [&] {
    int n = 0;
    for (const auto& r : cap.Records()) n += r.find("приём: дорожка растёт") != std::string::npos;
    return n;
  };
  for (int i = 0; i < 999; ++i) lane.submit([] {});
  EXPECT_EQ(count(), warnings);
  lane.submit([] {});
  EXPECT_EQ(count(), ++warnings);
  lane.submit([] {});
  EXPECT_EQ(count(), warnings);
  for (int i = 0; i < 999; ++i) lane.submit([] {});
  EXPECT_EQ(count(), ++warnings);
  EXPECT_EQ(lane.depth(), 2000);
  EXPECT_EQ(lane.peak(), 2000);
}

TEST(LoadWindow, Thresholds) {
  {
    loadWindow w;
    for (int i = 0; i < 99; ++i) w.note(true);
    EXPECT_EQ(w.shareKnown(), std::make_pair(0.0, false));
    EXPECT_FALSE(w.overloaded());
    EXPECT_DOUBLE_EQ(w.share(), 1.0);
    w.note(true);
    EXPECT_TRUE(w.overloaded());
  }
  {
    loadWindow w;
    for (int i = 0; i < 60; ++i) w.note(true);
    for (int i = 0; i < 40; ++i) w.note(false);
    EXPECT_FALSE(w.overloaded());  // exactly 0.6
  }
  {
    loadWindow w;
    for (int i = 0; i < 61; ++i) w.note(true);
    for (int i = 0; i < 39; ++i) w.note(false);
    EXPECT_TRUE(w.overloaded());
    // Overwrite busy samples until 30 of 100 stay busy: still set.
    for (int i = 0; i < 31; ++i) w.note(false);
    EXPECT_DOUBLE_EQ(w.shareKnown().first, 0.30);
    EXPECT_TRUE(w.overloaded());
    w.note(false);  // 29 busy of 100
    EXPECT_FALSE(w.overloaded());
  }
  loadWindow empty;
  EXPECT_EQ(empty.share(), 0);
}

}  // namespace
}  // namespace vox::engine
