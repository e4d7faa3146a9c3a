/*
 * Checks how reaction and receipt events become rows, first on hand-built events passed straight
 * to the folds, then through a node with a real store and timeline. The table tests build each
 * event with one helper, turn it into fold input and compare whole row lists, so order counts as
 * well as content. The node tests write events through a rig, read them back from the journal or
 * from the timeline rows depending on readiness, and expect the same answer. The sending tests
 * plug in a fake account setting and then inspect the "RR" envelopes left in the store.
 */
#include "engine/readmodels/reactions.h"

#include <gtest/gtest.h>

#include "base/test_ok.h"
#include "engine/fill/filler.h"
#include "engine/timeline/testing_timeline.h"

namespace vox::engine {
namespace VOX_FILE_LOCAL {

// The JSON texts must parse, since value() is taken unchecked. Without content the event keeps a
// default Content, which is how the metadata-only emoji case is built. The receipt test uses this
// helper too, with type "RR".
Event reaction(const char* id, int64_t ts, const char* type, const char* sender,
               const char* meta, const char* content = nullptr) {
  Event ev;
  ev.ID = id;
  ev.TS = ts;
  ev.Type = type;
  ev.Sender = sender;
  ev.Meta = json::Parse(meta).value();
  if (content != nullptr) ev.Content = json::Parse(content).value();
  return ev;
}

// Takes the path a reader takes: events that reactionEventOf turns down vanish before the fold.
// Only "A" has a name in the map, so a row from "B" must come out with an empty SenderName.
std::vector<ReactionRow> fold(const std::vector<Event>& evs) {
  std::vector<reactionEvent> out;
  for (const auto& ev : evs) {
    if (auto r = reactionEventOf(ev)) out.push_back(*r);
  }
  return foldReactions(out, {{"A", "Аня"}});
}

// Several cases list events out of time order, so a fold that trusted input order would fail. In
// the equal-times cases both events have time 10 and the id decides: "RX" with id "b" beats "RC"
// with id "a" and leaves no row, and with the ids swapped the row stays.
TEST(Reactions, Fold) {
  const char* m = R"({"t":"m1"})";
  const char* like = R"({"em":"👍"})";
  struct Case {
    const char* name;
    std::vector<Event> events;
    std::vector<ReactionRow> want;
  } cases[] = {
      {"set, take back, set again: the last set's time",
       {reaction("1", 10, "RC", "A", m, like), reaction("2", 20, "RX", "A", m, like),
        reaction("3", 30, "RC", "A", m, like)},
       {{"m1", "👍", "A", "Аня", 30}}},
      {"set then take back leaves none",
       {reaction("2", 20, "RX", "A", m, like), reaction("1", 10, "RC", "A", m, like)},
       {}},
      {"equal times: the greater event id wins",
       {reaction("b", 10, "RX", "A", m, like), reaction("a", 10, "RC", "A", m, like)},
       {}},
      {"equal times: the greater id sets it",
       {reaction("a", 10, "RX", "A", m, like), reaction("b", 10, "RC", "A", m, like)},
       {{"m1", "👍", "A", "Аня", 10}}},
      {"two members and two emojis; a nameless member",
       {reaction("1", 10, "RC", "B", m, like), reaction("2", 10, "RC", "A", m, like),
        reaction("3", 5, "RC", "A", m, R"({"em":"🔥"})")},
       {{"m1", "🔥", "A", "Аня", 5}, {"m1", "👍", "A", "Аня", 10}, {"m1", "👍", "B", "", 10}}},
      {"emoji in the metadata only; the content's wins over it",
       {reaction("1", 10, "RC", "A", R"({"t":"m1","em":"🙂"})"),
        reaction("2", 11, "RC", "A", R"({"t":"m2","em":"🙂"})", R"({"em":"😢"})")},
       {{"m1", "🙂", "A", "Аня", 10}, {"m2", "😢", "A", "Аня", 11}}},
      {"empty target or emoji, other types, a number emoji are ignored",
       {reaction("1", 10, "RC", "A", R"({"t":""})", like),
        reaction("2", 10, "RC", "A", m, R"({"em":""})"),
        reaction("3", 10, "RC", "A", m, R"({"em":7})"),
        reaction("4", 10, "M", "A", m, like)},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fold(c.events), c.want);
  }
}

// Receipts are keyed by message and sender, and the event time picks the winner, not the read
// time. For m1 and A the event at 20 beats the one at 10, so 500 is kept although 900 is larger.
// The rows then come out by read time: 100, 500, 700.
TEST(Receipts, FoldTakesTheLaterEventEvenWithAnEarlierReadTime) {
  std::vector<receiptEvent> evs = {
      {"m1", "A", 500, 20, "r2"},  // later event, smaller read time
      {"m1", "A", 900, 10, "r1"},
      {"m1", "B", 700, 30, "r3"},
      {"m2", "A", 100, 5, "r0"},
  };
  EXPECT_EQ(foldReceipts(evs, {{"A", "Аня"}}),
            (std::vector<ReceiptRow>{{"m2", "A", "Аня", 100}, {"m1", "A", "Аня", 500},
                                     {"m1", "B", "", 700}}));
}

// "rat" is in seconds and becomes microseconds, so 1.5 gives 1'500'000. When it is absent, zero or
// a string, the event's own time, 77 here, is used instead. Ids that are empty or not strings are
// dropped without losing their neighbours, and a "rids" that is not an array yields nothing.
TEST(Receipts, ReadTimeOfAnRR) {
  struct Case {
    const char* content;
    std::vector<std::pair<std::string, int64_t>> want;  // message, readAt
  } cases[] = {
      {R"({"rids":["m1"],"rat":1.5})", {{"m1", 1'500'000}}},
      {R"({"rids":["m1"]})", {{"m1", 77}}},
      {R"({"rids":["m1"],"rat":0})", {{"m1", 77}}},
      {R"({"rids":["m1"],"rat":"1.5"})", {{"m1", 77}}},
      {R"({"rids":["m1",5,"","m2"],"rat":2})", {{"m1", 2'000'000}, {"m2", 2'000'000}}},
      {R"({"rids":"m1"})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    std::vector<std::pair<std::string, int64_t>> got;
    for (const auto& r : receiptEventsOf(reaction("rr", 77, "RR", "A", "{}", c.content))) {
      // One "RR" fans out into a receipt per message id; each copy carries the time, id and sender
      // of the same event, which the fold needs to order them.
      got.emplace_back(r.message, r.readAt);
      EXPECT_EQ(r.ts, 77);
      EXPECT_EQ(r.id, "rr");
      EXPECT_EQ(r.sender, "A");
    }
    EXPECT_EQ(got, c.want);
  }
}

// ---- On a node ----

using testing::timelineRig;

json::Value reactionFields(const std::string& type, const std::string& msg, const std::string& em) {
  json::Value f = timelineRig::fields(type);
  f.Set("t", msg);
  f.Set("em", em);
  return f;
}

TEST(NodeReactions, JournalAndRowsAgreeAndTheWindowReadsItsMessages) {
  // The node's timers stand still: the background fill, due two seconds
  // after the node started, would otherwise make the chat ready before
  // the journal is read whenever the set-up runs slow.
  timelineRig r(testing::stillTimerParts());
  // Expected outcome of the set-up: B's "RX" cancels its own 👍 but not A's, because the sender is
  // part of the key. Two reactions remain, A's on m1 and B's on m2, and three receipts, two from A
  // and one from B.
  const std::string m1 = r.say(r.a, "первое");
  const std::string m2 = r.say(r.b, "второе");
  r.put(r.a, reactionFields("RC", m1, "👍"));
  r.put(r.b, reactionFields("RC", m1, "👍"));
  r.put(r.b, reactionFields("RX", m1, "👍"));
  r.put(r.b, reactionFields("RC", m2, "🔥"));
  r.receipt(r.a, {m1, m2});
  r.receipt(r.b, {m1});

  // Not ready: folded from the journal.
  ASSERT_FALSE(r.node().timelineReady(r.chat));
  // Must be read before markTimelineReady below, or both reads would take the rows path and the
  // comparison would prove nothing.
  auto journal = r.node().Reactions(r.chat);
  VOX_ASSERT_OK(journal);
  ASSERT_EQ(journal->size(), 2u);
  EXPECT_EQ((*journal)[0].MessageID, m1);
  EXPECT_EQ((*journal)[0].SenderName, "Аня");
  EXPECT_EQ((*journal)[1].Emoji, "🔥");
  auto receiptsJournal = r.node().Receipts(r.chat);
  VOX_ASSERT_OK(receiptsJournal);
  EXPECT_EQ(receiptsJournal->size(), 3u);

  // Ready: the same rows from the timeline rows and stored receipts.
  VOX_ASSERT_OK(r.node().markTimelineReady(r.chat));
  VOX_ASSERT_OK(r.store().SetConfig(reactionTargetsKey(r.chat), "1"));
  auto rows = r.node().Reactions(r.chat);
  VOX_ASSERT_OK(rows);
  // Whole rows are compared, times and names included, so a client sees no change when the chat
  // switches from one source to the other.
  EXPECT_EQ(*rows, *journal);
  auto receiptsRows = r.node().Receipts(r.chat);
  VOX_ASSERT_OK(receiptsRows);
  EXPECT_EQ(*receiptsRows, *receiptsJournal);

  // A window of the newest item shows only m2's reaction and receipt.
  auto win = r.node().ReactionsWindow(r.chat, 1, "", 0, "");
  // With a limit of 1 the page holds just m2, the last message said. B's 🔥 and A's receipt belong
  // to it; A's 👍 and both receipts of m1 fall outside.
  VOX_ASSERT_OK(win);
  ASSERT_EQ(win->size(), 1u);
  EXPECT_EQ((*win)[0].MessageID, m2);
  auto rwin = r.node().ReceiptsWindow(r.chat, 1, "", 0, "");
  VOX_ASSERT_OK(rwin);
  ASSERT_EQ(rwin->size(), 1u);
  EXPECT_EQ((*rwin)[0].MessageID, m2);
  EXPECT_EQ((*rwin)[0].ReadAt, 1'500'000);
}

// Reactions are keyed by emoji too, so one member can hold two on a message, and taking back 👍
// leaves 🔥 in place.
TEST(NodeReactions, OwnReactionsAndTheirRefusals) {
  timelineRig r;
  const std::string m1 = r.say(r.a, "первое");
  VOX_ASSERT_OK(r.node().React(r.chat, m1, "👍"));
  VOX_ASSERT_OK(r.node().React(r.chat, m1, "🔥"));
  VOX_ASSERT_OK(r.node().Unreact(r.chat, m1, "👍"));
  auto rows = r.node().Reactions(r.chat);
  VOX_ASSERT_OK(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].Emoji, "🔥");
  EXPECT_EQ((*rows)[0].SenderDID, r.self().did());

  EXPECT_EQ(r.node().React(r.chat, "", "👍").text(), "node: реакции нужны сообщение и эмодзи");
  EXPECT_EQ(r.node().Unreact(r.chat, m1, "").text(),
            "node: снятию реакции нужны сообщение и эмодзи");
  // No genesis read yet, then reactions switched off.
  Error unknown = r.node().React("other", m1, "👍");
  // The refusal is wrapped with the chat id, so Is looks for the fixed error inside it while the
  // text check covers the wrapping.
  EXPECT_TRUE(Is(unknown, ErrChatFeaturesUnknown));
  EXPECT_EQ(unknown.text(), "обещания чата ещё не известны: genesis не разобран: чат other");
  // The last argument switches reactions off; the nullopt before it is the receipts promise, which
  // the refusal test for receipts sets instead.
  VOX_ASSERT_OK(saveFeatures(&r.store(), r.chat, std::nullopt, false));
  EXPECT_TRUE(Is(r.node().Unreact(r.chat, m1, "🔥"), ErrReactionsOff));
}

// The account's "shareReadReceipts" setting; unset when empty.
class shareSetting final : public CollectionsPort {
 public:
  std::optional<bool> share;
  Result<std::optional<bool>> accountSettingBool(const std::string& name) override {
    // Any other setting name reads as unset, so a lookup under a wrong name would look like a
    // member who never chose.
    if (name != "shareReadReceipts") return std::optional<bool>();
    return share;
  }
};

// The node has already receipted m1 in each case, so m1 must never go out again. The cases cross
// both sources of that knowledge, journal and rows, with the setting unset or true, since both of
// these allow sending.
TEST(NodeReceipts, SendReceipts) {
  struct Case {
    const char* name;
    bool ready;
    std::optional<bool> share;
    std::vector<std::string> ids;  // "m1", "m2" stand for the chat's messages
    std::vector<std::string> want;  // the rids published; none when empty
  } cases[] = {
      {"only empty ids", false, std::nullopt, {"", ""}, {}},
      {"all receipted already (journal)", false, std::nullopt, {"m1", ""}, {}},
      {"all receipted already (rows)", true, true, {"m1"}, {}},
      {"new ones in order, twice stays twice", false, true, {"m2", "m1", "", "m2"}, {"m2", "m2"}},
      {"new ones (rows)", true, std::nullopt, {"m1", "m2"}, {"m2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto account = std::make_shared<shareSetting>();
    account->share = c.share;
    NodeParts parts = testing::kitNodeParts();
    parts.ports.collections = account;
    timelineRig r(std::move(parts));
    VOX_ASSERT_OK(r.store().SetConfig("storage:chat", "default:chat:own"));
    const std::string m1 = r.say(r.a, "первое");
    const std::string m2 = r.say(r.b, "второе");
    // Written as the node's own event, with did_ as sender; a receipt of m1 from another member
    // would not stop the node from sending its own.
    r.put(r.event(r.self(), [&] {
      json::Value f = timelineRig::fields("RR");
      json::Value rids = json::Value::MakeArray();
      rids.Append(m1);
      f.Set("rids", rids);
      return f;
    }()));
    if (c.ready) {
      VOX_ASSERT_OK(r.node().markTimelineReady(r.chat));
    }
    std::vector<std::string> ids, want;
    // The ids are known only once the rig has said the messages, so the table's placeholders are
    // swapped here; the empty string passes through unchanged.
    auto real = [&](const std::string& s) { return s == "m1" ? m1 : s == "m2" ? m2 : s; };
    for (const auto& id : c.ids) ids.push_back(real(id));
    for (const auto& id : c.want) want.push_back(real(id));

    // Taken just before the call so the read time can be bracketed from both sides. The lower
    // bound below allows one microsecond less, as the time travels as a floating-point number of
    // seconds and may lose that much on the way back.
    const auto before = std::chrono::system_clock::now();
    VOX_ASSERT_OK(r.node().SendReceipts(r.chat, ids));
    auto rrs = r.store().ListRawEnvelopesOfTypes(r.chat, {"RR"});
    VOX_ASSERT_OK(rrs);
    // One envelope is the set-up's own; a second appears only when something new was sent, and
    // however many ids are new they share it.
    ASSERT_EQ(rrs->size(), want.empty() ? 1u : 2u);
    if (want.empty()) continue;
    auto dec = NewStoreDecoder(r.keys);
    auto ev = dec->Decode(rrs->back());
    VOX_ASSERT_OK(ev);
    auto sent = receiptEventsOf(*ev);
    std::vector<std::string> got;
    for (const auto& s : sent) got.push_back(s.message);
    EXPECT_EQ(got, want);
    // "rat" is the sending time in seconds with its microseconds.
    EXPECT_GE(sent[0].readAt, storage::UnixMicro(before) - 1);
    EXPECT_LE(sent[0].readAt, storage::UnixMicro(std::chrono::system_clock::now()));
  }
}

// Refusals come in a fixed order: the chat's promises first, then the account setting. The setting
// stays false throughout, so the errors about the chat below also show that the first check wins.
TEST(NodeReceipts, SendReceiptsRefusals) {
  auto account = std::make_shared<shareSetting>();
  account->share = false;
  NodeParts parts = testing::kitNodeParts();
  parts.ports.collections = account;
  timelineRig r(std::move(parts));
  VOX_ASSERT_OK(r.store().SetConfig("storage:chat", "default:chat:own"));
  const std::string m1 = r.say(r.a, "первое");

  // The account's choice, unwrapped, even for messages never receipted.
  Error err = r.node().SendReceipts(r.chat, {m1});
  // SameAs rather than Is, because this error must arrive as the fixed value itself, with no chat
  // id wrapped around it.
  EXPECT_TRUE(err.SameAs(ErrReceiptsNotShared)) << err.text();
  // The chat's promises come before the account setting.
  err = r.node().SendReceipts("other", {m1});
  EXPECT_TRUE(Is(err, ErrChatFeaturesUnknown));
  EXPECT_EQ(err.text(), "обещания чата ещё не известны: genesis не разобран: чат other");
  VOX_ASSERT_OK(saveFeatures(&r.store(), r.chat, false, std::nullopt));
  err = r.node().SendReceipts(r.chat, {m1});
  EXPECT_TRUE(Is(err, ErrReceiptsOff));
  // A refused call must leave nothing behind; this test writes no "RR" of its own, so the count is
  // exactly zero.
  EXPECT_EQ(r.store().ListRawEnvelopesOfTypes(r.chat, {"RR"})->size(), 0u);
}

}  // namespace
}  // namespace vox::engine
