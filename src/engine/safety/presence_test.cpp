// Presence: the registry's rows and bounds, and the node's frames, answers,
// sweep, relay reports and last-seen marks.
#include "engine/safety/presence.h"

#include <gtest/gtest.h>

#include "base/test_ok.h"
#include "engine/core/testing_network.h"
#include "engine/membership/testing_kit.h"
#include "engine/safety/safety_port.h"

namespace vox::engine {
namespace VOX_FILE_LOCAL {

using namespace testing;
using namespace std::chrono_literals;
using tp = presenceClock::time_point;

// A fixed, non-zero time, since the zero time means "never". In Unix milliseconds it is
// 1700000000000, the value stored in the test of loaded marks.
const tp kNow{std::chrono::seconds(1700000000)};

// Runs each mix of chat answer and relay report through a fresh registry, covering both sides of
// the 15 s limit and the rule that a relay report never yields "here".
TEST(PresenceRegistry, RowsFromAnswersAndRelayReports) {
  struct row {
    const char* name;
    // An empty optional means the note is not made at all, which differs from a note made 0 s ago.
    std::optional<std::chrono::nanoseconds> heardAgo, relayAgo;
    const char* state;
    const char* via;
  };
  const std::vector<row> rows = {
      {"never heard", std::nullopt, std::nullopt, "unknown", ""},
      {"heard 15 s ago", 15s, std::nullopt, "here", "chat"},
      {"heard 15 s and 1 ns ago", 15s + 1ns, std::nullopt, "away", "chat"},
      {"relay 200 s ago", std::nullopt, 200s, "away", "relay"},
      {"relay 301 s ago", std::nullopt, 301s, "unknown", "relay"},
      {"heard 5 s, relay 1 s ago", 5s, 1s, "here", "relay"},
      {"heard 1 s, relay 5 s ago", 1s, 5s, "here", "chat"},
      {"heard 20 s, relay 10 s ago", 20s, 10s, "away", "relay"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    presenceRegistry reg;
    if (r.heardAgo) reg.noteHeard("c", "did:b", kNow - *r.heardAgo, {"cli", "1", "linux"}, "chat");
    if (r.relayAgo) reg.noteOnline("did:b", kNow - *r.relayAgo);
    auto rs = reg.rows("c", {"did:b"}, "did:a", kNow);
    ASSERT_EQ(rs.size(), 1u);
    EXPECT_EQ(rs[0].State, r.state);
    EXPECT_EQ(rs[0].Via, r.via);
    // The expected time is worked out separately as the later of the two notes; it stays zero when
    // there are none.
    tp last{};
    if (r.heardAgo) last = kNow - *r.heardAgo;
    if (r.relayAgo && kNow - *r.relayAgo > last) last = kNow - *r.relayAgo;
    EXPECT_EQ(rs[0].LastHeard, last);
  }
}

TEST(PresenceRegistry, RowsLeaveOutTheOwnDIDAndAreSortedByDID) {
  presenceRegistry reg;
  // Nothing was noted beforehand, so this also shows that people without any note still get rows.
  // The empty DID and the own one are dropped.
  auto rs = reg.rows("c", {"did:c", "", "did:a", "did:self", "did:b"}, "did:self", kNow);
  std::vector<std::string> dids;
  for (const auto& r : rs) dids.push_back(r.DID);
  EXPECT_EQ(dids, (std::vector<std::string>{"did:a", "did:b", "did:c"}));
}

TEST(PresenceRegistry, NotesTakeOnlyLaterTimes) {
  presenceRegistry reg;
  EXPECT_FALSE(reg.noteHeard("", "did:b", kNow, {}, "chat"));
  EXPECT_FALSE(reg.noteHeard("c", "did:b", tp{}, {}, "chat"));
  EXPECT_TRUE(reg.noteHeard("c", "did:b", kNow, {"cli", "1", "linux"}, "chat"));
  // The same time with another client must change nothing, or a repeated answer would count as
  // news.
  EXPECT_FALSE(reg.noteHeard("c", "did:b", kNow, {"x", "y", "z"}, "chat"));
  // A later answer overwrites the client, empty fields included.
  EXPECT_TRUE(reg.noteHeard("c", "did:b", kNow + 1s, {"tui", "", ""}, "chat"));
  // The own DID is empty here and so matches nobody in the list.
  EXPECT_EQ(reg.rows("c", {"did:b"}, "", kNow + 1s)[0].Client, (PresenceClient{"tui", "", ""}));

  EXPECT_TRUE(reg.noteOnline("did:b", kNow));
  EXPECT_FALSE(reg.noteOnline("did:b", kNow));
  // An earlier report must not pull the mark back; the last check of this test confirms that the
  // first time is still held.
  EXPECT_FALSE(reg.noteOnline("did:b", kNow - 1s));
  EXPECT_FALSE(reg.noteOnline("", kNow));
  EXPECT_EQ(reg.lastOnline("did:b"), kNow);
}

TEST(PresenceRegistry, AgedChatsAndAnyHere) {
  presenceRegistry reg;
  reg.noteHeard("c1", "did:b", kNow, {}, "chat");
  // At the first sweep time, 16 s on, c1 is 16 s old and c2 is 26 s old. Both were within the
  // window when the sweep was armed, at 0 s and 10 s.
  reg.noteHeard("c2", "did:b", kNow - 10s, {}, "chat");
  reg.noteHeard("c3", "did:b", kNow - 60s, {}, "chat");  // aged before the sweep was armed
  EXPECT_TRUE(reg.anyHere(kNow));
  EXPECT_EQ(reg.agedChats(kNow, kNow + 16s), (std::vector<std::string>{"c1", "c2"}));
  // After 6 s c2 is 16 s old and has aged, while c1 at 6 s still counts as "here".
  EXPECT_EQ(reg.agedChats(kNow, kNow + 6s), (std::vector<std::string>{"c2"}));
  EXPECT_FALSE(reg.anyHere(kNow + 16s));
}

TEST(PresenceRegistry, ARelayNamingEverNewPeopleIsBounded) {
  presenceRegistry reg;
  // The inclusive bound makes 8001 distinct people, one more than fits. Times rise with i, so
  // did:0 is the oldest and the only one to be dropped.
  for (size_t i = 0; i <= kMaxOnlineTimes; ++i) {
    reg.noteOnline("did:" + std::to_string(i), kNow + std::chrono::milliseconds(i));
  }
  EXPECT_EQ(reg.onlineCount(), kMaxOnlineTimes);
  EXPECT_EQ(reg.lastOnline("did:0"), tp{});
  EXPECT_NE(reg.lastOnline("did:1"), tp{});
}

TEST(PresenceRegistry, NewestOfKeepsTheNewestMarks) {
  std::map<std::string, int64_t> marks;
  // Times run from 1000 to 3000, so cutting 2001 marks to 2000 has to remove exactly did:0.
  for (int i = 0; i < 2001; ++i) marks["did:" + std::to_string(i)] = 1000 + i;
  auto kept = newestOf(marks, kLastSeenLimit);
  EXPECT_EQ(kept.size(), kLastSeenLimit);
  EXPECT_EQ(kept.count("did:0"), 0u);
  EXPECT_EQ(kept.count("did:2000"), 1u);
}

TEST(PresenceRegistry, QuestionIDsAreBase36Nanoseconds) {
  // 1296 is 36 squared, the smallest value with three digits, which shows that the digits are put
  // in the right order. Building the time from nanoseconds needs a clock whose ticks are at least
  // that fine, as chrono refuses a lossy implicit conversion.
  EXPECT_EQ(presenceQuestionID(tp{std::chrono::nanoseconds(36 * 36)}), "pq-100");
  EXPECT_EQ(presenceQuestionID(tp{std::chrono::nanoseconds(35)}), "pq-z");
}

TEST(PresenceRegistry, AnswerBudgetCountsPerAskerAndForgetsTheStalest) {
  answerBudget b;
  for (int i = 0; i < kPresenceAnswersPerWindow; ++i) EXPECT_TRUE(b.take("c", "did:b", kNow));
  // 9 s is still inside the window that the first question opened, and its 8 answers are spent.
  EXPECT_FALSE(b.take("c", "did:b", kNow + std::chrono::seconds(9)));
  EXPECT_TRUE(b.take("c", "did:x", kNow));   // another asker
  EXPECT_TRUE(b.take("c2", "did:b", kNow));  // the same one in another chat
  // Exactly 10 s after the start is already a new window, so the limit itself counts as turned.
  EXPECT_TRUE(b.take("c", "did:b", kNow + kPresenceAnswerWindow));
  // Ever new askers keep the book at its bound.
  for (size_t i = 0; i < kMaxPresenceAskers + 10; ++i) {
    // The first 1021 new askers join the three already held and fill the book. The next one clears
    // those three, whose windows have run out by 20 s; once the book is full again, each newcomer
    // pushes out one live window. Every one of the 1034 is still answered.
    EXPECT_TRUE(b.take("c", "did:" + std::to_string(i), kNow + std::chrono::seconds(20)));
  }
  EXPECT_EQ(b.size(), kMaxPresenceAskers);
}

// ---- On a node

class wakeRecorder final : public FilesPort {
 public:
  // Only records the arguments, so a test can tell a plain wake from one that also names returned
  // people. Calls are kept in order under mu, which the reader locks as well.
  void wakeStalledFor(const std::vector<std::string>& dids,
                      const std::vector<std::string>& returned) override {
    std::lock_guard lk(mu);
    calls.push_back({dids, returned});
  }
  std::mutex mu;
  std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> calls;
};

// A node on a temporary store with a hand-driven clock that starts at kNow. The own account sits
// in all three chats, b is active in the direct chat and the group, and c has only an inactive
// seat in the group. Time moves only when a test advances exec.
struct presenceRig {
  kitMember self = newMember("Я"), b = newMember("Б"), c = newMember("В");
  sqlitestore::testing::TempStore store;
  std::shared_ptr<manualExecutor> exec = std::make_shared<manualExecutor>(kNow);
  std::shared_ptr<wakeRecorder> files = std::make_shared<wakeRecorder>();
  std::unique_ptr<Node> node;
  const std::string direct = "default:direct:bc", group = "default:group:g",
                    storage = "default:group:s";

  // The extra config is written before the node is created, because the last-seen marks are read
  // when it starts.
  explicit presenceRig(const std::map<std::string, std::string>& config = {}) {
    for (const auto& [chat, form] : std::map<std::string, std::string>{
             {direct, "direct"}, {group, "group"}, {storage, "group"}}) {
      storage::Chat ch;
      ch.ID = chat;
      VOX_EXPECT_OK(store->UpsertChat(ch));
      VOX_EXPECT_OK(store->SetParticipation(chat, {"member", 1, 0}));
      // The node takes a chat's form from this entry; presenceAnswerable depends on it to tell the
      // direct chat from the group.
      VOX_EXPECT_OK(store->SetConfig("membership:genesis-form:" + chat, form));
      seat(chat, self, true);
    }
    seat(direct, b, true);
    seat(group, b, true);
    seat(group, c, false);
    VOX_EXPECT_OK(store->SetConfig("storage:chat", storage));
    for (const auto& [k, v] : config) VOX_EXPECT_OK(store->SetConfig(k, v));
    NodeParts parts;
    parts.executor = exec;
    parts.ports.files = files;
    auto n = Node::New(self.id, &store.store(), std::move(parts));
    EXPECT_TRUE(n.ok()) << n.error().text();
    if (n.ok()) node = std::move(n).value();
  }
  // The node is closed while the store, the executor and the recorder still exist. Members are
  // destroyed in reverse order, so node also goes before them.
  ~presenceRig() {
    if (node) node->Close();
  }
  void seat(const std::string& chat, const kitMember& m, bool active) {
    storage::Introduction s;
    s.ChatID = chat;
    s.DID = m.did();
    s.HotPub = m.hotPub();
    s.IsActive = active;
    VOX_EXPECT_OK(store->UpsertIntroduction(s));
  }
  presenceBook& p() { return *presenceOf(*node); }
  // Builds an event as receivePresence gets it, already opened, so no envelope or key is involved.
  // All fields go into Content, and Meta stays an empty object.
  Event frame(const std::string& chat, const kitMember& from,
              const std::map<std::string, json::Value>& fields) {
    Event ev;
    ev.ID = "pr-1";
    ev.ChatID = chat;
    ev.Type = "PR";
    ev.Sender = from.did();
    ev.Meta = json::Value::MakeObject();
    json::Value content = json::Value::MakeObject();
    for (const auto& [k, v] : fields) content.Set(k, v);
    ev.Content = content;
    return ev;
  }
  uint64_t revision(const std::string& chat) { return node->Revision("presence", chat).first; }
  // An empty result means the person has no row at all, which is different from a row whose state
  // is "unknown".
  std::string rowState(const std::string& chat, const kitMember& m) {
    for (const auto& r : p().Presence(chat)) {
      if (r.DID == m.did()) return r.State;
    }
    return "";
  }
};

// Each row gets its own rig, so an answer noted for one cannot hide a failure in the next. The
// view's revision is compared too, since a dropped frame must not make views read again.
TEST(NodePresence, AnswersAreTakenOnlyWhenWellFormedFromAnActiveSeat) {
  struct row {
    const char* name;
    bool fromC;  // C's seat in the group is not active
    std::map<std::string, json::Value> fields;
    bool noted;
  };
  // In the fifth row "pa" is a number, which reads as an empty text, so the frame falls under the
  // same rule as one with neither id.
  const std::vector<row> rows = {
      {"an answer", false, {{"pa", "pq-1"}, {"dv", "dev"}, {"cl", "tui"}}, true},
      {"both question and answer", false, {{"pa", "pq-1"}, {"pq", "pq-2"}, {"dv", "dev"}}, false},
      {"neither", false, {{"dv", "dev"}}, false},
      {"an answer without a device", false, {{"pa", "pq-1"}}, false},
      {"a question id that is no text", false, {{"pa", 5}, {"dv", "dev"}}, false},
      {"a sender without an active seat", true, {{"pa", "pq-1"}, {"dv", "dev"}}, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    presenceRig g;
    const kitMember& from = r.fromC ? g.c : g.b;
    const uint64_t before = g.revision(g.group);
    g.p().receivePresence(g.frame(g.group, from, r.fields));
    // The state is always that of b, even when c sends. For c's frame it is the unchanged revision
    // below that shows nothing was noted.
    EXPECT_EQ(g.rowState(g.group, g.b), r.noted ? "here" : "unknown");
    EXPECT_EQ(g.revision(g.group) > before, r.noted);
  }
  // An event whose content did not open is ignored.
  presenceRig g;
  Event ev = g.frame(g.group, g.b, {{"pa", "pq-1"}, {"dv", "dev"}});
  // Without Content the frame is dropped at once, although its fields were well formed a moment
  // ago.
  ev.Content.reset();
  g.p().receivePresence(ev);
  EXPECT_EQ(g.rowState(g.group, g.b), "unknown");
}

TEST(NodePresence, AFloodOfQuestionsIsAnsweredOnlySoOftenAndLongIDsNotAtAll) {
  presenceRig g;
  auto hub = std::make_shared<LoopbackHub>();
  auto net = hub->Join();
  g.node->AttachTransport(net);
  net->Authorise();
  // Counts the sent frames that contain the direct chat's ID. Comparing counts before and after
  // leaves out whatever the node had sent on joining.
  auto answers = [&] {
    size_t n = 0;
    for (const std::string& f : net->sent()) n += f.find(g.direct) != std::string::npos;
    return n;
  };
  const size_t before = answers();
  // The clock stands still during the loop, so all 100 questions fall into one window and only the
  // first 8 are answered. The ids differ, which shows that the limit goes by asker and not by
  // question.
  for (int i = 0; i < 100; ++i) {
    g.p().receivePresence(g.frame(g.direct, g.b, {{"pq", "pq-" + std::to_string(i)}}));
  }
  EXPECT_EQ(answers() - before, static_cast<size_t>(kPresenceAnswersPerWindow));
  // The next window: a question id past its bound is not echoed back, a
  // fair one is answered again.
  g.exec->advance(kPresenceAnswerWindow);
  // The count is taken again after the clock has moved, so anything sent in the meantime is not
  // mistaken for an answer.
  const size_t turned = answers();
  g.p().receivePresence(
      g.frame(g.direct, g.b, {{"pq", std::string(kMaxPresenceQuestionBytes + 1, 'q')}}));
  // The id is 65 bytes long, one over the bound. It is dropped before the budget is asked, so it
  // uses none of the new window.
  EXPECT_EQ(answers(), turned);
  g.p().receivePresence(g.frame(g.direct, g.b, {{"pq", "pq-next"}}));
  EXPECT_EQ(answers(), turned + 1);
}

TEST(NodePresence, WhichChatsAreAnswered) {
  const std::string hiddenKey = "presenceMode";
  presenceRig g;
  EXPECT_FALSE(g.p().presenceAnswerable(""));
  EXPECT_TRUE(g.p().presenceAnswerable(g.storage));
  EXPECT_TRUE(g.p().presenceAnswerable(g.direct));
  // The group has two active members, but its form is not "direct", so nobody there gets an
  // answer.
  EXPECT_FALSE(g.p().presenceAnswerable(g.group));
  // The person chose to stay hidden: only the storage chat is answered.
  storage::CollectionValue v;
  // The setting is stored as the account's own value in the storage chat, under "set:" and its
  // name, and is written straight to the store. The later checks show that the running node picks
  // it up.
  v.ChatID = g.storage;
  v.Owner = g.self.did();
  v.Name = "settings";
  v.Key = "set:" + hiddenKey;
  v.State = R"({"v":"hidden"})";
  v.TS = 1;
  v.Author = g.self.did();
  VOX_ASSERT_OK(g.store->PutCollectionValue(v));
  EXPECT_FALSE(g.p().presenceAnswerable(g.direct));
  EXPECT_TRUE(g.p().presenceAnswerable(g.storage));
}

TEST(NodePresence, OneSweepAfterTheLastHereAges) {
  presenceRig g;
  // The answer is noted at kNow and arms the sweep for 16 s later, when it is past the 15 s
  // window.
  g.p().receivePresence(g.frame(g.direct, g.b, {{"pa", "pq-1"}, {"dv", "dev"}}));
  EXPECT_EQ(g.rowState(g.direct, g.b), "here");
  // The sweep is armed, once.
  EXPECT_FALSE(g.p().registry().beginSweep());
  // Taken after the answer has raised the revision, so a later rise can only come from what
  // happens during the advance.
  const uint64_t before = g.revision(g.direct);
  g.exec->advance(kPresenceSweepDelay);
  EXPECT_EQ(g.rowState(g.direct, g.b), "away");
  // The state would turn "away" through the clock alone; the higher revision is what shows that
  // the sweep told the views.
  EXPECT_GT(g.revision(g.direct), before);
  // Nobody is here any more: no further sweep was armed.
  EXPECT_TRUE(g.p().registry().beginSweep());
}

// Makes three reports about the same person: a first one, an exact repeat, and one exactly 300 s
// later. The stored marks and the recorded wakes show what each one caused.
TEST(NodePresence, RelayReportsAreSavedOnlyWhenTheyChangeSomething) {
  presenceRig g;
  const std::string b = g.b.did();
  // A first report always counts as a return. At 10 s old it lies within the 300 s relay window,
  // so the person shows as "away".
  g.p().NotePresenceOnline({{b}, kNow - 10s});
  const auto saved = g.store->GetConfig(std::string(kLastSeenKey)).value();
  ASSERT_TRUE(saved.has_value());
  EXPECT_NE(saved->find(b), std::string::npos);
  EXPECT_EQ(g.rowState(g.direct, g.b), "away");
  // The same time again: nothing written, but the wake still happens.
  VOX_ASSERT_OK(g.store->SetConfig(std::string(kLastSeenKey), "{}"));
  g.p().NotePresenceOnline({{b}, kNow - 10s});
  // The stored text was replaced by "{}" beforehand, so any save would have overwritten it and be
  // seen here.
  EXPECT_EQ(g.store->GetConfig(std::string(kLastSeenKey)).value(), "{}");
  // Back after 300 s counts as a return.
  g.exec->advance(290s);
  // The last mark is at kNow - 10 s, so the gap is exactly 300 s, the smallest that counts as a
  // return.
  g.p().NotePresenceOnline({{b}, kNow + 290s});
  std::lock_guard lk(g.files->mu);
  ASSERT_EQ(g.files->calls.size(), 3u);
  EXPECT_EQ(g.files->calls[0].second, std::vector<std::string>{b});
  EXPECT_TRUE(g.files->calls[1].second.empty());
  EXPECT_EQ(g.files->calls[2].second, std::vector<std::string>{b});
}

TEST(NodePresence, AReportFromTheFutureCountsAsNow) {
  presenceRig g;
  // 24 h is far beyond the 60 s of tolerated skew, so the mark is set to the node's own time.
  g.p().NotePresenceOnline({{g.b.did()}, kNow + 24h});
  EXPECT_EQ(g.p().registry().lastOnline(g.b.did()), kNow);
}

TEST(NodePresence, LastSeenMarksKeepTheNewest2000AndLoadAtStart) {
  presenceRig g;
  std::vector<std::string> dids;
  for (int i = 0; i < 2001; ++i) dids.push_back("did:p" + std::to_string(i));
  for (int i = 0; i < 2001; ++i) {
    // Each person is seen 1 s after the one before, all of them in the past, so did:p0 holds the
    // oldest mark. 2001 times fit in the registry, so it is the save that drops it.
    g.p().NotePresenceOnline({{dids[i]}, kNow - 3000s + std::chrono::seconds(i)});
  }
  auto saved = json::Parse(g.store->GetConfig(std::string(kLastSeenKey)).value().value()).value();
  EXPECT_EQ(saved.object().size(), kLastSeenLimit);
  EXPECT_EQ(saved.Find("did:p0"), nullptr);

  // A second node starts from stored marks. The first equals kNow in milliseconds and is loaded;
  // the zero one is skipped and reads as never seen.
  presenceRig h({{std::string(kLastSeenKey), R"({"did:x":1700000000000,"did:y":0})"}});
  EXPECT_EQ(h.p().registry().lastOnline("did:x"), kNow);
  EXPECT_EQ(h.p().registry().lastOnline("did:y"), tp{});
  // A text that is not JSON leaves the registry empty, and the node still starts.
  presenceRig broken({{std::string(kLastSeenKey), "не json"}});
  EXPECT_EQ(broken.p().registry().onlineCount(), 0u);
}

TEST(NodePresence, TheWatchListLeavesOutTheOwnDID) {
  presenceRig g;
  auto list = g.p().presenceWatchList();
  EXPECT_EQ(std::count(list.begin(), list.end(), g.self.did()), 0);
  // b has active seats in two chats, so a count of one also shows that nobody is listed twice.
  EXPECT_EQ(std::count(list.begin(), list.end(), g.b.did()), 1);
  EXPECT_EQ(std::count(list.begin(), list.end(), g.c.did()), 0);  // seat not active
}

TEST(NodePresence, ClientIdentityAndVisibility) {
  presenceRig g;
  // Until a function is set, the node reports itself as not visible.
  EXPECT_FALSE(g.p().PresenceVisible());
  g.p().SetPresenceVisible([] { return true; });
  EXPECT_TRUE(g.p().PresenceVisible());
  g.p().SetClientIdentity("tui", "1.2", "linux");
  EXPECT_EQ(g.p().ClientIdentity(), (PresenceClient{"tui", "1.2", "linux"}));
}

}  // namespace
}  // namespace vox::engine
