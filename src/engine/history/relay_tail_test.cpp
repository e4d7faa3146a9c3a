/*
 * Drives relayTail from both ends: the tests call the hooks it installed on a fake relay network,
 * or its own methods, and then read what came out of its callbacks. tailRig wires those callbacks
 * to plain containers, so an ask, a tombstone report, a notice or queued lane work can be checked
 * as data. Time stands still until a test advances the manual executor, which makes the hold
 * timers exact. Deferral tests set the fake's backlog before they ask for a deferral, since an
 * empty backlog defers nothing.
 */
#include "engine/history/relay_tail.h"

#include <gtest/gtest.h>

#include <future>

#include "engine/core/testing_network.h"
#include "engine/history/history_testing.h"
#include "storage/testing_null_store.h"

namespace vox::engine {
namespace VOX_FILE_LOCAL {

using namespace std::chrono_literals;
using testing::fakeRelayNet;

// Hands every timer to the test, and cannot cancel one: as a timer that
// already fired on a worker.
class lateTimers final : public historyExecutor {
 public:
  Clock::time_point now() override { return Clock::time_point(); }
  std::chrono::system_clock::time_point wallNow() override { return {}; }
  Cancel after(std::chrono::nanoseconds, Work work) override {
    fired.push_back(std::move(work));
    return [] {};
  }
  void stop() override {}
  bool stopped() override { return false; }
  // In the order they were armed, so an index picks the deferral whose timer runs. The delay is
  // dropped: a work runs when the test calls it.
  std::vector<Work> fired;
};

// Records a mark as "chat/id/micros", so one string comparison checks all three arguments. With
// fail set it returns the error before recording anything.
class relayedRows : public storage::testing::NullStore {
 public:
  Error MarkTimelineRelayed(const std::string& chat, const std::string& id, int64_t at) override {
    if (fail) return Errorf("диск");
    marked.push_back(chat + "/" + id + "/" + std::to_string(at));
    return {};
  }
  bool fail = false;
  std::vector<std::string> marked;
};

// The callbacks capture this, so a rig has to stay where it was built. tail is declared last and
// therefore destroyed first, while the executor and rows it points to still exist.
struct tailRig {
  tailRig() {
    tail = std::make_unique<relayTail>(relayTailDeps{
        .exec = &exec,
        .transport = [this] { return current; },
        .participation =
            [this](const std::string& c) {
              // A chat without an entry counts as "member"; tests list just the exceptions.
              auto it = parts.find(c);
              return it == parts.end() ? Participation("member") : it->second;
            },
        .requestHistoryAsync = [this](const std::string& c) { asked.push_back(c); },
        .noteLost =
            [this](const std::string& c, const std::vector<Lost>& l, int64_t folded) {
              // Assignment, not appending: a second report for the same chat would replace the
              // first.
              lost[c] = {l, folded};
            },
        .submitEphemeral = [this](std::function<void()> w) { lane.push_back(std::move(w)); },
        .timeline = &rows,
        .notifyOwnTimeline = [this](const std::string& c) { notified.push_back(c); },
    });
    tail->attach(&net);
  }

