#include "rerave/op_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "rerave/testing_server.h"

namespace vox::rerave {
namespace VOX_FILE_LOCAL {

using namespace std::chrono_literals;

// Waits (bounded by a minute of real time, for a loaded machine) until
// cond holds.
template <class F>
bool eventually(F cond) {
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return cond();
}

TEST(OpGate, ExclusiveWaitsForSharedAndNewSharedWaitsBehindIt) {
  opGate g;
  g.lockShared(opHeld::no);
  std::atomic<bool> wiped{false}, secondIn{false};
  std::thread wipe([&] {
    exclusiveHold w(g);
    wiped = true;
  });
  ASSERT_TRUE(eventually([&] { return g.TEST_waitingExclusive() == 1; }));
  std::thread second([&] {
    sharedHold s(g, opHeld::no);
    secondIn = true;
    EXPECT_TRUE(wiped) << "a new shared holder went past a queued wipe";
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(wiped);
  EXPECT_FALSE(secondIn);
  // Re-entry by the holder does not wait behind the queued wipe.
  g.lockShared(opHeld::yes);
  EXPECT_EQ(g.TEST_shared(), 2);
  g.unlockShared();
  g.unlockShared();
  wipe.join();
  second.join();
  EXPECT_TRUE(wiped);
  EXPECT_TRUE(secondIn);
}

TEST(OpGate, ReleaseFromAnotherThread) {
  opGate g;
  g.lockShared(opHeld::no);
  std::thread([&] { g.unlockShared(); }).join();
  exclusiveHold w(g);  // would hang if the release were lost
  EXPECT_EQ(g.TEST_shared(), 0);
}

// A long shared holder learns that an exclusive one waits, and the holders
// that come after the exclusive one is served start with a fresh context.
TEST(OpGate, ExclusiveWantedEndsWhenOneQueuesAndIsFreshAfter) {
  opGate g;
  g.lockShared(opHeld::no);
  const Context first = g.exclusiveWanted();
  EXPECT_FALSE(first.Done());
  std::thread seal([&] { exclusiveHold w(g); });
  // The holder stops its work on the signal and lets go.
  first.Wait();
  g.unlockShared();
  seal.join();
  sharedHold later(g, opHeld::no);
  EXPECT_FALSE(g.exclusiveWanted().Done());
}

// A command holding the gate unseals, which opens the node from inside the
// command, while a wipe waits for the gate: no deadlock, and the wipe runs
// once the command ends.
using GateServerTest = testing::ServerTest;

TEST_F(GateServerTest, OpeningInsideACommandWhileAWipeWaits) {
  auto s = initialised();
  ASSERT_TRUE(s);
  ASSERT_EQ(s->SealNow(testing::kPassword), std::nullopt);
  auto command = std::make_unique<sharedHold>(s->gate(), opHeld::no);
  std::optional<refusal> wiped{refusal{"not run", {}}};
  std::thread wipe([&] { wiped = s->Wipe(testing::kPassword); });
  ASSERT_TRUE(eventually([&] { return s->gate().TEST_waitingExclusive() == 1; }));
  EXPECT_EQ(s->UnsealPassword(testing::kPassword), std::nullopt);
  EXPECT_TRUE(s->Node(opHeld::yes));
  command.reset();
  wipe.join();
  EXPECT_EQ(wiped, std::nullopt);
  EXPECT_EQ(s->State(), "uninitialized");
  EXPECT_EQ(s->Node(), nullptr);
}

}  // namespace
}  // namespace vox::rerave
