#include "internal/lanes/queue.h"

#include "base/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace vox::lanes {
namespace {

using namespace std::chrono_literals;

TEST(QueueTest, HandsOverInOrderAcrossCompaction) {
  Queue<int> q;
  for (int i = 0; i < 3000; ++i) q.Push(i);
  EXPECT_EQ(q.Depth(), 3000);
  auto out = q.Out();
  for (int i = 0; i < 1499; ++i) ASSERT_EQ(out.Receive(), i);
  EXPECT_EQ(q.TEST_HeadAndLength(), std::make_pair(size_t{1499}, size_t{3000}));
  // The 1500th take is the first compaction: 1500 > 1024 and 2*1500 >= 3000.
  ASSERT_EQ(out.Receive(), 1499);
  EXPECT_EQ(q.TEST_HeadAndLength(), std::make_pair(size_t{0}, size_t{1500}));
  for (int i = 1500; i < 3000; ++i) ASSERT_EQ(out.Receive(), i);
  EXPECT_EQ(q.Depth(), 0);
  EXPECT_EQ(q.Peak(), 3000);
}

TEST(QueueTest, DepthCountsTheOfferedItemAndPeakNeverFalls) {
  Queue<std::string> q;
  q.Push("a");
  EXPECT_EQ(q.Depth(), 1);  // offered, nobody took it
  for (auto s : {"b", "c", "d", "e"}) q.Push(s);
  EXPECT_EQ(q.Depth(), 5);
  EXPECT_EQ(q.Peak(), 5);
  auto out = q.Out();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(out.Receive().has_value());
  EXPECT_EQ(q.Depth(), 0);
  EXPECT_EQ(q.Peak(), 5);

  // A parked consumer takes a pushed item at once: the push saw depth 1.
  Queue<std::string> fast;
  std::vector<std::string> got;
  fast.Out().Async([&](std::optional<std::string> s) { got.push_back(*s); });
  fast.Push("x");
  EXPECT_EQ(got, std::vector<std::string>{"x"});
  EXPECT_EQ(fast.Depth(), 0);
  EXPECT_EQ(fast.Peak(), 1);
}

TEST(QueueTest, CloseDrainsThenEndsTheStream) {
  Queue<int> q;
  q.Push(1);
  q.Push(2);
  q.Close();
  q.Push(3);  // dropped without a word
  EXPECT_EQ(q.Depth(), 2);
  EXPECT_EQ(q.Peak(), 2);
  auto out = q.Out();
  EXPECT_EQ(out.Receive(), 1);
  std::vector<std::optional<int>> got;
  out.Async([&](std::optional<int> v) { got.push_back(v); });
  out.Async([&](std::optional<int> v) { got.push_back(v); });
  EXPECT_EQ(got, (std::vector<std::optional<int>>{2, std::nullopt}));
  EXPECT_EQ(out.Receive(), std::nullopt);
}

TEST(QueueTest, CloseWakesAParkedConsumerOfAnEmptyQueue) {
  Queue<int> q;
  std::optional<int> got = 7;
  bool called = false;
  q.Out().Async([&](std::optional<int> v) {
    called = true;
    got = v;
  });
  EXPECT_FALSE(called);
  q.Close();
  EXPECT_TRUE(called);
  EXPECT_EQ(got, std::nullopt);
}

TEST(QueueTest, StopDropsWhatIsLeftAndIsIdempotent) {
  Queue<int> q;
  for (int i = 0; i < 4; ++i) q.Push(i);
  q.Stop();
  q.Stop();  // returns at once
  auto out = q.Out();
  EXPECT_EQ(out.Receive(), std::nullopt);
  q.Push(9);
  EXPECT_EQ(out.Receive(), std::nullopt);
  EXPECT_EQ(q.Peak(), 4);
  // The head item was on offer and went with the stop; the rest was left.
  EXPECT_EQ(q.Depth(), 3);
}

TEST(QueueTest, StopEndsBlockedAndParkedConsumersAndMayComeFromOne) {
  Queue<int> q;
  auto blocked = std::async(std::launch::async, [&] { return q.Out().Receive(); });
  std::optional<int> parked = 1;
  q.Out().Async([&](std::optional<int> v) { parked = v; });
  q.Stop();
  ASSERT_EQ(blocked.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(blocked.get(), std::nullopt);
  EXPECT_EQ(parked, std::nullopt);

  // A consumer that stops its own queue from its callback.
  Queue<int> own;
  std::vector<std::optional<int>> got;
  std::function<void(std::optional<int>)> step = [&](std::optional<int> v) {
    got.push_back(v);
    if (v && *v == 1) own.Stop();
    if (v) own.Out().Async(step);
  };
  own.Push(0);
  own.Push(1);
  own.Push(2);
  own.Out().Async(step);
  EXPECT_EQ(got, (std::vector<std::optional<int>>{0, 1, std::nullopt}));
}

TEST(QueueTest, ReceiveGivesUpWithItsContextAndTakesNothing) {
  Queue<int> q;
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto waiting = std::async(std::launch::async, [&, c = ctx] { return q.Out().Receive(c); });
  std::this_thread::sleep_for(10ms);
  cancel();
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(waiting.get(), std::nullopt);
  q.Push(5);
  EXPECT_EQ(q.Out().Receive(), 5);
}

// Run under ThreadSanitizer too: producers on several threads, a blocking
// consumer and a callback consumer sharing the stream.
TEST(QueueTest, ManyProducersTwoConsumersEachItemOnce) {
  constexpr int kProducers = 4, kEach = 5000;
  Queue<int> q;
  std::atomic<int64_t> sum{0};
  std::atomic<int> count{0};
  std::vector<int> blockingSeen;

  std::thread blocking([&] {
    while (auto v = q.Out().Receive()) {
      blockingSeen.push_back(*v);
      sum += *v;
      ++count;
    }
  });
  // The callback consumer hands its work to an executor of its own and asks
  // again from there, the way a lane worker on an event loop does.
  vox::Queue<std::function<void()>> executor;
  std::thread executorThread([&] {
    while (auto fn = executor.Pop(Context::Background())) (*fn)();
  });
  std::promise<void> asyncEnded;
  std::function<void(std::optional<int>)> step = [&](std::optional<int> v) {
    executor.Push([&, v] {
      if (!v) {
        asyncEnded.set_value();
        return;
      }
      sum += *v;
      ++count;
      q.Out().Async(step);
    });
  };
  q.Out().Async(step);

  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) q.Push(p * kEach + i + 1);
    });
  }
  for (auto& t : producers) t.join();
  q.Close();
  blocking.join();
  ASSERT_EQ(asyncEnded.get_future().wait_for(5s), std::future_status::ready);
  executor.Close();
  executorThread.join();

  const int64_t n = kProducers * kEach;
  EXPECT_EQ(count.load(), n);
  EXPECT_EQ(sum.load(), n * (n + 1) / 2);
  EXPECT_EQ(q.Depth(), 0);
  // One producer's items reach one consumer in the order they were pushed.
  std::vector<int> last(kProducers, 0);
  for (int v : blockingSeen) {
    int p = (v - 1) / kEach;
    EXPECT_GT(v, last[p]);
    last[p] = v;
  }
}

}  // namespace
}  // namespace vox::lanes
