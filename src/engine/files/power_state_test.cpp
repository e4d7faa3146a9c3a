/*
 * Drives the power state through its setters with a fake host and a clock that moves only when a
 * test moves it, so times can be compared exactly. The tests read the result in two places: the
 * answers of the readers, and the host's counters, which show which calls each setter made.
 * Several readers change state, above all scanAllowed, so the order of the expectations is part of
 * each test.
 */
#include "engine/files/power_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace vox::engine {
namespace VOX_FILE_LOCAL {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The counters and the clock are atomic and the collections have their own mutex because the race
// test calls the host from four threads. Each recheck is also counted as a download wake.
class fakePower final : public powerHost {
 public:
  int64_t nowMS() override { return now; }
  int activeDownloads() override { return active; }
  void wakeDownloads(bool recheck) override {
    ++downloadWakes;
    if (recheck) ++rechecks;
  }
  void releaseGuardSilence() override { ++released; }
  void startGuardWatch() override { ++watches; }
  bool dropGuardSilence(const std::string& chat) override {
    std::lock_guard lk(mu);
    // Erasing makes the answer true once per silenced chat; a second call for the same chat gets
    // false.
    return silenced.erase(chat) > 0;
  }
  void keepChatFresh(const std::string& chat) override {
    std::lock_guard lk(mu);
    fresh.push_back(chat);
  }

