#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "sqlitestore/store.h"
#include "storage/store.h"
#include "sqlitestore/testing_fixture.h"

namespace vox::sqlitestore {
namespace VOX_FILE_LOCAL {

using storage::QuarantineEntry;
using storage::RawEnvelope;
using testing::StoreTest;

RawEnvelope Env(const std::string& id, const std::string& chat, int64_t ts,
                const std::string& type = "M", const std::string& sender = "did:a") {
  return RawEnvelope{id, chat, ts, "{\"id\":\"" + id + "\"}", "recv", type, sender, 0};
}

std::vector<std::string> IDs(const std::vector<RawEnvelope>& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.EnvelopeID);
  return out;
}

class EventLogTest : public StoreTest {
 protected:
  void Save(const RawEnvelope& e) {
    Error err = store().SaveRawEnvelope(e);
    ASSERT_FALSE(err) << err.text();
  }
  void ExpectRow(const RawEnvelope& want) {
    auto got = store().RawEnvelopeByID(want.ChatID, want.EnvelopeID);
    ASSERT_TRUE(got.ok()) << got.error().text();
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ(**got, want);
  }
  // The journal counters, read straight from the table the triggers keep.
  storage::ChatJournalMark Mark(const std::string& chat) {
    storage::ChatJournalMark m;
    m.Envelopes = QueryInt("SELECT envelopes FROM chat_marks WHERE chat_id = ?", {chat});
    m.Rejected = QueryInt("SELECT rejected FROM chat_marks WHERE chat_id = ?", {chat});
    m.LastTS = QueryInt("SELECT last_ts FROM chat_marks WHERE chat_id = ?", {chat});
    return m;
  }
};

// A repeat of the same envelope (its chat and sealed halves, whatever was
// written around them) fills the type and sender its row lacks and never
// erases them. Ids are their senders' to draw: another envelope under the
// id in the same chat changes nothing of the row and is refused, unless
// the row was received and refused, and the newcomer opened: it then
// takes the row's place. A row never opened is the newcomer's only once
// its writer dropped it: the store cannot tell a plant from the real
// envelope waiting for its epoch.
TEST_F(EventLogTest, ARepeatFillsItsRowAndAnotherEnvelopeTakesOnlyAnUnreadOrRefusedOne) {
  RawEnvelope first = Env("e1", "c1", 10, "", "");
  first.JSON = R"({"id":"e1","c":"c1","e":"meta","p":"body"})";
  Save(first);
  RawEnvelope again = Env("e1", "c1", 99, "M", "did:x");
  again.JSON = R"({"id":"e1","c":"c1","e":"meta","p":"body","rt":"route"})";
  again.Origin = "sent";
  Save(again);
  Save(first);

  RawEnvelope want = first;
  want.EventType = "M";
  want.Sender = "did:x";
  ExpectRow(want);
  // A repeat is a conflict, not an insert: the journal counter saw one row.
  EXPECT_EQ(Mark("c1").Envelopes, 1);

  RawEnvelope otherHalves = Env("e1", "c1", 10, "R", "did:t");
  otherHalves.JSON = R"({"id":"e1","c":"c1","e":"planted"})";
  EXPECT_TRUE(Is(store().SaveRawEnvelope(otherHalves), storage::kErrEnvelopeIDTaken));
  auto delivered = store().SaveRawEnvelopeDelivered(otherHalves);
  ASSERT_FALSE(delivered.ok());
  EXPECT_TRUE(Is(delivered.error(), storage::kErrEnvelopeIDTaken));
  ExpectRow(want);

  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "a refused row" : "a row never opened");
    const std::string id = refused ? "r1" : "u1";
    RawEnvelope held = Env(id, "c1", 10, refused ? "M" : "", refused ? "did:t" : "");
    held.JSON = R"({"id":")" + id + R"(","e":"planted"})";
    Save(held);
    if (refused) {
      ASSERT_FALSE(store().MarkEnvelopeRejected("c1", id, "нет"));
    }
    // Unopened itself, the newcomer takes nothing.
    RawEnvelope unopened = Env(id, "c1", 12, "", "");
    unopened.JSON = R"({"id":")" + id + R"(","e":"real"})";
    EXPECT_TRUE(Is(store().SaveRawEnvelope(unopened), storage::kErrEnvelopeIDTaken));
    RawEnvelope opened = unopened;
    opened.EventType = "M";
    opened.Sender = "did:y";
    if (!refused) {
      auto met = store().SaveRawEnvelopeDelivered(opened);
      ASSERT_FALSE(met.ok());
      EXPECT_TRUE(Is(met.error(), storage::kErrEnvelopeIDUnread));
      EXPECT_TRUE(Is(store().SaveRawEnvelope(opened), storage::kErrEnvelopeIDUnread));
      ExpectRow(held);
      ASSERT_FALSE(store().DropUnreadEnvelope("c1", id));
    }
    EXPECT_FALSE(store().SaveRawEnvelopeDelivered(opened).value());
    ExpectRow(opened);
  }
  EXPECT_EQ(Mark("c1").Envelopes, 3);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM raw_envelopes"), 3);
}

