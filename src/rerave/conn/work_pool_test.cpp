/*
 * Checks the pool's bounds with jobs parked on a gate, so that thread and queue counts stand still
 * while they are read. A test waits until its jobs are inside the gate, checks the counts, then
 * opens it so the pool can drain. The last test needs no gate: it watches a short linger and a
 * throwing job.
 */
#include "rerave/conn/work_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace vox::rerave {
namespace VOX_FILE_LOCAL {

// Jobs that wait in hold() until release().
class gate {
 public:
  // Counts itself in before waiting, which wakes waitInside. The gate stays open once released, so
  // jobs that start later pass straight through.
  void hold() {
    std::unique_lock lk(mu_);
    ++inside_;
    cv_.notify_all();
    cv_.wait(lk, [&] { return open_; });
    --inside_;
  }
  bool waitInside(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(10), [&] { return inside_ >= n; });
  }
  void release() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int inside_ = 0;
  bool open_ = false;
};

// Bounded by a minute of real time: a loaded machine may keep the
// facade's threads off a core for seconds.
template <class Pred>
bool eventually(Pred pred) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last look, for a condition that came true during the final sleep.
  return pred();
}

TEST(WorkPool, AFloodHoldsTheWorkersAndTheQueueRefusesTheRest) {
  workPool pool({.workers = 3, .spares = 0, .queued = 5});
  gate g;
  std::atomic<int> ran{0};
  int accepted = 0;
  for (int i = 0; i < 100; ++i) {
    if (pool.post([&] {
          g.hold();
          ++ran;
        })) {
      ++accepted;
    }
    // All three workers must have taken their jobs off the queue before it is filled. Then posts 3
    // to 7 take its five places and the other 92 are refused; a job not yet picked up would use
    // one of those places.
    if (i == 2) {
      ASSERT_TRUE(g.waitInside(3));
    }
  }
  EXPECT_EQ(accepted, 8) << "three running and five queued";
  EXPECT_EQ(pool.threads(), 3u);
  EXPECT_EQ(pool.queued(), 5u);
  // Must come before Wait, which would otherwise block on the parked jobs.
  g.release();
  pool.Close();
  pool.Wait();
  EXPECT_EQ(ran.load(), 8) << "queued jobs still run after Close";
  EXPECT_FALSE(pool.post([] {})) << "nothing is taken after Close";
}

// A job past its time limit frees its place for the queue, up to the spares;
// past them a late job keeps its place.
TEST(WorkPool, AnOverrunJobFreesItsPlaceUpToTheSpares) {
  workPool pool({.workers = 1, .spares = 1, .queued = 10});
  gate stuck;
  std::mutex mu;
  std::vector<std::shared_ptr<workPool::job>> jobs;
  auto stuckJob = [&] {
    {
      std::lock_guard lk(mu);
      // Recorded before hold(), so once waitInside(n) succeeds the first n handles are there.
      jobs.push_back(workPool::current());
    }
    stuck.hold();
  };
  auto jobAt = [&](size_t i) {
    std::lock_guard lk(mu);
    return jobs.at(i);
  };
  ASSERT_TRUE(pool.post(stuckJob));
  ASSERT_TRUE(stuck.waitInside(1));
  ASSERT_TRUE(pool.post(stuckJob));
  EXPECT_EQ(pool.queued(), 1u) << "the one worker is busy";

  // Takes counted_ from 1 to 0 and spent_ to 1, which leaves room to start a thread for the queued
  // job.
  pool.overran(jobAt(0));
  ASSERT_TRUE(stuck.waitInside(2)) << "the queued job got a thread beside the late one";
  EXPECT_EQ(pool.threads(), 2u);

  std::atomic<bool> third{false};
  ASSERT_TRUE(pool.post([&] { third = true; }));
  pool.overran(jobAt(1));  // no spare is left
  pool.overran(jobAt(0));  // a second call changes nothing
  EXPECT_EQ(pool.threads(), 2u);
  EXPECT_EQ(pool.queued(), 1u);
  EXPECT_FALSE(third.load());

  // The second thread still counts as the one worker, so it goes on to the third job; the first
  // finds no place free and ends.
  stuck.release();
  EXPECT_TRUE(eventually([&] { return third.load(); }));
  pool.Close();
  pool.Wait();
  EXPECT_EQ(pool.threads(), 0u);
}

TEST(WorkPool, IdleThreadsEndAndAThrowingJobKeepsThePool) {
  workPool pool({.workers = 2, .spares = 0, .queued = 4, .linger = std::chrono::milliseconds(20)});
  ASSERT_TRUE(pool.post([] { throw std::runtime_error("boom"); }));
  std::atomic<bool> after{false};
  ASSERT_TRUE(eventually([&] { return pool.threads() == 0; })) << "the idle thread ended";
  // No thread is left, so this post has to start a new one; it also joins the one that ended.
  ASSERT_TRUE(pool.post([&] { after = true; }));
  EXPECT_TRUE(eventually([&] { return after.load(); }));
  EXPECT_EQ(workPool::current(), nullptr) << "not a thread of the pool";
}

}  // namespace
}  // namespace vox::rerave
