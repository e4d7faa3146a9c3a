// Windows through the real pipeline and projection: the projected and the
// journal read answer the same items, and differ only where the rows know
// more than the items.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/log.h"
#include "engine/timeline/testing_timeline.h"

namespace vox::engine {
namespace VOX_FILE_LOCAL {

using namespace testing;

struct windowCase {
  const char* name;
  int limit;
  std::string around;
  int64_t aroundTS;
};

// Reads the window both ways.
std::pair<TimelinePage, TimelinePage> bothWays(timelineRig& r, const windowCase& c) {
  timelineBook& tl = r.node().timelines();
  auto projected = tl.timelineWindowProjected(r.chat, c.limit, c.around, c.aroundTS, "");
  auto journal = tl.timelineWindowFromJournal(r.chat, c.limit, c.around, c.aroundTS, "");
  EXPECT_TRUE(projected.ok()) << projected.error().text();
  EXPECT_TRUE(journal.ok()) << journal.error().text();
  if (!projected.ok() || !journal.ok()) return {};
  return {*projected, *journal};
}

TEST(TimelineWindow, BothPathsAgreeWhereEveryRowMakesAnItem) {
  timelineRig r;
  std::vector<std::string> m;
  for (int i = 0; i < 60; ++i) m.push_back(r.say(i % 2 == 0 ? r.a : r.b, "сообщение " + std::to_string(i)));
  const int64_t at20 = kTimelineT0 + 21 * 1000;  // m[20]'s time
  const windowCase cases[] = {
      {"newest", 10, "", 0},
      {"around the middle", 30, m[30], 0},
      {"around an early message", 10, m[2], 0},
      {"around a message that does not exist", 10, "nope", 0},
      {"around a time after every row", 10, "", kTimelineT0 + 10'000'000},
      {"around a time", 10, "", at20},
      {"everything", 0, "", 0},
      {"more than there is", 100, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [projected, journal] = bothWays(r, c);
    EXPECT_EQ(itemIDs(projected.Items), itemIDs(journal.Items));
    EXPECT_EQ(projected.Items, journal.Items);
    EXPECT_EQ(projected.HasOlder, journal.HasOlder);
    EXPECT_EQ(projected.HasNewer, journal.HasNewer);
  }
  // The middle window holds 15 items before its anchor and both flags.
  auto [mid, unused] = bothWays(r, cases[1]);
  ASSERT_EQ(mid.Items.size(), 30u);
  EXPECT_EQ(mid.Items[15].ID, m[30]);
  EXPECT_TRUE(mid.HasOlder && mid.HasNewer);
  auto [none, unused2] = bothWays(r, cases[3]);
  EXPECT_EQ(none.Items.back().ID, m.back());
  auto [late, unused3] = bothWays(r, cases[4]);
  EXPECT_EQ(late.Items.back().ID, m.back());
}

// Chats where rows make fewer items than there are rows: a file message is
// its message and its file's announcement; an edited message has an edit
// row beside it. Both read paths answer the same items and flags at the
// start, the middle and the end.
TEST(TimelineWindow, BothPathsAgreeWhereRowsMakeNoItemOfTheirOwn) {
  struct fixture {
    const char* name;
    std::function<std::string(timelineRig&, int)> message;
  };
  const fixture fixtures[] = {
      {"file messages",
       [](timelineRig& r, int i) {
         const std::string file = "f" + std::to_string(i);
         std::string id = r.withFiles(r.a, "файл " + std::to_string(i), {file});
         r.announce(r.a, file, "file" + std::to_string(i) + ".txt");
         return id;
       }},
      {"edited messages",
       [](timelineRig& r, int i) {
         std::string id = r.say(r.b, "черновик " + std::to_string(i));
         r.change(r.b, "E", id, "правка " + std::to_string(i));
         return id;
       }},
  };
  for (const auto& f : fixtures) {
    SCOPED_TRACE(f.name);
    timelineRig r;
    std::vector<std::string> m;
    for (int i = 0; i < 40; ++i) m.push_back(f.message(r, i));
    const windowCase cases[] = {
        {"around the second message", 10, m[1], 0},
        {"around the first message", 10, m[0], 0},
        {"around the middle", 10, m[20], 0},
        {"around the one before last", 10, m[38], 0},
        {"around the last message", 10, m[39], 0},
        {"newest", 10, "", 0},
        {"one item", 1, m[20], 0},
        {"everything but one", 39, m[20], 0},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto [projected, journal] = bothWays(r, c);
      EXPECT_EQ(itemIDs(projected.Items), itemIDs(journal.Items));
      EXPECT_EQ(projected.HasOlder, journal.HasOlder);
      EXPECT_EQ(projected.HasNewer, journal.HasNewer);
    }
    auto [early, unused] = bothWays(r, cases[0]);
    EXPECT_EQ(early.Items.size(), 10u);
    EXPECT_TRUE(early.HasNewer) << "a jump near the start scrolls down";
    auto [newest, unused2] = bothWays(r, cases[5]);
    EXPECT_EQ(newest.Items.back().ID, m.back());
    EXPECT_TRUE(newest.HasOlder);
    EXPECT_FALSE(newest.HasNewer) << "held sends go after the newest window";
  }
}

TEST(TimelineWindow, FoldsReachAcrossTheWindowOnBothPaths) {
  timelineRig r;
  const std::string early = r.say(r.a, "ранний");
  const std::string listed = r.withFiles(r.b, "с файлом", {"f1"});
  const std::string reply = r.say(r.b, "ответ", early);
  for (int i = 0; i < 12; ++i) r.say(r.a, "шум " + std::to_string(i));
  // Far below the message it edits, and an announcement of a file that a
  // message outside the newest window lists.
  r.change(r.a, "E", early, "исправлено");
  r.announce(r.b, "f1", "a.txt");
  r.change(r.b, "D", reply);
  r.change(r.a, "D", listed);  // not the author, not the creator: ignored
  const windowCase cases[] = {
      {"around the edited message", 3, early, 0},
      {"newest", 4, "", 0},
      {"everything", 0, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [projected, journal] = bothWays(r, c);
    EXPECT_EQ(projected.Items, journal.Items);
  }
  auto [around, unused] = bothWays(r, cases[0]);
  ASSERT_GE(around.Items.size(), 3u);
  EXPECT_EQ(around.Items[0].Text, "исправлено");
  EXPECT_TRUE(around.Items[0].Edited);
  EXPECT_EQ(around.Items[1].FileName, "a.txt") << "the announcement folds into the message";
  EXPECT_TRUE(around.Items[2].Deleted);
  // The newest window does not show the announcement on its own.
  auto [newest, unused2] = bothWays(r, cases[1]);
  for (const auto& it : newest.Items) EXPECT_FALSE(it.Announcement) << it.ID;
}

TEST(TimelineWindow, WhereThePathsDiffer) {
  timelineRig r;
  // An own message the relay took: "relayed" only on projected reads.
  const std::string own = r.say(r.self(), "моё");
  VOX_ASSERT_OK(r.store().MarkTimelineRelayed(r.chat, own, kTimelineT0 + 5));
  // An edit of nothing, placed before everything by its sender's offset:
  // a row, but no item.
  json::Value e = timelineRig::fields("E");
  e.Set("t", "nothing");
  e.Set("m", "x");
  e.Set("o", kTimelineT0 + 1'000'000);
  r.put(r.a, e);
  r.say(r.a, "два");
  r.say(r.b, "три");
  auto [projected, journal] = bothWays(r, {"around the first item", 2, own, 0});
  EXPECT_EQ(itemIDs(projected.Items), itemIDs(journal.Items));
  ASSERT_FALSE(projected.Items.empty());
  EXPECT_EQ(projected.Items[0].Status, "relayed");
  EXPECT_EQ(journal.Items[0].Status, "saved");
  // The edit's row lies before the first item but makes no item.
  EXPECT_FALSE(projected.HasOlder);
  EXPECT_FALSE(journal.HasOlder);
}

TEST(TimelineWindow, JournalTailReportsOlderOnExactlyLimitItems) {
  timelineRig r;
  // Twenty envelopes that never decode, then three messages and nineteen
  // receipts: the first page of 2 × 3 + 16 holds exactly three items.
  for (int i = 0; i < 20; ++i) {
    storage::RawEnvelope raw{"bad" + std::to_string(i), r.chat, r.next(), "{}", "recv", "M", "", 0};
    VOX_ASSERT_OK(r.store().SaveRawEnvelope(raw));
  }
  for (int i = 0; i < 3; ++i) r.say(r.a, "м" + std::to_string(i));
  for (int i = 0; i < 19; ++i) r.receipt(r.b, {"x"});
  auto tail = r.node().timelines().timelineTail(r.chat, 3);
  ASSERT_TRUE(tail.ok());
  EXPECT_EQ(tail->first.size(), 3u);
  EXPECT_TRUE(tail->second) << "exactly limit items on a full page";
  // One more wanted than there are: the short last page says none older.
  auto all = r.node().timelines().timelineTail(r.chat, 4);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->first.size(), 3u);
  EXPECT_FALSE(all->second);
}

TEST(TimelineWindow, ReadPathsAndTheReadyMark) {
  // Without the background fill, which would make the chat ready again.
  timelineRig r(testing::stillTimerParts());
  const std::string first = r.say(r.a, "раз");
  r.say(r.b, "два");
  Node& n = r.node();

  // Not ready: read from the journal (no rows are trusted), filling.
  auto page = n.TimelineWindow(r.chat, 10, "", 0, "");
  ASSERT_TRUE(page.ok());
  EXPECT_TRUE(page->Filling);
  EXPECT_EQ(page->Items.size(), 2u);

  VOX_ASSERT_OK(n.markTimelineReady(r.chat));
  page = n.TimelineWindow(r.chat, 10, "", 0, "");
  ASSERT_TRUE(page.ok());
  EXPECT_FALSE(page->Filling);
  EXPECT_EQ(page->Items.size(), 2u);

  // Rows lost under a ready mark: the journal answers, once warned, and the
  // chat is no longer ready.
  VOX_ASSERT_OK(r.store().DropTimeline(r.chat));
  {
    log::CaptureSink sink;
    page = n.TimelineWindow(r.chat, 10, "", 0, "");
    ASSERT_TRUE(page.ok());
    EXPECT_EQ(page->Items.size(), 2u);
    int warned = 0;
    for (const auto& l : sink.Records()) {
      warned += l.find("лента: проекция чата не отвечает") != std::string::npos;
    }
    EXPECT_EQ(warned, 1);
  }
  EXPECT_FALSE(n.timelineReady(r.chat));
  EXPECT_EQ(*r.store().GetConfig(timelineReadyKey(r.chat)), std::optional<std::string>(""));
  (void)first;
}

// Ready chats whose rows rightly make no item keep their projection: the
// read answers empty and nothing is dropped or refilled.
TEST(TimelineWindow, EmptyButRightProjectionsAreKept) {
  struct row {
    const char* name;
    std::function<void(timelineRig&)> fill;
  };
  const row rows[] = {
      {"empty log", [](timelineRig&) {}},
      {"only receipts", [](timelineRig& r) { r.receipt(r.a, {"x"}); }},
      {"only messages of a sender never seated",
       [](timelineRig& r) {
         kitMember stranger = newMember("Чужой");
         r.keys->hotPubs[{r.chat, stranger.did()}] = stranger.hotPub();
         json::Value f = timelineRig::fields("M");
         f.Set("m", "не видно");
         r.put(stranger, f);
       }},
  };
  for (const auto& c : rows) {
    SCOPED_TRACE(c.name);
    timelineRig r;
    c.fill(r);
    const int64_t rowsBefore = (*r.store().TimelineByTypes(r.chat, {"M", "RR"})).size();
    EXPECT_EQ(rowsBefore, std::string(c.name) == "empty log" ? 0 : 1);
    VOX_ASSERT_OK(r.node().markTimelineReady(r.chat));
    for (int i = 0; i < 2; ++i) {
      auto page = r.node().TimelineWindow(r.chat, 10, "", 0, "");
      ASSERT_TRUE(page.ok());
      EXPECT_TRUE(page->Items.empty());
    }
    EXPECT_TRUE(r.node().timelineReady(r.chat));
    EXPECT_EQ(static_cast<int64_t>((*r.store().TimelineByTypes(r.chat, {"M", "RR"})).size()),
              rowsBefore);
  }
}

// The fill worker as a port that says it is filling the chat.
class fillingPort : public TimelinePort {
 public:
  std::optional<std::pair<int64_t, int64_t>> fillProgress(const std::string&) override {
    return std::make_pair<int64_t, int64_t>(3, 9);
  }
  // A walk from the newest envelope has written rows down to reach.
  std::optional<int64_t> timelineRowsReach(const std::string&) override { return reach; }
  void pushTimelineFill(const std::string& chat, int priority) override {
    if (priority == 1) urgent.push_back(chat);
  }
  std::vector<std::string> urgent;
  std::optional<int64_t> reach = 0;
};

// Rows of a chat that is not ready answer only where the fill worker's
// walks reached; an own message the relay took tells the rows' answer
// ("relayed") from the journal's ("saved").
TEST(TimelineWindow, ServedFromRowsOnlyWhereTheFillReached) {
  struct row {
    const char* name;
    std::optional<int64_t> reach;
    int limit;
    bool fromRows;
    bool hasOlder;
  };
  const row rows[] = {
      {"no walk yet", std::nullopt, 3, false, true},
      {"a walk on its way", 0, 3, true, true},
      {"a walk on its way, all rows shown", 0, 10, true, true},
      {"a walk that reached the start", std::numeric_limits<int64_t>::min(), 10, true, false},
      {"a walk that stopped inside the window", kTimelineT0 + 3500, 10, false, false},
  };
  for (const auto& c : rows) {
    SCOPED_TRACE(c.name);
    auto port = std::make_shared<fillingPort>();
    port->reach = c.reach;
    NodeParts parts = kitNodeParts();
    parts.ports.timeline = port;
    timelineRig r(std::move(parts));
    std::string last;
    for (int i = 0; i < 5; ++i) last = r.say(r.self(), "м" + std::to_string(i));
    VOX_ASSERT_OK(r.store().MarkTimelineRelayed(r.chat, last, kTimelineT0 + 9'000'000));
    auto page = r.node().TimelineWindow(r.chat, c.limit, "", 0, "");
    ASSERT_TRUE(page.ok());
    EXPECT_EQ(page->Items.size(), std::min<size_t>(c.limit, 5));
    EXPECT_EQ(page->Items.back().Status, c.fromRows ? "relayed" : "saved");
    EXPECT_EQ(page->HasOlder, c.hasOlder);
    EXPECT_TRUE(page->Filling);
    EXPECT_EQ(page->FilledEvents, 3);
    EXPECT_EQ(page->TotalEvents, 9);
    EXPECT_EQ(port->urgent, std::vector<std::string>{r.chat});
  }
}

TEST(TimelineWindow, ForgetRacingReadsLeavesTheChatNotReady) {
  // Without the background fill, which would make the chat ready again.
  timelineRig r(testing::stillTimerParts());
  for (int i = 0; i < 5; ++i) r.say(r.a, "м" + std::to_string(i));
  Node& n = r.node();
  VOX_ASSERT_OK(n.markTimelineReady(r.chat));
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        auto page = n.TimelineWindow(r.chat, 3, "", 0, "");
        EXPECT_TRUE(page.ok());
        n.timelineReady(r.chat);
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  VOX_ASSERT_OK(n.forgetTimeline(r.chat));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_FALSE(n.timelineReady(r.chat));
}

TEST(TimelineProjection, SetVersionForgetsReadyChatsOnce) {
  {
    // A fresh store: no version, nothing ready; "3" is written silently.
    timelineRig r;
    EXPECT_EQ(*r.store().GetConfig("engine:timeline-set-version"), std::optional<std::string>("3"));
  }
  timelineRig r(testing::stillTimerParts());
  r.say(r.a, "раз");
  VOX_ASSERT_OK(r.node().markTimelineReady(r.chat));
  VOX_ASSERT_OK(r.node().markSearchIndexReady(r.chat));
  VOX_ASSERT_OK(r.store().SetConfig("engine:timeline-set-version", "2"));
  log::CaptureSink sink;
  VOX_ASSERT_OK(r.node().timelines().ensureTimelineSetVersion());
  EXPECT_FALSE(r.node().timelineReady(r.chat));
  EXPECT_FALSE(r.node().searchIndexUsable(r.store(), r.chat));
  EXPECT_TRUE((*r.store().TimelineTail(r.chat, 0)).empty()) << "rows dropped";
  EXPECT_EQ(*r.store().GetConfig("engine:timeline-set-version"), std::optional<std::string>("3"));
  int logged = 0;
  for (const auto& l : sink.Records()) logged += l.find("набор видимых в ленте типов изменился") != std::string::npos;
  EXPECT_EQ(logged, 1);
  sink.Clear();
  VOX_ASSERT_OK(r.node().timelines().ensureTimelineSetVersion());
  EXPECT_TRUE(sink.Records().empty());
}

}  // namespace
}  // namespace vox::engine
