// The fill worker on real envelopes through the real decoder, projection
// and store, on a manual clock: yielding to an awaited chat, incomplete and
// blind chats, reaction targets, the blind-row pass and the worker's own
// run from its start delay to close.
#include "engine/fill/filler.h"

#include <gtest/gtest.h>

#include "base/test_ok.h"
#include "engine/fill/testing_fill.h"
#include "engine/timeline/rows.h"
#include "seal/sealed_store.h"
#include "storage/forwarding_store.h"

namespace vox::engine {
namespace VOX_FILE_LOCAL {

using namespace testing;

TEST(TimelineFiller, AFillStepsAsideForAnAwaitedChatAndLaterSkipsWhatIsVisible) {
  fillRig r;
  const std::string other = "default:chat:other";
  r.addChat(other);
  const auto ids = r.logMessages(2000);
  r.logMessages(10, other);
  const auto timelineRev = r.node().Revision("timeline", r.chat);

  // A reader opens the other chat while the long one is due.
  r.record().push(r.chat, false);
  ASSERT_EQ(r.record().pop(), r.chat);
  r.record().push(other, true);
  VOX_ASSERT_OK(r.filler().fillTimeline(r.chat));
  // It stopped at the first check, with its batch written, and went to the
  // back of the queue: newest first, so the open window shows the recent part.
  EXPECT_EQ(r.rows(), kAwaitedCheckEvery);
  EXPECT_FALSE(r.node().timelineReady(r.chat));
  EXPECT_TRUE(r.store().TimelinePosOf(r.chat, ids.back()).value().has_value());
  EXPECT_FALSE(r.store().TimelinePosOf(r.chat, ids.front()).value().has_value());
  EXPECT_EQ(r.record().queued(), (std::vector<std::string>{other, r.chat}));
  EXPECT_FALSE(r.record().filling(r.chat));
  EXPECT_GT(r.node().Revision("timeline", r.chat), timelineRev);

  ASSERT_EQ(r.record().pop(), other);
  VOX_ASSERT_OK(r.filler().fillTimeline(other));
  EXPECT_TRUE(r.node().timelineReady(other));
  ASSERT_EQ(r.record().pop(), r.chat);
  const auto reactionsRev = r.node().Revision("reactions", r.chat);
  VOX_ASSERT_OK(r.filler().fillTimeline(r.chat));
  EXPECT_TRUE(r.node().timelineReady(r.chat));
  EXPECT_EQ(r.rows(), 2000);
  // The rows written before the yield were skipped, not decoded again.
  EXPECT_EQ(r.record().filledOf(r.chat), 2000 - kAwaitedCheckEvery);
  EXPECT_GT(r.node().Revision("reactions", r.chat), reactionsRev);
  auto page = r.node().TimelineWindow(r.chat, 5, "", 0, "");
  VOX_ASSERT_OK(page);
  EXPECT_EQ(page->Items.back().ID, ids.back());
  EXPECT_FALSE(page->Filling);
}

// The SQL store's batches, counted: below the sealed layer, the only way
// into one is through that layer's own batch.
class countedBatches final : public storage::ForwardingStore, public storage::BatchWriter {
 public:
  using ForwardingStore::ForwardingStore;
  Error RunBatch(const std::function<Error(storage::Store&)>& fn) override {
    ++batches;
    return storage::DirectBatchWriter(inner_)->RunBatch(fn);
  }
  std::atomic<int> batches{0};
};

// On the node's sealed store the fill writes its rows in batches, through
// the sealed layer: every payload lies sealed, and reads back whole.
TEST(TimelineFiller, OnTheSealedStoreTheFillWritesInBatches) {
  std::unique_ptr<countedBatches> counted;
  std::unique_ptr<seal::Store> sealed;
  fillRig r([&](storage::Store& sql) -> storage::Store* {
    counted = std::make_unique<countedBatches>(&sql);
    auto w = seal::Wrap(counted.get(), seal::Key(std::string(seal::kKeySize, 's')));
    EXPECT_TRUE(w.ok());
    if (!w.ok()) return &sql;
    sealed = std::move(w).value();
    return sealed.get();
  });
  ASSERT_NE(sealed, nullptr);
  const auto ids = r.logMessages(300);
  const int before = counted->batches.load();
  r.record().push(r.chat, false);
  ASSERT_EQ(r.record().pop(), r.chat);
  VOX_ASSERT_OK(r.filler().fillTimeline(r.chat));
  EXPECT_EQ(r.rows(), 300);
  EXPECT_GT(counted->batches.load(), before);
  auto page = r.node().TimelineWindow(r.chat, 5, "", 0, "");
  VOX_ASSERT_OK(page);
  ASSERT_FALSE(page->Items.empty());
  EXPECT_EQ(page->Items.back().ID, ids.back());
  EXPECT_EQ(page->Items.back().Text, "m299");
  auto payloads = r.n->store->TimelinePayloads(r.chat, {ids.front(), ids.back()});
  VOX_ASSERT_OK(payloads);
  ASSERT_EQ(payloads->size(), 2u);
  for (const auto& [id, payload] : *payloads) EXPECT_TRUE(seal::IsSealed(payload)) << id;

  // The node, then the layers, go before the SQL store below them.
  r.n->node->Close();
  r.n->node.reset();
  sealed.reset();
  counted.reset();
}

// Rows of a chat that is not ready answer a window only once a fill walked
// down from the newest envelope; rows written elsewhere show only a part.
TEST(TimelineFiller, RowsOfAnUnfilledChatAnswerOnlyBelowAWalk) {
  struct row {
    const char* name;
    std::function<std::vector<std::string>(fillRig&)> setup;
  };
  const row rows[] = {
      {"a chunk filled on demand below the newest",
       [](fillRig& r) {
         auto ids = r.logMessages(100);
         auto [n, err] = r.node().MaterializeBefore(r.chat, ids[50], 10);
         VOX_EXPECT_OK(err);
         EXPECT_EQ(n, 10);
         return ids;
       }},
      {"live messages into an unfilled chat",
       [](fillRig& r) {
         auto ids = r.logMessages(20);
         ids.push_back(r.say(r.a, "живое 1"));
         ids.push_back(r.say(r.b, "живое 2"));
         return ids;
       }},
  };
  for (const auto& c : rows) {
    SCOPED_TRACE(c.name);
    fillRig r;
    const auto ids = c.setup(r);
    auto page = r.node().TimelineWindow(r.chat, 10, "", 0, "");
    VOX_ASSERT_OK(page);
    ASSERT_EQ(page->Items.size(), 10u);
    EXPECT_EQ(page->Items.back().ID, ids.back());
    EXPECT_EQ(page->Items.front().ID, ids[ids.size() - 10]);
    EXPECT_TRUE(page->HasOlder);
    EXPECT_FALSE(page->HasNewer);

    // A fill that walked from the newest envelope (and stepped aside for
    // another chat, when the log is long enough): the rows answer, with
    // older items still to come.
    r.record().push(r.chat, false);
    ASSERT_EQ(r.record().pop(), r.chat);
    r.record().push("default:chat:other", true);
    VOX_ASSERT_OK(r.filler().fillTimeline(r.chat));
    page = r.node().TimelineWindow(r.chat, 3, "", 0, "");
    VOX_ASSERT_OK(page);
    ASSERT_EQ(page->Items.size(), 3u);
    EXPECT_EQ(page->Items.back().ID, ids.back());
    EXPECT_TRUE(page->HasOlder);
  }
}

TEST(TimelineFiller, AnIncompleteChatWaitsUntilAKeyOrAnEnvelopeArrives) {
  fillRig r;
  r.logMessages(5);
  const auto blind = r.logBlind(20);
  VOX_ASSERT_OK(r.filler().fillTimeline(r.chat));
  EXPECT_FALSE(r.node().timelineReady(r.chat));
  EXPECT_EQ(r.rows(), 5);
  // The newest 16 blind envelopes are named for the key request.
  EXPECT_EQ(r.record().blindOf(r.chat),
            std::vector<std::string>(blind.rbegin(), blind.rbegin() + kBlindKept));
  EXPECT_EQ(r.record().unreadAfterFill(r.chat).value().size(), 20u);
  auto causes = r.record().causesOf(r.chat);
  ASSERT_TRUE(causes.has_value());
  EXPECT_EQ(causes->sample, blind.back());
  // Each text names its envelope: eight are kept, the other twelve are
  // counted together.
  EXPECT_EQ(causes->byText.size(), kCausesKept + 1);
  EXPECT_EQ(causes->byText[std::string(kOtherCause)], 12);
  EXPECT_TRUE(eventually([&] { return r.membership->asked.load() == 1; }));

  // Nothing changed: the fill does not run.
  r.record().noteCost(r.chat, {-1, -1, -1});
  VOX_ASSERT_OK(r.filler().fillTimeline(r.chat));
  EXPECT_EQ(r.record().costOf(r.chat)->pages, -1);
  // A new envelope: only it is read and decoded; still incomplete, and the
  // envelopes left unread stay listed.
  r.logMessages(1);
  VOX_ASSERT_OK(r.filler().fillTimeline(r.chat));
  EXPECT_EQ(r.rows(), 6);
  EXPECT_FALSE(r.node().timelineReady(r.chat));
  EXPECT_EQ(r.record().costOf(r.chat)->decoded, 1);
  EXPECT_EQ(r.record().costOf(r.chat)->byID, 0);
  EXPECT_EQ(r.record().unreadAfterFill(r.chat).value().size(), 20u);
  // The key handed over: the unread envelopes are read by id and open, the
  // chat is ready and its notes are gone.
  r.handOverLaterKeys(r.chat);
  VOX_ASSERT_OK(r.filler().fillTimeline(r.chat));
  EXPECT_TRUE(r.node().timelineReady(r.chat));
  EXPECT_EQ(r.rows(), 26);
  EXPECT_EQ(r.record().costOf(r.chat)->byID, 20);
  EXPECT_EQ(r.record().costOf(r.chat)->decoded, 20);
  EXPECT_FALSE(r.record().unreadAfterFill(r.chat).has_value());
  EXPECT_FALSE(r.record().causesOf(r.chat).has_value());
}

// A member who joined without the old epochs stays incomplete for good:
// each new envelope costs one page and one decode, not the whole log.
TEST(TimelineFiller, ARefillOfAnIncompleteChatReadsOnlyWhatIsNew) {
  fillRig r;
  r.logBlind(100);
  r.logMessages(2 * kFillPage);
  VOX_ASSERT_OK(r.filler().fillTimeline(r.chat));
  ASSERT_FALSE(r.node().timelineReady(r.chat));
  EXPECT_EQ(r.record().costOf(r.chat)->pages, 3);
  EXPECT_EQ(r.record().costOf(r.chat)->decoded, 2 * kFillPage + 100);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    r.logMessages(1);
    VOX_ASSERT_OK(r.filler().fillTimeline(r.chat));
    const fillCost cost = r.record().costOf(r.chat).value();
    EXPECT_EQ(cost.pages, 1);
    EXPECT_EQ(cost.decoded, 1);
    EXPECT_EQ(cost.byID, 0);
    EXPECT_EQ(r.rows(), 2 * kFillPage + 1 + i);
  }
  // A chat dropped meanwhile is walked whole again.
  VOX_ASSERT_OK(r.node().forgetTimeline(r.chat));
  VOX_ASSERT_OK(r.filler().fillTimeline(r.chat));
  EXPECT_EQ(r.rows(), 2 * kFillPage + 3);
  EXPECT_EQ(r.record().costOf(r.chat)->decoded, 2 * kFillPage + 103);
}

TEST(TimelineFiller, ReactionTargetsAreCompletedAndMarkedEvenWithUnreadableRows) {
  fillRig r;
  const std::string msg = r.say(r.a, "привет");
  json::Value f = timelineRig::fields("RC");
  f.Set("t", msg);
  f.Set("e", "👍");
  const std::string reaction = r.put(r.b, f);
  // As an earlier build stored them: one without its target, one whose
  // payload no longer reads.
  VOX_ASSERT_OK(r.store().TimelineSetTarget(r.chat, reaction, ""));
  storage::TimelineEvent broken;
  broken.ChatID = r.chat;
  broken.EventID = "broken";
  broken.TS = r.next();
  broken.Pos = broken.TS;
  broken.Type = "RX";
  broken.Sender = r.a.did();
  broken.Payload = "{not json";
  VOX_ASSERT_OK(r.store().PutTimelineEvent(broken));

  EXPECT_FALSE(r.filler().reactionTargetsDone(r.chat));
  VOX_ASSERT_OK(r.filler().fillReactionTargets(r.chat));
  EXPECT_TRUE(r.filler().reactionTargetsDone(r.chat));
  EXPECT_EQ(r.store().GetConfig(reactionTargetsKey(r.chat)).value(), "1");
  auto rows = r.store().TimelineByIDs(r.chat, {reaction});
  VOX_ASSERT_OK(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().Target, msg);

  // A chat without reaction rows is marked at once.
  const std::string quiet = "default:chat:quiet";
  r.addChat(quiet);
  VOX_ASSERT_OK(r.filler().fillReactionTargets(quiet));
  EXPECT_TRUE(r.filler().reactionTargetsDone(quiet));
}

TEST(TimelineFiller, TheBlindRowPassMarksOnlyContentBlindPayloadsAndRunsOnce) {
  fillRig r;
  // The node's own pass at start finds nothing to do; the rows below are
  // then written as an earlier build left them, with the pass not done.
  const std::string mark(kBlindBackfillKey);
  ASSERT_TRUE(eventually([&] { return r.store().GetConfig(mark).value() == "1"; }));
  VOX_ASSERT_OK(r.store().SetConfig(mark, ""));
  const std::string plain = r.say(r.a, "видно");
  auto rowOf = [&](const std::string& id, bool contentBlind, bool payload) {
    Event ev;
    ev.ID = id;
    ev.ChatID = r.chat;
    ev.TS = r.next();
    ev.Type = "M";
    ev.Sender = r.b.did();
    ev.Meta = json::Value::MakeObject();
    ev.ContentBlind = contentBlind;
    storage::TimelineEvent row = timelineRowOf(ev).value();
    row.Blind = false;  // written before rows carried the flag
    if (!payload) row.Payload.clear();
    VOX_EXPECT_OK(r.store().PutTimelineEvent(row));
  };
  rowOf("blind-old", true, true);
  rowOf("blind-empty", true, false);
  auto blindIDs = [&] { return r.store().TimelineBlindIDs(r.chat).value(); };
  ASSERT_TRUE(blindIDs().empty());

  r.filler().backfillBlindRows();
  EXPECT_EQ(blindIDs(), std::vector<std::string>{"blind-old"});
  EXPECT_EQ(r.store().GetConfig(std::string(kBlindBackfillKey)).value(), "1");
  // Once done, later starts skip the pass.
  rowOf("blind-later", true, true);
  r.filler().backfillBlindRows();
  EXPECT_EQ(blindIDs(), std::vector<std::string>{"blind-old"});
  EXPECT_TRUE(r.store().TimelinePosOf(r.chat, plain).value().has_value());
}

// The timeline rows the SQL store hands out, counted; once limit rows
// have gone out, the next read fails, as a store closed mid-pass would.
class countedRowReads final : public storage::ForwardingStore {
 public:
  using ForwardingStore::ForwardingStore;
  Result<std::vector<storage::TimelineEvent>> TimelineTail(const std::string& chat,
                                                           int n) override {
    return counted(inner_->TimelineTail(chat, n));
  }
  Result<std::vector<storage::TimelineEvent>> TimelineAround(const std::string& chat, int64_t pos,
                                                             const std::string& id, int before,
                                                             int after) override {
    return counted(inner_->TimelineAround(chat, pos, id, before, after));
  }
  std::atomic<int64_t> rows{0};
  std::atomic<int64_t> limit{-1};

