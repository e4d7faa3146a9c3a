// The whole-state views: their states from engine records, key by key, and
// their draws on a real node.
#include <gtest/gtest.h>

#include "base/test_ok.h"
#include "engine/chats/create.h"
#include "engine/fill/filler.h"
#include "engine/safety/blocking.h"
#include "engine/safety/safety_port.h"
#include "engine/timeline/testing_timeline.h"
#include "rerave/conn/testing_facade.h"
#include "rerave/views/empty_states.h"
#include "rerave/views/side_views.h"
#include "rerave/views/testing_views.h"
#include "wakebook/wakebook.h"

namespace vox::rerave::testing {
namespace VOX_FILE_LOCAL {

// A value that cannot be marshalled comes out as "?", so the comparison fails and shows it instead
// of stopping the test. Callers compare whole strings, which makes key order and left-out keys
// part of what they check.
std::string text(const json::Value& v) { return json::Marshal(v).value_or("?"); }

TEST(SideViewStates, Connection) {
  // A default record must read as health "ok". The deep one sets both the queue depth and the
  // backlog flag, so the "busy" case does not tell which of the two decides.
  engine::ReceiveStatsRecord calm;
  engine::ReceiveStatsRecord deep;
  deep.TransportQueue = 1025;
  deep.Backlogged = true;
  const engine::RelayInfo open{"ws://a", "online", {"default"}, {}, ""};
  const engine::RelayInfo refused{"ws://b", "failed", {}, {"team"}, "pool refused"};
  struct {
    const char* name;
    bool online;
    std::vector<engine::RelayInfo> relays;
    engine::ReceiveStatsRecord recv;
    std::string version;
    const char* want;
  } cases[] = {
      {"no relay", false, {}, calm, "",
       R"({"online":false,"relays":[],"health":"ok","guard":{"state":"offline"}})"},
      {"one pool refused", true, {open, refused}, calm, "1.2.3",
       R"({"online":true,"relays":[{"url":"ws://a","state":"online","pools":["default"]},)"
       R"({"url":"ws://b","state":"failed","pools":[],"refused":["team"],"error":"pool refused"}],)"
       R"("health":"ok","guard":{"state":"direct","reason":"none"},"node":{"version":"1.2.3"}})"},
      {"busy", true, {open}, deep, "",
       R"({"online":true,"relays":[{"url":"ws://a","state":"online","pools":["default"]}],)"
       R"("health":"busy","guard":{"state":"direct","reason":"none"}})"},
  };
  // The guard is derived from the same online flag as the rest of the state, so an offline case
  // must end in "offline" without a reason and an online one in "direct" with reason "none".
  for (const auto& c : cases) {
    EXPECT_EQ(text(connectionState(c.online, c.relays, c.recv, c.version,
                                   unguardedStatus(c.online))),
              c.want)
        << c.name;
  }
}

TEST(SideViewStates, GuardObject) {
  using std::chrono::milliseconds;
  // The odd milliseconds matter: a builder that rounded to whole seconds would lose the final 123
  // or 456 and fail the comparison.
  const engine::guardTime answered{milliseconds(1700000000123)};
  const engine::guardTime asked{milliseconds(1700000000456)};
  // Arguments follow the field order of GuardStatus, because the aggregate below is filled by
  // position. An "at" of {} means the keeper has not answered, and "answered" is then left out;
  // nullopt leaves out the whole "duty" object.
  auto status = [](const char* state, const char* reason, const char* keeper,
                   engine::guardTime at, const char* background,
                   std::optional<engine::GuardDutyInfo> duty) {
    return engine::GuardStatus{state, reason, keeper, at, background, std::move(duty)};
  };
  struct {
    const char* name;
    engine::GuardStatus st;
    const char* want;
  } cases[] = {
      {"guarded phone", status("guarded", "", "did:k", answered, "", std::nullopt),
       R"({"state":"guarded","keeper":"did:k","answered":1700000000123})"},
      {"phone whose keeper fell silent",
       status("direct", "silent", "did:k", answered, "", std::nullopt),
       R"({"state":"direct","reason":"silent","keeper":"did:k","answered":1700000000123})"},
      {"keeper on duty",
       status("direct", "none", "", {}, "", engine::GuardDutyInfo{"vault1", asked, 4, 2}),
       R"({"state":"direct","reason":"none","duty":{"vault":"vault1","forwarded":4,"pushed":2,)"
       R"("asked":1700000000456}})"},
      {"keeper never asked, background chosen",
       status("direct", "chosen", "", {}, "permanent", engine::GuardDutyInfo{"vault1", {}, 0, 0}),
       R"({"state":"direct","reason":"chosen","background":"permanent",)"
       R"("duty":{"vault":"vault1","forwarded":0,"pushed":0}})"},
      {"offline", status("offline", "", "", {}, "", std::nullopt), R"({"state":"offline"})"},
  };
  // Inside "duty" the rule for empty values differs by kind: an unset asking time drops "asked",
  // but the counters are written even at 0, as the case with the chosen background shows.
  for (const auto& c : cases) {
    EXPECT_EQ(text(guardState(c.st)), c.want) << c.name;
  }
}

TEST(SideViewStates, DiagnosticsWriteTheDepthOnlyWhenKnown) {
  engine::ReceiveStatsRecord none;  // no relay transport: depth -1
  json::Value v = diagnosticsFromStats(0, {}, none);
  // The receive object has no "queued" of its own here, because the default depth of -1 means
  // unknown. The lanes, blob and other parts are still written with zeros, so a client can count
  // on finding them.
  EXPECT_EQ(text(v.Get("receive")),
            R"({"lanes":[],"blob":{"queued":0,"peak":0},"misc":{"queued":0},)"
            R"("calls":{"queued":0,"peak":0},"ephemeral":{"queued":0,"peak":0},)"
            R"("files":{"queued":0,"peak":0},"load":{"share":0,"overloaded":false},)"
            R"("commits":{"count":0,"envelopes":0,"widest":0}})");
  // With no wipe error and no wipe time set, only the two counters remain; "lastWipeError" and
  // "lastWipeAt" join them further down once they have values.
  EXPECT_EQ(text(v.Get("chores")), R"({"wipeFailed":0,"retireFailed":0})");
  // Without a node the zero state is the same figures.
  json::Value zero = diagnosticsZero();
  EXPECT_EQ(text(zero.Get("receive")), text(v.Get("receive")));

  engine::ReceiveStatsRecord r;
  r.TransportQueue = 0;
  // The lanes are given with c2 ahead of c1 to show that the output is not sorted by chat id: the
  // deeper lane, 7, stays before the one with 3.
  r.ChatLanes = {{"c2", 7}, {"c1", 3}};
  r.BlobQueued = 2;
  r.BlobPeak = 9;
  r.HistoryInFlight = 4;
  r.HistoryDeferred = 1;
  r.HistoryBatches = 2;
  r.HistoryBatched = 70;
  r.LoadShare = 0.5;
  r.Overloaded = true;
  // These three become "count", "envelopes" and "widest" of "commits": 4 commits that carried 10
  // envelopes together, the widest of them 5. Distinct numbers reveal any swap between the fields.
  r.LiveCommits = 4;
  r.LiveCommitted = 10;
  r.LiveWidest = 5;
  engine::choreCounts chores;
  chores.WipeFailed = 2;
  chores.LastWipeErr = "диск";
  // Given in milliseconds and expected back as the same number, since "lastWipeAt" is one of the
  // keys that clients read in milliseconds and not in microseconds.
  chores.LastWipeAt = storage::Time{std::chrono::milliseconds(1700000000123)};
  v = diagnosticsFromStats(3, chores, r);
  EXPECT_EQ(text(v.Get("receive").Get("lanes")),
            R"([{"chat":"c2","queued":7},{"chat":"c1","queued":3}])");
  EXPECT_EQ(v.Get("receive").Get("queued"), json::Value(0)) << "0 is a known depth";
  EXPECT_EQ(text(v.Get("receive").Get("load")), R"({"share":0.5,"overloaded":true})");
  EXPECT_EQ(text(v.Get("receive").Get("commits")), R"({"count":4,"envelopes":10,"widest":5})");
  EXPECT_EQ(text(v.Get("history")), R"({"inFlight":4,"deferred":1,"batches":2,"batched":70})");
  EXPECT_EQ(text(v.Get("guard")), R"({"silenced":3})");
  EXPECT_EQ(text(v.Get("chores")),
            R"({"wipeFailed":2,"retireFailed":0,"lastWipeError":"диск","lastWipeAt":1700000000123})");
}

TEST(SideViewStates, ChatViews) {
  // A chat with nothing serving it carries a reason; in the next case the empty reason drops the
  // key, while both relay lists are written either way.
  EXPECT_EQ(text(routeState({"c", {}, {}, "no-server"})),
            R"({"chat":"c","serving":[],"pending":[],"reason":"no-server"})");
  EXPECT_EQ(text(routeState({"c", {"ws://a"}, {"ws://b"}, ""})),
            R"({"chat":"c","serving":["ws://a"],"pending":["ws://b"]})");
  // The row holds the sealed bytes before the phase, but the JSON puts "phase" first: 100, 40
  // gives size 100 and bytesSealed 40. A sealed count of 0 is still written, an empty error is
  // not, and the trailing number of each row does not reach the client.
  EXPECT_EQ(text(sendingState({{"s1", "c", "a.jpg", 100, 40, "encrypting", "", 1},
                               {"s2", "c", "b.jpg", 5, 0, "failed", "нет места", 2}})),
            R"({"sending":[{"id":"s1","chatId":"c","name":"a.jpg","size":100,"phase":"encrypting","bytesSealed":40},)"
            R"({"id":"s2","chatId":"c","name":"b.jpg","size":5,"phase":"failed","bytesSealed":0,"error":"нет места"}]})");
  // The list key is "busy", not the name of the view, and an unknown name is sent as an empty
  // string so that the row keeps its shape.
  EXPECT_EQ(text(activityState({{"did:b", "", "typing"}})),
            R"({"busy":[{"id":"did:b","name":"","kind":"typing"}]})");
  // The time 17 must pass through unscaled, as must the 18 of the receipt below; both are already
  // in the unit the client expects.
  EXPECT_EQ(text(reactionsState({{"m1", "👍", "did:b", "Борис", 17}})),
            R"({"reactions":[{"message":"m1","emoji":"👍","author":{"id":"did:b","name":"Борис"},"ts":17}]})");
  EXPECT_EQ(text(receiptsState({{"m1", "did:b", "", 18}})),
            R"({"receipts":[{"message":"m1","author":{"id":"did:b","name":""},"readAt":18}]})");
}

TEST(SideViewStates, KnocksShowTheirOptionalKeysOnlyWhenSet) {
  engine::PendingKnock request;
  request.ID = "knock-1";
  request.From = "did:a";
  request.Name = "Анна";
  request.Text = "привет";
  // Half a second past 1700000000 s, so the text ends in "20.5Z": the fraction is kept and its
  // trailing zeros are cut. Knocks send their time as text, unlike the numeric times of the other
  // views.
  request.At = Time::FromUnixNano(1'700'000'000'500'000'000);
  request.Invite.ChatName = "Личка";
  // The invite's key must stay inside the node. The exact comparison below fails if the view ever
  // copies more of the invite than its chat name.
  request.Invite.MetaKey = "secret";
  // Neither name, text nor time is set here. "name" is still written as an empty string and "at"
  // as the start of 1970, whereas "text" and "chatName" disappear.
  engine::PendingKnock refusal;
  refusal.ID = "knock-2";
  refusal.From = "did:c";
  refusal.Refusal = "занят";
  EXPECT_EQ(text(knocksState({request, refusal})),
            R"({"knocks":[{"id":"knock-1","from":{"id":"did:a","name":"Анна"},"at":"2023-11-14T22:13:20.5Z",)"
            R"("text":"привет","chatName":"Личка"},)"
            R"({"id":"knock-2","from":{"id":"did:c","name":""},"at":"1970-01-01T00:00:00Z","refusal":"занят"}]})");
}

TEST(SideViewStates, KeepersNameTheirChatOnlyWhenTheyShareOne) {
  // Unlike the author of a knock or a reaction, a keeper without a name has no "name" key at all,
  // so the second row shrinks to its id.
  EXPECT_EQ(text(keepersState({{"did:a", "Анна", "c1"}, {"did:b", "", ""}})),
            R"({"keepers":[{"id":"did:a","name":"Анна","chat":"c1"},{"id":"did:b"}]})");
}

TEST(SideViewStates, PresenceOfNobodyHeardYet) {
  auto seat = [](std::string did, bool active) {
    storage::Introduction s;
    s.DID = std::move(did);
    s.IsActive = active;
    return s;
  };
  // The node's own seat, a seat that left and an unnamed one are not rows;
  // the rest come by DID whatever the store's order.
  const std::vector<storage::Introduction> seats = {
      seat("did:c", true), seat("did:self", true), seat("did:gone", false),
      seat("", true),      seat("did:a", true),
  };
  // Five seats go in, in the order c, self, gone, unnamed, a; two rows come out, sorted to a, c.
  EXPECT_EQ(text(presenceState(unheardPresence(seats, "did:self"))),
            R"({"presence":[{"id":"did:a","state":"unknown"},{"id":"did:c","state":"unknown"}]})");
  EXPECT_EQ(text(presenceState({})), R"({"presence":[]})") << "a drawn state carries its list";
}

TEST(SideViewStates, EveryEmptyState) {
  struct {
    const char* view;
    const char* want;
  } cases[] = {
      {"timeline", R"({"messages":[]})"},
      {"knocks", R"({"knocks":[]})"},
      {"sending", R"({"sending":[]})"},
      {"collection", R"({"values":[]})"},
      {"queue", R"({"state":"idle","upcoming":[]})"},
      {"route", R"({"serving":[],"pending":[],"reason":"no-server"})"},
      {"space",
       R"({"usedBytes":0,"sharedBytes":0,"files":0,"chunks":0,"categories":{"photos":0,"videos":0,"audio":0,"files":0},)"
       R"("chats":[],"recoverableBytes":0,"onlyHereBytes":0})"},
      {"connection", R"({"online":false,"relays":[],"health":"ok","guard":{"state":"offline"}})"},
      {"activity", "{}"},
      {"blocked", "{}"},
      {"call", "{}"},
      {"presence", "{}"},
      {"reactions", "{}"},
      {"receipts", "{}"},
  };
  // The lookup knows only the view's name, so these states cannot name a chat: the empty "route"
  // lacks the "chat" key that a drawn one has. For views expecting "{}", a drawn state with no
  // rows looks different, such as {"presence":[]}.
  for (const auto& c : cases) EXPECT_EQ(text(emptyState(c.view)), c.want) << c.view;
}

// Draws on a real node with no relay.
class SideViewDrawTest : public ServerTest {
 protected:
  // Initialises the server but opens no node, so a test can draw the state without one first and
  // then call openNodeWith itself. A fatal failure here skips the test body, though TearDown still
  // runs, which is why it checks srv for null.
  void SetUp() override {
    srv = newServer(options());
    ASSERT_NE(srv, nullptr);
    auto c = srv->Init(kPassword, "первый", NewClientKeyText(), "");
    ASSERT_TRUE(c.ok()) << c.error().text();
    conn = std::make_shared<connState>(*srv, wire);
  }
  void TearDown() override {
    // The connection was built over the server, so the fixture lets go of it before closing that
    // server.
    conn.reset();
    if (srv) srv->Close();
  }
  // The state of one draw of the view.
  std::string draw(int64_t tag, std::string view, std::string chat = {}) {
    // Each call registers a watch under the given tag and then draws it, so the tests here give
    // every draw a tag of its own. The chat may stay empty for views that belong to the whole
    // node.
    subscription s;
    s.tag = tag;
    s.view = std::move(view);
    s.chat = std::move(chat);
    s.limit = 20;
    EXPECT_TRUE(conn->book().applyWatch(conn->book().beginWatch(tag), s, 0));
    // The count taken before the draw is also the index of the frame the draw should add. Exactly
    // one new frame is accepted; none, or more than one, yields "no frame", which matches no
    // expected state.
    const size_t n = wire->count();
    EXPECT_EQ(conn->snapshot(tag).status, 0) << s.view;
    if (wire->count() != n + 1) return "no frame";
    return text(wire->frame(n).Get("state"));
  }

  // Members are destroyed in reverse order, so conn goes before the wire and the server should
  // TearDown not have released it. Keep srv declared first.
  std::unique_ptr<Server> srv;
  std::shared_ptr<fakeWire> wire = std::make_shared<fakeWire>();
  std::shared_ptr<connState> conn;
};

TEST_F(SideViewDrawTest, ANodeWithoutARelay) {
  // Registered with neither server nor node at hand, yet it has to show in diagnostics both before
  // and after the node opens. The 10 seconds appear as a period of 10000, in milliseconds.
  wakebook::Register("проба: петля", std::chrono::seconds(10));
  // Without a node: the empty states, the wake book's loops included.
  EXPECT_EQ(draw(1, "call", "c"), "{}");
  // Only the beginning of the loop's entry is matched, up to its period, so whatever follows in
  // the entry is not pinned down.
  EXPECT_NE(draw(2, "diagnostics").find(R"({"name":"проба: петля","period":10000)"),
            std::string::npos);

  VOX_ASSERT_OK(srv->openNodeWith("Анна", "ru"));
  // A node that is no phone keeps its storage chat as the vault it would
  // forward into while on duty.
  const std::string vault = srv->Node()->storageChat();
  // The expected guard state below is assembled from this id, so an empty one would make that
  // comparison meaningless.
  ASSERT_FALSE(vault.empty());
  struct {
    int64_t tag;
    const char* view;
    const char* chat;
    std::string want;
  } cases[] = {
      {3, "call", "c", R"({"phase":"idle","unavailable":"no-calls"})"},
      {4, "connection", "",
       R"({"online":false,"relays":[],"health":"ok","guard":{"state":"offline","duty":{"vault":")" +
           vault + R"(","forwarded":0,"pushed":0}}})"},
      {5, "route", "c", R"({"chat":"c","serving":[],"pending":[],"reason":"no-server"})"},
      {6, "sending", "c", R"({"sending":[]})"},
      {7, "activity", "c", R"({"busy":[]})"},
      {8, "reactions", "c", R"({"reactions":[]})"},
      {9, "receipts", "c", R"({"receipts":[]})"},
  };
  // With a node open, "call" turns from "{}" into an idle phase with a reason, and the lists
  // appear even though they are empty.
  for (const auto& c : cases) EXPECT_EQ(draw(c.tag, c.view, c.chat), c.want) << c.view;

  const std::string diag = draw(10, "diagnostics");
  EXPECT_NE(diag.find(R"("lanes":[])"), std::string::npos) << diag;
  // An unknown depth has to be left out of the JSON; -1 is the engine's internal mark and must not
  // reach a client.
  EXPECT_EQ(diag.find(R"("queued":-1)"), std::string::npos) << diag;
  EXPECT_NE(diag.find("проба: петля"), std::string::npos) << diag;
}

