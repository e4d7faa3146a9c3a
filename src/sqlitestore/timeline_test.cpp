#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sqlitestore/store.h"
#include "sqlitestore/testing_fixture.h"

namespace vox::sqlitestore {
namespace VOX_FILE_LOCAL {

using storage::Receipt;
using storage::StringList;
using storage::TimelineEvent;
using storage::TimelineSelect;
using testing::StoreTest;

const std::string kChat = "chat1";

TimelineEvent Row(const std::string& id, int64_t pos, const std::string& type = "M",
                  bool inTimeline = true) {
  TimelineEvent ev;
  ev.ChatID = kChat;
  ev.EventID = id;
  ev.Pos = pos;
  ev.TS = pos;
  ev.Type = type;
  ev.Sender = "did:other";
  ev.InTimeline = inTimeline;
  ev.Payload = "{\"id\":\"" + id + "\"}";
  return ev;
}

StringList IDs(const std::vector<TimelineEvent>& rows) {
  StringList out;
  for (const auto& r : rows) out.push_back(r.EventID);
  return out;
}

class TimelineTest : public StoreTest {
 protected:
  void Put(const TimelineEvent& ev) {
    Error err = store().PutTimelineEvent(ev);
    ASSERT_FALSE(err) << err.text();
  }
  int64_t TimelineRowsMark(const std::string& chat = kChat) {
    return QueryInt("SELECT timeline_rows FROM chat_marks WHERE chat_id = ?", {chat});
  }
  // Rows at 1 (a), 2 (x), 2 (y), 5 (b), 9 (c); a reaction r at 3 out of the
  // timeline; a row of another chat at 4.
  void PutWindowFixture() {
    Put(Row("b", 5));
    Put(Row("y", 2));
    Put(Row("c", 9));
    Put(Row("a", 1));
    Put(Row("x", 2));
    Put(Row("r", 3, "RC", false));
    TimelineEvent other = Row("o", 4);
    other.ChatID = "chat2";
    Put(other);
  }
};

TEST_F(TimelineTest, RewriteKeepsOneRowRelayTimeAndCounter) {
  TimelineEvent ev = Row("e1", 10);
  ev.Refs = {"a1", "b2"};
  ev.Blind = true;
  Put(ev);
  ASSERT_FALSE(store().MarkTimelineRelayed(kChat, "e1", 5000));
  ev.Payload = "second";
  ev.Target = "t";
  Put(ev);

  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM timeline_events"), 1);
  // An upsert fires no insert trigger: the journal counter stays a count.
  EXPECT_EQ(TimelineRowsMark(), 1);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM timeline_events WHERE refs = 'a1 b2'"), 1);

  auto rows = store().TimelineByIDs(kChat, {"e1"});
  ASSERT_TRUE(rows.ok()) << rows.error().text();
  ASSERT_EQ(rows->size(), 1u);
  const TimelineEvent& got = (*rows)[0];
  EXPECT_EQ(got.Payload, "second");
  EXPECT_EQ(got.Target, "t");
  EXPECT_EQ(got.RelayedAt, 5000);
  EXPECT_EQ(got.Refs, (StringList{"a1", "b2"}));
  // The blind flag reads back, with and without payload, and the blind list
  // names the row.
  EXPECT_TRUE(got.Blind);
  TimelineSelect bare;
  bare.Kind = "ids";
  bare.Keys = {"e1"};
  auto noPayload = store().TimelineRowsNoPayload(kChat, bare);
  ASSERT_TRUE(noPayload.ok());
  ASSERT_EQ(noPayload->size(), 1u);
  EXPECT_TRUE((*noPayload)[0].Blind);
  EXPECT_TRUE((*noPayload)[0].Payload.empty());
  auto blind = store().TimelineBlindIDs(kChat);
  ASSERT_TRUE(blind.ok());
  EXPECT_EQ(*blind, StringList{"e1"});
  auto none = store().TimelineBlindIDs("");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());