 private:
  Result<std::vector<storage::TimelineEvent>> counted(
      Result<std::vector<storage::TimelineEvent>> r) {
    if (limit >= 0 && rows >= limit) return Error::New("закрыто");
    if (r.ok()) rows += static_cast<int64_t>(r->size());
    return r;
  }
};

// A store closed in the middle of the pass goes on where it stood at the
// next start: the rows done are not read again, and the rows marked are
// the ones a pass run at one go marks.
TEST(TimelineFiller, TheBlindRowPassGoesOnWhereARestartLeftIt) {
  countedRowReads* counted = nullptr;
  std::unique_ptr<countedRowReads> owned;
  fillRig r([&](storage::Store& sql) -> storage::Store* {
    owned = std::make_unique<countedRowReads>(&sql);
    counted = owned.get();
    return counted;
  });
  const std::string mark(kBlindBackfillKey);
  ASSERT_TRUE(eventually([&] { return r.store().GetConfig(mark).value() == "1"; }));
  VOX_ASSERT_OK(r.store().SetConfig(mark, ""));
  // Ids sort as the pass takes the chats: the long one first.
  const std::string small = "default:chat:zz-small";
  r.addChat(small);
  std::vector<std::string> blind;
  int64_t total = 0;
  auto rowOf = [&](const std::string& chat, int i, bool contentBlind) {
    Event ev;
    ev.ID = Sprintf("%s-%05d", chat, i);
    ev.ChatID = chat;
    ev.TS = r.next();
    ev.Type = "M";
    ev.Sender = r.b.did();
    ev.Meta = json::Value::MakeObject();
    ev.ContentBlind = contentBlind;
    storage::TimelineEvent row = timelineRowOf(ev).value();
    row.Blind = false;  // written before rows carried the flag
    VOX_EXPECT_OK(r.store().PutTimelineEvent(row));
    if (contentBlind) blind.push_back(ev.ID);
    ++total;
  };
  const int longRows = 3 * kBlindPassPage + 17;
  for (int i = 0; i < longRows; ++i) rowOf(r.chat, i, i % 97 == 5);
  for (int i = 0; i < 40; ++i) rowOf(small, i, i % 7 == 1);
  ASSERT_GT(longRows, 2 * kBlindPassPage);
  auto blindIDs = [&] {
    std::vector<std::string> out;
    for (const auto& c : {r.chat, small}) {
      for (auto& id : r.store().TimelineBlindIDs(c).value()) out.push_back(id);
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  std::sort(blind.begin(), blind.end());

  // Closed after two pages of the long chat.
  counted->rows = 0;
  counted->limit = 2 * (kBlindPassPage + 1);
  r.filler().backfillBlindRows();
  EXPECT_NE(r.store().GetConfig(mark).value(), "1");
  const int64_t done = 2 * kBlindPassPage;
  EXPECT_EQ(counted->rows, done + 2);

  // The next start reads only what is left: two pages of the long chat,
  // the second beginning with the row that ended the first, and the
  // short chat's one.
  counted->rows = 0;
  counted->limit = -1;
  r.filler().backfillBlindRows();
  EXPECT_EQ(r.store().GetConfig(mark).value(), "1");
  EXPECT_EQ(counted->rows, total - done + 1);
  EXPECT_EQ(blindIDs(), blind);

  // Done: a later start reads nothing.
  counted->rows = 0;
  r.filler().backfillBlindRows();
  EXPECT_EQ(counted->rows, 0);
}

TEST(TimelineFiller, TheWorkerWaitsForItsDelayThenFillsEveryChatItFinds) {
  fillRig r;
  const std::string other = "default:chat:other";
  r.addChat(other);
  r.logMessages(30);
  r.logMessages(30, other);
  // The worker exists at once and counts as not scanned until its delay.
  EXPECT_TRUE(r.filler().exists());
  EXPECT_FALSE(r.record().waitIdle(std::chrono::milliseconds(0)));
  auto page = r.node().TimelineWindow(r.chat, 10, "", 0, "");
  VOX_ASSERT_OK(page);
  EXPECT_TRUE(page->Filling);
  EXPECT_EQ(page->TotalEvents, 30);
  EXPECT_EQ(page->OlderEdge, kEdgeNotMaterialized);

  r.clock->advance(kFillStartDelay);
  ASSERT_TRUE(r.record().waitIdle(std::chrono::seconds(20)));
  for (const auto& c : {r.chat, other}) {
    SCOPED_TRACE(c);
    EXPECT_TRUE(r.node().timelineReady(c));
    EXPECT_TRUE(r.filler().reactionTargetsDone(c));
    EXPECT_EQ(r.rows(c), 30);
  }
  // Later envelopes of an unready chat are pushed by the journal hook.
  VOX_ASSERT_OK(r.node().forgetTimeline(other));
  r.put(r.event(r.a, fillRig::message("ещё"), 0, other));
  EXPECT_TRUE(eventually([&] { return r.node().timelineReady(other); }));
  EXPECT_EQ(r.rows(other), 31);
}

TEST(TimelineFiller, ANodeClosedDuringTheStartDelayNeverScans) {
  fillRig r;
  r.logMessages(10);
  r.node().Close();
  EXPECT_TRUE(r.record().waitIdle(std::chrono::seconds(5)));  // stopped
  EXPECT_EQ(r.rows(), 0);
  EXPECT_FALSE(r.node().timelineReady(r.chat));
}

}  // namespace
}  // namespace vox::engine
