#include "engine/pipeline/verifiers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "engine/pipeline/testing_wait.h"

namespace vox::engine {
namespace VOX_FILE_LOCAL {

using testing::eventually;

// Every index runs once, on the caller and the helpers together: each call
// waits until every helper works beside the caller, so none can take all.
TEST(VerifyPool, EveryIndexRunsOnceOnTheCallerAndTheHelpers) {
  verifyPool pool;
  constexpr size_t kN = 64;
  std::vector<std::atomic<int>> runs(kN);
  std::mutex mu;
  std::set<std::thread::id> workers;
  pool.forEach(kN, [&](size_t i) {
    {
      std::lock_guard g(mu);
      workers.insert(std::this_thread::get_id());
    }
    EXPECT_TRUE(eventually([&] {
      std::lock_guard g(mu);
      return workers.size() == verifyPool::kThreads + 1;
    }));
    ++runs[i];
  });
  for (size_t i = 0; i < kN; ++i) EXPECT_EQ(runs[i].load(), 1) << i;
  EXPECT_EQ(workers.size(), verifyPool::kThreads + 1);
  EXPECT_GT(pool.helped(), 0u);
}

// Many groups at once share the fixed helpers: no more threads, no longer
// queue, and each caller still sees all its indices run.
TEST(VerifyPool, GroupsAtOnceStayWithinTheBounds) {
  verifyPool pool;
  constexpr int kCallers = 12;
  constexpr size_t kN = 200;
  std::atomic<size_t> mostQueued{0};
  std::vector<std::thread> callers;
  std::vector<std::atomic<size_t>> ran(kCallers);
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      pool.forEach(kN, [&](size_t) {
        size_t q = pool.queued();
        size_t seen = mostQueued.load();
        while (q > seen && !mostQueued.compare_exchange_weak(seen, q)) {
        }
        ++ran[c];
      });
    });
  }
  for (auto& t : callers) t.join();
  for (int c = 0; c < kCallers; ++c) EXPECT_EQ(ran[c].load(), kN) << c;
  EXPECT_EQ(pool.threads(), verifyPool::kThreads);
  EXPECT_LE(mostQueued.load(), verifyPool::kQueued);
}

// An index that throws: the others still run, and the caller hears the
// exception once all ended. Closed, the pool leaves the caller alone.
TEST(VerifyPool, AThrowReachesTheCallerAndAClosedPoolLeavesItAlone) {
  verifyPool pool;
  std::atomic<int> ran{0};
  EXPECT_THROW(pool.forEach(50,
                            [&](size_t i) {
                              ++ran;
                              if (i == 7) throw std::runtime_error("сломано");
                            }),
               std::runtime_error);
  EXPECT_EQ(ran.load(), 50);

  pool.close();
  EXPECT_EQ(pool.threads(), 0u);
  const size_t helped = pool.helped();
  std::set<std::thread::id> workers;
  pool.forEach(20, [&](size_t) { workers.insert(std::this_thread::get_id()); });
  EXPECT_EQ(workers, std::set<std::thread::id>{std::this_thread::get_id()});
  EXPECT_EQ(pool.helped(), helped);
}

// Begun, the helpers work while the caller does something else; finishing
// runs what is left on the caller and hears a throw. Closed, nothing runs
// before finish.
TEST(VerifyPool, BegunTheHelpersWorkWhileTheCallerGoesOn) {
  verifyPool pool;
  constexpr size_t kN = 40;
  std::atomic<int> ran{0};
  std::atomic<bool> callerRan{false};
  const auto caller = std::this_thread::get_id();
  std::function<void(size_t)> fn = [&](size_t i) {
    if (std::this_thread::get_id() == caller) callerRan = true;
    ++ran;
    if (i == 3) throw std::runtime_error("сломано");
  };
  auto work = pool.begin(kN, fn);
  EXPECT_TRUE(eventually([&] { return ran.load() == static_cast<int>(kN); }));
  EXPECT_FALSE(callerRan.load());
  EXPECT_THROW(work.finish(), std::runtime_error);

  pool.close();
  ran = 0;
  std::function<void(size_t)> count = [&](size_t) { ++ran; };
  auto later = pool.begin(kN, count);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(ran.load(), 0);
  later.finish();
  EXPECT_EQ(ran.load(), static_cast<int>(kN));
}

}  // namespace
}  // namespace vox::engine
