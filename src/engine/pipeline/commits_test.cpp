#include "engine/pipeline/commits.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "engine/pipeline/testing_wait.h"
#include "sqlitestore/testing_fixture.h"

namespace vox::engine {
namespace VOX_FILE_LOCAL {

using testing::eventually;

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

// A transaction held open by its first work until release.
class HeldOpen {
 public:
  HeldOpen(liveCommits& commits, storage::BatchWriter& bw, Error ends = {}) {
    holding_ = [this, ends](storage::Store&) -> Error {
      std::unique_lock g(mu_);
      cv_.wait(g, [&] { return release_; });
      return ends;
    };
    const int64_t before = commits.stats().transactions;
    leader_ = std::thread([this, &commits, &bw] { result_ = commits.run(bw, holding_); });
    EXPECT_TRUE(eventually([&] { return commits.stats().transactions == before + 1; }));
  }
  ~HeldOpen() { (void)Release(); }
  // Lets the transaction end; answers the holding work's outcome.
  Error Release() {
    {
      std::lock_guard g(mu_);
      release_ = true;
    }
    cv_.notify_all();
    if (leader_.joinable()) leader_.join();
    return result_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool release_ = false;
  liveCommits::Work holding_;
  std::thread leader_;
  Error result_;
};

// Outcomes of works handed on ahead, as their done calls report them.
struct Outcomes {
  std::mutex mu;
  std::vector<Error> got;
  liveCommits::Done done() {
    return [this](const Error& err) {
      std::lock_guard g(mu);
      got.push_back(err);
    };
  }
  size_t count() {
    std::lock_guard g(mu);
    return got.size();
  }
};

// A work handed on while a transaction is open joins it: the call answers
// at once, and the outcome comes after that transaction committed. With no
// transaction to join and nobody waiting to lead, the committer leads.
TEST_F(LiveCommitsTest, WorksHandedOnAheadAnswerAtOnceAndHearAfterTheCommit) {
  Outcomes out;
  {
    HeldOpen held(commits_, temp_.store());
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(commits_.runAhead(temp_.store(), work_, out.done()));
    EXPECT_EQ(out.count(), 0u);
    EXPECT_EQ(ran_.load(), 0);
    EXPECT_FALSE(held.Release());
  }
  ASSERT_TRUE(eventually([&] { return out.count() == 3u; }));
  for (const auto& err : out.got) EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(ran_.load(), 3);
  auto st = commits_.stats();
  EXPECT_EQ(st.transactions, 1);
  EXPECT_EQ(st.widest, 4);
  EXPECT_EQ(st.ahead, 3);

  EXPECT_TRUE(commits_.runAhead(temp_.store(), work_, out.done()));
  ASSERT_TRUE(eventually([&] { return out.count() == 4u; }));
  EXPECT_EQ(commits_.stats().transactions, 2);
  EXPECT_EQ(commits_.stats().committed, 1);
}

// Past kMaxAhead works, or kMaxAheadBytes, not yet committed, a caller
// waits for its own commit again: lanes that outrun the commits hold no
// more than that in memory, also when a member sends the largest frames.
TEST_F(LiveCommitsTest, HandingOnAheadStopsAtItsBounds) {
  struct Case {
    const char* name;
    int64_t works;  // handed on before the bound
    int64_t bytes;  // each
  };
  const Case cases[] = {
      {"works", liveCommits::kMaxAhead, 1},
      {"bytes", 4, liveCommits::kMaxAheadBytes / 4},
  };
  int64_t total = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcomes out;
    {
      HeldOpen held(commits_, temp_.store());
      for (int64_t i = 0; i < c.works; ++i) {
        ASSERT_TRUE(commits_.runAhead(temp_.store(), work_, out.done(), c.bytes));
      }
      std::atomic<bool> handedOn{true};
      std::thread over(
          [&] { handedOn = commits_.runAhead(temp_.store(), work_, out.done(), c.bytes); });
      ASSERT_TRUE(eventually([&] { return commits_.queued() == c.works + 1; }));
      EXPECT_EQ(commits_.stats().ahead, total + c.works);
      EXPECT_EQ(out.count(), 0u);
      EXPECT_FALSE(held.Release());
      over.join();
      EXPECT_FALSE(handedOn.load());
    }
    total += c.works;
    ASSERT_TRUE(eventually([&] { return out.count() == static_cast<size_t>(c.works + 1); }));
    EXPECT_EQ(ran_.load(), total + static_cast<int64_t>(&c - cases) + 1);
  }
}

// A caller that leads answers once its own work committed: the outcomes of
// the works handed on ahead that its transaction took run on the
// outcomer, and they count ahead until they ran.
TEST_F(LiveCommitsTest, ALeadingCallerRunsNoOutcomeOfWorksHandedOnAhead) {
  std::mutex mu;
  std::condition_variable cv;
  bool let = false;
  std::atomic<int> heard{0};
  liveCommits::Done slow = [&](const Error&) {
    std::unique_lock g(mu);
    cv.wait(g, [&] { return let; });
    ++heard;
  };
  std::atomic<bool> answered{false};
  std::thread caller;
  {
    HeldOpen held(commits_, temp_.store());
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(commits_.runAhead(temp_.store(), work_, slow, 100));
    caller = std::thread([&] {
      EXPECT_FALSE(held.Release());
      answered = true;
    });
    EXPECT_TRUE(eventually([&] { return answered.load(); }));
    EXPECT_EQ(heard.load(), 0);
    EXPECT_EQ(ran_.load(), 3);
    // Not heard yet: still ahead, so the bound counts them.
    EXPECT_FALSE(commits_.runAhead(temp_.store(), work_, [](const Error&) {},
                                   liveCommits::kMaxAheadBytes - 299));
    {
      std::lock_guard g(mu);
      let = true;
    }
    cv.notify_all();
    caller.join();
  }
  ASSERT_TRUE(eventually([&] { return heard.load() == 3; }));
  EXPECT_TRUE(commits_.runAhead(temp_.store(), work_, [](const Error&) {},
                                liveCommits::kMaxAheadBytes - 299));
}

// An outcome that waits (a guard's forward waiting for room) never holds
// the committer: works of other chats handed on meanwhile still commit,
// and their outcomes follow in commit order once it is let go.
TEST_F(LiveCommitsTest, ASlowOutcomeHoldsNoOtherWorksFromTheirCommit) {
  std::mutex mu;
  std::condition_variable cv;
  bool let = false;
  std::atomic<bool> entered{false};
  liveCommits::Done slow = [&](const Error&) {
    entered = true;
    std::unique_lock g(mu);
    cv.wait(g, [&] { return let; });
  };
  Outcomes out;
  ASSERT_TRUE(commits_.runAhead(temp_.store(), work_, slow));
  ASSERT_TRUE(eventually([&] { return entered.load(); }));
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(commits_.runAhead(temp_.store(), work_, out.done()));
  EXPECT_TRUE(eventually([&] { return ran_.load() == 21; }));
  EXPECT_EQ(out.count(), 0u);
  {
    std::lock_guard g(mu);
    let = true;
  }
  cv.notify_all();
  ASSERT_TRUE(eventually([&] { return out.count() == 20u; }));
  for (const auto& err : out.got) EXPECT_FALSE(err) << err.text();
}

// Works handed on to a transaction whose own work then fails are not left
// without a leader: they commit after it, and hear their own outcome.
TEST_F(LiveCommitsTest, WorksHandedOnToAFailingTransactionStillCommit) {
  Outcomes out;
  Error failed;
  {
    HeldOpen held(commits_, temp_.store(), Error::New("запись отказана"));
    for (int i = 0; i < 2; ++i) EXPECT_TRUE(commits_.runAhead(temp_.store(), work_, out.done()));
    failed = held.Release();
  }
  EXPECT_EQ(failed.text(), "запись отказана");
  ASSERT_TRUE(eventually([&] { return out.count() == 2u; }));
  for (const auto& err : out.got) EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(ran_.load(), 2);
  EXPECT_EQ(commits_.queued(), 0);
}

// Works whose first blocks until released, each recording its number as
// its outcome is heard.
struct Gated {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  bool inside = false;  // the first work runs and waits
  std::vector<int> heard;
  liveCommits::Work work(int n) {
    return [this, n](storage::Store&) -> Error {
      if (n != 0) return {};
      std::unique_lock g(mu);
      inside = true;
      cv.notify_all();
      cv.wait(g, [&] { return release; });
      return {};
    };
  }
  liveCommits::Done done(int n) {
    return [this, n](const Error& err) {
      EXPECT_FALSE(err) << n << ": " << err.text();
      std::lock_guard g(mu);
      heard.push_back(n);
    };
  }
  void Release() {
    {
      std::lock_guard g(mu);
      release = true;
    }
    cv.notify_all();
  }
  size_t Heard() {
    std::lock_guard g(mu);
    return heard.size();
  }
};

// One lane alone, as one busy chat: with nobody else to lead, the
// committer writes its work while the lane goes on handing on the next
// ones, which join the open transaction; outcomes come after the commit,
// in the order the works were handed on.
TEST_F(LiveCommitsTest, ALaneAloneGoesOnWhileTheCommitterWritesItsLast) {
  Gated g;
  ASSERT_TRUE(commits_.runAhead(temp_.store(), g.work(0), g.done(0)));
  {
    std::unique_lock l(g.mu);
    ASSERT_TRUE(g.cv.wait_for(l, std::chrono::seconds(60), [&] { return g.inside; }));
  }
  for (int n = 1; n <= 3; ++n) ASSERT_TRUE(commits_.runAhead(temp_.store(), g.work(n), g.done(n)));
  EXPECT_EQ(commits_.queued(), 3);
  EXPECT_EQ(g.Heard(), 0u);
  g.Release();
  ASSERT_TRUE(eventually([&] { return g.Heard() == 4u; }));
  EXPECT_EQ(g.heard, (std::vector<int>{0, 1, 2, 3}));
  auto st = commits_.stats();
  EXPECT_EQ(st.transactions, 1);
  EXPECT_EQ(st.committed, 1);
  EXPECT_EQ(st.widest, 4);
}

// Closing commits every work handed on and hears its outcome before it
// answers; works handed on after it run on their caller's thread. A work
// that throws fails alone, as one that answers an error.
TEST_F(LiveCommitsTest, ClosingCommitsWhatWasHandedOnAndHandsNothingOnAfter) {
  Gated g;
  ASSERT_TRUE(commits_.runAhead(temp_.store(), g.work(0), g.done(0)));
  {
    std::unique_lock l(g.mu);
    ASSERT_TRUE(g.cv.wait_for(l, std::chrono::seconds(60), [&] { return g.inside; }));
  }
  Outcomes out;
  liveCommits::Work throwing = [](storage::Store&) -> Error { throw std::runtime_error("сломано"); };
  ASSERT_TRUE(commits_.runAhead(temp_.store(), throwing, out.done()));
  for (int n = 1; n <= 5; ++n) ASSERT_TRUE(commits_.runAhead(temp_.store(), g.work(n), g.done(n)));

  std::thread closer([&] { commits_.close(); });
  g.Release();
  closer.join();
  EXPECT_EQ(g.heard, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  ASSERT_EQ(out.count(), 1u);
  EXPECT_NE(out.got[0].text().find("сломано"), std::string::npos) << out.got[0].text();
  EXPECT_EQ(commits_.queued(), 0);

  EXPECT_FALSE(commits_.runAhead(temp_.store(), work_, out.done()));
  EXPECT_EQ(out.count(), 2u);
  EXPECT_FALSE(out.got[1]) << out.got[1].text();
  EXPECT_EQ(ran_.load(), 1);
}

}  // namespace
}  // namespace vox::engine
