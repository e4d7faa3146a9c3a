/*
 * Exercises four pieces against fakes: announcing activity, holding the activity of others,
 * dropping sync frames by session tag, and chasing chats that are not fully assembled. Each fake
 * host answers from plain fields that a test sets and records the calls whose order or number
 * matters. Timed behaviour runs on a manual executor, so time moves only through advance, and
 * pending() shows whether a timer is still armed. The later steps of a test build on the state
 * left by the earlier ones, so their order cannot be changed freely.
 */
#include "engine/chores/activity.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "base/log.h"
#include "storage/testing_null_store.h"

namespace vox::engine {
namespace VOX_FILE_LOCAL {

using namespace std::chrono_literals;

// Publishes nothing: each announcement is kept as chat plus the act with "+" for on or "-" for
// off, so one comparison checks both content and order.
class recordingHost : public activityHost {
 public:
  // The value, then whether the setting was found. {false, false} means absent, while {false,
  // true} is an explicit refusal.
  std::pair<bool, bool> setting{false, false};
  std::vector<std::pair<std::string, std::string>> sent;  // chat, fields JSON

  std::pair<bool, bool> AccountSettingBool(const std::string& name) override {
    EXPECT_EQ(name, "shareActivityIndicators");
    return setting;
  }
  Error publishActivity(const std::string& chat, const std::string& type,
                     const json::Value& fields) override {
    EXPECT_EQ(type, "TY");
    std::string act;
    bool on = false;
    fields.GetString("act", &act);
    fields.GetBool("on", &on);
    sent.emplace_back(chat, act + (on ? "+" : "-"));
    return {};
  }
};

// An act that is not known succeeds without publishing. A missing setting permits sending; an
// explicit false refuses it with an error.
TEST(ActivityTest, AnnounceActivity) {
  recordingHost h;
  EXPECT_TRUE(AnnounceActivity(h, "c", "dancing", true).ok());
  EXPECT_TRUE(h.sent.empty());

  EXPECT_TRUE(AnnounceActivity(h, "c", "typing", true).ok());  // setting not found
  h.setting = {true, true};
  EXPECT_TRUE(AnnounceActivity(h, "c", "recording", true).ok());
  h.setting = {false, true};
  auto err = AnnounceActivity(h, "c", "typing", true);
  EXPECT_EQ(err.text(),
            "человек выбрал не показывать, что он печатает: настройка учётки "
            "shareActivityIndicators");
  // The off still goes out while the setting forbids showing activity, so peers who saw an earlier
  // "on" can clear it.
  EXPECT_TRUE(AnnounceActivity(h, "c", "typing", false).ok());
  using Sent = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(h.sent, (Sent{{"c", "typing+"}, {"c", "recording+"}, {"c", "typing-"}}));
}

// Lists the same seats for whatever chat is asked, or fails on demand.
class seatStore : public storage::testing::NullStore {
 public:
  std::vector<storage::Introduction> seats;
  bool fail = false;
  Result<std::vector<storage::Introduction>> ListIntroductions(const std::string&) override {
    if (fail) return Error::New("места не читаются");
    return seats;
  }
};

// Member order matters: state holds on to exec, so exec must be built first and destroyed last.
// The callback captures this, so a fixture must stay where it was constructed.
struct activityFixture {
  manualExecutor exec;
  std::vector<std::string> notices;
  activityState state{exec, [this](const std::string& chat) { notices.push_back(chat); }};
};

TEST(ActivityTest, RowsAreOthersCurrentIndicationsInOrderWithSeatNames) {
  activityFixture f;
  seatStore seats;
  storage::Introduction bob;
  bob.DID = "did:bob";
  bob.Name = "Боб";
  storage::Introduction nameless;
  nameless.DID = "did:ann";
  seats.seats = {bob, nameless};

  f.state.NoteActivity("c", "did:bob", "typing", true);
  f.state.NoteActivity("c", "did:bob", "recording", true);
  f.state.NoteActivity("c", "did:ann", "uploading", true);
  f.state.NoteActivity("c", "did:me", "typing", true);
  f.state.NoteActivity("other", "did:bob", "typing", true);
  f.state.NoteActivity("c", "did:bob", "dancing", true);  // ignored
  f.state.NoteActivity("", "did:bob", "typing", true);    // ignored
  f.state.NoteActivity("c", "", "typing", true);          // ignored
  // Eight calls less three ignored leave five notices. The one from did:me counts too: own
  // activity is stored and is filtered out at reading time.
  EXPECT_EQ(f.notices.size(), 5u);

  using Rows = std::vector<ActivityRow>;
  // Rows come sorted by DID and then by act, not by arrival: "recording" precedes "typing"
  // although Bob typed first. A seat without a name gives an empty name rather than dropping the
  // row.
  EXPECT_EQ(f.state.Activity("c", "did:me", &seats),
            (Rows{{"did:ann", "", "uploading"},
                  {"did:bob", "Боб", "recording"},
                  {"did:bob", "Боб", "typing"}}));
  // Unreadable seats cost the names, not the rows.
  seats.fail = true;
  EXPECT_EQ(f.state.Activity("c", "did:me", &seats),
            (Rows{{"did:ann", "", "uploading"},
                  {"did:bob", "", "recording"},
                  {"did:bob", "", "typing"}}));
  EXPECT_TRUE(f.state.Activity("nobody", "did:me", &seats).empty());

  // Off removes; an off for nothing raises no notice.
  f.notices.clear();
  f.state.NoteActivity("c", "did:bob", "typing", false);
  f.state.NoteActivity("c", "did:bob", "typing", false);
  EXPECT_EQ(f.notices, (std::vector<std::string>{"c"}));
  // Of the four entries in "c", Bob's typing is gone and did:me is filtered, which leaves two. A
  // null store is accepted and means no names are looked up.
  EXPECT_EQ(f.state.Activity("c", "did:me", nullptr).size(), 2u);
  f.exec.stop();
}

// Two limits are at work: a reading hides an entry older than 5 s, and a sweep at 6 s deletes it.
// In between, at 5.5 s, the entry is hidden while its timer is still armed.
TEST(ActivityTest, IndicationAgesOutAndTheSweepRemovesIt) {
  activityFixture f;
  f.state.NoteActivity("c", "did:bob", "typing", true);
  f.exec.advance(5s);
  EXPECT_EQ(f.state.Activity("c", "did:me", nullptr).size(), 1u);  // exactly 5 s still counts
  f.exec.advance(500ms);
  EXPECT_TRUE(f.state.Activity("c", "did:me", nullptr).empty());

  f.notices.clear();
  f.exec.advance(500ms);  // the sweep, 6 s after the indication
  // The deletion raises a notice even though readings had already stopped showing the entry.
  EXPECT_EQ(f.notices, (std::vector<std::string>{"c"}));
  EXPECT_EQ(f.exec.pending(), 0u);

  // A refreshed indication survives the first sweep; the sweep re-arms
  // while entries remain and stops once they are gone.
  f.notices.clear();
  f.state.NoteActivity("c", "did:bob", "typing", true);
  f.state.NoteActivity("d", "did:bob", "typing", true);
  // Two chats share a single timer; it is not one per entry.
  EXPECT_EQ(f.exec.pending(), 1u);
  f.exec.advance(4s);
  f.state.NoteActivity("c", "did:bob", "typing", true);
  f.notices.clear();
  f.exec.advance(2s);  // sweep at 6 s: "d" is 6 s old, "c" 2 s old
  EXPECT_EQ(f.notices, (std::vector<std::string>{"d"}));
  EXPECT_EQ(f.exec.pending(), 1u);
  // At 12 s "c", last refreshed at 4 s, is 8 s old and goes; with nothing left, no timer is armed
  // again.
  f.exec.advance(6s);
  EXPECT_EQ(f.notices, (std::vector<std::string>{"d", "c"}));
  EXPECT_EQ(f.exec.pending(), 0u);
  f.exec.stop();
}

// The indication is built from the frame's sender and its "act" and "on" fields. The own DID is
// passed as empty here, so no row is filtered out as one's own.
TEST(ActivityTest, ReceivedFrameFields) {
  activityFixture f;
  Event ev;
  ev.Sender = "did:bob";
  ev.Meta = json::Value::MakeObject();
  ev.Meta.Set("act", "note");
  ev.Meta.Set("on", true);
  f.state.noteActivityFrame("c", ev);
  EXPECT_EQ(f.state.Activity("c", "", nullptr).size(), 1u);
  ev.Meta.Set("on", "false");  // not a bool: off
  f.state.noteActivityFrame("c", ev);
  EXPECT_TRUE(f.state.Activity("c", "", nullptr).empty());
  ev.Meta = json::Value::MakeObject();
  // An act that is not a string records nothing, even with a proper "on".
  ev.Meta.Set("act", 3);
  ev.Meta.Set("on", true);
  f.state.noteActivityFrame("c", ev);
  EXPECT_TRUE(f.state.Activity("c", "", nullptr).empty());
  f.exec.stop();
}

// A tag is 8 random bytes written as 16 lowercase hex digits, kept per chat until forgotten.
TEST(SessionTagTest, MadeOnceForgottenAndNeverStoredOnFailure) {
  sessionTags tags;
  std::string a = tags.SessionTag("c");
  ASSERT_EQ(a.size(), 16u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(tags.SessionTag("c"), a);
  EXPECT_NE(tags.SessionTag("d"), a);
  tags.forgetSessionTags();
  EXPECT_NE(tags.SessionTag("c"), a);

  int calls = 0;
  // Fails on the first call and gives fixed bytes on the second. Had the failure been stored, the
  // second SessionTag would return "" again instead of asking for bytes once more.
  sessionTags broken([&](size_t) -> Result<std::string> {
    if (++calls == 1) return Error::New("нет энтропии");
    return std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8);
  });
  log::CaptureSink sink;
  EXPECT_EQ(broken.SessionTag("c"), "");
  EXPECT_EQ(broken.SessionTag("c"), "0102030405060708");
}

// Uses real session tags, with the two other answers switchable for each case.
class frameHost : public syncFrameHost {
 public:
  sessionTags tags;
  bool open = false, defers = false;
  std::string SessionTag(const std::string& chat) override { return tags.SessionTag(chat); }
  bool awaitsAnswer(const std::string&) override { return open; }
  bool defersForeignSync() override { return defers; }
};

TEST(SessionTagTest, DropsSyncFrame) {
  frameHost h;
  std::string mine = h.tags.SessionTag("c");
  struct Case {
    std::string cls, route;
    bool open, defers, drop;
  };
  // Class "r" with a route is kept just when the route equals this device's tag, whatever the
  // flags say. Without a route it needs an open request and no deferring: open=1, defers=0 is
  // kept, open=1, defers=1 is dropped. Class "q" is dropped when deferring. The remaining rows
  // pass, and "rr" shows that the class is compared whole, not by prefix.
  const Case cases[] = {
      {"r", "other-device-tag", true, false, true},
      {"r", mine, false, true, false},
      {"r", "", true, false, false},
      {"r", "", false, false, true},
      {"r", "", true, true, true},
      {"q", "", false, false, false},
      {"q", "", false, true, true},
      {"a", "", false, true, false},
      {"M", "x", false, true, false},
      {"", "", false, true, false},
      {"rr", "x", false, true, false},
  };
  for (const auto& c : cases) {
    h.open = c.open;
    h.defers = c.defers;
    EXPECT_EQ(dropsSyncFrame(h, "c", c.cls, c.route), c.drop)
        << c.cls << " " << c.route << " open=" << c.open << " defers=" << c.defers;
  }
  // After a new authorization the old tag no longer addresses this device.
  h.tags.forgetSessionTags();
  EXPECT_TRUE(dropsSyncFrame(h, "c", "r", mine));
  // A chat without a tag gets one made by the check.
  frameHost fresh;
  EXPECT_TRUE(dropsSyncFrame(fresh, "n", "r", "0000000000000000"));
  EXPECT_EQ(fresh.tags.SessionTag("n").size(), 16u);
}

// Answers from maps keyed by chat id and notes which chats were asked for history.
class chaseHost : public assemblyHost {
 public:
  std::vector<storage::Chat> chats;
  std::map<std::string, std::string> participation, creators, missing;
  std::vector<std::string> asked;
  bool fail = false;