  std::atomic<int64_t> now{1'700'000'000'000};
  std::atomic<int> active{0};
  std::atomic<int> downloadWakes{0}, rechecks{0}, released{0}, watches{0};
  std::mutex mu;
  std::set<std::string> silenced;
  std::vector<std::string> fresh;
};

TEST(PowerState, DeviceAsleepAnswersTheHoldItWants) {
  struct tc {
    const char* name;
    bool powerSave;
    int active;
    int64_t holdSeconds;  // a serving hold set before, 0 for none
    milliseconds want;
  };
  const tc cases[] = {
      {"without power save", false, 0, 0, seconds(300)},
      {"power save, nothing held", true, 0, 0, milliseconds(0)},
      {"power save, 120 s hold left", true, 0, 120, seconds(120)},
      {"power save, active download beats a 400 s hold", true, 1, 400, seconds(300)},
      {"power save, a 400 s hold is capped", true, 0, 400, seconds(300)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakePower host;
    folderRuntime rt(host);
    rt.SetDeviceSleeps(true);
    rt.SetDeviceAwake(true);
    rt.SetDevicePowerSave(c.powerSave);
    // The hold is set while the screen is still on. The clock stands still, so all 120 s are left
    // when DeviceAsleep asks.
    if (c.holdSeconds > 0) rt.HoldServing("c1", seconds(c.holdSeconds));
    host.active = c.active;
    // With power save the answer is the smaller of hold and window: 120 s stays 120 s, 400 s
    // becomes 300 s, no hold gives 0. One active download gives 300 s whatever the hold is.
    EXPECT_EQ(rt.DeviceAsleep(), c.want);
    EXPECT_FALSE(rt.screenOn());
    // The last pass is owed to the folder loop, once, never run here.
    EXPECT_EQ(rt.scanAllowed(), std::make_pair(true, false));
    EXPECT_EQ(rt.scanAllowed(), std::make_pair(false, false));
  }
}

TEST(PowerState, ChargingDropsThePowerSaveHold) {
  fakePower host;
  folderRuntime rt(host);
  rt.SetDeviceSleeps(true);
  rt.SetDevicePowerSave(true);
  rt.SetDevicePower(true, false);
  EXPECT_EQ(rt.powerSaveHold(), std::make_pair(milliseconds(0), false));
  // The power save hold does not apply while charging, so the answer falls back to the whole light
  // window instead of 0.
  EXPECT_EQ(rt.DeviceAsleep(), seconds(300));
}

TEST(PowerState, TheOwedPassRunsOnceThenTheLoopWaitsWithoutTimer) {
  fakePower host;
  folderRuntime rt(host);
  EXPECT_EQ(rt.scanAllowed(), std::make_pair(true, true)) << "a device that does not sleep";
  rt.SetDeviceSleeps(true);
  rt.SetDevicePower(false, true);
  rt.SetDeviceAwake(true);
  EXPECT_EQ(rt.scanAllowed(), std::make_pair(true, true));
  // The lit to dark step sets the owed pass; the next call takes it, and the one after finds
  // nothing.
  rt.SetDeviceAwake(false);
  EXPECT_EQ(rt.scanAllowed(), std::make_pair(true, false)) << "the one owed pass";
  EXPECT_EQ(rt.scanAllowed(), std::make_pair(false, false)) << "no pass, no timer";
  // Charging on a metered network is not enough; on an unmetered one it is.
  rt.SetDevicePower(true, false);
  EXPECT_EQ(rt.scanAllowed(), std::make_pair(false, false));
  rt.SetDevicePower(true, true);
  EXPECT_EQ(rt.scanAllowed(), std::make_pair(true, true));
  // DeviceAsleep runs no pass itself: it owes the loop one.
  rt.SetDevicePower(false, true);
  // The screen has to be lit first only to show a full cycle; DeviceAsleep owes a pass whether or
  // not the screen was on.
  rt.SetDeviceAwake(true);
  (void)rt.DeviceAsleep();
  EXPECT_EQ(rt.scanAllowed(), std::make_pair(true, false));
  EXPECT_EQ(rt.scanAllowed(), std::make_pair(false, false));
}

TEST(PowerState, SetDevicePowerCountsConnectionChangesAndTellsTheGuard) {
  fakePower host;
  folderRuntime rt(host);
  // Two reasons for a recheck meet here: the power facts were unknown, and unmetered goes from
  // false to true.
  rt.SetDevicePower(false, true);
  EXPECT_EQ(host.rechecks.load(), 1) << "power facts known for the first time";
  rt.SetDevicePower(false, true);
  EXPECT_EQ(host.rechecks.load(), 1) << "nothing changed";
  rt.SetDevicePower(true, true);
  EXPECT_EQ(host.rechecks.load(), 1) << "charging is not a connection change";
  EXPECT_EQ(host.released.load(), 1) << "charging started";
  rt.SetDevicePower(false, false);
  EXPECT_EQ(host.rechecks.load(), 2) << "unmetered to metered";
  EXPECT_EQ(host.watches.load(), 1) << "charging stopped";
  // Each of the four reports wakes the download task; only the first and the last asked for a
  // recheck.
  EXPECT_EQ(host.downloadWakes.load(), 4);
}

TEST(PowerState, UnpluggingWhileDarkRestartsTheDarkTime) {
  fakePower host;
  folderRuntime rt(host);
  rt.SetDeviceSleeps(true);
  rt.SetDevicePower(true, false);
  rt.SetDeviceAwake(true);
  rt.SetDeviceAwake(false);
  EXPECT_EQ(rt.facts().screenOffAt, host.now.load());
  host.now += 100'000;
  // Charging stays true and only the network changes, so the dark time remains 100 s behind the
  // clock.
  rt.SetDevicePower(true, true);
  EXPECT_NE(rt.facts().screenOffAt, host.now.load()) << "still charging";
  // Here charging ends on a sleeping device with a dark screen, the one case in which a power
  // report moves the dark time.
  rt.SetDevicePower(false, true);
  EXPECT_EQ(rt.facts().screenOffAt, host.now.load());
}

TEST(PowerState, AnUnheardPhoneIsAssumedGentleUntilItReports) {
  fakePower host;
  folderRuntime rt(host);
  rt.assumeUnheardPhone();
  powerFacts f = rt.facts();
  EXPECT_TRUE(f.sleeps);
  EXPECT_FALSE(f.awake);
  EXPECT_TRUE(f.powerKnown);
  EXPECT_FALSE(f.unmetered);
  EXPECT_EQ(f.screenOffAt, host.now.load());

  // A later naming keeps the dark time; a report marks the device heard.
  const int64_t darkSince = host.now;
  // The clock moves 60 s so that a restarted dark time would differ from darkSince.
  host.now += 60'000;
  rt.assumeUnheardPhone();
  EXPECT_EQ(rt.facts().screenOffAt, darkSince);
  rt.SetDevicePower(true, true);
  // Returns early because the report above marked the device as heard; otherwise charging and
  // unmetered would both be reset.
  rt.assumeUnheardPhone();
  f = rt.facts();
  EXPECT_TRUE(f.charging) << "a phone that names itself after reporting keeps its state";
  EXPECT_TRUE(f.unmetered);

  // Losing the reporter assumes the gentle state again; charging restarts
  // the dark time.
  host.now += 60'000;
  // Takes effect because the first naming marked the device as a phone. The device was charging
  // until now, so the dark time becomes the current time although it was already set.
  rt.ForgetDeviceWord();
  f = rt.facts();
  EXPECT_FALSE(f.charging);
  EXPECT_FALSE(f.unmetered);
  EXPECT_EQ(f.screenOffAt, host.now.load());
  rt.assumeUnheardPhone();  // unheard again: assumed again, no change
  EXPECT_EQ(rt.facts().screenOffAt, host.now.load());
}

TEST(PowerState, ForgetDeviceWordChangesNothingForADeviceThatIsNoPhone) {
  fakePower host;
  folderRuntime rt(host);
  rt.SetDeviceSleeps(true);
  rt.SetDeviceAwake(true);
  rt.SetDevicePower(true, true);
  // Counted after the setters, since the screen and power reports have each woken the downloads
  // once already.
  const int wakes = host.downloadWakes.load();
  rt.ForgetDeviceWord();
  powerFacts f = rt.facts();
  EXPECT_TRUE(f.awake);
  EXPECT_TRUE(f.charging);
  EXPECT_EQ(host.downloadWakes.load(), wakes);
}

TEST(PowerState, ServingHoldsNeverShortenAndReleaseASilencedChat) {
  fakePower host;
  folderRuntime rt(host);
  host.silenced = {"c1"};
  // An empty chat name is ignored: no hold is stored and the guard is not asked.
  rt.HoldServing("", seconds(300));
  rt.HoldServing("c1", seconds(300));
  // Would end at 60 s, before the 300 s already stored, so the later end stays. The guard no
  // longer has the chat silenced, and it is not subscribed again.
  rt.HoldServing("c1", seconds(60));
  EXPECT_EQ(host.fresh, std::vector<std::string>{"c1"}) << "subscribed again once";
  host.now += 299'000;
  EXPECT_TRUE(rt.servingHeld("c1"));
  host.now += 1'000;
  // The end itself is outside the hold: at exactly 300 s the chat is no longer held, while at 299
  // s it still was.
  EXPECT_FALSE(rt.servingHeld("c1"));
  EXPECT_FALSE(rt.servingHeld("c2"));
  EXPECT_EQ(rt.facts().servingLeft, milliseconds(0));
}

TEST(PowerState, WakeSlotKeepsOneTokenAndEndsWithItsContext) {
  wakeSlot w;
  w.poke();
  w.poke();
  EXPECT_TRUE(w.take());
  EXPECT_FALSE(w.take());
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The cancellation may come before the wait begins or during it; both must end in false, since
  // the token was taken above.
  std::thread waiter([&, c = ctx] { EXPECT_FALSE(w.wait(c)); });
  cancel();
  waiter.join();
  w.poke();
  // The background context is never cancelled, so only the token left by the poke lets this wait
  // return.
  EXPECT_TRUE(w.wait(Context::Background()));
}

TEST(PowerState, SettersRaceReadersWithoutLosingTheState) {
  fakePower host;
  folderRuntime rt(host);
  rt.SetDeviceSleeps(true);
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&, i] {
      for (int k = 0; k < 200; ++k) {
        // Adding i makes neighbouring threads report opposite screen states for the same k.
        rt.SetDeviceAwake((k + i) % 2 == 0);
        rt.SetDevicePower(k % 3 == 0, k % 2 == 0);
        rt.SetDevicePowerSave(k % 5 == 0);
        rt.HoldServing("c" + std::to_string(k % 7), milliseconds(k));
        (void)rt.scanAllowed();
        (void)rt.powerSaveHold();
        (void)rt.facts();
      }
    });
  }
  for (auto& t : ts) t.join();
  // Set after all threads have joined, so this is the last word on the screen. No thread touches
  // the sleeping flag, which screenOn needs as well.
  rt.SetDeviceAwake(true);
  EXPECT_TRUE(rt.screenOn());
}

}  // namespace
}  // namespace vox::engine