  // Rewriting as not blind drops it from the list.
  ev.Blind = false;
  Put(ev);
  blind = store().TimelineBlindIDs(kChat);
  ASSERT_TRUE(blind.ok());
  EXPECT_TRUE(blind->empty());
  EXPECT_FALSE((*store().TimelineByIDs(kChat, {"e1"}))[0].Blind);
}

TEST_F(TimelineTest, EmptyRefsRoundTripAndRefsMatchWholeWordsOnly) {
  TimelineEvent withRefs = Row("e1", 1);
  withRefs.Refs = {"a1", "b2"};
  Put(withRefs);
  Put(Row("e2", 2));  // no refs
  TimelineEvent wild = Row("e3", 3);
  wild.Refs = {"x%y", "p_q"};
  Put(wild);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM timeline_events WHERE event_id = 'e2' AND refs = ''"),
            1);

  struct Case {
    StringList refs;
    StringList want;
  } cases[] = {
      {{"a1"}, {"e1"}},
      {{"b2"}, {"e1"}},
      {{"a"}, {}},             // a part of an id is no match
      {{""}, {}},              // an empty id never matches the empty refs
      {{"%"}, {}},             // wildcards of LIKE are plain text here
      {{"x_y"}, {}},
      {{"x%y"}, {"e3"}},
      {{"zz", "b2", "p_q"}, {"e1", "e3"}},
      {{}, {}},
  };
  for (const auto& tc : cases) {
    auto rows = store().TimelineByRefs(kChat, tc.refs);
    ASSERT_TRUE(rows.ok()) << rows.error().text();
    EXPECT_EQ(IDs(*rows), tc.want) << ::testing::PrintToString(tc.refs);
  }
  auto rows = store().TimelineByIDs(kChat, {"e2"});
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_TRUE((*rows)[0].Refs.empty());
}

// The side table the refs lookup reads follows every write of refs: a
// rewrite, a row's removal by retention, a dropped projection, a removed
// chat; a file without it gets it at open with the ids of its rows.
TEST_F(TimelineTest, RefsLookupFollowsEveryWriteAndIsFilledAtOpen) {
  auto found = [&](const StringList& refs) {
    auto rows = store().TimelineByRefs(kChat, refs);
    EXPECT_TRUE(rows.ok()) << rows.error().text();
    return rows.ok() ? IDs(*rows) : StringList{};
  };
  auto listed = [&] { return QueryInt("SELECT COUNT(*) FROM timeline_refs"); };
  TimelineEvent old = Row("old", 1);
  old.Refs = {"f1"};
  Put(old);
  TimelineEvent m = Row("m", 5);
  m.Refs = {"f1", "f2"};
  Put(m);
  EXPECT_EQ(found({"f1"}), (StringList{"old", "m"}));
  EXPECT_EQ(listed(), 3);

  m.Refs = {"f3"};  // written again with other files
  Put(m);
  EXPECT_EQ(found({"f2"}), StringList{});
  EXPECT_EQ(found({"f3"}), StringList{"m"});
  m.Refs = {};
  Put(m);
  EXPECT_EQ(found({"f3"}), StringList{});
  EXPECT_EQ(listed(), 1);

  storage::Erased erased;
  ASSERT_FALSE(store().EraseChatBefore(kChat, 3, erased));
  EXPECT_EQ(found({"f1"}), StringList{});
  EXPECT_EQ(listed(), 0);

  // An older file: rows with refs, no side table. Opening it fills the
  // table and leaves the rows as they were.
  Put(old);
  ExecSQL("DROP TABLE timeline_refs");
  ExecSQL("DROP TRIGGER trg_timeline_refs_delete");
  ExecSQL("DROP TRIGGER trg_timeline_refs_update");
  const int64_t rowsBefore = QueryInt("SELECT COUNT(*) FROM timeline_events");
  temp().Reopen();
  EXPECT_EQ(found({"f1"}), StringList{"old"});
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM timeline_events"), rowsBefore);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM timeline_events WHERE refs = 'f1'"), 1);

  ASSERT_FALSE(store().DropTimeline(kChat));
  EXPECT_EQ(listed(), 0);
  Put(old);
  ASSERT_FALSE(store().DeleteChat(kChat));
  EXPECT_EQ(listed(), 0);
}