// What one chat's log holds under an id says nothing of another chat's:
// the same id logs a row in each, and every read, mark and removal by id
// reaches its own chat's row alone.
TEST_F(EventLogTest, TheSameIDInTwoChatsIsTwoRows) {
  RawEnvelope one = Env("e1", "c1", 10, "M", "did:a");
  one.JSON = R"({"id":"e1","c":"c1","e":"one"})";
  RawEnvelope two = Env("e1", "c2", 20, "", "");
  two.JSON = R"({"id":"e1","c":"c2","e":"two"})";
  Save(one);
  EXPECT_FALSE(store().SaveRawEnvelopeDelivered(two).value());
  ExpectRow(one);
  ExpectRow(two);
  EXPECT_FALSE(*store().HasRawEnvelope("c3", "e1"));
  EXPECT_EQ(Mark("c1").Envelopes, 1);
  EXPECT_EQ(Mark("c2").Envelopes, 1);

  ASSERT_FALSE(store().MarkEnvelopeDelivered("c1", "e1"));
  EXPECT_TRUE(*store().IsEnvelopeDelivered("c1", "e1"));
  EXPECT_FALSE(*store().IsEnvelopeDelivered("c2", "e1"));
  EXPECT_FALSE(store().SaveNewEnvelopeDelivered(Env("e1", "c2", 20, "", "")).value());
  ASSERT_FALSE(store().MarkEnvelopeUndelivered("c2", "e1"));
  EXPECT_TRUE(*store().IsEnvelopeDelivered("c1", "e1"));

  ASSERT_FALSE(store().MarkEnvelopeRejected("c1", "e1", "нет"));
  EXPECT_FALSE(store().RawEnvelopeByID("c1", "e1")->has_value());
  EXPECT_TRUE(store().AnyEnvelopeByID("c1", "e1")->has_value());
  EXPECT_TRUE(store().RawEnvelopeByID("c2", "e1")->has_value());
  EXPECT_EQ(Mark("c2").Rejected, 0);

  // The unread row of c2 goes; c1's refused one under the id stays.
  ASSERT_FALSE(store().DropUnreadEnvelope("c1", "e1"));
  ASSERT_FALSE(store().DropUnreadEnvelope("c2", "e1"));
  EXPECT_TRUE(*store().HasRawEnvelope("c1", "e1"));
  EXPECT_FALSE(*store().HasRawEnvelope("c2", "e1"));

  // A removed chat takes its own rows alone.
  Save(two);
  ASSERT_FALSE(store().DeleteChat("c1"));
  EXPECT_FALSE(*store().HasRawEnvelope("c1", "e1"));
  ExpectRow(two);
}

// The write that answers whether the envelope was delivered already keeps
// what a repeat keeps, as the plain write does, and answers for the row as
// it stands: new, repeated, delivered or refused.
TEST_F(EventLogTest, SaveAnsweringDeliveredKeepsWhatARepeatKeeps) {
  auto save = [&](const RawEnvelope& e) {
    auto delivered = store().SaveRawEnvelopeDelivered(e);
    EXPECT_TRUE(delivered.ok()) << delivered.error().text();
    return delivered.ok() && *delivered;
  };
  RawEnvelope first = Env("e1", "c1", 10, "", "");
  EXPECT_FALSE(save(first));
  // The same envelope, as the node's own write names it.
  RawEnvelope second = Env("e1", "c1", 99, "M", "did:x");
  second.Origin = "sent";
  EXPECT_FALSE(save(second));
  ASSERT_FALSE(store().MarkEnvelopeDelivered("c1", "e1"));
  EXPECT_TRUE(save(Env("e1", "c1", 10, "", "")));

  RawEnvelope want = first;
  want.EventType = "M";
  want.Sender = "did:x";
  ExpectRow(want);
  EXPECT_EQ(Mark("c1").Envelopes, 1);

  Save(Env("r1", "c1", 11, "M"));
  ASSERT_FALSE(store().MarkEnvelopeRejected("c1", "r1", "нет"));
  EXPECT_TRUE(save(Env("r1", "c1", 11, "M")));
}

// A new envelope logged as delivered at once: an id logged before (even
// one not delivered) is left as it stands, and the mark can be taken back.
TEST_F(EventLogTest, ANewEnvelopeLoggedAsDeliveredInOneStatement) {
  auto fresh = [&](const RawEnvelope& e) {
    auto added = store().SaveNewEnvelopeDelivered(e);
    EXPECT_TRUE(added.ok()) << added.error().text();
    return added.ok() && *added;
  };
  RawEnvelope n1 = Env("n1", "c1", 10, "M", "did:x");
  EXPECT_TRUE(fresh(n1));
  ExpectRow(n1);
  EXPECT_TRUE(*store().IsEnvelopeDelivered("c1", "n1"));
  EXPECT_EQ(Mark("c1").Envelopes, 1);

  RawEnvelope again = n1;
  again.JSON = "changed";
  EXPECT_FALSE(fresh(again));
  ExpectRow(n1);
  Save(Env("u1", "c1", 11, "", ""));
  EXPECT_FALSE(fresh(Env("u1", "c1", 11, "M", "did:x")));
  EXPECT_FALSE(*store().IsEnvelopeDelivered("c1", "u1"));
  EXPECT_EQ(Mark("c1").Envelopes, 2);

  ASSERT_FALSE(store().MarkEnvelopeUndelivered("c1", "n1"));
  EXPECT_FALSE(*store().IsEnvelopeDelivered("c1", "n1"));
}

