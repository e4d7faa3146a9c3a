/*
 * Checks the pacing arithmetic, single passes of the pusher and the whole push task on a clock
 * moved by hand, so that gaps can be compared exactly. A test watches a tag in the book, raises a
 * revision through the fake engine's notices, runs a pass and reads the draws made and the wait
 * returned. The fake host supplies the cost and status of each build. Passes run on the test's own
 * thread except in the last test, which starts the task and lets it reach its next wait before
 * changing anything.
 */
#include "rerave/views/push_loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "base/log.h"
#include "rerave/views/testing_views.h"

namespace vox::rerave::testing {
namespace VOX_FILE_LOCAL {

// By default the gap is eight times the cost, held between 42 ms and 250 ms, and the rest is seven
// times the cost with the same cap. A 10 ms build gives 80 and 70 ms; 31.25 ms is the cost at
// which the gap just reaches 250 ms, while its rest is still 218.75 ms.
TEST(Pacing, GapAndRestFollowTheSettings) {
  struct Case {
    const char* env;  // "NAME=value" or "" for the defaults
    nanoseconds cost;
    nanoseconds gap;
    nanoseconds rest;
  };
  const Case cases[] = {
      {"", 0ns, 42ms, 0ns},
      {"", 10ms, 80ms, 70ms},
      {"", 31250us, 250ms, 218750us},
      {"", 100ms, 250ms, 250ms},
      // The floor is the smaller of the two settings.
      {"VOX_SNAPSHOT_GAP_MIN=1s", 0ns, 250ms, 0ns},
      {"VOX_SNAPSHOT_GAP=0s", 10ms, 0ns, 0ns},
      {"VOX_SNAPSHOT_GAP=0s", 0ns, 0ns, 0ns},
      // A setting that does not parse keeps the default.
      {"VOX_SNAPSHOT_GAP=soon", 100ms, 250ms, 250ms},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.env);
    // Lives for one round, so a setting does not reach the next case; an empty case leaves it
    // unset.
    std::optional<scopedEnv> env;
    std::string e = tc.env;
    if (auto eq = e.find('='); eq != std::string::npos) {
      // Ending the name with a zero byte makes two C strings of one buffer: "VOX_SNAPSHOT_GAP=0s"
      // becomes the name and, one past the cut, "0s".
      e[eq] = '\0';
      env.emplace(e.c_str(), e.c_str() + eq + 1);
    }
    EXPECT_EQ(gapFor(tc.cost), tc.gap);
    EXPECT_EQ(dutyPause(tc.cost), tc.rest);
  }
}

TEST(Pacing, AFailedDrawAsksForARetryWithinTheGap) {
  // Status 1 asks for a retry and does not mark the pass urgent, although the draw was a first
  // one.
  pushPass p = passAfterPush({}, 1, 0ns, true);
  EXPECT_TRUE(p.pending);
  EXPECT_FALSE(p.urgent);
  EXPECT_EQ(p.wait, 250ms);
  // The shorter wait wins: 30 ms already asked for by another tag is not stretched to the 250 ms
  // of this failure.
  p.wait = 30ms;
  EXPECT_EQ(passAfterPush(p, 1, 0ns, false).wait, 30ms);
  p = passAfterPush({}, 0, 5ms, true);
  EXPECT_EQ(p.cost, 5ms);
  EXPECT_EQ(p.pause(), 0ns) << "no rest after a first or urgent draw";
  // Status 2 means nothing was drawn, so the 5 ms are not charged and no retry is asked for.
  p = passAfterPush({}, 2, 5ms, true);
  EXPECT_EQ(p.cost, 0ns);
  EXPECT_FALSE(p.urgent || p.pending);
}

class PushTest : public ::testing::Test {
 protected:
  // The host is built before the pusher that refers to it, so it can learn of the pusher only
  // here.
  void SetUp() override { host.attach(&pusher); }
  // The task returns only when its context ends, so cancel must come before join. A test that
  // never ran the task, or joined it itself, skips the join.
  void TearDown() override {
    cancel();
    if (task.joinable()) task.join();
  }
  void watch(int64_t tag, std::string view, std::string chat = "c1") {
    subscription s;
    s.tag = tag;
    s.view = std::move(view);
    s.chat = std::move(chat);
    s.limit = 50;
    ASSERT_TRUE(book.applyWatch(book.beginWatch(tag), s, 0));
  }
  // An own change also raises the urgent revision, which selects the short gap; a scoped one
  // raises the ordinary revision alone.
  void changeTimeline(bool own = false) {
    const std::vector<engine::ViewScope> scopes{{"timeline", "c1", ""}};
    own ? host.engine->n.notifyOwn(scopes) : host.engine->n.notifyScoped(scopes);
  }
  pushPass pass() { return pusher.pushDue(*host.engine); }
  size_t draws() { return host.draws().size(); }
  void runTask() {
    task = std::thread([this] { pusher.run(done); });
  }