TEST_F(TimelineTest, SetTarget) {
  Put(Row("e1", 1));
  ASSERT_FALSE(store().TimelineSetTarget(kChat, "e1", "m9"));
  ASSERT_FALSE(store().TimelineSetTarget(kChat, "missing", "m9"));
  auto rows = store().TimelineByTargets(kChat, {"m9"}, {});
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(IDs(*rows), StringList{"e1"});
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM timeline_events"), 1);
}

TEST_F(TimelineTest, RelayTimeKeepsEarliest) {
  Put(Row("e1", 1));
  struct Step {
    std::string chat, event;
    int64_t at;
    int64_t want;
  } steps[] = {
      {kChat, "e1", 5000, 5000}, {kChat, "e1", 3000, 3000}, {kChat, "e1", 4000, 3000},
      {kChat, "e1", 0, 3000},    {kChat, "e1", -1, 3000},   {"", "e1", 1000, 3000},
      {kChat, "", 1000, 3000},   {kChat, "nope", 1, 3000},
  };
  for (const auto& s : steps) {
    Error err = store().MarkTimelineRelayed(s.chat, s.event, s.at);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(QueryInt("SELECT relayed_at FROM timeline_events WHERE event_id = 'e1'"), s.want)
        << s.chat << "/" << s.event << " " << s.at;
  }
}

TEST_F(TimelineTest, ReceiptKeepsLargestReadAtAndItsEvent) {
  struct Step {
    int64_t readAt;
    std::string event;
    int64_t wantAt;
    std::string wantEvent;
  } steps[] = {{10, "e1", 10, "e1"}, {5, "e2", 10, "e1"}, {10, "e3", 10, "e3"}, {11, "e4", 11, "e4"}};
  for (const auto& s : steps) {
    ASSERT_FALSE(store().PutReceipt({kChat, "m1", "did:r", s.readAt, s.event}));
    auto got = store().ReceiptsFor(kChat, {"m1"});
    ASSERT_TRUE(got.ok()) << got.error().text();
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ((*got)[0].ReadAt, s.wantAt);
    EXPECT_EQ((*got)[0].EventID, s.wantEvent);
  }
}