TEST_F(SideViewDrawTest, PresenceShowsTheChatsOtherSeats) {
  VOX_ASSERT_OK(srv->openNodeWith("Анна", "ru"));
  std::shared_ptr<engine::Node> node = srv->Node();
  ASSERT_NE(node, nullptr);
  // The node's own DID is stored as an active seat too, so the single expected row proves that the
  // draw filters it out.
  for (const std::string& did : {std::string("did:vox:boris"), node->DID()}) {
    storage::Introduction s;
    s.ChatID = "p";
    s.DID = did;
    s.IsActive = true;
    VOX_ASSERT_OK(srv->nodeStore()->UpsertIntroduction(s));
  }
  EXPECT_EQ(draw(1, "presence", "p"),
            R"({"presence":[{"id":"did:vox:boris","state":"unknown"}]})");
  // A chat nobody sits in still draws its empty list, not the "{}" of a view that has no node.
  EXPECT_EQ(draw(2, "presence", "nowhere"), R"({"presence":[]})");
}

TEST_F(SideViewDrawTest, PresenceRowsComeFromTheNodesPresence) {
  VOX_ASSERT_OK(srv->openNodeWith("Анна", "ru"));
  std::shared_ptr<engine::Node> node = srv->Node();
  ASSERT_NE(node, nullptr);
  storage::Introduction s;
  s.ChatID = "p";
  s.DID = "did:vox:boris";
  s.IsActive = true;
  VOX_ASSERT_OK(srv->nodeStore()->UpsertIntroduction(s));
  // The moment is fixed so that the result is exact: 1700000000 s becomes a lastHeard of
  // 1700000000000000 µs. The row gains "lastHeard" and "via" from the report while its state stays
  // "unknown".
  const auto seen = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  engine::presenceOf(*node)->NotePresenceOnline({{"did:vox:boris"}, seen});
  EXPECT_EQ(draw(1, "presence", "p"),
            R"({"presence":[{"id":"did:vox:boris","state":"unknown","lastHeard":1700000000000000,"via":"relay"}]})");
}

