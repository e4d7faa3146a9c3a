/*
 * Drives historyAsks through whole chases on a manual clock and compares the moments of the asks
 * with exact lists, which works because time moves just when a test calls advance. Each rig joins
 * the real relay tail, load window and aging to a fake reconciler and network, and the tests steer
 * it through its fields. Asks are recorded by the rig's default onRequest; a test that replaces it
 * has to record or count them itself. The last test swaps in real threads to look at the gate
 * under contention.
 */
#include "engine/history/history_asks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <set>
#include <thread>

#include "base/log.h"
#include "engine/history/history_testing.h"
#include "engine/pipeline/pipeline.h"
#include "engine/history/reconciler_fake.h"
#include "engine/pipeline/services.h"
#include "storage/testing_null_store.h"

namespace vox::engine {
namespace VOX_FILE_LOCAL {

using namespace std::chrono_literals;
using testing::fakeReconciler;
using testing::fakeRelayNet;

class memLog : public storage::testing::NullStore {
 public:
  Result<bool> HasRawEnvelope(const std::string&, const std::string& id) override {
    return logged.count(id) > 0;
  }
  std::set<std::string> logged;
};

// A node's history pieces on a manual clock.
struct asksRig {
  explicit asksRig(historyExecutor* ex = nullptr) : exec(ex != nullptr ? ex : &manual) {
    // The tail's callback uses asks, which is built later: it reads the member when called, not
    // here. The shared_ptr to the network owns nothing, so releasing it does not delete the member
    // net.
    tail = std::make_unique<relayTail>(relayTailDeps{
        .exec = exec,
        .transport = [this] { return std::shared_ptr<Network>(std::shared_ptr<void>(), &net); },
        .participation = [](const std::string&) { return Participation("member"); },
        .requestHistoryAsync = [this](const std::string& c) { asks->requestHistoryAsync(c); },
        .noteLost = {},
        .submitEphemeral = {},
        .timeline = nullptr,
        .notifyOwnTimeline = {},
    });
    tail->attach(&net);
    asks = std::make_unique<historyAsks>(historyAsksDeps{
        .exec = exec,
        .makeReconciler =
            [this](const ReconcilerConfig& cfg) {
              config = cfg;
              auto r = std::make_unique<fakeReconciler>();
              rec = r.get();
              return r;
            },
        .peer = nullptr,
        .horizonMS = {},
        .syncPullBlocked = [this](const std::string& c) { return blocked.count(c) > 0; },
        .guardSilenced = [this](const std::string& c) { return silenced.count(c) > 0; },
        .quietUnderGuard = [this](const std::string& c) { return quiet.count(c) > 0; },
        .queueDepth = [this]() -> std::optional<int64_t> { return net.depth.load(); },
        .load = &load,
        .aging = &aging,
        .tail = tail.get(),
        .log = &log,
    });
    // Runs the factory now, as rec stays null until then and the next line uses it.
    asks->reconciler();
    rec->onRequest = [this](const std::string&) {
      std::lock_guard lk(mu);
      askedAt.push_back(exec->now());
      return Error{};
    };
    t0 = exec->now();
  }
  ~asksRig() {
    asks->close();
    exec->stop();
  }
  // Seconds since the rig was made, of every ask.
  std::vector<double> askTimes() {
    std::lock_guard lk(mu);
    std::vector<double> out;
    for (auto t : askedAt) out.push_back(std::chrono::duration<double>(t - t0).count());
    return out;
  }