  Result<std::vector<storage::Chat>> ListChats() override {
    if (fail) return Error::New("чаты не читаются");
    return chats;
  }
  std::string evaluateParticipation(const std::string& c) override { return participation[c]; }
  std::string chatCreator(const std::string& c) override { return creators[c]; }
  std::string assemblyMissing(const std::string& c, const std::string& creator) override {
    // The creator handed in must be the one chatCreator gave for the same chat.
    EXPECT_EQ(creator, creators[c]);
    return missing[c];
  }
  void requestHistoryAsync(const std::string& c) override { asked.push_back(c); }

  void add(const std::string& id, const std::string& p, const std::string& miss) {
    storage::Chat c;
    c.ID = id;
    chats.push_back(c);
    participation[id] = p;
    creators[id] = "did:creator-" + id;
    missing[id] = miss;
  }
};

// A chat is asked when its participation is "member" or "leaving" and something is missing. "c"
// lacks nothing, and "d", "e" and "f" have other participations, so two are asked, in list order.
TEST(AssemblyChaseTest, AsksOnlyTakingPartChatsWithSomethingMissing) {
  chaseHost h;
  h.add("a", "member", "genesis");
  h.add("b", "leaving", "creator_join");
  h.add("c", "member", "");
  h.add("d", "gone", "genesis");
  h.add("e", "unknown", "genesis");
  h.add("f", "departed", "creator_join");
  log::CaptureSink sink;
  EXPECT_EQ(askUnassembledChats(h), 2);
  EXPECT_EQ(h.asked, (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(sink.Lines().size(), 1u);
  EXPECT_NE(sink.Lines()[0].find("сборка: несобранные чаты спросили историю чатов=2"),
            std::string::npos);

  // A failed chat listing counts as zero chats asked.
  h.fail = true;
  EXPECT_EQ(askUnassembledChats(h), 0);
}

// The period is 300 s and the first tick comes after a full period, not at the start: nothing at
// 299 s, one request at 300 s, two at 600 s.
TEST(AssemblyChaseTest, TicksEveryPeriodUntilTheContextEnds) {
  manualExecutor exec;
  chaseHost h;
  h.add("a", "member", "genesis");
  std::vector<std::string> wakes;
  auto [ctx, cancel] = WithCancel(Context::Background());
  {
    assemblyChase chase(exec, h, [&](const std::string& r) { wakes.push_back(r); });
    log::CaptureSink sink;
    EXPECT_TRUE(chase.startAssemblyChase(ctx));
    // False reports that a chase is already running; the second call must not arm another timer.
    EXPECT_FALSE(chase.startAssemblyChase(ctx));
    exec.advance(299s);
    EXPECT_TRUE(h.asked.empty());
    exec.advance(1s);
    EXPECT_EQ(h.asked.size(), 1u);
    exec.advance(300s);
    EXPECT_EQ(h.asked.size(), 2u);
    EXPECT_EQ(wakes, (std::vector<std::string>{"по часам", "по часам"}));

    cancel();
    EXPECT_FALSE(chase.running());
    // Cancelling takes the timer away at once instead of leaving it to find the ended context at
    // its next tick.
    EXPECT_EQ(exec.pending(), 0u);
    exec.advance(900s);
    EXPECT_EQ(h.asked.size(), 2u);

    // A chase may start again under a new context; one already ended
    // starts nothing.
    auto [ctx2, cancel2] = WithCancel(Context::Background());
    EXPECT_TRUE(chase.startAssemblyChase(ctx2));
    exec.advance(300s);
    EXPECT_EQ(h.asked.size(), 3u);
    cancel2();
    // Starting under an ended context still returns true, since no other chase was running, but
    // arms nothing.
    EXPECT_TRUE(chase.startAssemblyChase(ctx2));
    EXPECT_FALSE(chase.running());
    EXPECT_EQ(exec.pending(), 0u);
  }
  // Destroyed while running: the timer goes with it.
  auto [ctx3, cancel3] = WithCancel(Context::Background());
  {
    // The wake callback may be left out.
    assemblyChase chase(exec, h);
    EXPECT_TRUE(chase.startAssemblyChase(ctx3));
    EXPECT_EQ(exec.pending(), 1u);
  }
  EXPECT_EQ(exec.pending(), 0u);
  // The context ends after its chase is destroyed, so ending it must not reach back into the
  // chase.
  cancel3();
  exec.stop();
}

}  // namespace
}  // namespace vox::engine