TEST_F(SideViewDrawTest, BlockedListsChatsBeforePeople) {
  VOX_ASSERT_OK(srv->openNodeWith("Анна", "ru"));
  std::shared_ptr<engine::Node> node = srv->Node();
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(draw(1, "blocked"), R"({"blocked":[]})") << "no storage chat: nobody is blocked";
  auto storage = engine::createChat(*node, "default", "Sync", "", "group", "basic", "open", "");
  ASSERT_TRUE(storage.ok()) << storage.error().text();
  // The created chat becomes the storage chat through this setting. It is written before anything
  // is blocked, as the draw above lists nobody while there is no storage chat.
  VOX_ASSERT_OK(srv->nodeStore()->SetConfig("storage:chat", *storage));
  VOX_ASSERT_OK(engine::SetPersonBlocked(*node, "did:vox:boris", true));
  // The chat is blocked after the person but expected ahead of them, which shows that rows are
  // grouped by kind and not ordered by time.
  VOX_ASSERT_OK(engine::SetBlocked(*node, "default:group:c", true));
  auto state = json::Parse(draw(2, "blocked")).value();
  const json::Value& rows = state.Get("blocked");
  // A fatal check, because the lines below index both rows directly.
  ASSERT_EQ(rows.array().size(), 2u) << text(state);
  EXPECT_EQ(rows.array()[0].GetString("chat"), "default:group:c");
  EXPECT_EQ(rows.array()[1].GetString("did"), "did:vox:boris");
  int64_t ts = 0;
  EXPECT_TRUE(rows.array()[1].GetInt64("ts", &ts));
  // The block time is the real clock, so only its size is tested. A value in milliseconds would be
  // near 1.7e12 and fall short of this bound.
  EXPECT_GT(ts, int64_t{1'600'000'000'000'000});  // Unix µs
}

TEST_F(SideViewDrawTest, KeepersAreTheStorageChatsOtherActiveMembers) {
  VOX_ASSERT_OK(srv->openNodeWith("Анна", "ru"));
  std::shared_ptr<engine::Node> node = srv->Node();
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(draw(1, "keepers"), R"({"keepers":[]})") << "no storage chat: no keepers";
  // Any id will do: the keepers are drawn from the seats stored under it, and no chat has to be
  // created for that.
  VOX_ASSERT_OK(srv->nodeStore()->SetConfig("storage:chat", "s"));
  for (const std::string& did : {std::string("did:vox:keeper"), node->DID()}) {
    storage::Introduction s;
    s.ChatID = "s";
    s.DID = did;
    s.Name = "Хранитель";
    s.IsActive = true;
    VOX_ASSERT_OK(srv->nodeStore()->UpsertIntroduction(s));
  }
  // Both seats bear the same name, so the id is what shows that the node itself was dropped.
  // "chat" is absent from the row.
  EXPECT_EQ(draw(2, "keepers"), R"({"keepers":[{"id":"did:vox:keeper","name":"Хранитель"}]})");
}

// A window of 20 around one message of a 30-message chat, on the real
// engine: only reactions and receipts of the window's messages are shown.
TEST(SideViewWindows, ReactionsAndReceiptsOfTheTimelinesWindow) {
  using engine::testing::timelineRig;
  timelineRig rig;
  std::vector<std::string> ids;
  // Member a writes the odd messages and b the even ones. Message number n sits at ids[n - 1], the
  // offset used by the helpers below.
  for (int i = 1; i <= 30; ++i) ids.push_back(rig.say(i % 2 ? rig.a : rig.b, "m" + std::to_string(i)));
  // DIDs and message ids differ from run to run, so they are mapped to fixed labels that the
  // expected texts can spell out.
  std::map<std::string, std::string> names{{rig.a.did(), "ANNA"}, {rig.b.did(), "BORYA"}};
  for (int i = 0; i < 30; ++i) names[ids[i]] = "M" + std::to_string(i + 1);
  auto react = [&](const engine::testing::kitMember& m, int msg, const char* em) {
    json::Value f = timelineRig::fields("RC");
    f.Set("t", ids[msg - 1]);
    f.Set("em", em);
    rig.put(m, std::move(f));
  };
  // Reactions and receipts on both edges of the window and beyond them.
  react(rig.a, 1, "👍");
  // The window will be M5..M24. M4 and M25 lie one step outside it, M5 and M24 are its first and
  // last messages, M15 is the anchor, and M1 and M30 are far out.
  react(rig.b, 4, "🔥");
  react(rig.a, 5, "👍");
  react(rig.b, 15, "❤");
  react(rig.a, 24, "👍");
  react(rig.b, 25, "🔥");
  react(rig.a, 30, "👍");
  // One receipt per message, each read at its own second: rows of equal
  // times would come in the order of their random ids.
  auto read = [&](const engine::testing::kitMember& m, int msg, int second) {
    // The record carries a list of message ids and a read time in seconds; the view reports it in
    // microseconds, so second 2 comes back as 2000000.
    json::Value f = timelineRig::fields("RR");
    json::Value rids = json::Value::MakeArray();
    rids.Append(ids[msg - 1]);
    f.Set("rids", std::move(rids));
    f.Set("rat", second);
    rig.put(m, std::move(f));
  };
  // The seconds deliberately disagree with the message order: M15 is read at 2 and M5 at 4, so the
  // receipts must come out by read time, M15 before M5.
  read(rig.b, 1, 1);
  read(rig.b, 15, 2);
  read(rig.b, 30, 3);
  read(rig.a, 5, 4);
  read(rig.a, 24, 5);
  read(rig.a, 25, 6);

  subscription sub;
  sub.chat = rig.chat;
  sub.limit = 20;
  // Index 14 is M15. Twenty messages around it are the ten before, M5..M14, the anchor, and the
  // nine after, M16..M24.
  sub.around = ids[14];
  auto named = [&](Result<json::Value> state) {
    if (!state.ok()) return "error: " + state.error().text();
    std::string out = text(*state);
    for (const auto& [from, to] : names) {
      // The search resumes where the replacement was made, so it ends only because no label
      // contains the id it stands for. A label that did, or an empty id, would loop forever.
      for (size_t at = out.find(from); at != std::string::npos; at = out.find(from, at)) {
        out.replace(at, from.size(), to);
      }
    }
    return out;
  };
  // Each record put into the rig moves its clock by 1000 µs. The 30 messages take steps 1 to 30,
  // so the third reaction, on M5, has step 33. Adding a record earlier in the test shifts these
  // numbers.
  auto ts = [](int n) { return std::to_string(engine::testing::kTimelineT0 + 1000 * n); };

  // Not ready yet: every reaction and receipt of the chat.
  const std::string all = named(reactionsWindowState(rig.node(), sub));
  EXPECT_NE(all.find(R"("message":"M1",)"), std::string::npos) << all;
  EXPECT_NE(all.find(R"("message":"M30",)"), std::string::npos) << all;

  // Both this mark and the setting on the next line are in place before the windows are drawn.
  // From then on three of the seven reactions are left.
  VOX_ASSERT_OK(rig.node().markTimelineReady(rig.chat));
  VOX_ASSERT_OK(rig.store().SetConfig(engine::reactionTargetsKey(rig.chat), "1"));
  // Asks the timeline for the same limit and anchor first, so a changed window shows up here as
  // its cause and not as a puzzling difference in the rows below.
  auto window = rig.node().TimelineWindow(rig.chat, 20, ids[14], 0, "");
  ASSERT_TRUE(window.ok()) << window.error().text();
  ASSERT_EQ(window->Items.size(), 20u);
  EXPECT_EQ(names[window->Items.front().ID] + ".." + names[window->Items.back().ID], "M5..M24");
  EXPECT_EQ(named(reactionsWindowState(rig.node(), sub)),
            R"({"reactions":[)"
            R"({"message":"M5","emoji":"👍","author":{"id":"ANNA","name":"Аня"},"ts":)" + ts(33) + "},"
            R"({"message":"M15","emoji":"❤","author":{"id":"BORYA","name":"Боря"},"ts":)" + ts(34) + "},"
            R"({"message":"M24","emoji":"👍","author":{"id":"ANNA","name":"Аня"},"ts":)" + ts(35) + "}]}");
  // M25 was read last and M1 first, and both are missing: the window decides which receipts
  // appear, the read time only their order.
  EXPECT_EQ(named(receiptsWindowState(rig.node(), sub)),
            R"({"receipts":[)"
            R"({"message":"M15","author":{"id":"BORYA","name":"Боря"},"readAt":2000000},)"
            R"({"message":"M5","author":{"id":"ANNA","name":"Аня"},"readAt":4000000},)"
            R"({"message":"M24","author":{"id":"ANNA","name":"Аня"},"readAt":5000000}]})");
}

class CallViewWakeTest : public FacadeTest {};

TEST_F(CallViewWakeTest, AWakeRedrawsTheCallViewsOfEveryConnection) {
  serveInitialised();
  VOX_ASSERT_OK(srv->openNodeWith("Анна", "ru"));
  std::unique_ptr<TestClient> a = opened(first), b = opened(first);
  ASSERT_TRUE(a && b);
  // The tag 4 sent with the watch returns as "view". The redraw is expected to be this very same
  // frame, so a wake must send even when the state has not changed.
  const char* want = R"({"view":4,"state":{"phase":"idle","unavailable":"no-calls"}})";
  for (TestClient* c : {a.get(), b.get()}) {
    c->SendSealed(json::Parse(R"({"watch":"call","tag":4,"chat":"c"})").value());
    // Takes the first draw off each client before the wake, so that the next frame read can only
    // be the redraw.
    auto f = c->Next();
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(text(*f), want);
  }
  // One call on the server has to reach both clients; neither of them asks for anything in
  // between.
  srv->wakeCallViews();
  for (TestClient* c : {a.get(), b.get()}) {
    auto f = c->Next();
    ASSERT_TRUE(f.ok()) << "redrawn on every connection";
    EXPECT_EQ(text(*f), want);
  }
}

}  // namespace
}  // namespace vox::rerave::testing
