// Edges, growth and on-demand filling on a real node: the edge names and
// their precedence, the two notes they rest on, TimelineGrow and
// MaterializeBefore.
#include "engine/fill/edges.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "base/test_ok.h"
#include "engine/fill/testing_fill.h"

namespace vox::engine {
namespace VOX_FILE_LOCAL {

using namespace testing;

// Three hours east of UTC: the first message of the rig (2023-11-14
// 22:13 UTC) falls on the 15th there.
long plusThree(std::time_t) { return 3 * 3600; }

// Cuts the node's own introduction down to the plain "member" role. An untouched rig chat is named
// "end", so a case that expects another name, or none, has to take the chat away from the node
// first.
void notOurs(fillRig& r) {
  storage::Introduction seat = r.store().GetIntroduction(r.chat, r.self().did()).value().value();
  seat.Roles = {"member"};
  VOX_EXPECT_OK(r.store().UpsertIntroduction(seat));
}

// The id is built from ts, so entries held in one chat need different times to stay apart.
void holdForKey(fillRig& r, int64_t ts) {
  storage::QuarantineEntry q;
  q.EnvelopeID = "q" + std::to_string(ts);
  q.ChatID = r.chat;
  q.TS = ts;
  q.JSON = "{}";
  q.Reason = "epoch-key";
  VOX_EXPECT_OK(r.store().HoldEnvelope(q));
}

TEST(TimelineEdges, NamesFollowTheirPrecedence) {
  struct Case {
    const char* name;
    std::function<void(fillRig&)> setup;
    std::string_view want;
    int unreadable = 0;
  } cases[] = {
      {"the node created the chat", [](fillRig&) {}, kEdgeEnd},
      {"nothing known", notOurs, ""},
      {"history missing from the local day of the first item",
       [](fillRig& r) {
         // At plus three hours the first item falls at 01:13 on the 15th, the very day noted, and
         // an equal day is enough for "not-fetched". In UTC the item would fall on the 14th.
         notOurs(r);
         r.node().edges().noteMissingHistory(r.chat, "2023-11-15");
       },
       kEdgeNotFetched},
      {"history missing only from a later day",
       [](fillRig& r) {
         // The noted day is one later than the first item's local day, so the gap does not lie
         // below this window and the edge stays unnamed.
         notOurs(r);
         r.node().edges().noteMissingHistory(r.chat, "2023-11-16");
       },
       ""},
      {"retention erased history, even in a chat of ours",
       [](fillRig& r) { r.node().edges().noteRetentionErased(r.chat, 5); }, kEdgeRetention},
      {"the oldest envelope waiting for a key is not newer than the first item",
       [](fillRig& r) {
         // The retention note is set as well, to show that "unreadable" wins over it. The name
         // depends on the oldest held envelope alone, while the count takes in both, including the
         // one newer than the first item.
         r.node().edges().noteRetentionErased(r.chat, 5);
         holdForKey(r, kTimelineT0 + 1000);
         holdForKey(r, kTimelineT0 + 500'000);
       },
       kEdgeUnreadable, 2},
      {"envelopes waiting for a key are all newer than the first item",
       [](fillRig& r) { holdForKey(r, kTimelineT0 + 500'000); }, kEdgeEnd, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Notes and held envelopes stay in the rig's store, so each case gets a rig of its own.
    fillRig r;
    r.node().edges().TEST_setZone(plusThree);
    for (int i = 0; i < 5; ++i) r.say(r.a, "m" + std::to_string(i));
    // Without the ready mark every case would come out as "not-materialized", whatever its setup
    // noted.
    VOX_ASSERT_OK(r.node().markTimelineReady(r.chat));
    c.setup(r);
    // Ten items are asked for and five exist, so the window reaches the oldest one and its edge
    // has to be explained.
    auto page = r.node().TimelineWindow(r.chat, 10, "", 0, "");
    VOX_ASSERT_OK(page);
    EXPECT_FALSE(page->HasOlder);
    EXPECT_EQ(page->OlderEdge, c.want);
    EXPECT_EQ(page->Unreadable, c.unreadable);
  }
}

TEST(TimelineEdges, AnUnreadyChatIsNotMaterializedEvenWithOlderItems) {
  fillRig r;
  for (int i = 0; i < 5; ++i) r.say(r.a, "m" + std::to_string(i));
  r.node().edges().noteRetentionErased(r.chat, 5);
  // Two of five items leave older ones in the projection, and a retention note is set too. The
  // missing ready mark still decides the name.
  auto page = r.node().TimelineWindow(r.chat, 2, "", 0, "");
  VOX_ASSERT_OK(page);
  EXPECT_TRUE(page->HasOlder);
  EXPECT_EQ(page->OlderEdge, kEdgeNotMaterialized);
}

TEST(TimelineEdges, NotesOnlyMoveTheirOwnWay) {
  fillRig r;
  timelineEdges& e = r.node().edges();
  // A key never written reads as an empty string.
  auto stored = [&](const std::string& key) { return r.store().GetConfig(key).value().value_or(""); };
  // The two notes move in opposite directions: the erased horizon only rises (2000 to 3000), the
  // missing day only goes back (2024-05-10 to 2023-12-31). Zero and the empty date change nothing.
  e.noteRetentionErased(r.chat, 2000);
  e.noteRetentionErased(r.chat, 1000);  // lower: kept out
  e.noteRetentionErased(r.chat, 0);
  EXPECT_EQ(stored(erasedUntilKey(r.chat)), "2000");
  e.noteRetentionErased(r.chat, 3000);
  EXPECT_EQ(stored(erasedUntilKey(r.chat)), "3000");
  e.noteMissingHistory(r.chat, "2024-05-10");
  e.noteMissingHistory(r.chat, "2024-06-01");  // later: kept out
  e.noteMissingHistory(r.chat, "");
  EXPECT_EQ(stored(missingOldestKey(r.chat)), "2024-05-10");
  e.noteMissingHistory(r.chat, "2023-12-31");
  EXPECT_EQ(stored(missingOldestKey(r.chat)), "2023-12-31");
  // The history sync adapter reaches the same note through the port.
  r.node().ports().timeline->noteMissingHistory(r.chat, "2023-01-01");
  EXPECT_EQ(stored(missingOldestKey(r.chat)), "2023-01-01");
}

TEST(TimelineEdges, GrowthAnswersOlderPagesOfAReadyChat) {
  fillRig r;
  std::vector<std::string> m;
  for (int i = 0; i < 10; ++i) m.push_back(r.say(r.a, "m" + std::to_string(i)));
  auto grow = [&](const std::string& border, int count) { return r.node().TimelineGrow(r.chat, border, count); };
  // Not ready yet.
  VOX_ASSERT_OK(grow(m[5], 3));
  // The call succeeds and the optional inside is empty: an unready chat is no error.
  EXPECT_FALSE(grow(m[5], 3)->has_value());
  VOX_ASSERT_OK(r.node().markTimelineReady(r.chat));

  auto page = grow(m[5], 3);
  VOX_ASSERT_OK(page);
  ASSERT_TRUE(page->has_value());
  // The border itself is left out and the items run oldest first. m0 and m1 remain below, so
  // HasOlder is set and the edge has no name.
  EXPECT_EQ(itemIDs((*page)->Items), (std::vector<std::string>{m[2], m[3], m[4]}));
  EXPECT_TRUE((*page)->HasOlder);
  EXPECT_EQ((*page)->OlderEdge, "");
  // Five are asked for and two are left: the page comes back short, and having reached the start
  // it names its edge.
  auto rest = grow(m[2], 5);
  VOX_ASSERT_OK(rest);
  ASSERT_TRUE(rest->has_value());
  EXPECT_EQ(itemIDs((*rest)->Items), (std::vector<std::string>{m[0], m[1]}));
  EXPECT_EQ((*rest)->OlderEdge, kEdgeEnd);
  // The oldest row as border: ok, nothing older, the edge named.
  auto oldest = grow(m[0], 5);
  VOX_ASSERT_OK(oldest);
  ASSERT_TRUE(oldest->has_value());
  EXPECT_TRUE((*oldest)->Items.empty());
  EXPECT_EQ((*oldest)->OlderEdge, kEdgeEnd);
  // An unknown border, an empty one and a zero count give no page at all, unlike the oldest row
  // above, which gives an empty page with a named edge.
  for (auto [border, count] : {std::pair<std::string, int>{"nope", 5}, {"", 5}, {m[5], 0}}) {
    SCOPED_TRACE(border);
    auto none = grow(border, count);
    VOX_ASSERT_OK(none);
    EXPECT_FALSE(none->has_value());
  }
}

TEST(TimelineEdges, MaterializeBeforeFillsPagesBelowABoundary) {
  fillRig r;
  // These envelopes go into the log without rows, which is why the row counts below equal what the
  // calls wrote.
  const auto ids = r.logMessages(300);
  auto [first, err] = r.node().MaterializeBefore(r.chat, "", 50);
  VOX_ASSERT_OK(err);
  EXPECT_EQ(first, 50);
  EXPECT_EQ(r.rows(), 50);
  EXPECT_TRUE(r.store().TimelinePosOf(r.chat, ids.back()).value().has_value());
  // From the newest again: the 50 rows are skipped, the next 50 written.
  auto [second, err2] = r.node().MaterializeBefore(r.chat, "", 50);
  VOX_ASSERT_OK(err2);
  EXPECT_EQ(second, 50);
  EXPECT_EQ(r.rows(), 100);
  // Below a boundary, up to the log's start.
  auto [below, err3] = r.node().MaterializeBefore(r.chat, ids[20], 50);
  VOX_ASSERT_OK(err3);
  // The boundary is exclusive: ids[0] to ids[19] lie below ids[20], so 20 rows are written of the
  // 50 asked for.
  EXPECT_EQ(below, 20);
  EXPECT_TRUE(r.store().TimelinePosOf(r.chat, ids[0]).value().has_value());
  // Reaching the log's start does not make the chat ready, since the rows between ids[20] and
  // ids[199] are still unwritten.
  EXPECT_FALSE(r.node().timelineReady(r.chat));
  // A boundary no longer in the log.
  auto [gone, err4] = r.node().MaterializeBefore(r.chat, "erased-meanwhile", 10);
  VOX_ASSERT_OK(err4);
  EXPECT_EQ(gone, 0);

  // A count past the bound writes one bounded chunk, read in bounded pages.
  fillRig big;
  big.logMessages(kMaterializeMaxRows + 300);
  log::CaptureSink sink;
  auto [capped, err5] = big.node().MaterializeBefore(big.chat, "", std::numeric_limits<int>::max());
  VOX_ASSERT_OK(err5);
  EXPECT_EQ(capped, kMaterializeMaxRows);
  EXPECT_EQ(big.rows(), kMaterializeMaxRows);
  int logged = 0;
  for (const auto& l : sink.Records()) {
    if (l.find("лента: кусок дозаполнен") == std::string::npos) continue;
    ++logged;
    // The space after the number ends the match, so a page of 5000 would not pass for 500.
    EXPECT_NE(l.find("журнала\"=" + std::to_string(kMaterializePageMax) + " "), std::string::npos) << l;
  }
  // Without this count the loop would pass even if no record matched.
  EXPECT_EQ(logged, 1);

  struct Case {
    const char* name;
    std::string chat;
    int count;
    const Error* cause;
    const char* text;
  } refused[] = {
      {"no chat", "", 5, &ErrChatNotNamed, "дозаполнение: не назван чат"},
      {"no count", r.chat, 0, &ErrChunkSizeNotNamed, "дозаполнение: не назван размер куска"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto [n, e] = r.node().MaterializeBefore(c.chat, "", c.count);
    EXPECT_EQ(n, 0);
    // The cause is matched apart from the text, because the returned wording differs from that of
    // the sentinel error.
    EXPECT_TRUE(Is(e, *c.cause));
    EXPECT_EQ(e.text(), c.text);
  }
}

}  // namespace
}  // namespace vox::engine