// A row logged before it could be read has no type yet: whatever it turns
// out to be, it is no part of the history mark until it is read.
TEST_F(EventLogTest, UnreadRowsStayOutOfTheHistoryMark) {
  Save(Env("a", "c1", 10));
  Save(Env("u", "c1", 50, "", ""));
  EXPECT_EQ(*store().ChatLogMark("c1"), (storage::LogMark{1, 10}));
  // Read later: its type is filled in, and it counts.
  Save(Env("u", "c1", 50, "M"));
  EXPECT_EQ(*store().ChatLogMark("c1"), (storage::LogMark{2, 50}));
}

// A channel reader asks for its own newest join and leave on each envelope:
// only the sender's history rows count, per type.
TEST_F(EventLogTest, NewestTimesOfTypesByOneSender) {
  Save(Env("j1", "c1", 10, "J", "did:me"));
  Save(Env("j2", "c1", 40, "J", "did:me"));
  Save(Env("l1", "c1", 30, "L", "did:me"));
  Save(Env("j3", "c1", 90, "J", "did:other"));
  Save(Env("m1", "c1", 95, "M", "did:me"));
  Save(Env("j4", "c2", 99, "J", "did:me"));
  Save(Env("l2", "c1", 70, "L", "did:me"));
  ASSERT_FALSE(store().MarkEnvelopeRejected("c1", "l2", "bad"));

  auto got = store().NewestTimesOfTypesBy("c1", "did:me", {"J", "L"});
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, (std::map<std::string, int64_t>{{"J", 40}, {"L", 30}}));
  EXPECT_TRUE(store().NewestTimesOfTypesBy("c1", "did:nobody", {"J", "L"})->empty());
  EXPECT_FALSE(store().NewestTimesOfTypesBy("c1", "did:me", {}).ok());
  // Types outside the sender index are answered too.
  got = store().NewestTimesOfTypesBy("c1", "did:me", {"M", "J"});
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, (std::map<std::string, int64_t>{{"J", 40}, {"M", 95}}));
}