  manualPushClock clock;
  fakePushHost host{clock};
  watchBook book;
  // The clock is a member of the fixture, so the shared pointer gets a deleter that does nothing.
  // Clock, host and book must stay declared before the pusher, which keeps references to them.
  viewPusher pusher{book, host, std::shared_ptr<pushClock>(&clock, [](pushClock*) {})};
  Context done;
  CancelFunc cancel;
  std::thread task;

 public:
  PushTest() { std::tie(done, cancel) = WithCancel(Context::Background()); }
};

TEST_F(PushTest, AViewIsRedrawnOnlyWhenItsRevisionGrew) {
  watch(1, "timeline");
  // The first draw at watch time records the push.
  EXPECT_EQ(pusher.snapshot(1).status, 0);
  // The recorded revision is as new as the engine's, so each pass skips the tag, whatever time has
  // gone by.
  for (int i = 0; i < 5; ++i) {
    pushPass p = pass();
    EXPECT_FALSE(p.pending);
    EXPECT_EQ(p.cost, 0ns);
  }
  EXPECT_EQ(draws(), 1u);

  changeTimeline();
  pushPass p = pass();
  EXPECT_TRUE(p.pending) << "a 0 ms build waits the 42 ms floor";
  EXPECT_EQ(p.wait, 42ms);
  // A draw falls due at the exact end of the gap: 42 ms after the last one no wait is left.
  clock.advance(42ms);
  p = pass();
  EXPECT_EQ(draws(), 2u);
  EXPECT_FALSE(p.urgent);
  EXPECT_EQ(pass().cost, 0ns);
  EXPECT_EQ(draws(), 2u);
}

TEST_F(PushTest, ASubscriptionWithoutARecordIsDrawnAtOnceWithoutRest) {
  watch(1, "timeline");
  host.setCost(1, 100ms);
  pushPass p = pass();
  EXPECT_EQ(draws(), 1u);
  EXPECT_TRUE(p.urgent);
  EXPECT_EQ(p.cost, 100ms);
  EXPECT_EQ(p.pause(), 0ns);
}

// Another path draws the tag after the pass copied its records and before
// the pass draws it: a watch's first draw, then the person's own message.
TEST_F(PushTest, ADrawBetweenThePassCopyAndItsDrawKeepsTheGap) {
  // The engine as the pass sees it; asking the revision is the moment
  // between the copy and the draw.
  struct midPass : changeFeed {
    noticesFeed& real;
    std::function<void()> once;
    explicit midPass(noticesFeed& r) : real(r) {}
    std::pair<uint64_t, uint64_t> Revision(const std::string& view,
                                           const std::string& chat) override {
      // The hook is cleared before it runs, so it fires once even if it leads back here. By this
      // time pushDue has already copied its records, which makes the copy stale.
      if (auto fn = std::exchange(once, nullptr)) fn();
      return real.Revision(view, chat);
    }
    engine::Signal Changes() override { return real.Changes(); }
    engine::Signal UrgentChanges() override { return real.UrgentChanges(); }
  } feed(*host.engine);

  watch(1, "timeline");
  // The pass holds no record and would draw at once. The guarded draw finds the one made here, and
  // the pass decides again: own change, 0 ms since that draw, 42 ms to wait.
  feed.once = [&] {
    EXPECT_EQ(pusher.snapshot(1).status, 0);
    changeTimeline(true);
  };
  pushPass p = pusher.pushDue(feed);
  EXPECT_EQ(draws(), 1u) << "the pass drew again right after the watch's draw";
  EXPECT_TRUE(p.pending);
  EXPECT_EQ(p.wait, 42ms) << "the own change waits the short gap after that draw";
  clock.advance(42ms);
  EXPECT_TRUE(pass().urgent);
  EXPECT_EQ(draws(), 2u);

  // The same when the pass had a record and another draw replaced it.
  changeTimeline();
  clock.advance(1s);
  // After 1 s the ordinary change is due, so the pass again goes for a draw and finds its record
  // replaced. The third draw is the one made here; the pass adds none.
  feed.once = [&] {
    pusher.snapshot(1);
    changeTimeline(true);
  };
  p = pusher.pushDue(feed);
  EXPECT_EQ(draws(), 3u);
  EXPECT_EQ(p.wait, 42ms);
}

TEST_F(PushTest, AnExpensiveViewWaitsTheLongGapAndTheTaskRests) {
  watch(1, "timeline");
  host.setCost(1, 100ms);
  pusher.snapshot(1);
  changeTimeline();
  pushPass p = pass();
  EXPECT_EQ(p.wait, 250ms) << "eight times 100 ms, capped";
  // The gap counts from the end of the last build, so 249 of 250 ms leave 1 ms.
  clock.advance(249ms);
  EXPECT_EQ(pass().wait, 1ms);
  clock.advance(1ms);
  p = pass();
  EXPECT_EQ(draws(), 2u);
  EXPECT_EQ(p.pause(), 250ms) << "seven times 100 ms, capped";
}

TEST_F(PushTest, AnUrgentChangeWaitsTheShortGapItself) {
  struct Case {
    const char* name;
    const char* value;
    nanoseconds urgentGap;
    nanoseconds ordinaryGap;
  };
  const Case cases[] = {
      {"VOX_SNAPSHOT_GAP_MIN", "1s", 1s, 250ms},
      {"VOX_SNAPSHOT_GAP", "0s", 42ms, 0ns},
  };
  int64_t tag = 0;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    scopedEnv env(tc.name, tc.value);
    // A fresh tag and chat for each case: the changes are scoped to the chat, so the earlier tag
    // stays undrawn and the counts below belong to this tag alone.
    ++tag;
    const std::string chat = "c" + std::to_string(tag);
    watch(tag, "timeline", chat);
    pusher.snapshot(tag);
    const size_t before = draws();

    host.engine->n.notifyScoped({{"timeline", chat, ""}});
    pushPass p = pass();
    // With an ordinary gap of 0 the pass above has already drawn, so there is no wait to check.
    if (tc.ordinaryGap > 0ns) {
      EXPECT_EQ(p.wait, tc.ordinaryGap);
      clock.advance(tc.ordinaryGap);
      p = pass();
    }
    EXPECT_EQ(draws(), before + 1);
    EXPECT_EQ(p.pause(), 0ns);

    host.engine->n.notifyOwn({{"timeline", chat, ""}});
    p = pass();
    EXPECT_EQ(p.wait, tc.urgentGap);
    clock.advance(tc.urgentGap - 1ns);
    pass();
    EXPECT_EQ(draws(), before + 1);
    clock.advance(1ns);
    p = pass();
    EXPECT_EQ(draws(), before + 2);
    EXPECT_TRUE(p.urgent);
  }
}