  manualExecutor exec;
  // current points here through a shared_ptr without an owner, so resetting or replacing current
  // does not delete this member.
  fakeRelayNet net;
  // The attached transport; net unless a test attaches another.
  std::shared_ptr<Network> current{std::shared_ptr<void>(), &net};
  relayedRows rows;
  std::map<std::string, Participation> parts;
  std::vector<std::string> asked;
  std::map<std::string, std::pair<std::vector<Lost>, int64_t>> lost;
  std::vector<std::function<void()>> lane;
  std::vector<std::string> notified;
  std::unique_ptr<relayTail> tail;
};

TEST(RelayTail, AcknowledgementsMarkOwnRowsRelayedOnTheLane) {
  tailRig rig;
  ASSERT_TRUE(rig.net.ack);
  // Each of these three calls lacks one part (event id, time, chat), and none may queue work.
  rig.net.ack("c1", "", 5);
  rig.net.ack("c1", "e1", 0);
  rig.net.ack("", "e1", 5);
  EXPECT_TRUE(rig.lane.empty());
  rig.net.ack("c1", "e1", 1700000000000000);
  ASSERT_EQ(rig.lane.size(), 1u);
  EXPECT_TRUE(rig.rows.marked.empty());  // the network thread does not wait for the store
  rig.lane[0]();
  EXPECT_EQ(rig.rows.marked, (std::vector<std::string>{"c1/e1/1700000000000000"}));
  EXPECT_EQ(rig.notified, (std::vector<std::string>{"c1"}));

  // Called directly, past the lane: the store refuses the mark, so the notice count stays at the 1
  // from before.
  rig.rows.fail = true;
  rig.tail->applyRelayAck("c1", "e2", 7);
  EXPECT_EQ(rig.notified.size(), 1u);
}

TEST(RelayTail, BacklogDefersAsksUntilItDrains) {
  tailRig rig;
  EXPECT_FALSE(rig.tail->deferUntilDelivered("c1"));
  EXPECT_EQ(rig.exec.pending(), 0u);

  rig.net.backlog = 4096;
  EXPECT_EQ(rig.tail->relayTailBytes(), 4096);
  EXPECT_TRUE(rig.tail->relayTailDue());
  EXPECT_TRUE(rig.tail->deferUntilDelivered("c1"));
  // Repeating the deferral still answers true but keeps the timer already armed.
  EXPECT_TRUE(rig.tail->deferUntilDelivered("c1"));
  EXPECT_EQ(rig.exec.pending(), 1u);  // one hold timer per deferred chat
  rig.parts["c2"] = "gone";
  EXPECT_TRUE(rig.tail->deferUntilDelivered("c2"));

  // 5 s is well inside the 30 s hold, so the ask below can come from the drain alone.
  rig.exec.advance(5s);
  rig.net.backlog = 0;
  rig.net.cleared();
  EXPECT_EQ(rig.asked, (std::vector<std::string>{"c1"}));  // not the chat it left
  EXPECT_TRUE(rig.tail->deferredChats().empty());
  // 5 s + 25 s reaches the 30 s at which c1's timer would have been due.
  rig.exec.advance(25s);
  EXPECT_EQ(rig.asked.size(), 1u);  // the hold timer finds nothing to do
}

TEST(RelayTail, HoldLimitAsksAMemberChat) {
  tailRig rig;
  rig.net.backlog = 1;
  // "leaving" still gets its ask when the hold ends, while "gone" is dropped without one.
  rig.parts["c2"] = "leaving";
  rig.parts["c3"] = "gone";
  for (const char* c : {"c1", "c2", "c3"}) ASSERT_TRUE(rig.tail->deferUntilDelivered(c));
  rig.exec.advance(29s);
  EXPECT_TRUE(rig.asked.empty());
  rig.exec.advance(1s);
  EXPECT_EQ(rig.asked, (std::vector<std::string>{"c1", "c2"}));
  EXPECT_TRUE(rig.tail->deferredChats().empty());
}

TEST(RelayTail, OpeningADeferredChatAsksItAtOnce) {
  tailRig rig;
  rig.net.backlog = 1;
  // Reported before anything is deferred, this makes c2 part of the opened set that the next
  // report is compared with.
  rig.tail->releaseOpened({"c2"});
  ASSERT_TRUE(rig.tail->deferUntilDelivered("c1"));
  ASSERT_TRUE(rig.tail->deferUntilDelivered("c2"));
  rig.tail->releaseOpened({"c1", "c2"});
  // c2 was already open: a repeated report does not release it.
  EXPECT_EQ(rig.asked, (std::vector<std::string>{"c1"}));
  EXPECT_EQ(rig.tail->deferredChats(), (std::vector<std::string>{"c2"}));
  rig.tail->releaseOpened({"c1", "c2"});
  EXPECT_EQ(rig.asked.size(), 1u);
  rig.exec.advance(30s);
  EXPECT_EQ(rig.asked, (std::vector<std::string>{"c1", "c2"}));  // c1's timer was dropped
}

TEST(RelayTail, EvictionsBecomeTombstonesAndImmediateAsks) {
  tailRig rig;
  rig.parts["gone"] = "gone";
  Evicted ev;
  // c1 appears in all three lists and c2 is lost twice, yet each is asked once. The empty chat id
  // and the "gone" chat yield neither an ask nor a tombstone.
  ev.Chats = {"c1", "", "gone"};
  ev.Lost = {{"c2", "e1", 10}, {"c1", "e2", 20}, {"c2", "e3", 30}, {"gone", "e4", 1}};
  ev.Folded = {{"c3", 99}, {"c1", 0}};
  rig.net.evicted(ev);
  EXPECT_EQ(rig.asked, (std::vector<std::string>{"c1", "c2", "c3"}));
  ASSERT_EQ(rig.lost.size(), 3u);
  EXPECT_EQ(rig.lost["c1"].first, (std::vector<Lost>{{"e2", 20}}));
  EXPECT_EQ(rig.lost["c2"].first, (std::vector<Lost>{{"e1", 10}, {"e3", 30}}));
  // A chat that was just folded is still reported: its list of losses is empty and the folded
  // value, 99, is passed on.
  EXPECT_TRUE(rig.lost["c3"].first.empty());
  EXPECT_EQ(rig.lost["c3"].second, 99);
  EXPECT_EQ(rig.lost.count("gone"), 0u);
}

TEST(RelayTail, ReceiveHoldLastsTwoSeconds) {
  tailRig rig;
  const auto now = rig.exec.wallNow();
  EXPECT_FALSE(rig.tail->receivePolicy(now).first);  // nothing received yet
  rig.net.setLastReceive(now - 1900ms);
  auto [hold, limit] = rig.tail->receivePolicy(now);
  EXPECT_TRUE(hold);
  EXPECT_EQ(limit, 30s);
  // The bound is exclusive: 1900 ms ago holds, exactly 2 s ago no longer does.
  rig.net.setLastReceive(now - 2s);
  EXPECT_FALSE(rig.tail->receivePolicy(now).first);
}

// The backlog is a transport call: reading it must not hold the tail lock,
// or a transport that reports a drain from its own thread meanwhile would
// wait on the node.
TEST(RelayTail, BacklogIsReadWithoutTheTailLock) {
  tailRig rig;
  rig.net.backlog = 1;
  ASSERT_TRUE(rig.tail->deferUntilDelivered("c0"));
  bool drainFinished = false;
  rig.net.onBacklog = [&] {
    // The drain needs a thread of its own, because std::mutex must not be locked twice by one
    // thread. It can finish during the backlog read only if the reading thread does not hold the
    // tail lock.
    auto f = std::async(std::launch::async, [&] { rig.net.cleared(); });
    drainFinished = f.wait_for(30s) == std::future_status::ready;
    f.wait();
  };
  EXPECT_TRUE(rig.tail->deferUntilDelivered("c1"));
  EXPECT_TRUE(drainFinished);
  EXPECT_TRUE(rig.tail->relayTailDue());
  EXPECT_EQ(rig.tail->relayTailBytes(), 1);
}

// A transport attached again replaces the abilities of the one before,
// whether the new one has them or not; the old one may be gone.
TEST(RelayTail, ReattachingTakesTheAbilitiesOfTheNewTransport) {
  tailRig rig;
  const auto now = rig.exec.wallNow();
  auto first = std::make_shared<fakeRelayNet>();
  first->backlog = 5;
  first->setLastReceive(now);
  // The transport callback returns current, so it has to change together with the attach.
  rig.current = first;
  rig.tail->attach(first.get());
  EXPECT_EQ(rig.tail->relayTailBytes(), 5);
  EXPECT_TRUE(rig.tail->receivePolicy(now).first);

  // A loopback transport has none of the relay abilities.
  auto hub = std::make_shared<testing::LoopbackHub>();
  std::shared_ptr<Network> plain = hub->Join();
  rig.current = plain;
  rig.tail->attach(plain.get());
  std::weak_ptr<fakeRelayNet> gone = first;
  // current already points to the loopback transport, so this drops the last owner. expired() then
  // proves that relayTail kept no reference of its own.
  first.reset();
  ASSERT_TRUE(gone.expired());
  EXPECT_EQ(rig.tail->relayTailBytes(), -1);
  EXPECT_FALSE(rig.tail->relayTailDue());
  EXPECT_FALSE(rig.tail->deferUntilDelivered("c1"));
  EXPECT_FALSE(rig.tail->receivePolicy(now).first);

  auto second = std::make_shared<fakeRelayNet>();
  second->backlog = 9;
  second->setLastReceive(now - 1s);
  rig.current = second;
  rig.tail->attach(second.get());
  EXPECT_EQ(rig.tail->relayTailBytes(), 9);
  EXPECT_TRUE(rig.tail->receivePolicy(now).first);
  ASSERT_TRUE(second->cleared);
  EXPECT_TRUE(rig.tail->deferUntilDelivered("c1"));
  // The hook that the latest attach put on the second transport, so the release of c1 shows that
  // drains are heard from there.
  second->cleared();
  EXPECT_EQ(rig.asked, (std::vector<std::string>{"c1"}));
}

// The hold timer of a deferral that already ended must not end the chat's
// next deferral early.
TEST(RelayTail, ALateHoldTimerLeavesALaterDeferralAlone) {
  // Declared before the rig so that it outlives the tail that keeps a pointer to it.
  lateTimers timers;
  tailRig rig;
  rig.tail = std::make_unique<relayTail>(relayTailDeps{
      .exec = &timers,
      .transport = [&rig] { return rig.current; },
      .participation = [](const std::string&) { return Participation("member"); },
      .requestHistoryAsync = [&rig](const std::string& c) { rig.asked.push_back(c); },
      .noteLost = {},
      .submitEphemeral = {},
      .timeline = nullptr,
      .notifyOwnTimeline = {},
  });
  // Points the network's hooks at the new tail; those installed by the rig belonged to the one
  // just replaced.
  rig.tail->attach(&rig.net);
  rig.net.backlog = 1;
  ASSERT_TRUE(rig.tail->deferUntilDelivered("c1"));
  // The drain signal releases c1 by itself. The backlog still reads 1, so the same chat can be
  // deferred again right away.
  rig.net.cleared();
  ASSERT_EQ(rig.asked, (std::vector<std::string>{"c1"}));
  ASSERT_TRUE(rig.tail->deferUntilDelivered("c1"));
  ASSERT_EQ(timers.fired.size(), 2u);
  timers.fired[0]();  // the first deferral's timer, too late
  EXPECT_EQ(rig.tail->deferredChats(), (std::vector<std::string>{"c1"}));
  EXPECT_EQ(rig.asked.size(), 1u);
  // This work carries the token of the deferral in force, so it ends it and c1 is asked a second
  // time.
  timers.fired[1]();
  EXPECT_TRUE(rig.tail->deferredChats().empty());
  EXPECT_EQ(rig.asked, (std::vector<std::string>{"c1", "c1"}));
}

}  // namespace
}  // namespace vox::engine