TEST_F(EventLogTest, RejectedEnvelopeIsNoLongerHistory) {
  Save(Env("a", "c1", 10));
  Save(Env("b", "c1", 20));
  Save(Env("c", "c1", 30));
  ASSERT_FALSE(store().MarkEnvelopeRejected("c1", "b", "bad"));
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM raw_envelopes WHERE reject_reason = 'bad'"), 1);
  EXPECT_EQ(Mark("c1").Rejected, 1);

  EXPECT_TRUE(*store().HasRawEnvelope("c1", "b"));
  EXPECT_TRUE(*store().IsEnvelopeDelivered("c1", "b"));
  EXPECT_FALSE(store().RawEnvelopeByID("c1", "b")->has_value());
  EXPECT_EQ(IDs(*store().ListRawEnvelopes("c1")), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(IDs(*store().ListRawEnvelopesOfTypes("c1", {"M"})), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(IDs(*store().ListUndelivered("c1", {})), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(IDs(*store().ListRawEnvelopesAfterSeq(0, 0)), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(IDs(store().ListRawEnvelopesBefore("c1", "", 10)->Envelopes),
            (std::vector<std::string>{"c", "a"}));
  EXPECT_EQ(*store().CountRawEnvelopes("c1"), 2);
  EXPECT_EQ(*store().ChatLogMark("c1"), (storage::LogMark{2, 30}));
  EXPECT_EQ(*store().CountRawEnvelopesSince("c1", 0, {}, ""), 2);

  auto reset = store().ResetRejected("c1");
  ASSERT_TRUE(reset.ok()) << reset.error().text();
  EXPECT_EQ(*reset, 1);
  EXPECT_EQ(Mark("c1").Rejected, 0);
  EXPECT_FALSE(*store().IsEnvelopeDelivered("c1", "b"));
  EXPECT_EQ(IDs(*store().ListUndelivered("c1", {})), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(*store().ResetRejected("c1"), 0);

  // Only rejections for want of a right come back when rights grow.
  ASSERT_FALSE(store().MarkEnvelopeRejected("c1", "a", "rule"));
  ASSERT_FALSE(store().MarkEnvelopeRejected("c1", "b", std::string(storage::kRejectedByRight) + "no right"));
  EXPECT_EQ(*store().ResetRejectedByRight("c1"), 1);
  EXPECT_FALSE(*store().IsEnvelopeDelivered("c1", "b"));
  EXPECT_TRUE(*store().IsEnvelopeDelivered("c1", "a"));
  EXPECT_EQ(Mark("c1").Rejected, 1);
  EXPECT_EQ(*store().ResetRejectedByRight("c1"), 0);
}

TEST_F(EventLogTest, DeliveredFlags) {
  Save(Env("a", "c1", 10, "J"));
  Save(Env("b", "c1", 20, "M"));
  Save(Env("x", "c2", 5, "M"));
  EXPECT_FALSE(*store().IsEnvelopeDelivered("c1", "missing"));
  EXPECT_FALSE(*store().HasRawEnvelope("c1", "missing"));
  ASSERT_FALSE(store().MarkEnvelopeDelivered("c1", "a"));
  ASSERT_FALSE(store().MarkEnvelopeDelivered("c1", "missing"));
  ASSERT_FALSE(store().MarkEnvelopeRejected("c1", "missing", "r"));
  EXPECT_TRUE(*store().IsEnvelopeDelivered("c1", "a"));
  EXPECT_EQ(IDs(*store().ListUndelivered("c1", {})), (std::vector<std::string>{"b"}));
  EXPECT_EQ(IDs(*store().ListUndelivered("c1", {"J"})), (std::vector<std::string>{}));

  ASSERT_FALSE(store().MarkEnvelopeRejected("c1", "b", "r"));
  ASSERT_FALSE(store().ResetDelivered("c1"));
  EXPECT_EQ(IDs(*store().ListUndelivered("c1", {})), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM raw_envelopes WHERE reject_reason <> ''"), 0);
  // Another chat is untouched.
  EXPECT_EQ(IDs(*store().ListUndelivered("c2", {})), (std::vector<std::string>{"x"}));
}

TEST_F(EventLogTest, ReadsOrderByTimeThenLogOrder) {
  Save(Env("late", "c1", 30, "M"));
  Save(Env("t2", "c1", 20, "J"));
  Save(Env("t1", "c1", 20, "G"));
  Save(Env("early", "c1", 10, "AC"));
  Save(Env("other", "c2", 15, "M"));
  Save(Env("blank", "c1", 25, ""));

  struct Case {
    const char* name;
    Result<std::vector<RawEnvelope>> got;
    std::vector<std::string> want;
  };
  Case cases[] = {
      {"all", store().ListRawEnvelopes("c1"), {"early", "t2", "t1", "blank", "late"}},
      {"types", store().ListRawEnvelopesOfTypes("c1", {"J", "M", "G"}), {"t2", "t1", "late"}},
      {"empty type", store().ListRawEnvelopesOfTypes("c1", {""}), {"blank"}},
      {"undelivered typed", store().ListUndelivered("c1", {"AC", "M"}), {"early", "late"}},
      {"none", store().ListRawEnvelopes("nobody"), {}},
  };
  for (auto& c : cases) {
    ASSERT_TRUE(c.got.ok()) << c.name << ": " << c.got.error().text();
    EXPECT_EQ(IDs(*c.got), c.want) << c.name;
  }

  auto m = store().MembershipEnvelopes("c1");
  ASSERT_TRUE(m.ok()) << m.error().text();
  std::vector<storage::MembershipEnvelope> want = {
      {"AC", "{\"id\":\"early\"}"}, {"J", "{\"id\":\"t2\"}"}, {"G", "{\"id\":\"t1\"}"}};
  EXPECT_EQ(*m, want);

  auto noTypes = store().ListRawEnvelopesOfTypes("c1", {});
  ASSERT_FALSE(noTypes.ok());
  EXPECT_EQ(noTypes.error().text(),
            "sqlitestore: отбор конвертов без типов — это чтение журнала целиком под другим именем");
}

TEST_F(EventLogTest, AfterSeqFollowsLogOrderAcrossChats) {
  Save(Env("a", "c1", 30));
  Save(Env("b", "c2", 10));
  Save(Env("c", "c1", 20));
  auto all = store().ListRawEnvelopesAfterSeq(0, 0);
  ASSERT_TRUE(all.ok()) << all.error().text();
  ASSERT_EQ(IDs(*all), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_LT((*all)[0].Seq, (*all)[1].Seq);
  EXPECT_EQ(*store().LatestSeq(), (*all)[2].Seq);

  EXPECT_EQ(IDs(*store().ListRawEnvelopesAfterSeq((*all)[0].Seq, 1)), (std::vector<std::string>{"b"}));
  EXPECT_EQ(IDs(*store().ListRawEnvelopesAfterSeq((*all)[2].Seq, 0)), (std::vector<std::string>{}));
  // Seq is filled only here.
  EXPECT_EQ((*store().ListRawEnvelopes("c1"))[0].Seq, 0);
}

TEST_F(EventLogTest, PagesBackwardsThroughEqualTimes) {
  Save(Env("old", "c1", 5));
  Save(Env("s1", "c1", 10));
  Save(Env("s2", "c1", 10));
  Save(Env("s3", "c1", 10));
  Save(Env("x", "c2", 10));

  std::vector<std::string> seen;
  std::string anchor;
  for (int i = 0; i < 10; ++i) {
    auto page = store().ListRawEnvelopesBefore("c1", anchor, 1);
    ASSERT_TRUE(page.ok()) << page.error().text();
    ASSERT_TRUE(page->Found);
    if (page->Envelopes.empty()) break;
    ASSERT_EQ(page->Envelopes.size(), 1u);
    anchor = page->Envelopes[0].EnvelopeID;
    seen.push_back(anchor);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"s3", "s2", "s1", "old"}));

  auto two = store().ListRawEnvelopesBefore("c1", "s3", 2);
  EXPECT_EQ(IDs(two->Envelopes), (std::vector<std::string>{"s2", "s1"}));

  // Anchors that are not history of this chat: not found, no error.
  ASSERT_FALSE(store().MarkEnvelopeRejected("c1", "s2", "r"));
  for (const char* bad : {"x", "s2", "missing"}) {
    auto page = store().ListRawEnvelopesBefore("c1", bad, 5);
    ASSERT_TRUE(page.ok()) << bad << ": " << page.error().text();
    EXPECT_FALSE(page->Found) << bad;
    EXPECT_TRUE(page->Envelopes.empty()) << bad;
  }

  for (int limit : {0, -1}) {
    auto page = store().ListRawEnvelopesBefore("c1", "", limit);
    ASSERT_FALSE(page.ok());
    EXPECT_EQ(page.error().text(),
              "sqlitestore: страница журнала без предела — предел и есть смысл вызова");
  }
}

TEST_F(EventLogTest, CountSinceFiltersTimeTypesAndSender) {
  Save(Env("a", "c1", 10, "M", "did:me"));
  Save(Env("b", "c1", 20, "M", "did:you"));
  Save(Env("c", "c1", 30, "J", "did:you"));
  EXPECT_EQ(*store().CountRawEnvelopesSince("c1", 10, {}, ""), 2);
  EXPECT_EQ(*store().CountRawEnvelopesSince("c1", 0, {"M"}, ""), 2);
  EXPECT_EQ(*store().CountRawEnvelopesSince("c1", 0, {"M"}, "did:me"), 1);
  EXPECT_EQ(*store().CountRawEnvelopesSince("c1", 0, {}, "did:you"), 1);
  EXPECT_EQ(*store().ChatLogMark("none"), (storage::LogMark{0, 0}));
}

// The history mark is kept by the log's triggers as rows are written; it
// must say at every step what a count over the chat's rows says, through
// every write that moves a row into history or out of it. So must the days
// of the history: a reader keeps, after each step, the ids of every day
// listed at the gen it saw, and a summary still current at the next step
// must name the day's ids as the rows then stand (and every day holding
// history must be listed).
TEST_F(EventLogTest, KeptHistoryMarkAgreesWithACountOfTheRows) {
  auto idsByDay = [&](const std::string& chat) {
    std::map<int64_t, std::string> out;
    auto c = db().Acquire();
    EXPECT_TRUE(c.ok());
    auto r = (*c)->Query(
        "SELECT envelope_id, ts FROM raw_envelopes WHERE chat_id = ? AND rejected = 0 "
        "AND event_type <> '' ORDER BY ts, rowid",
        {chat});
    EXPECT_TRUE(r.ok());
    while (*r->Next()) out[storage::HistoryDayOf(r->Int(1))] += r->Text(0) + ",";
    return out;
  };
  auto checkDays = [&](const std::string& chat) {
    auto days = store().HistoryDays(chat);
    ASSERT_TRUE(days.ok()) << days.error().text();
    const auto now = idsByDay(chat);
    std::set<int64_t> listed;
    for (const auto& d : *days) {
      listed.insert(d.Day);
      if (d.SummaryGen == d.Gen) {
        auto it = now.find(d.Day);
        EXPECT_EQ(d.Summary, it == now.end() ? "" : it->second) << chat << " day " << d.Day;
      }
      auto of = store().HistoryOfDay(chat, d.Day, false);
      ASSERT_TRUE(of.ok());
      std::string ids;
      for (const auto& e : *of) ids += e.EnvelopeID + ",";
      auto it = now.find(d.Day);
      EXPECT_EQ(ids, it == now.end() ? "" : it->second) << chat << " day " << d.Day;
      ASSERT_FALSE(store().KeepHistoryDaySummary(chat, d.Day, d.Gen, ids));
    }
    for (const auto& [day, ids] : now) EXPECT_TRUE(listed.contains(day)) << chat << " " << day;
  };
  auto counted = [&](const std::string& chat) {
    return storage::LogMark{
        QueryInt("SELECT COUNT(*) FROM raw_envelopes WHERE chat_id = ? AND rejected = 0 "
                 "AND event_type <> ''",
                 {chat}),
        QueryInt("SELECT COALESCE(MAX(ts), 0) FROM raw_envelopes WHERE chat_id = ? AND "
                 "rejected = 0 AND event_type <> ''",
                 {chat})};
  };
  storage::Erased erased;
  const struct {
    const char* step;
    std::function<Error()> write;
  } steps[] = {
      {"typed", [&] { return store().SaveRawEnvelope(Env("a", "c1", 10)); }},
      {"unread newest", [&] { return store().SaveRawEnvelope(Env("u", "c1", 90, "", "")); }},
      {"other chat", [&] { return store().SaveRawEnvelope(Env("o", "c2", 95)); }},
      {"repeat unread", [&] { return store().SaveRawEnvelope(Env("u", "c1", 90, "", "")); }},
      {"read later", [&] { return store().SaveRawEnvelope(Env("u", "c1", 90, "M")); }},
      {"repeat read", [&] { return store().SaveRawEnvelope(Env("u", "c1", 90, "M")); }},
      {"new delivered",
       [&] { return store().SaveNewEnvelopeDelivered(Env("n", "c1", 50)).error(); }},
      {"delivered answering",
       [&] { return store().SaveRawEnvelopeDelivered(Env("d", "c1", 70, "R")).error(); }},
      {"newest rejected", [&] { return store().MarkEnvelopeRejected("c1", "u", "bad"); }},
      {"rejected twice", [&] { return store().MarkEnvelopeRejected("c1", "u", "worse"); }},
      {"unread rejected",
       [&] {
         if (Error err = store().SaveRawEnvelope(Env("v", "c1", 99, "", ""))) return err;
         return store().MarkEnvelopeRejected("c1", "v", "bad");
       }},
      {"rejections undone", [&] { return store().ResetRejected("c1").error(); }},
      {"by right",
       [&] {
         if (Error err = store().MarkEnvelopeRejected(
                 "c1", "d", std::string(storage::kRejectedByRight) + "no right")) {
           return err;
         }
         return store().ResetRejectedByRight("c1").error();
       }},
      {"another day", [&] { return store().SaveRawEnvelope(Env("t", "c1", 3 * 86400000000LL + 7)); }},
      {"before the epoch", [&] { return store().SaveRawEnvelope(Env("p", "c1", -5)); }},
      {"another day retyped",
       [&] { return store().SaveRawEnvelope(Env("t", "c1", 3 * 86400000000LL + 7, "RX")); }},
      {"erased before", [&] { return store().EraseChatBefore("c1", 60, erased); }},
      {"chat deleted", [&] { return store().DeleteChat("c1"); }},
      {"after delete", [&] { return store().SaveRawEnvelope(Env("z", "c1", 5)); }},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.step);
    ASSERT_FALSE(s.write());
    for (const std::string chat : {"c1", "c2", "none"}) {
      auto mark = store().ChatLogMark(chat);
      ASSERT_TRUE(mark.ok()) << mark.error().text();
      const storage::LogMark want = chat == "none" ? storage::LogMark{} : counted(chat);
      EXPECT_EQ(mark->Events, want.Events) << chat;
      EXPECT_EQ(mark->LatestTS, want.LatestTS) << chat;
      checkDays(chat);
    }
  }
}

// Inside a batch the store counts its new log and timeline rows once per
// chat at the commit, its insert triggers standing aside meanwhile: every
// read of the marks inside the batch, every rejection and delete between
// the inserts, and the marks after the commit say what a count of the rows
// says; a batch that fails leaves nothing counted, and after any of them
// rows written straight into the tables are counted by the triggers again.
TEST_F(EventLogTest, MarksCountedOncePerBatchAgreeWithTheRows) {
  auto counted = [&](Conn& c, const std::string& chat) {
    auto q = [&](const std::string& sql) {
      auto r = c.QueryRow(sql, {chat});
      EXPECT_TRUE(r.ok() && r->found());
      return r->Int(0);
    };
    return std::vector<int64_t>{
        q("SELECT COUNT(*) FROM raw_envelopes WHERE chat_id = ?"),
        q("SELECT COALESCE(MAX(ts), 0) FROM raw_envelopes WHERE chat_id = ?"),
        q("SELECT COUNT(*) FROM raw_envelopes WHERE chat_id = ? AND rejected = 1"),
        q("SELECT COUNT(*) FROM raw_envelopes WHERE chat_id = ? AND rejected = 0 AND event_type <> ''"),
        q("SELECT COUNT(*) FROM timeline_events WHERE chat_id = ?")};
  };
  auto kept = [&](Conn& c, const std::string& chat) {
    auto r = c.QueryRow(
        "SELECT envelopes, last_ts, rejected, history, timeline_rows FROM chat_marks WHERE chat_id = ?",
        {chat});
    EXPECT_TRUE(r.ok());
    if (!r->found()) return std::vector<int64_t>{0, 0, 0, 0, 0};
    return std::vector<int64_t>{r->Int(0), r->Int(1), r->Int(2), r->Int(3), r->Int(4)};
  };
  auto row = [](const std::string& chat, const std::string& id, int64_t ts) {
    return storage::TimelineEvent{chat, id, ts, ts, "M", "did:a", "", {"f-" + id}, true, 0, "{}", false};
  };
  Save(Env("before", "c1", 5));
  Error err = store().RunBatch([&](storage::Store& b) -> Error {
    Conn& c = *static_cast<Store&>(b).conn().value();
    for (int i = 0; i < 20; ++i) {
      auto added = b.SaveNewEnvelopeDelivered(Env("n" + std::to_string(i), i % 3 ? "c1" : "c2", 100 + i));
      EXPECT_TRUE(added.ok() && *added);
      EXPECT_FALSE(b.PutTimelineEvent(row(i % 3 ? "c1" : "c2", "n" + std::to_string(i), 100 + i)));
    }
    EXPECT_FALSE(b.SaveRawEnvelope(Env("u", "c1", 300, "", "")));
    // Read inside the batch: counted as it stands.
    EXPECT_EQ(b.ChatLogMark("c1")->Events, counted(c, "c1")[3]);
    EXPECT_EQ(kept(c, "c1"), counted(c, "c1"));
    EXPECT_FALSE(b.SaveNewEnvelopeDelivered(Env("n21", "c1", 400)).error());
    EXPECT_FALSE(b.MarkEnvelopeRejected("c1", "n21", "bad"));
    EXPECT_FALSE(b.SaveNewEnvelopeDelivered(Env("n22", "c1", 50)).error());
    EXPECT_FALSE(c.Exec("DELETE FROM raw_envelopes WHERE envelope_id = 'n22'").error());
    EXPECT_FALSE(b.SaveRawEnvelope(Env("u", "c1", 300, "M")));
    EXPECT_FALSE(b.SaveNewEnvelopeDelivered(Env("n23", "c2", 500)).error());
    EXPECT_EQ(kept(c, "c2"), counted(c, "c2"));
    EXPECT_FALSE(b.SaveNewEnvelopeDelivered(Env("n24", "c3", 600)).error());
    return {};
  });
  ASSERT_FALSE(err) << err.text();
  {
    auto c = db().Acquire();
    ASSERT_TRUE(c.ok());
    for (const std::string chat : {"c1", "c2", "c3"}) EXPECT_EQ(kept(**c, chat), counted(**c, chat)) << chat;
    EXPECT_EQ((*c)->QueryRow("SELECT COUNT(*) FROM marks_deferred")->Int(0), 0);
  }
  // A failed batch counts nothing.
  err = store().RunBatch([&](storage::Store& b) -> Error {
    EXPECT_FALSE(b.SaveNewEnvelopeDelivered(Env("gone", "c1", 700)).error());
    EXPECT_FALSE(b.PutTimelineEvent(row("c1", "gone", 700)));
    return Error::New("отказ");
  });
  ASSERT_TRUE(err);
  // Written straight in, as an earlier release or a fixture writes.
  ExecSQL("INSERT INTO raw_envelopes (envelope_id, chat_id, ts, envelope, event_type) "
          "VALUES ('raw', 'c1', 800, '{}', 'M')");
  ExecSQL("INSERT INTO timeline_events (chat_id, event_id, pos, ts, type, sender, payload) "
          "VALUES ('c1', 'raw', 800, 800, 'M', 'did:a', '{}')");
  auto c = db().Acquire();
  ASSERT_TRUE(c.ok());
  for (const std::string chat : {"c1", "c2", "c3"}) EXPECT_EQ(kept(**c, chat), counted(**c, chat)) << chat;
  auto days = store().HistoryDays("c1");
  ASSERT_TRUE(days.ok());
  ASSERT_EQ(days->size(), 1u);
  EXPECT_GE((*days)[0].Gen, 3) << "each transaction moved the day";
}

// A resumed subscription sends again the newest rows this node wrote, and
// reads them through an index that holds nothing received.
TEST_F(EventLogTest, NewestOwnEnvelopesReadsOwnRowsOnly) {
  auto sent = [](const std::string& id, const std::string& chat, int64_t ts) {
    RawEnvelope e = Env(id, chat, ts);
    e.Origin = "sent";
    return e;
  };
  Save(sent("s1", "c1", 10));
  Save(Env("r1", "c1", 15));
  Save(sent("s2", "c1", 20));
  Save(sent("s3", "c1", 20));
  Save(Env("r2", "c1", 40));
  Save(sent("s4", "c1", 30));
  Save(sent("x", "c2", 99));
  Save(sent("bad", "c1", 35));
  ASSERT_FALSE(store().MarkEnvelopeRejected("c1", "bad", "bad"));

  auto got = store().NewestOwnEnvelopes("c1", 3);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(IDs(*got), (std::vector<std::string>{"s2", "s3", "s4"}));
  EXPECT_EQ(IDs(*store().NewestOwnEnvelopes("c1", 100)),
            (std::vector<std::string>{"s1", "s2", "s3", "s4"}));
  EXPECT_TRUE(store().NewestOwnEnvelopes("none", 5)->empty());
  EXPECT_FALSE(store().NewestOwnEnvelopes("c1", 0).ok());
  // The default of a store without the index answers the same.
  EXPECT_EQ(IDs(*store().storage::EventLog::NewestOwnEnvelopes("c1", 3)), IDs(*got));

  auto c = db().Acquire();
  ASSERT_TRUE(c.ok());
  auto plan = (*c)->Query(
      "EXPLAIN QUERY PLAN SELECT envelope_id FROM raw_envelopes WHERE chat_id = ? AND "
      "origin <> 'recv' AND COALESCE(rejected, 0) = 0 ORDER BY ts DESC, rowid DESC LIMIT ?",
      {std::string("c1"), int64_t{3}});
  ASSERT_TRUE(plan.ok());
  std::string detail;
  while (*plan->Next()) detail += plan->Text(3) + "\n";
  EXPECT_NE(detail.find("idx_raw_envelopes_own"), std::string::npos) << detail;
  EXPECT_EQ(detail.find("TEMP B-TREE"), std::string::npos) << detail;
}

// ---- Quarantine

QuarantineEntry Held(const std::string& id, const std::string& chat, int64_t ts,
                     const std::string& sender, int64_t receivedMs) {
  QuarantineEntry q;
  q.EnvelopeID = id;
  q.ChatID = chat;
  q.TS = ts;
  q.JSON = "{}";
  q.EventType = "M";
  q.SenderDID = sender;
  q.Reason = "waiting";
  q.ReceivedAt = storage::FromUnixMilli(receivedMs);
  return q;
}

class QuarantineTest : public StoreTest {
 protected:
  void Hold(const QuarantineEntry& q) {
    Error err = store().HoldEnvelope(q);
    ASSERT_FALSE(err) << err.text();
  }
};

// A repeat in the chat keeps the first arrival and the attempts made; the
// same id held in another chat is an entry of its own, and counting,
// listing or dropping one leaves the other as it was.
TEST_F(QuarantineTest, HoldingTwiceKeepsArrivalAndAttempts) {
  QuarantineEntry first = Held("e1", "c1", 100, "did:a", 1000);
  Hold(first);
  ASSERT_FALSE(store().NoteQuarantineAttempt("c1", "e1", storage::FromUnixMilli(2500)));

  QuarantineEntry second = Held("e1", "c1", 999, "", 5000);
  second.EventType = "";
  second.Reason = "still waiting";
  second.JSON = "other";
  second.Attempts = 7;
  Hold(second);

  QuarantineEntry want = first;
  want.Reason = "still waiting";
  want.Attempts = 1;
  want.LastTriedAt = storage::FromUnixMilli(2500);
  EXPECT_EQ(*store().ListQuarantine("c1"), std::vector<QuarantineEntry>{want});

  QuarantineEntry third = second;
  third.EventType = "R";
  third.SenderDID = "did:b";
  Hold(third);
  EXPECT_EQ((*store().ListQuarantine("c1"))[0].EventType, "R");
  EXPECT_EQ((*store().ListQuarantine("c1"))[0].SenderDID, "did:b");
  want.EventType = "R";
  want.SenderDID = "did:b";

  QuarantineEntry elsewhere = Held("e1", "c2", 7, "did:c", 9000);
  Hold(elsewhere);
  ASSERT_FALSE(store().NoteQuarantineAttempt("c2", "e1", storage::FromUnixMilli(9500)));
  EXPECT_EQ(*store().ListQuarantine("c1"), std::vector<QuarantineEntry>{want});
  elsewhere.Attempts = 1;
  elsewhere.LastTriedAt = storage::FromUnixMilli(9500);
  EXPECT_EQ(*store().ListQuarantine("c2"), std::vector<QuarantineEntry>{elsewhere});
  EXPECT_EQ(*store().CountQuarantine("", ""), 2);

  EXPECT_TRUE(*store().DropQuarantine("c2", "e1"));
  EXPECT_FALSE(*store().DropQuarantine("c2", "e1"));
  EXPECT_EQ(*store().ListQuarantine("c1"), std::vector<QuarantineEntry>{want});
}

TEST_F(QuarantineTest, ZeroArrivalBecomesNowAndNeverTriedReadsZero) {
  QuarantineEntry q = Held("e1", "c1", 1, "did:a", 0);
  q.ReceivedAt = {};
  auto before = std::chrono::system_clock::now() - std::chrono::seconds(1);
  Hold(q);
  auto got = (*store().ListQuarantine("c1"))[0];
  EXPECT_GE(got.ReceivedAt, before);
  EXPECT_TRUE(storage::IsZero(got.LastTriedAt));
  ExecSQL("UPDATE quarantine SET last_tried_at = -5");
  EXPECT_TRUE(storage::IsZero((*store().ListQuarantine("c1"))[0].LastTriedAt));
}

TEST_F(QuarantineTest, CountsOrdersAndDrops) {
  Hold(Held("b", "c1", 30, "did:a", 200));
  Hold(Held("a", "c1", 10, "did:a", 200));
  Hold(Held("c", "c1", 20, "did:b", 100));
  Hold(Held("d", "c2", 5, "did:a", 50));

  struct CountCase {
    std::string chat, sender;
    int64_t want;
  } counts[] = {
      {"", "", 4}, {"", "did:b", 4}, {"c1", "", 3}, {"c1", "did:a", 2}, {"c2", "did:b", 0},
  };
  for (const auto& c : counts) {
    auto n = store().CountQuarantine(c.chat, c.sender);
    ASSERT_TRUE(n.ok()) << n.error().text();
    EXPECT_EQ(*n, c.want) << c.chat << "/" << c.sender;
  }

  auto ids = [](const Result<std::vector<QuarantineEntry>>& r) {
    std::vector<std::string> out;
    EXPECT_TRUE(r.ok());
    if (r.ok())
      for (const auto& q : *r) out.push_back(q.EnvelopeID);
    return out;
  };
  EXPECT_EQ(ids(store().ListQuarantine("c1")), (std::vector<std::string>{"a", "c", "b"}));
  EXPECT_EQ(ids(store().OldestQuarantine("", "", 10)), (std::vector<std::string>{"d", "c", "a", "b"}));
  EXPECT_EQ(ids(store().OldestQuarantine("c1", "did:a", 1)), (std::vector<std::string>{"a"}));
  EXPECT_EQ(ids(store().OldestQuarantine("c1", "", 0)), (std::vector<std::string>{}));

  auto chats = store().QuarantineChats();
  ASSERT_TRUE(chats.ok());
  std::sort(chats->begin(), chats->end());
  EXPECT_EQ(*chats, (storage::StringList{"c1", "c2"}));

  EXPECT_TRUE(*store().DropQuarantine("c2", "d"));
  EXPECT_FALSE(*store().DropQuarantine("c2", "d"));
  EXPECT_EQ(*store().QuarantineChats(), (storage::StringList{"c1"}));
  ASSERT_FALSE(store().NoteQuarantineAttempt("c1", "missing", storage::FromUnixMilli(1)));
}

}  // namespace
}  // namespace vox::sqlitestore