TEST_F(PushTest, AFailingViewIsLoggedOnceAndItsRecoveryOnce) {
  log::CaptureSink logs;
  watch(1, "timeline");
  // Three reads fail. The clock never moves, yet each pass tries again, because a failed draw
  // leaves no record to measure a gap from; the 250 ms only tell the task when to return.
  for (int i = 0; i < 3; ++i) host.queueStatus(1, 1);
  for (int i = 0; i < 3; ++i) {
    pushPass p = pass();
    EXPECT_TRUE(p.pending);
    EXPECT_EQ(p.wait, 250ms);
  }
  EXPECT_TRUE(book.subsSnapshot().second.empty()) << "a failed draw records nothing";
  EXPECT_TRUE(pass().urgent) << "the first success is a first draw";
  EXPECT_EQ(draws(), 4u);
  auto records = logs.Records();
  auto count = [&](std::string_view text) {
    return std::count_if(records.begin(), records.end(), [&](const std::string& r) {
      return r.find(text) != std::string::npos;
    });
  };
  EXPECT_EQ(count("вид не нарисован: чтение не удалось"), 1);
  EXPECT_EQ(count("вид нарисован после неудачи"), 1);
  EXPECT_EQ(count("была=\"чтение сломалось\""), 1) << ::testing::PrintToString(records);
}

