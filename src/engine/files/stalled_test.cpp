/*
 * Drives the stall book and its wake paths through a fake host and a hand-moved clock, so back-off
 * times are exact and no test sleeps. A typical test ends a fetch as incomplete, triggers a wake,
 * then drains the host's restart list to see what was fetched again. Because a wake removes the
 * entry, tests call noteFetchEnded again before expecting another restart. The later tests cover
 * completion, racing threads and the size bounds.
 */
#include "engine/files/stalled.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace vox::engine {
namespace VOX_FILE_LOCAL {

// Records what the wake paths ask for instead of fetching. The mutex is needed because the racing
// test calls it from three threads at once.
class fakeStallHost final : public stallHost {
 public:
  std::string ownDID() override { return "did:me"; }
  std::string ownDevice() override { return "dev-me"; }
  Result<std::vector<std::string>> memberDIDs(const std::string& chat) override {
    std::lock_guard lk(mu);
    // Counted before the failure below, so reads that fail are counted too.
    ++memberLists[chat];
    if (chat == "broken") return Error::New("состав не прочитан");
    // An unknown chat gets an empty member list, not an error.
    return members[chat];
  }
  bool fileHasAllChunks(const std::string& fileID) override {
    std::lock_guard lk(mu);
    return complete.contains(fileID);
  }
  void forgetTransferStall(const std::string& fileID) override {
    std::lock_guard lk(mu);
    transferForgot.push_back(fileID);
  }
  void sayHeldComplete(const std::string& fileID) override {
    std::lock_guard lk(mu);
    heldComplete.push_back(fileID);
  }
  void restartStalledFetch(const std::string& chat, const std::string& fileID) override {
    std::lock_guard lk(mu);
    restarts.push_back(chat + "/" + fileID);
  }
  std::vector<std::string> takeRestarts() {
    std::lock_guard lk(mu);
    // Hands over the list and empties it, so each check sees only the restarts since the previous
    // one.
    return std::exchange(restarts, {});
  }