TEST_F(TimelineTest, ReceiptsForOrderAndFilter) {
  const std::vector<Receipt> put = {
      {kChat, "m2", "did:b", 7, "e1"}, {kChat, "m1", "did:b", 7, "e2"},
      {kChat, "m1", "did:a", 7, "e3"}, {kChat, "m1", "did:c", 3, "e4"},
      {kChat, "m3", "did:a", 1, "e5"}, {"chat2", "m1", "did:a", 1, "e6"},
  };
  for (const auto& r : put) ASSERT_FALSE(store().PutReceipt(r));
  auto got = store().ReceiptsFor(kChat, {"m1", "m2", "m1"});
  ASSERT_TRUE(got.ok()) << got.error().text();
  std::vector<Receipt> want = {put[3], put[2], put[1], put[0]};
  EXPECT_EQ(*got, want);
  auto empty = store().ReceiptsFor(kChat, {});
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

// Each read with and without payload: the payload-less twin reads the same
// rows in the same order.
TEST_F(TimelineTest, RowReadsOrdersAndTies) {
  PutWindowFixture();
  struct Case {
    const char* name;
    TimelineSelect sel;
    StringList want;
  };
  auto sel = [](std::string kind) {
    TimelineSelect s;
    s.Kind = std::move(kind);
    return s;
  };
  std::vector<Case> cases;
  {
    auto s = sel("tail");
    s.Limit = 3;
    cases.push_back({"tail 3", s, {"y", "b", "c"}});
    s.Limit = 0;
    cases.push_back({"tail 0", s, {"a", "x", "y", "b", "c"}});
    s.Limit = -1;
    cases.push_back({"tail -1", s, {"a", "x", "y", "b", "c"}});
    s.Limit = 50;
    cases.push_back({"tail 50", s, {"a", "x", "y", "b", "c"}});
  }
  {
    auto s = sel("around");
    s.Pos = 2;
    s.EventID = "y";
    s.Before = 1;
    s.After = 2;
    cases.push_back({"around y 1/2", s, {"x", "y", "b"}});
    s.Before = 0;
    s.After = 0;
    cases.push_back({"around y 0/0", s, {}});
    s.Before = -1;
    s.After = -1;
    cases.push_back({"around y all", s, {"a", "x", "y", "b", "c"}});
    // An anchor that is no row: the window still splits at (3, "r").
    s.Pos = 3;
    s.EventID = "r";
    s.Before = 2;
    s.After = 1;
    cases.push_back({"around reaction", s, {"x", "y", "b"}});
  }
  {
    auto s = sel("ids");
    s.Keys = {"c", "r", "a", "missing", "o", "c"};
    cases.push_back({"ids", s, {"a", "r", "c"}});  // out-of-timeline rows too, not other chats
  }
  {
    auto s = sel("types");
    s.Keys = {"RC", "M"};
    cases.push_back({"types", s, {"a", "x", "y", "r", "b", "c"}});
    s.Keys = {"RC"};
    cases.push_back({"types RC", s, {"r"}});
  }
  {
    auto s = sel("since");
    s.Pos = 2;
    cases.push_back({"since 2", s, {"b", "c"}});
    s.Pos = 0;
    s.ExceptSender = "did:other";
    cases.push_back({"since except all", s, {}});
  }
  for (const auto& tc : cases) {
    auto noPayload = store().TimelineRowsNoPayload(kChat, tc.sel);
    ASSERT_TRUE(noPayload.ok()) << tc.name << ": " << noPayload.error().text();
    EXPECT_EQ(IDs(*noPayload), tc.want) << tc.name;
    for (const auto& r : *noPayload) {
      EXPECT_TRUE(r.Payload.empty()) << tc.name;
      EXPECT_EQ(r.ChatID, kChat);
    }

    Result<std::vector<TimelineEvent>> twin = std::vector<TimelineEvent>{};
    const auto& s = tc.sel;
    if (s.Kind == "tail") twin = store().TimelineTail(kChat, s.Limit);
    if (s.Kind == "around") twin = store().TimelineAround(kChat, s.Pos, s.EventID, s.Before, s.After);
    if (s.Kind == "ids") twin = store().TimelineByIDs(kChat, s.Keys);
    if (s.Kind == "types") twin = store().TimelineByTypes(kChat, s.Keys);
    if (s.Kind == "since") twin = store().TimelineSincePos(kChat, s.Pos, s.ExceptSender);
    ASSERT_TRUE(twin.ok()) << tc.name << ": " << twin.error().text();
    EXPECT_EQ(IDs(*twin), tc.want) << tc.name;
    for (const auto& r : *twin) EXPECT_EQ(r.Payload, "{\"id\":\"" + r.EventID + "\"}");
  }
}

// The genesis line sits at position 0: a read of the whole chat ("tail"
// without a limit, as the chat list's recount does) holds it, while
// "since" is strictly after its position.
TEST_F(TimelineTest, TheGenesisRowAtPositionZeroIsReadWhole) {
  auto ids = [](const Result<std::vector<TimelineEvent>>& rows) {
    EXPECT_TRUE(rows.ok()) << rows.error().text();
    return rows.ok() ? IDs(*rows) : StringList{"unreadable"};
  };
  Put(Row("g", 0, "G"));
  EXPECT_EQ(ids(store().TimelineTail(kChat, 0)), StringList{"g"});
  EXPECT_EQ(ids(store().TimelineSincePos(kChat, 0, "")), StringList{});
  Put(Row("m", 5));
  EXPECT_EQ(ids(store().TimelineTail(kChat, 0)), (StringList{"g", "m"}));
  EXPECT_EQ(ids(store().TimelineSincePos(kChat, 0, "")), StringList{"m"});
}

TEST_F(TimelineTest, TypesOrderByTimeNotPosition) {
  TimelineEvent late = Row("a", 1);
  late.TS = 100;
  Put(late);
  Put(Row("b", 50));
  Put(Row("c", 50));
  auto rows = store().TimelineByTypes(kChat, {"M"});
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(IDs(*rows), (StringList{"b", "c", "a"}));
}

TEST_F(TimelineTest, TargetsWithOptionalTypeFilter) {
  TimelineEvent edit = Row("e", 3, "E");
  edit.Target = "m";
  TimelineEvent react = Row("r", 2, "RC", false);
  react.Target = "m";
  TimelineEvent other = Row("d", 1, "D");
  other.Target = "n";
  Put(edit);
  Put(react);
  Put(other);
  struct Case {
    StringList targets, types, want;
  } cases[] = {
      {{"m"}, {}, {"r", "e"}},
      {{"m"}, {"RC"}, {"r"}},
      {{"m", "n"}, {"E", "D"}, {"d", "e"}},
      {{}, {"E"}, {}},
      {{"zz"}, {}, {}},
  };
  for (const auto& tc : cases) {
    auto rows = store().TimelineByTargets(kChat, tc.targets, tc.types);
    ASSERT_TRUE(rows.ok());
    EXPECT_EQ(IDs(*rows), tc.want);
    TimelineSelect s;
    s.Kind = "targets";
    s.Keys = tc.targets;
    s.Types = tc.types;
    auto np = store().TimelineRowsNoPayload(kChat, s);
    ASSERT_TRUE(np.ok());
    EXPECT_EQ(IDs(*np), tc.want);
  }
}

TEST_F(TimelineTest, EmptyListsAndUnknownKind) {
  PutWindowFixture();
  for (const char* kind : {"ids", "refs", "types", "targets"}) {
    TimelineSelect s;
    s.Kind = kind;
    s.Types = {"M"};  // types of the "types" kind come from Keys only
    auto rows = store().TimelineRowsNoPayload(kChat, s);
    ASSERT_TRUE(rows.ok()) << kind;
    EXPECT_TRUE(rows->empty()) << kind;
  }
  TimelineSelect bad;
  bad.Kind = "newest";
  auto rows = store().TimelineRowsNoPayload(kChat, bad);
  ASSERT_FALSE(rows.ok());
  EXPECT_EQ(rows.error().text(), "sqlitestore: неизвестный отбор ленты \"newest\"");
  EXPECT_TRUE(store().TimelineByIDs(kChat, {})->empty());
  EXPECT_TRUE(store().TimelineByTypes(kChat, {})->empty());
  EXPECT_TRUE(store().TimelinePayloads(kChat, {})->empty());
}

TEST_F(TimelineTest, PositionsEdgesAndMark) {
  auto mark = store().TimelineMarkOf(kChat);
  ASSERT_TRUE(mark.ok());
  EXPECT_EQ(*mark, (storage::TimelineMark{0, 0, 0}));
  // Only out-of-timeline rows: still nothing to land on.
  Put(Row("r", 3, "RC", false));
  auto at = store().TimelinePosAtTS(kChat, 0);
  ASSERT_TRUE(at.ok());
  EXPECT_FALSE(at->has_value());

  PutWindowFixture();
  mark = store().TimelineMarkOf(kChat);
  ASSERT_TRUE(mark.ok());
  EXPECT_EQ(*mark, (storage::TimelineMark{1, 9, 5}));

  struct PosAt {
    int64_t t;
    int64_t pos;
    std::string id;
  } posAt[] = {{0, 1, "a"}, {2, 2, "x"}, {3, 5, "b"}, {9, 9, "c"}, {1000, 9, "c"}};
  for (const auto& p : posAt) {
    auto got = store().TimelinePosAtTS(kChat, p.t);
    ASSERT_TRUE(got.ok());
    ASSERT_TRUE(got->has_value()) << p.t;
    EXPECT_EQ(**got, (storage::TimelinePoint{p.pos, p.id})) << p.t;
  }

  auto pos = store().TimelinePosOf(kChat, "y");
  ASSERT_TRUE(pos.ok());
  EXPECT_EQ(*pos, std::optional<int64_t>(2));
  for (const char* id : {"r", "missing", "o"}) {
    pos = store().TimelinePosOf(kChat, id);
    ASSERT_TRUE(pos.ok());
    EXPECT_FALSE(pos->has_value()) << id;
  }

  struct Edge {
    int64_t p1;
    std::string e1;
    int64_t p2;
    std::string e2;
    bool older, newer;
  } edges[] = {
      {1, "a", 9, "c", false, false},
      {2, "x", 5, "b", true, true},
      {2, "y", 2, "y", true, true},  // x before, b after
      {2, "x", 2, "x", true, true},
      {1, "a", 2, "y", false, true},
      {5, "b", 9, "c", true, false},
  };
  for (const auto& e : edges) {
    auto got = store().TimelineEdges(kChat, e.p1, e.p2, e.e1, e.e2);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, (storage::WindowEdges{e.older, e.newer})) << e.e1 << ".." << e.e2;
  }
}