TEST_F(PushTest, AnUnwatchDuringTheBuildLeavesNoRecord) {
  watch(1, "timeline");
  // The hook runs inside the build, while snapshot holds the snapshot lock, so it may touch the
  // book but must not draw. The build still counts as handed on, but its record is dropped with
  // the tag.
  host.duringNextBuild([&] { book.unwatch(1); });
  EXPECT_EQ(pusher.snapshot(1).status, 0);
  EXPECT_TRUE(book.subsSnapshot().second.empty());
  EXPECT_EQ(pusher.snapshot(1).status, 2) << "no longer watched";
}

TEST_F(PushTest, ANodeWideViewWatchedWithAChatMovesOnlyWithGeneralChanges) {
  watch(1, "chats", "c1");
  pusher.snapshot(1);
  // The change names no chat while the watch asks for "c1", so the revision it sees stays put. The
  // clock moves 1 s to rule out the gap as the reason for no draw.
  host.engine->n.notifyScoped({{"chats", "", ""}});
  clock.advance(1s);
  pass();
  EXPECT_EQ(draws(), 1u);
  auto asked = host.engine->askedSoFar();
  EXPECT_EQ(asked.back(), std::make_pair(std::string("chats"), std::string("c1")));
  host.engine->n.notify();
  pass();
  EXPECT_EQ(draws(), 2u);
}

TEST_F(PushTest, TheTaskWaitsOnTheRightSignal) {
  host.feedOn = false;
  runTask();
  // Taking the task's wait by number shows that it is parked, so the steps up to the next advance
  // fall between two passes.
  auto w = clock.call(0);
  ASSERT_TRUE(w);
  EXPECT_FALSE(w->sig) << "without a node only time and the end count";
  EXPECT_EQ(w->d, 100ms);
  host.feedOn = true;
  watch(1, "timeline");
  host.setCost(1, 100ms);
  clock.advance(100ms);

  // The first pass draws the new view (no rest), then waits for changes.
  w = clock.call(1);
  ASSERT_TRUE(w);
  EXPECT_EQ(draws(), 1u);
  EXPECT_FALSE(w->d);
  EXPECT_EQ(*w->sig, host.engine->n.Changes());

  // A change within the gap: pending, waits for the gap or a change.
  changeTimeline();
  w = clock.call(2);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->d, 250ms);
  EXPECT_EQ(*w->sig, host.engine->n.Changes());

  // Drawn after the gap: the rest waits on the urgent signal alone.
  clock.advance(250ms);
  w = clock.call(3);
  ASSERT_TRUE(w);
  EXPECT_EQ(draws(), 2u);
  EXPECT_EQ(w->d, 250ms);
  EXPECT_EQ(*w->sig, host.engine->n.UrgentChanges());
  EXPECT_NE(*w->sig, host.engine->n.Changes());

  // An own action ends the rest at once.
  host.engine->n.notifyOwn({{"timeline", "c1", ""}});
  ASSERT_TRUE(clock.call(4));
  cancel();
  task.join();
}

}  // namespace
}  // namespace vox::rerave::testing