  std::mutex mu;
  std::map<std::string, std::vector<std::string>> members{
      {"chatA", {"did:me", "did:bob"}}, {"chatB", {"did:me", "did:carol"}}};
  std::map<std::string, int> memberLists;
  std::set<std::string> complete;
  std::vector<std::string> transferForgot, heldComplete, restarts;
};

struct stallFixture {
  fakeStallHost host;
  std::atomic<int64_t> now{1'700'000'000'000};
  // Declared last because it holds a reference to host and its clock reads now through this.
  stallWakes wakes{host, [this] { return now.load(); }};
};

using Restarts = std::vector<std::string>;

TEST(StalledFetches, PresenceWakesFollowTheBackoffSeries) {
  stallFixture f;
  const std::vector<std::string> bob{"did:bob"};
  // Nothing is in the host's complete set, so the fetch counts as incomplete and is recorded.
  f.wakes.noteFetchEnded("chatA", "f1");
  f.wakes.wakeStalledFor(bob, {});
  EXPECT_EQ(f.host.takeRestarts(), Restarts{"chatA/f1"}) << "the first wake restarts at once";

  // Each restart's fetch stalls again; bob flickers every second. The
  // restarts come 10, 20, 40, 80, 160, 300, 300 s after the one before.
  int64_t last = f.now;
  std::vector<int64_t> gaps;
  while (gaps.size() < 7) {
    f.wakes.noteFetchEnded("chatA", "f1");
    for (;;) {
      // The first refusal ends exactly at the gap: at 9 s the wake is still early, at 10 s now
      // equals next and passes.
      f.now += 1000;
      f.wakes.wakeStalledFor(bob, {});
      if (!f.host.takeRestarts().empty()) break;
    }
    gaps.push_back((f.now - last) / 1000);
    last = f.now;
  }
  EXPECT_EQ(gaps, (std::vector<int64_t>{10, 20, 40, 80, 160, 300, 300}));

  // Back after six minutes: fresh, at once, and the series starts over.
  f.wakes.noteFetchEnded("chatA", "f1");
  // 360 s exceeds the 300 s gap, so this wake would pass without fresh as well. The reset is
  // proved by the next steps: nothing at 9 s, a restart at 10 s, where an unreset series would
  // wait 300 s.
  f.now += 360'000;
  f.wakes.wakeStalledFor(bob, bob);
  EXPECT_EQ(f.host.takeRestarts(), Restarts{"chatA/f1"});
  f.wakes.noteFetchEnded("chatA", "f1");
  f.now += 9'000;
  f.wakes.wakeStalledFor(bob, {});
  EXPECT_TRUE(f.host.takeRestarts().empty());
  f.now += 1'000;
  f.wakes.wakeStalledFor(bob, {});
  EXPECT_EQ(f.host.takeRestarts(), Restarts{"chatA/f1"});
}

TEST(StalledFetches, PresenceWakesOnlyChatsWithSomeoneElseOnline) {
  stallFixture f;
  f.wakes.noteFetchEnded("chatA", "fa");
  f.wakes.noteFetchEnded("chatB", "fb");
  f.wakes.noteFetchEnded("broken", "fx");
  f.wakes.noteFetchEnded("chatA", "fa2");
  // Both ids are filtered out, the online set stays empty and the call returns before any member
  // list is read.
  f.wakes.wakeStalledFor({"did:me", ""}, {});
  EXPECT_TRUE(f.host.takeRestarts().empty()) << "the node's own DID wakes nothing";
  EXPECT_TRUE(f.host.memberLists.empty()) << "nobody else online: no member list read";
  f.wakes.wakeStalledFor({"did:carol", "did:bob", "did:zed"}, {});
  // Restarts come in file id order, since the wake list is a sorted map. did:zed belongs to no
  // chat here and adds nothing.
  EXPECT_EQ(f.host.takeRestarts(), (Restarts{"chatA/fa", "chatA/fa2", "chatB/fb"}));
  EXPECT_EQ(f.host.memberLists["chatA"], 1) << "each chat listed once per call";
  // The failed member list counts nobody as online, so fx stays recorded for a later wake.
  EXPECT_EQ(f.wakes.book().snapshot(), (std::map<std::string, std::string>{{"fx", "broken"}}));
}

TEST(StalledFetches, ExchangeFramesWakeByTheirRules) {
  auto frame = [](std::string type, std::string fid, std::string s, std::string d,
                  bool claim = false) {
    json::Value v = json::Value::MakeObject();
    v.Set("T", type);
    v.Set("fid", fid);
    v.Set("S", s);
    v.Set("D", d);
    if (claim) {
      json::Value list = json::Value::MakeArray();
      list.Append(json::Value("c1"));
      v.Set("claim", list);
    }
    return v;
  };
  struct tc {
    const char* name;
    std::string chat;
    json::Value frame;
    bool restarts;
  };
  // The first two rows differ only in the device, which shows that the DID alone does not mark a
  // frame as the node's own. The chatB row fails because f1 is recorded for chatA.
  const tc cases[] = {
      {"own device", "chatA", frame("BRC", "f1", "did:me", "dev-me"), false},
      {"another device of the same DID", "chatA", frame("BRC", "f1", "did:me", "dev-2"), true},
      {"another member", "chatA", frame("BSC", "f1", "did:bob", "x"), true},
      {"a frame of another chat", "chatB", frame("BRS", "f1", "did:bob", "x"), false},
      {"a question is no sign of a holder", "chatA", frame("BRQ", "f1", "did:bob", "x"), false},
      {"no file named", "chatA", frame("BRS", "", "did:bob", "x"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case keeps one row's entries and restarts out of the next.
    stallFixture f;
    f.wakes.noteFetchEnded("chatA", "f1");
    f.wakes.wakeStalledOnExchange(c.chat, c.frame);
    EXPECT_EQ(f.host.takeRestarts().size(), c.restarts ? 1u : 0u);
    f.wakes.wakeStalledOnExchange(c.chat, c.frame);
    EXPECT_TRUE(f.host.takeRestarts().empty()) << "once: the entry is gone until the next stall";
  }
}

TEST(StalledFetches, HolderFramesResetTheBackoffButABareBSCDoesNot) {
  // D is left out and reads as ""; S is did:bob, so the frame is not taken for the node's own.
  auto exchange = [](std::string type, bool claim) {
    json::Value v = json::Value::MakeObject();
    v.Set("T", type);
    v.Set("fid", "f1");
    v.Set("S", "did:bob");
    if (claim) {
      json::Value list = json::Value::MakeArray();
      list.Append(json::Value("c1"));
      v.Set("claim", list);
    }
    return v;
  };
  struct tc {
    const char* name;
    json::Value frame;
    bool presenceRestartsAtOnce;
  };
  const tc cases[] = {
      {"BSC without claims", exchange("BSC", false), false},
      {"BSC with a claim", exchange("BSC", true), true},
      {"BRS", exchange("BRS", false), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stallFixture f;
    f.wakes.noteFetchEnded("chatA", "f1");
    f.wakes.wakeStalledFor({"did:bob"}, {});  // starts the back-off
    f.wakes.noteFetchEnded("chatA", "f1");
    f.wakes.wakeStalledOnExchange("chatA", c.frame);
    // One restart from presence and one from the frame. The bare BSC restarts too, as exchange
    // wakes do not look at the back-off.
    EXPECT_EQ(f.host.takeRestarts().size(), 2u);
    f.wakes.noteFetchEnded("chatA", "f1");
    // 1 s is well inside the 10 s gap, so presence can restart the file only if the frame cleared
    // the back-off.
    f.now += 1000;
    f.wakes.wakeStalledFor({"did:bob"}, {});
    EXPECT_EQ(f.host.takeRestarts().size(), c.presenceRestartsAtOnce ? 1u : 0u);
  }
}

TEST(StalledFetches, ACompleteFetchForgetsTheStallEverywhere) {
  stallFixture f;
  f.wakes.noteFetchEnded("chatA", "f1");
  // Creates a back-off, without which the zero count below would prove nothing.
  f.wakes.wakeStalledFor({"did:bob"}, {});
  f.host.complete.insert("f1");
  f.wakes.noteFetchEnded("chatA", "f1");
  EXPECT_TRUE(f.wakes.book().snapshot().empty());
  EXPECT_EQ(f.wakes.book().TEST_Backoffs(), 0u);
  EXPECT_EQ(f.host.transferForgot, std::vector<std::string>{"f1"});
  EXPECT_EQ(f.host.heldComplete, std::vector<std::string>{"f1"});
}

TEST(StalledFetches, TheConnectionWakesEveryStallOnceWithoutBackoff) {
  stallFixture f;
  f.wakes.noteFetchEnded("chatA", "f1");
  f.wakes.wakeStalledFor({"did:bob"}, {});
  f.host.takeRestarts();
  // The clock has not moved since the presence wake, so f1 is still inside its 10 s gap; the
  // connection wake must restart it regardless.
  f.wakes.noteFetchEnded("chatA", "f1");
  f.wakes.noteFetchEnded("chatB", "f2");
  // Ignored for its empty chat id, so f3 is missing from the restarts.
  f.wakes.book().remember("", "f3");
  f.wakes.wakeAllStalled();
  EXPECT_EQ(f.host.takeRestarts(), (Restarts{"chatA/f1", "chatB/f2"}));
  f.wakes.wakeAllStalled();
  EXPECT_TRUE(f.host.takeRestarts().empty());
}

TEST(StalledFetches, RacingWakePathsRestartAFileOnce) {
  // Repeated because a single round may happen to run the threads one after another.
  for (int round = 0; round < 50; ++round) {
    stallFixture f;
    f.wakes.noteFetchEnded("chatA", "f1");
    // With no S or D the frame does not match the node's own device, so it can compete for the
    // entry.
    json::Value brc = json::Value::MakeObject();
    brc.Set("T", "BRC");
    brc.Set("fid", "f1");
    std::thread a([&] { f.wakes.wakeAllStalled(); });
    std::thread b([&] { f.wakes.wakeStalledOnExchange("chatA", brc); });
    std::thread c([&] { f.wakes.wakeStalledFor({"did:bob"}, {}); });
    a.join();
    b.join();
    c.join();
    // Exactly one: the path that removes the entry under the lock restarts the file, and the other
    // two find it gone.
    ASSERT_EQ(f.host.takeRestarts().size(), 1u);
  }
}

TEST(StalledFetches, TheBookIsBounded) {
  stallFixture f;
  // 20,010 files go in, so f0 to f9 are evicted and f10 to f20009 remain.
  for (size_t i = 0; i < kMaxStalledFiles + 10; ++i) {
    f.wakes.book().remember("chatA", "f" + std::to_string(i));
  }
  auto held = f.wakes.book().snapshot();
  EXPECT_EQ(held.size(), kMaxStalledFiles);
  EXPECT_FALSE(held.contains("f0")) << "the oldest went first";
  EXPECT_TRUE(held.contains("f" + std::to_string(kMaxStalledFiles + 9)));
  // Each take removes a stall and leaves a back-off, which fills the back-off map to its own bound
  // of 20,000.
  for (const auto& [file, chat] : held) f.wakes.book().takeByPresence(chat, file, false);
  for (size_t i = 0; i < 10; ++i) {
    f.wakes.book().remember("chatA", "g" + std::to_string(i));
    // The file must be recorded first, or the take returns false before it creates a back-off.
    // Each of these ten evicts the oldest back-off, so the count stays at the bound.
    f.wakes.book().takeByPresence("chatA", "g" + std::to_string(i), false);
  }
  EXPECT_EQ(f.wakes.book().TEST_Backoffs(), kMaxStalledFiles);
}

}  // namespace
}  // namespace vox::engine