TEST_F(TimelineTest, UnreadCountSubtractsDeletedMessagesOnce) {
  auto msg = [](const std::string& id, int64_t pos, const std::string& sender) {
    TimelineEvent ev = Row(id, pos);
    ev.Sender = sender;
    return ev;
  };
  auto del = [](const std::string& id, int64_t pos, const std::string& target) {
    TimelineEvent ev = Row(id, pos, "D", false);
    ev.Target = target;
    return ev;
  };
  Put(msg("old", 5, "did:b"));
  Put(msg("m1", 11, "did:b"));
  Put(msg("m2", 12, "did:b"));
  Put(msg("m3", 13, "did:b"));
  Put(msg("own", 14, "did:me"));
  Put(del("d1", 20, "m2"));
  Put(del("d2", 21, "m2"));  // a second deletion of the same message
  Put(del("d3", 22, "old"));  // at or before the mark: subtracts nothing
  Put(del("d4", 23, "own"));  // own message: not counted, nothing to subtract
  TimelineEvent react = Row("rc", 15, "RC", false);
  Put(react);

  struct Case {
    int64_t pos;
    StringList types;
    std::string except;
    int64_t want;
  } cases[] = {
      {10, {"M"}, "did:me", 2},
      {10, {"M"}, "", 2},  // own message counts, and its deletion subtracts
      {0, {"M"}, "did:me", 2},
      {11, {"M"}, "did:me", 1},
      {10, {"RC"}, "", 0},  // out-of-timeline rows never count
      {10, {"M", "D"}, "did:me", 2},
      {100, {"M"}, "", 0},
  };
  for (const auto& tc : cases) {
    auto n = store().TimelineCountSince(kChat, tc.pos, tc.types, tc.except);
    ASSERT_TRUE(n.ok()) << n.error().text();
    EXPECT_EQ(*n, tc.want) << tc.pos << " " << tc.except;
  }
  auto refused = store().TimelineCountSince(kChat, 0, {}, "");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(),
            "sqlitestore: счёт строк ленты без типов — это счёт всех строк");
}

