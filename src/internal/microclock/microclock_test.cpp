/*
 * Checks the increasing-stamp rule with a hand-moved source, then with four threads calling Next
 * at once.
 */
#include "internal/microclock/microclock.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace vox::microclock {
namespace VOX_FILE_LOCAL {

using std::chrono::microseconds;
using std::chrono::system_clock;

// Restores the wall clock after each test.
class MicroclockTest : public ::testing::Test {
 protected:
  void TearDown() override { SetSource(nullptr); }
};

TEST_F(MicroclockTest, SameMicrosecondAndStepBack) {
  // Far ahead of the wall clock, so earlier stamps do not interfere.
  auto t = system_clock::time_point(microseconds(4102444800000000));  // 2100-01-01
  // Holds t by reference, so the changes to t below move the clock.
  SetSource([&t] { return t; });
  int64_t now = 4102444800000000;
  EXPECT_EQ(Next(), now);
  EXPECT_EQ(Next(), now + 1);
  EXPECT_EQ(Next(), now + 2);
  t -= std::chrono::seconds(1);
  // The source now reads a second behind, so the last value plus 1 is handed out.
  EXPECT_EQ(Next(), now + 3);
  t += std::chrono::seconds(2);
  // Minus one second plus two leaves t one second, or 1000000 microseconds, past the start.
  EXPECT_EQ(Next(), now + 1000000);
}

TEST_F(MicroclockTest, StrictlyIncreasingAcrossThreads) {
  std::vector<std::vector<int64_t>> got(4);
  std::vector<std::thread> threads;
  for (auto& v : got) {
    threads.emplace_back([&v] {
      for (int i = 0; i < 2000; i++) v.push_back(Next());
    });
  }
  for (auto& th : threads) th.join();
  std::set<int64_t> all;
  for (const auto& v : got) {
    for (size_t i = 1; i < v.size(); i++) EXPECT_LT(v[i - 1], v[i]);
    all.insert(v.begin(), v.end());
  }
  // 4 threads times 2000 stamps: a duplicate would shrink the set.
  EXPECT_EQ(all.size(), 8000u);
}

}  // namespace
}  // namespace vox::microclock
