/*
 * Checks the sending tracker with hand-fired timers, so lingering is tested without waiting. The
 * fixture counts change notices and reads rows back as ids; each test sends files through their
 * phases and then fires the timers of one delay. Two tests run a removal's work after its cancel,
 * to show that a stale timer leaves the row alone.
 */
#include "engine/core/tracker.h"

#include <gtest/gtest.h>

namespace vox::engine {
namespace VOX_FILE_LOCAL {

// Timers that fire only when the test says so.
struct manualTimers {
  struct timer {
    std::chrono::nanoseconds delay;
    std::function<void()> work;
    bool cancelled = false;
  };
  std::vector<std::shared_ptr<timer>> all;
  SendingTracker::AfterFunc after() {
    return [this](std::chrono::nanoseconds d, std::function<void()> w) {
      auto t = std::make_shared<timer>(timer{d, std::move(w)});
      all.push_back(t);
      return CancelTimer([t] { t->cancelled = true; });
    };
  }
  // Fires every live timer of that delay.
  void fire(std::chrono::nanoseconds d) {
    // Walks a copy, because the work may start new timers and growing the vector would invalidate
    // the iteration.
    auto copy = all;
    for (auto& t : copy) {
      if (!t->cancelled && t->delay == d && t->work) {
        auto w = std::move(t->work);
        w();
      }
    }
  }
};

struct TrackerTest : ::testing::Test {
  int changes = 0;
  // Declared before tr, whose initialiser calls timers.after(), and so destroyed after it as well.
  manualTimers timers;
  SendingTracker tr{[this] { ++changes; }, timers.after()};
  const std::chrono::nanoseconds done = SendingTracker::kDoneLinger;
  const std::chrono::nanoseconds failed = SendingTracker::kFailedLinger;

  std::vector<std::string> ids(const std::string& chat = "") {
    std::vector<std::string> out;
    for (const auto& r : tr.Rows(chat)) out.push_back(r.ID);
    return out;
  }
};

TEST_F(TrackerTest, RowsStayWhileChatBusyThenLinger) {
  tr.Accept({{"f1", "c", "a", 10}, {"f2", "c", "b", 10}});
  tr.Start("f1");
  tr.Start("f2");
  tr.Finish("f1");
  // Nothing is pending yet: f2 is still encrypting, so finishing f1 started no timer.
  timers.fire(done);
  EXPECT_EQ(ids(), (std::vector<std::string>{"f1", "f2"}));
  tr.Finish("f2");
  timers.fire(done);
  EXPECT_TRUE(ids().empty());
}

TEST_F(TrackerTest, FailedLingersLonger) {
  tr.Accept({{"f1", "c", "a", 10}, {"f2", "c", "b", 10}});
  tr.Finish("f1");
  tr.Fail("f2", "boom");
  auto rows = tr.Rows("c");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].Phase, kPhaseFailed);
  EXPECT_EQ(rows[1].Error, "boom");
  // Both timers began when f2 failed, the chat's last file to end. This fires the 1.5 s one of f1
  // and leaves f2's 15 s one pending.
  timers.fire(done);
  EXPECT_EQ(ids(), std::vector<std::string>{"f2"});
  timers.fire(failed);
  EXPECT_TRUE(ids().empty());
}

TEST_F(TrackerTest, NewSendHoldsFinishedRows) {
  tr.Accept({{"f1", "c", "a", 10}});
  tr.Finish("f1");
  tr.Accept({{"f2", "c", "b", 10}});
  timers.fire(done);
  EXPECT_EQ(ids(), (std::vector<std::string>{"f1", "f2"}));
  // The second Accept cancelled f1's removal, so this starts fresh timers for f1 and f2 together.
  tr.Finish("f2");
  timers.fire(done);
  EXPECT_TRUE(ids().empty());
}

TEST_F(TrackerTest, LateRemovalSparesRowAcceptedAgain) {
  tr.Accept({{"f1", "c", "a", 10}});
  tr.Finish("f1");
  // The timer fires but its work has not run yet; the id is accepted again.
  auto late = timers.all.back();
  // Taking the work out lets it run after the cancel, which merely sets a flag here; what spares
  // the row is the tracker's token check.
  auto work = std::move(late->work);
  tr.Accept({{"f1", "c", "a", 10}});
  work();
  ASSERT_EQ(ids(), std::vector<std::string>{"f1"});
  EXPECT_EQ(tr.Rows("c")[0].Phase, kPhaseQueued);
}

TEST_F(TrackerTest, LateRemovalSparesRowHeldByANewSend) {
  tr.Accept({{"f1", "c", "a", 10}});
  tr.Finish("f1");
  // f1's timer fires, but before its work runs a new send holds the chat.
  auto late = timers.all.back();
  auto work = std::move(late->work);
  tr.Accept({{"f2", "c", "b", 10}});
  work();
  EXPECT_EQ(ids(), (std::vector<std::string>{"f1", "f2"}));
  tr.Finish("f2");
  timers.fire(done);
  EXPECT_TRUE(ids().empty());
}

TEST_F(TrackerTest, ProgressCapsAndNoticesOnlyOnChange) {
  tr.Accept({{"f1", "c", "a", 100}});
  int base = changes;
  tr.Start("f1");
  tr.Start("f1");
  EXPECT_EQ(changes, base + 1);
  tr.Progress("f1", 500);
  EXPECT_EQ(tr.Rows("c")[0].BytesSealed, 100);
  base = changes;
  tr.Progress("f1", 50);
  EXPECT_EQ(changes, base);
  EXPECT_EQ(tr.Rows("c")[0].BytesSealed, 100);
  tr.Progress("nope", 1);
  tr.Finish("nope");
  EXPECT_EQ(changes, base);
  tr.Accept({});
  EXPECT_EQ(changes, base);
}

TEST_F(TrackerTest, RowsOfAllChatsInAcceptanceOrder) {
  // The ids are chosen so that acceptance order, z a m, differs from the map's key order, a m z.
  tr.Accept({{"z", "c2", "", 1}});
  tr.Accept({{"a", "c1", "", 1}});
  tr.Accept({{"m", "c2", "", 1}});
  EXPECT_EQ(ids(), (std::vector<std::string>{"z", "a", "m"}));
  EXPECT_EQ(ids("c2"), (std::vector<std::string>{"z", "m"}));
}

}  // namespace
}  // namespace vox::engine