  manualExecutor manual;
  historyExecutor* exec;
  fakeRelayNet net;
  loadWindow load;
  historyAging aging{nullptr, nullptr};
  memLog log;
  std::unique_ptr<relayTail> tail;
  // Declared after tail, whose raw pointer it holds, so it is destroyed first.
  std::unique_ptr<historyAsks> asks;
  fakeReconciler* rec = nullptr;
  ReconcilerConfig config;
  std::set<std::string> blocked, silenced, quiet;
  std::mutex mu;
  std::vector<historyExecutor::Clock::time_point> askedAt;
  historyExecutor::Clock::time_point t0;
};

TEST(HistoryAsks, ReconcilerMadeOnceWithFrameBudget) {
  asksRig rig;
  EXPECT_EQ(rig.asks->reconciler(), rig.asks->reconciler());
  EXPECT_EQ(rig.config.MaxFrameBytes, 3145728);
  EXPECT_EQ(rig.config.MaxEventsPerResponse, 0);
}

// A reconciler that throws, in the ask or elsewhere in a chase, must leave
// no place in the ask gate and no chase taken: later asks still go out.
TEST(HistoryAsks, AThrowingReconcilerTakesNothingForGood) {
  // The two cases take different ways out: a throw in the request is turned into an Error by
  // RequestHistory, while Brought throws in beginRun before the first pass, where runGuard alone
  // ends the run.
  for (std::string where : {"request", "brought"}) {
    SCOPED_TRACE(where);
    asksRig rig;
    bool throwing = true;
    if (where == "brought") rig.rec->throwOnBrought = true;
    rig.rec->onRequest = [&](const std::string&) -> Error {
      if (throwing && where == "request") throw std::runtime_error("reconciler broke");
      return {};
    };
    for (const char* c : {"c1", "c2", "c3", "c4"}) rig.asks->requestHistoryAsync(c);
    rig.manual.advance(100s);
    EXPECT_EQ(rig.asks->asksHoldingGate(), 0);
    for (const char* c : {"c1", "c2", "c3", "c4"}) EXPECT_FALSE(rig.asks->chasing(c)) << c;

    throwing = false;
    rig.rec->throwOnBrought = false;
    rig.asks->requestHistoryAsync("c1");
    rig.manual.advance(1s);
    std::lock_guard lk(rig.rec->mu);
    EXPECT_EQ(rig.rec->requests.back(), "c1");
  }
}

TEST(HistoryAsks, ChaseWithoutProgressEndsAfterFivePasses) {
  asksRig rig;
  rig.asks->requestHistoryAsync("c1");
  rig.manual.advance(100s);
  // Delays grow by 2 s a pass: 2, 4, 6 and 8 s lie between the asks. After the fifth the chase
  // sleeps 10 s more and ends at 30 s.
  EXPECT_EQ(rig.askTimes(), (std::vector<double>{0, 2, 6, 12, 20}));
  EXPECT_FALSE(rig.asks->chasing("c1"));
  EXPECT_FALSE(rig.aging.historyCaughtUp("c1"));
  EXPECT_EQ(rig.manual.pending(), 0u);  // nothing sleeps once the chase ended
}

TEST(HistoryAsks, ChaseEndsCaughtUp) {
  for (bool inSync : {true, false}) {
    SCOPED_TRACE(inSync);
    asksRig rig;
    rig.rec->onRequest = [&](const std::string& c) {
      if (inSync) {
        // One second ahead, because the answer has to be later than the start of the run and the
        // manual clock has not moved since.
        rig.rec->inSync[c] = rig.exec->wallNow() + 1s;
      } else {
        rig.rec->nothing[c] = true;
      }
      return Error{};
    };
    rig.asks->requestHistoryAsync("c1");
    rig.manual.advance(100s);
    EXPECT_EQ(rig.rec->requestCount(), 1u);
    EXPECT_TRUE(rig.aging.historyCaughtUp("c1"));
    EXPECT_FALSE(rig.asks->chasing("c1"));
  }
}

TEST(HistoryAsks, ProgressKeepsChasingAndDelaysStopGrowingAtAMinute) {
  asksRig rig;
  rig.rec->onRequest = [&](const std::string& c) {
    std::lock_guard lk(rig.mu);
    rig.askedAt.push_back(rig.exec->now());
    // Each ask brings something, which resets the count of idle passes, so the limit of five is
    // never reached.
    ++rig.rec->brought[c];
    return Error{};
  };
  rig.asks->requestHistoryAsync("c1");
  // The 33rd ask falls at 1050 s: 930 s for the thirty growing delays and two more of 60 s.
  rig.manual.advance(1200s);
  auto t = rig.askTimes();
  ASSERT_GE(t.size(), 33u);
  for (size_t k = 1; k < 33; ++k) {
    EXPECT_DOUBLE_EQ(t[k] - t[k - 1], 2.0 * std::min<size_t>(k, 30)) << k;
  }
  EXPECT_TRUE(rig.asks->chasing("c1"));
}

TEST(HistoryAsks, SecondRequestIsOneExplicitAskAtAHeldPass) {
  asksRig rig;
  rig.net.backlog = 500;  // the relay tail holds repeat asks
  rig.asks->requestHistoryAsync("c1");
  // The ask at 0 s is followed by a held pass at 2 s, which sleeps 4 s. The request at 3 s
  // therefore leaves a wish that the pass at 6 s takes, so nothing may go out at 5.9 s.
  rig.manual.advance(3s);
  rig.asks->requestHistoryAsync("c1");  // no second task: a wish
  log::CaptureSink logs;
  rig.manual.advance(2900ms);
  EXPECT_EQ(rig.askTimes(), (std::vector<double>{0}));
  rig.manual.advance(100ms);
  EXPECT_EQ(rig.askTimes(), (std::vector<double>{0, 6}));
  bool explicitSeen = false;
  for (const auto& r : logs.Records()) {
    if (r.find("догон спросил") != std::string::npos && r.find("вид=явный") != std::string::npos &&
        r.find("хвост=500") != std::string::npos) {
      explicitSeen = true;
    }
  }
  EXPECT_TRUE(explicitSeen);
  rig.manual.advance(60s);  // the wish was used once: held passes ask no more
  EXPECT_EQ(rig.askTimes().size(), 2u);
}

TEST(HistoryAsks, WishWithoutHeldPassRunsTheChaseOnceMore) {
  asksRig rig;
  rig.asks->requestHistoryAsync("c1");
  rig.manual.advance(1s);
  rig.asks->requestHistoryAsync("c1");
  rig.manual.advance(29s);
  // The first run would end at 30 s; the wish left at 1 s starts a second one there, with delays
  // from 2 s again.
  EXPECT_EQ(rig.askTimes(), (std::vector<double>{0, 2, 6, 12, 20, 30}));
  rig.manual.advance(100s);
  EXPECT_EQ(rig.askTimes().size(), 10u);  // the second run also ended after five passes
  EXPECT_FALSE(rig.asks->chasing("c1"));
}

TEST(HistoryAsks, ArrivingFramesHoldRepeatAsksUntilTheLimit) {
  asksRig rig;
  log::CaptureSink logs;
  rig.asks->requestHistoryAsync("c1");
  // Frames are marked as just received each second, so they still count as arriving at each pass.
  // Held passes come 4 s apart: at 30 s the hold is 28 s old and goes on, at 34 s it is 32 s old
  // and gives way.
  for (int s = 0; s < 40; ++s) {
    rig.net.setLastReceive(rig.exec->wallNow());
    rig.manual.advance(1s);
  }
  // Held from the pass at 2 s; the pass at 34 s is 32 s past it.
  EXPECT_EQ(rig.askTimes(), (std::vector<double>{0, 34}));
  bool limitSeen = false;
  for (const auto& r : logs.Records()) {
    if (r.find("вид=предел") != std::string::npos) limitSeen = true;
  }
  EXPECT_TRUE(limitSeen);
}

TEST(HistoryAsks, TokenBucketAndRateFollowTheLoad) {
  asksRig rig;
  EXPECT_DOUBLE_EQ(rig.asks->reconcileRateNow(), 2);  // window not full
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(rig.asks->takeReconcileToken()) << i;
  EXPECT_FALSE(rig.asks->takeReconcileToken());
  EXPECT_EQ(rig.asks->deferredAsks(), 1);
  rig.manual.advance(500ms);  // base rate 2/s: one token
  EXPECT_TRUE(rig.asks->takeReconcileToken());
  EXPECT_FALSE(rig.asks->takeReconcileToken());

  for (int i = 0; i < 100; ++i) rig.load.note(true);
  EXPECT_DOUBLE_EQ(rig.asks->reconcileRateNow(), 0.5);
  for (int i = 0; i < 80; ++i) rig.load.note(false);  // 20 % busy: overload off, not yet fast
  EXPECT_DOUBLE_EQ(rig.asks->reconcileRateNow(), 2);
  for (int i = 0; i < 20; ++i) rig.load.note(false);
  // The last 100 notes are all idle now: a share of 0 turns the fast rate on, 2 times 4.
  EXPECT_DOUBLE_EQ(rig.asks->reconcileRateNow(), 8);
  for (int i = 0; i < 25; ++i) rig.load.note(true);  // 25 %: fast stays on
  EXPECT_DOUBLE_EQ(rig.asks->reconcileRateNow(), 8);
  for (int i = 0; i < 10; ++i) rig.load.note(true);  // 35 %: fast off
  EXPECT_DOUBLE_EQ(rig.asks->reconcileRateNow(), 2);
}

TEST(HistoryAsks, PassWithoutTokenIsNotCounted) {
  asksRig rig;
  // Empties the bucket, so the chase starts with no token. The refused pass moves no counter, and
  // the delay after the first real ask is again 2 s.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(rig.asks->takeReconcileToken());
  rig.asks->requestHistoryAsync("c1");
  rig.manual.advance(100s);
  // No token at 0 s; at 2 s four have come back. Five counted passes follow.
  EXPECT_EQ(rig.askTimes(), (std::vector<double>{2, 4, 8, 14, 22}));
}

TEST(HistoryAsks, DeepReceiveLanesHoldAsksBack) {
  asksRig rig;
  rig.net.depth = 2000;
  EXPECT_FALSE(rig.asks->reconcileBudget());
  EXPECT_EQ(rig.asks->deferredAsks(), 1);
  rig.asks->requestHistoryAsync("c1");
  // The ask sits past the gate and looks again each 200 ms; at 1 s it has just found the lanes
  // deep, so the next look is at 1.2 s.
  rig.manual.advance(1s);
  EXPECT_TRUE(rig.askTimes().empty());
  EXPECT_EQ(rig.asks->asksHoldingGate(), 1);
  rig.net.depth = 1024;  // the mark itself no longer holds back
  rig.manual.advance(200ms);
  EXPECT_EQ(rig.askTimes(), (std::vector<double>{1.2}));
  EXPECT_EQ(rig.asks->asksHoldingGate(), 0);
  EXPECT_TRUE(rig.asks->reconcileBudget());
}

TEST(HistoryAsks, SkippedAsks) {
  struct tc {
    const char* name;
    std::function<void(asksRig&)> setup;
    int code;
  };
  const tc cases[] = {
      {"sync pull blocked", [](asksRig& r) { r.blocked.insert("c1"); }, 2},
      {"silenced", [](asksRig& r) { r.silenced.insert("c1"); }, 2},
      {"quiet under guard", [](asksRig& r) { r.quiet.insert("c1"); }, 2},
      {"nothing to fetch", [](asksRig& r) { r.rec->nothing["c1"] = true; }, 2},
      {"asked recently",
       [](asksRig& r) {
         const auto now = r.exec->wallNow();
         r.aging.noteActivity("c1", std::chrono::duration_cast<std::chrono::microseconds>(
                                        (now - 2h).time_since_epoch())
                                        .count());
         // The chat is quiet for 2 h; a tenth of that is 12 min, which lies between this ask, 10
         // min old and too recent, and the 13 min of the next case.
         r.aging.noteHistoryAsk("c1", now - 10min);
       },
       2},
      {"asked long ago",
       [](asksRig& r) {
         const auto now = r.exec->wallNow();
         r.aging.noteActivity("c1", std::chrono::duration_cast<std::chrono::microseconds>(
                                        (now - 2h).time_since_epoch())
                                        .count());
         r.aging.noteHistoryAsk("c1", now - 13min);
       },
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asksRig rig;
    c.setup(rig);
    int got = -1;
    rig.asks->askHistory("c1", [&](int code, Error) { got = code; });
    rig.manual.runDue();
    EXPECT_EQ(got, c.code);
    EXPECT_EQ(rig.asks->asksHoldingGate(), 0);
  }
}

TEST(HistoryAsks, WakeChatWakesTheSleepingChase) {
  asksRig rig;
  rig.asks->requestHistoryAsync("c1");
  // The first ask is out and the chase sleeps until 2 s; the wake moves the second ask up to 0.5
  // s.
  rig.manual.advance(500ms);
  rig.rec->nothing["c1"] = false;
  rig.asks->WakeChat("c1");
  rig.manual.runDue();
  EXPECT_EQ(rig.askTimes(), (std::vector<double>{0, 0.5}));
  EXPECT_EQ(rig.rec->forgot, (std::vector<std::string>{"c1"}));
  rig.asks->WakeChat("");
  EXPECT_EQ(rig.rec->forgot.size(), 1u);
}

TEST(HistoryAsks, AnnounceSkippedWhileSilenced) {
  asksRig rig;
  rig.silenced.insert("c2");
  rig.quiet.insert("c3");
  for (const char* c : {"c1", "c2", "c3"}) rig.asks->announceStateAsync(c);
  rig.manual.runDue();
  EXPECT_EQ(rig.rec->announces, (std::vector<std::string>{"c1"}));
}

TEST(HistoryAsks, DelayedAskAndClose) {
  asksRig rig;
  rig.asks->requestHistoryAfter("c1", 5min);
  rig.manual.advance(299s);
  EXPECT_TRUE(rig.askTimes().empty());
  rig.manual.advance(1s);
  EXPECT_EQ(rig.askTimes().size(), 1u);
  rig.asks->close();
  rig.asks->requestHistoryAsync("c2");
  // c1 also stays silent: its sleeping chase wakes, sees the close and ends.
  rig.manual.advance(100s);
  EXPECT_EQ(rig.askTimes().size(), 1u);
}

TEST(HistoryAsks, TombstonesCloseOnlyForLoggedEnvelopes) {
  struct tc {
    const char* name;
    Error err;
    bool logged;
    bool closes;
  };
  // The last two rows both carry plain errors; what separates them is whether the log holds the
  // envelope. The quarantine row wraps ErrQuarantined, which is found through the wrapping and
  // skips the log lookup.
  const tc cases[] = {
      {"applied", {}, true, true},
      {"refused for good", PermanentReject("нельзя"), false, true},
      {"quarantined", Errorf("%w: x", ErrQuarantined), false, false},
      {"waits in the log", Errorf("engine: decode x: ждёт ключа"), true, true},
      {"store failed", Errorf("engine: save envelope: диск"), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asksRig rig;
    if (c.logged) rig.log.logged.insert("e1");
    storage::RawEnvelope raw;
    raw.EnvelopeID = "e1";
    raw.ChatID = "c1";
    rig.asks->noteLiveHandled(raw, c.err);
    EXPECT_EQ(rig.rec->closed.size(), c.closes ? 1u : 0u);
    if (c.closes) {
      EXPECT_EQ(rig.rec->closed[0], "c1/e1/живая доставка");
    }
  }
}

// Real threads: the gate lets at most three asks past it at once.
TEST(HistoryAsks, GateLetsThreeAsksAtOnce) {
  // Six workers, more than the gate admits, so a maximum of three comes from the gate and not from
  // the pool.
  threadExecutor exec(6);
  asksRig rig(&exec);
  std::mutex mu;
  std::condition_variable cv;
  int inFlight = 0, maxInFlight = 0, total = 0;
  bool release = false;
  rig.rec->onRequest = [&](const std::string&) {
    std::unique_lock lk(mu);
    ++total;
    maxInFlight = std::max(maxInFlight, ++inFlight);
    cv.notify_all();
    // Holds the place until released; the time limit keeps a failing run from hanging.
    cv.wait_for(lk, 5s, [&] { return release; });
    --inFlight;
    return Error{};
  };
  for (int i = 0; i < 10; ++i) rig.asks->requestHistoryAsync("c" + std::to_string(i));
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 5s, [&] { return inFlight == 3; }));
  }
  // Gives a fourth ask time to slip past, if it could.
  std::this_thread::sleep_for(50ms);
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(maxInFlight, 3);
    release = true;
  }
  cv.notify_all();
  {
    std::unique_lock lk(mu);
    // Eight tokens: the other two asks find none and wait for a refill.
    ASSERT_TRUE(cv.wait_for(lk, 5s, [&] { return total == 8; }));
    EXPECT_LE(maxInFlight, 3);
  }
  // Stopped by hand here, because onRequest uses mu, cv and the counters, which are declared after
  // rig and so go before its destructor runs.
  rig.asks->close();
  exec.stop();
}

}  // namespace
}  // namespace vox::engine
