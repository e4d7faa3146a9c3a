#include "engine/core/lanes.h"
#include "engine/history/loadwindow.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"

namespace vox::engine {
namespace VOX_FILE_LOCAL {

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

// A member flooding the file lane with requests while one chunk-data frame
// waits: the queued bytes stay under the bound, requests go first, the
// chunk data stays, and the overflow is logged once.
TEST(Lanes, ByteBoundDropsOldestRequestsFirst) {
  receiveLane lane("обмен файлами");
  lane.setByteBound(10'000);
  log::CaptureSink logs;
  std::vector<std::string> ran;
  lane.submit([&] { ran.push_back("data"); }, 4'000, false);
  for (int i = 0; i < 10'000; ++i) {
    lane.submit([&, i] { ran.push_back("brq" + std::to_string(i)); }, 1'000, true);
    ASSERT_LE(lane.queuedBytes(), 10'000);
  }
  EXPECT_EQ(lane.depth(), 7);  // the data and the newest six requests
  EXPECT_EQ(lane.dropped(), 10'000 - 6);
  // Without requests left to drop the oldest item of any kind goes, never
  // the one just submitted, even when it alone passes the bound.
  lane.submit([&] { ran.push_back("big"); }, 20'000, false);
  EXPECT_EQ(lane.depth(), 1);
  int overflow = 0;
  for (const auto& l : logs.Lines()) {
    overflow += l.find("приём: дорожка переполнена") != std::string::npos;
  }
  EXPECT_EQ(overflow, 1);

  receiveLane order("обмен файлами");
  order.setByteBound(3'000);
  order.submit([&] { ran.push_back("data"); }, 1'000, false);
  order.submit([&] { ran.push_back("old"); }, 1'000, true);
  order.submit([&] { ran.push_back("new"); }, 1'000, true);
  order.submit([&] { ran.push_back("newest"); }, 1'000, true);
  ran.clear();
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread worker([&, c = ctx] { order.run(c); });
  while (order.depth() > 0) std::this_thread::yield();
  cancel();
  worker.join();
  EXPECT_EQ(ran, (std::vector<std::string>{"data", "new", "newest"}));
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
