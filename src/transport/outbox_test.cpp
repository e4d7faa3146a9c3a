#include "transport/outbox.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace vox::transport {
namespace VOX_FILE_LOCAL {

using namespace std::chrono_literals;

template <class Pred>
bool waitUntil(Pred pred) {
  auto until = std::chrono::steady_clock::now() + 5s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Queues are bounded by bytes as well as frames; a frame larger than the
// byte bound still goes into an empty queue, alone.
TEST(OutboxTest, BytesBoundTheQueuesToo) {
  Outbox box(std::make_shared<ManualClock>());
  const std::string answer(size_t{4} << 20, 'a');
  size_t queued = 0;
  while (box.Offer(Outbox::kNormal, answer)) ++queued;
  EXPECT_EQ(queued, Outbox::kNormalBytes / answer.size());
  EXPECT_LE(box.Bytes(Outbox::kNormal), Outbox::kNormalBytes);
  EXPECT_TRUE(box.Offer(Outbox::kBulk, std::string(Outbox::kBulkBytes + 1, 'b')));
  EXPECT_FALSE(box.Offer(Outbox::kBulk, "x"));
  ASSERT_TRUE(box.Take(true, nullptr).has_value());
  EXPECT_EQ(box.Bytes(Outbox::kNormal), (queued - 1) * answer.size());
  box.Clear(Outbox::kNormal);
  EXPECT_EQ(box.Bytes(Outbox::kNormal), 0u);
  EXPECT_EQ(box.Depth(Outbox::kNormal), 0u);
}

// A producer waiting for room is sent away when the connection ends, not
// left for the full wait (the clock here never moves on its own).
TEST(OutboxTest, InterruptSendsWaitingProducersAway) {
  Outbox box(std::make_shared<ManualClock>());
  for (size_t i = 0; i < Outbox::kAuthCap; ++i) ASSERT_TRUE(box.Offer(Outbox::kAuth, "f"));
  std::atomic<int> done{0};
  std::atomic<bool> queued{true};
  std::vector<std::thread> producers;
  for (int i = 0; i < 3; ++i) {
    producers.emplace_back([&] {
      if (!box.Push(Outbox::kAuth, "late")) queued = false;
      ++done;
    });
  }
  // Interrupted until every producer has returned: one that began waiting
  // after an interrupt is sent away by the next.
  EXPECT_TRUE(waitUntil([&] {
    box.Interrupt();
    return done.load() == 3;
  }));
  for (auto& t : producers) t.join();
  EXPECT_FALSE(queued.load());
  EXPECT_EQ(box.Depth(Outbox::kAuth), Outbox::kAuthCap);
}

}  // namespace
}  // namespace vox::transport
