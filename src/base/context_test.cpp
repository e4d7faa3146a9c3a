/*
 * Checks cancellation, deadlines, task groups, change signals and the queue through their public
 * calls, using real threads and short real delays. Tests build their own contexts but share the
 * one process-wide deadline timer, so one of them asks the timer what it is sleeping on before it
 * acts. Plain counters are used where callbacks run on the test's own thread or are read after a
 * join; elsewhere a mutex or an atomic is needed.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "base/log.h"
#include "base/queue.h"
#include "base/test_ok.h"

namespace vox {
namespace VOX_FILE_LOCAL {

using namespace std::chrono_literals;

TEST(Context, BackgroundIsNeverDone) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  VOX_EXPECT_OK(bg.Err());
  EXPECT_FALSE(bg.Deadline().has_value());
  EXPECT_FALSE(bg.WaitFor(1ms));
  bg.Cancel();  // no effect
  EXPECT_FALSE(bg.Done());
}

TEST(Context, ChildrenEndWithTheirParentNotTheOtherWay) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_grandchild] = WithCancel(child);
  auto [sibling, cancel_sibling] = WithCancel(parent);

  cancel_sibling();
  EXPECT_TRUE(sibling.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(child.Done());

  const Error why = Error::New("узел закрыт");
  parent.Cancel(why);
  for (const Context& c : {parent, child, grandchild}) {
    EXPECT_TRUE(c.Done());
    // A zero bound still answers true, because the wait tests done before it looks at the time.
    EXPECT_TRUE(c.WaitFor(0ns));
    EXPECT_TRUE(Is(c.Err(), kErrCanceled));
    EXPECT_TRUE(Is(c.Cause(), why));
    EXPECT_EQ(c.Err().text(), "context canceled");
  }
  // A later cancel changes nothing.
  cancel_child();
  // Returns early since the state is already done, so the new cause is dropped.
  child.Cancel(Error::New("other"));
  EXPECT_TRUE(Is(child.Cause(), why));
  // A child of a cancelled parent starts out done.
  auto [late, cancel_late] = WithCancel(parent);
  // WithCancel registers with a parent that is already done, so the callback cancels late before
  // it is returned.
  EXPECT_TRUE(late.Done());
  EXPECT_TRUE(Is(late.Cause(), why));
}

TEST(Context, PlainCancelHasCanceledAsCause) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  VOX_EXPECT_OK(ctx.Cause());
  cancel();
  EXPECT_TRUE(Is(ctx.Cause(), kErrCanceled));
}

TEST(Context, DeadlineWakesWaitAndReachesChildren) {
  // Taken before the context is made, so the measured time cannot come out shorter than the 200ms
  // timeout.
  const auto start = Context::Clock::now();
  auto [ctx, cancel] = WithTimeout(Context::Background(), 200ms);
  auto [child, cancel_child] = WithCancel(ctx);
  auto [later, cancel_later] = WithTimeout(ctx, 1h);  // parent's deadline is sooner
  ASSERT_TRUE(ctx.Deadline().has_value());
  // WithDeadline saw the parent's nearer deadline and made a plain child, which inherits it.
  EXPECT_EQ(later.Deadline(), ctx.Deadline());
  EXPECT_FALSE(ctx.Done());
  EXPECT_FALSE(ctx.WaitFor(1ms));

  child.Wait();
  EXPECT_GE(Context::Clock::now() - start, 200ms);
  for (const Context& c : {ctx, child, later}) {
    // The timer thread cancels the children one after another, so later may still be running when
    // child.Wait returns; hence a bounded wait instead of a bare Done.
    EXPECT_TRUE(c.WaitFor(std::chrono::seconds(5)));
    EXPECT_TRUE(Is(c.Err(), kErrDeadlineExceeded));
    EXPECT_EQ(c.Err().text(), "context deadline exceeded");
  }
  // Cancelling after expiry keeps the deadline error.
  cancel();
  EXPECT_TRUE(Is(ctx.Err(), kErrDeadlineExceeded));

  auto [past, cancel_past] = WithDeadline(Context::Background(), Context::Clock::now() - 1s);
  // A deadline in the past cancels inside WithDeadline, without going through the timer thread.
  EXPECT_TRUE(past.Done());
  EXPECT_TRUE(Is(past.Err(), kErrDeadlineExceeded));
}

TEST(Context, CancelledBeforeDeadlineStaysCanceled) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  cancel();
  EXPECT_TRUE(Is(ctx.Err(), kErrCanceled));
  // Sleeps past the 20ms deadline to show that it no longer has an effect.
  std::this_thread::sleep_for(30ms);
  EXPECT_TRUE(Is(ctx.Err(), kErrCanceled));
}

// Cancelling removes the timer entry that the timer thread sleeps towards;
// when a newer, nearer deadline wakes the thread it must not read the
// removed entry (AddressSanitizer sees it when it does).
TEST(Context, CancelWhileTheTimerSleepsOnThatVeryDeadline) {
  // An hour away, so it cannot fire during the test and the timer thread stays asleep on it.
  const auto far = Context::Clock::now() + 1h;
  auto [ctx, cancel] = WithDeadline(Context::Background(), far);
  ASSERT_TRUE(internal::TEST_DeadlineTimerSleepsUntil(far, 10s));
  cancel();
  // This becomes the earliest entry, so Add wakes the thread out of its wait on the removed one.
  auto [soon, cancel_soon] = WithTimeout(Context::Background(), 1ms);
  ASSERT_TRUE(soon.WaitFor(10s));
  EXPECT_TRUE(Is(soon.Err(), kErrDeadlineExceeded));
  EXPECT_TRUE(Is(ctx.Err(), kErrCanceled));
  cancel_soon();
}

TEST(Context, AfterCancelRunsOnceAndCanBeStopped) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Plain ints are enough: cancel runs the callbacks on this thread before it returns.
  int ran = 0, stopped_ran = 0;
  auto reg = ctx.AfterCancel([&] { ++ran; });
  auto stopped = ctx.AfterCancel([&] { ++stopped_ran; });
  EXPECT_TRUE(stopped.Stop());
  cancel();
  cancel();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(stopped_ran, 0);
  // The callback left the map when it ran, so there is nothing left to remove.
  EXPECT_FALSE(reg.Stop());  // already ran

  int immediate = 0;
  // The context is done, so the function runs inside AfterCancel and the registration is empty.
  auto late = ctx.AfterCancel([&] { ++immediate; });
  EXPECT_EQ(immediate, 1);
}

TEST(Context, AfterCancelFiresAtDeadline) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10ms);
  std::mutex mu;
  std::condition_variable cv;
  bool woke = false;
  // Runs on the timer thread, hence the mutex around woke.
  auto reg = ctx.AfterCancel([&] {
    std::lock_guard lk(mu);
    woke = true;
    cv.notify_all();
  });
  // Declared after reg, so mu is released before reg's destructor, which may wait for a callback
  // that needs mu.
  std::unique_lock lk(mu);
  EXPECT_TRUE(cv.wait_for(lk, 5s, [&] { return woke; }));
}

TEST(TaskGroup, JoinsEveryTaskAndRefusesLateOnes) {
  TaskGroup g;
  std::atomic<int> done{0};
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(g.Go([&] {
      std::this_thread::sleep_for(1ms);
      // Tasks may start further tasks while the group is open.
      if (g.Go([&] { done.fetch_add(1); })) {}
      done.fetch_add(1);
    }));
  }
  // Wait has to pick up the inner tasks as well, which are started while it is already joining.
  g.Wait();
  // 20 outer tasks add one each and so do the 20 they start, which makes 40.
  EXPECT_EQ(done.load(), 40);
  EXPECT_EQ(g.Running(), 0u);

  g.Close();
  EXPECT_TRUE(g.Closing());
  bool ran = false;
  EXPECT_FALSE(g.Go([&] { ran = true; }));
  g.Wait();
  EXPECT_FALSE(ran);
}

TEST(TaskGroup, ThrowingTaskIsLoggedNotFatal) {
  log::CaptureSink sink;
  TaskGroup g;
  ASSERT_TRUE(g.Go([] { throw std::runtime_error("сбой"); }));
  g.Wait();
  auto recs = sink.Records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0], "ERROR фоновая задача выбросила исключение err=сбой");
  int ran = 0;
  // A task that threw leaves the group open for further work.
  EXPECT_TRUE(g.Go([&] { ++ran; }));
  g.Wait();
  EXPECT_EQ(ran, 1);
}

TEST(ChangeSignal, WaitWakesOnNotifyOrContext) {
  ChangeSignal sig;
  const uint64_t g0 = sig.Generation();
  std::thread t([&] {
    std::this_thread::sleep_for(5ms);
    sig.Notify();
  });
  // The result does not depend on timing: if Notify comes before the wait, the generation already
  // differs and the call returns at once.
  EXPECT_EQ(sig.WaitChanged(g0), g0 + 1);
  t.join();
  // Already changed: no wait.
  EXPECT_EQ(sig.WaitChanged(Context::Background(), g0), g0 + 1);

  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread c([cancel = cancel] {
    std::this_thread::sleep_for(5ms);
    cancel();
  });
  // seen is the current generation and nobody calls Notify, so only the cancel can end this wait,
  // and the answer equals seen.
  EXPECT_EQ(sig.WaitChanged(ctx, g0 + 1), g0 + 1);
  EXPECT_TRUE(ctx.Done());
  c.join();
}

TEST(Queue, FifoAcrossThreadsAndEndsWithContextOrClose) {
  Queue<int> q;
  std::thread producer([&] {
    for (int i = 0; i < 1000; ++i) q.Push(i);
  });
  for (int i = 0; i < 1000; ++i) {
    auto v = q.Pop(Context::Background());
    ASSERT_TRUE(v.has_value());
    // One producer and one consumer, so the values must arrive in exactly the order pushed.
    ASSERT_EQ(*v, i);
  }
  producer.join();
  EXPECT_FALSE(q.TryPop().has_value());

  auto [ctx, cancel] = WithTimeout(Context::Background(), 5ms);
  // The queue is empty, so the 5ms deadline is what ends this Pop.
  EXPECT_FALSE(q.Pop(ctx).has_value());
  EXPECT_TRUE(ctx.Done());

  q.Push(7);
  q.Close();
  EXPECT_FALSE(q.Push(8));
  // Closing refuses new items but still hands out those already queued; only then does Pop come
  // back empty.
  EXPECT_EQ(q.Pop(Context::Background()), 7);
  EXPECT_FALSE(q.Pop(Context::Background()).has_value());
}

}  // namespace
}  // namespace vox