TEST_F(TimelineTest, PayloadsInBatches) {
  StringList ids;
  for (int i = 0; i < 450; ++i) {
    std::string id = "e" + std::to_string(i);
    ids.push_back(id);
    if (i % 3 == 0) Put(Row(id, i, i % 2 == 0 ? "M" : "RC", i % 2 == 0));
  }
  auto got = store().TimelinePayloads(kChat, ids);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->size(), 150u);
  EXPECT_EQ(got->at("e0"), "{\"id\":\"e0\"}");
  EXPECT_EQ(got->at("e201"), "{\"id\":\"e201\"}");  // out of the timeline, second batch
  EXPECT_EQ(got->at("e447"), "{\"id\":\"e447\"}");  // third batch
  EXPECT_EQ(got->count("e1"), 0u);
}

// Lists beyond SQLite's parameter limit are read in slices and come back in
// one order, as from one statement.
TEST_F(TimelineTest, LongListsAreSlicedAndMerged) {
  StringList ids;
  for (int i = 0; i < 40000; ++i) ids.push_back("id" + std::to_string(i));
  // Rows named early and late in the list, at positions in reverse list order.
  Put(Row("id39999", 1));
  Put(Row("id20000", 2));
  TimelineEvent refs = Row("id5", 3);
  refs.Refs = {"id1", "id39000"};  // matches in two slices, read once
  Put(refs);
  auto rows = store().TimelineByIDs(kChat, ids);
  ASSERT_TRUE(rows.ok()) << rows.error().text();
  EXPECT_EQ(IDs(*rows), (StringList{"id39999", "id20000", "id5"}));
  rows = store().TimelineByRefs(kChat, ids);
  ASSERT_TRUE(rows.ok()) << rows.error().text();
  EXPECT_EQ(IDs(*rows), StringList{"id5"});

  ASSERT_FALSE(store().PutReceipt({kChat, "id39998", "did:a", 1, "r1"}));
  ASSERT_FALSE(store().PutReceipt({kChat, "id0", "did:a", 2, "r2"}));
  auto rc = store().ReceiptsFor(kChat, ids);
  ASSERT_TRUE(rc.ok()) << rc.error().text();
  ASSERT_EQ(rc->size(), 2u);
  EXPECT_EQ((*rc)[0].MessageID, "id39998");
  EXPECT_EQ((*rc)[1].MessageID, "id0");
}

TEST_F(TimelineTest, DropTimelineRemovesRowsAndReceiptsButNotTerms) {
  PutWindowFixture();
  ASSERT_FALSE(store().PutReceipt({kChat, "a", "did:r", 1, "rc"}));
  ASSERT_FALSE(store().PutReceipt({"chat2", "o", "did:r", 1, "rc"}));
  ASSERT_FALSE(store().PutTimelineTerms({kChat, "a", "a", 1, {"w"}}));
  EXPECT_EQ(TimelineRowsMark(), 6);

  ASSERT_FALSE(store().DropTimeline(kChat));
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM timeline_events WHERE chat_id = ?", {kChat}), 0);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM receipts WHERE chat_id = ?", {kChat}), 0);
  EXPECT_EQ(TimelineRowsMark(), 0);
  EXPECT_EQ(TimelineRowsMark("chat2"), 1);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM receipts"), 1);
  auto hits = store().SearchTermEvents(kChat, {"w"}, 0);
  ASSERT_TRUE(hits.ok());
  EXPECT_EQ(hits->size(), 1u);
}

TEST_F(TimelineTest, WritesJoinTheBatch) {
  Error err = store().RunBatch([&](storage::Store& b) -> Error {
    VOX_RETURN_IF_ERROR(b.PutTimelineEvent(Row("e1", 1)));
    VOX_RETURN_IF_ERROR(b.PutReceipt({kChat, "e1", "did:r", 1, "rc"}));
    auto rows = b.TimelineTail(kChat, 0);  // the batch sees its own writes
    EXPECT_TRUE(rows.ok() && rows->size() == 1);
    return Error::New("undo");
  });
  ASSERT_TRUE(err);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM timeline_events"), 0);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM receipts"), 0);
}

}  // namespace
}  // namespace vox::sqlitestore
