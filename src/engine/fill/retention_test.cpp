// Retention: the stored rule, the horizon, the intake filter and sweeps on a
// node whose wall clock stands at 1,700,000,000,000 ms.
#include "engine/fill/retention.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/test_ok.h"
#include "engine/fill/edges.h"
#include "engine/fill/testing_fill.h"

namespace vox::engine {
namespace VOX_FILE_LOCAL {

using namespace testing;

// Expected cuts are computed from this value, so it must equal the wall time that the rig's node
// reads from its executor.
constexpr int64_t kNowMS = 1'700'000'000'000;
// For envelope times, which are in microseconds, unlike the horizon.
constexpr int64_t kDayMicros = kDayMS * 1000;

TEST(Retention, StoredFormRoundTrips) {
  struct Case {
    bool forever;
    int days, horizon;
    const char* text;
  } cases[] = {
      {false, 0, 0, ""},
      {true, 30, 0, "forever"},  // a forever rule never stores its days
      {false, 30, 90, "days:30;horizon:90"},
      {false, 0, 10, "horizon:10"},
      {true, 0, 10, "forever;horizon:10"},
      {false, 7, 0, "days:7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(encodeRetention(c.forever, c.days, c.horizon), c.text);
    retentionRule r = decodeRetention(c.text);
    EXPECT_EQ(r.forever, c.forever);
    EXPECT_EQ(r.horizon, c.horizon);
    // The one field that does not survive the trip: (true, 30, 0) is stored as "forever", so its
    // days decode as 0.
    EXPECT_EQ(r.days, c.forever ? 0 : c.days);
  }
}

// In the first row "days:0" and "horizon:-5" fail the above-zero check and "weekly" matches no
// kind, yet the scan goes on and still finds "forever". In "days:5;days:x" the bad later piece
// leaves the earlier 5 in place. A leading space defeats the prefix match, while a trailing one is
// refused by the number parser.
TEST(Retention, DecodeIgnoresJunkAndLaterPiecesWin) {
  struct Case {
    const char* text;
    retentionRule want;
  } cases[] = {
      {"days:0;horizon:-5;weekly;forever", {true, 0, 0}},
      {"days:5;days:9", {false, 9, 0}},
      {"days:5;days:x", {false, 5, 0}},
      {"horizon:+12", {false, 0, 12}},
      {" days:5", {false, 0, 0}},  // no trimming
      {"days:5 ", {false, 0, 0}},
      {"days:99999999999", {false, 0, 0}},
      {"FOREVER;horizon:3", {false, 0, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(decodeRetention(c.text), c.want);
  }
}

// The first want is a literal, so it also pins the length of a day: 30 * 86,400,000 =
// 2,592,000,000 ms, taken from 1,700,000,000,000 gives 1,697,408,000,000.
TEST(Retention, HorizonTakesTheLargerOfFloorAndCeiling) {
  struct Case {
    const char* name;
    bool forever;
    int days, horizon;
    int64_t want;
  } cases[] = {
      {"floor beyond the ceiling", false, 30, 10, 1'697'408'000'000},
      {"ceiling alone", false, 0, 10, kNowMS - 10 * kDayMS},
      {"forever has none", true, 0, 10, 0},
      {"only a floor has none", false, 30, 0, 0},
      {"no rule", false, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(horizonMSOf(c.forever, c.days, c.horizon, kNowMS), c.want);
  }
}

TEST(Retention, SetRefusesBadInputAndStoresNothing) {
  fillRig r;
  // Taken before the refused calls, to show that they return before any notice and that the
  // accepted call below does send one.
  const auto spaceRev = r.node().Revision("space", "");
  auto bad = r.node().SetChatRetention("", false, 3, 0);
  EXPECT_TRUE(Is(bad, ErrChatNotNamed));
  EXPECT_EQ(bad.text(), "узел: срок хранения без чата");
  bad = r.node().SetChatRetention(r.chat, false, -1, 5);
  EXPECT_TRUE(Is(bad, ErrRetentionNegative));
  EXPECT_EQ(bad.text(), "узел: срок хранения в днях не бывает отрицательным: -1");
  EXPECT_FALSE(r.store().GetConfig(retentionKey(r.chat)).value().has_value());
  EXPECT_EQ(r.node().Revision("space", ""), spaceRev);

  // The floor of 30 lies beyond the ceiling of 10, so the horizon expected below is 30 days back
  // and not 10.
  VOX_ASSERT_OK(r.node().SetChatRetention(r.chat, false, 30, 10));
  EXPECT_EQ(r.store().GetConfig(retentionKey(r.chat)).value(), "days:30;horizon:10");
  EXPECT_EQ(r.node().ChatRetention(r.chat), (retentionRule{false, 30, 10}));
  EXPECT_EQ(r.node().retention().horizonMS(r.chat), 1'697'408'000'000);
  EXPECT_GT(r.node().Revision("space", ""), spaceRev);
  // The reconciler's horizon is the same.
  EXPECT_EQ(r.node().ports().timeline->horizonMS(r.chat), 1'697'408'000'000);
  // A value that cannot be read counts as no rule.
  VOX_ASSERT_OK(r.store().SetConfig(retentionKey(r.chat), "horizon:ten"));
  // The direct store write bypasses SetChatRetention. "ten" does not parse, so the horizon stays 0
  // and there is no cut.
  EXPECT_EQ(r.node().retention().horizonMS(r.chat), 0);
}

TEST(Retention, IntakeFilterDropsOnlyOldReceivedEventsOutsideTheMembershipStream) {
  fillRig r;
  VOX_ASSERT_OK(r.node().SetChatRetention(r.chat, false, 0, 10));
  // In microseconds, as envelope times are: 1,699,136,000,000,000. The first two cases sit on
  // either side of it and fix the comparison as strictly older.
  const int64_t cut = (kNowMS - 10 * kDayMS) * 1000;
  struct Case {
    const char* name;
    std::string origin;
    int64_t ts;
    std::string type;
    bool drop;
  } cases[] = {
      {"at the horizon", "recv", cut, "M", false},
      {"a microsecond older", "recv", cut - 1, "M", true},
      {"our own", "sent", cut - 1, "M", false},
      {"no time", "recv", 0, "M", false},
      {"type not read yet", "recv", cut - 1, "", false},
      {"genesis", "recv", cut - 1, "G", false},
      {"collection declaration", "recv", cut - 1, "SC", false},
      {"class declaration", "recv", cut - 1, "CM", false},
      {"access change", "recv", cut - 1, "AC", false},
      {"chain link", "recv", cut - 1, "CK", false},
      {"reaction", "recv", cut - 1, "RC", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    storage::RawEnvelope raw;
    raw.EnvelopeID = c.name;
    raw.ChatID = r.chat;
    raw.TS = c.ts;
    raw.Origin = c.origin;
    raw.EventType = c.type;
    // Asks the filter directly with a hand-filled envelope, so the outcome depends on just the
    // origin, time, type and chat set above.
    EXPECT_EQ(r.node().retention().dropsOlderThanHorizon(raw), c.drop);
  }
  // Another chat has no rule; through the pipeline a dropped envelope is
  // neither logged nor a failure.
  storage::RawEnvelope other{"x", "default:chat:free", cut - 1, "{}", "recv", "M", "", 0};
  EXPECT_FALSE(r.node().retention().dropsOlderThanHorizon(other));
  storage::RawEnvelope old = r.event(r.a, fillRig::message("старое"), cut - 1).raw();
  // The filter decides on this field, so it is set to a type that the table above shows being
  // dropped.
  old.EventType = "M";
  VOX_EXPECT_OK(r.node().engine().Handle(old));
  EXPECT_FALSE(r.store().HasRawEnvelope(old.ChatID, old.EnvelopeID).value());
}

// Follows one sweep through its effects: the erase, the recorded cut, the notice and the edge that
// the timeline window reports. A second sweep then shows that all of these are skipped when there
// is nothing to erase.
TEST(Retention, ASweepErasesBelowTheHorizonNotesItAndNotifies) {
  fillRig r;
  const int64_t old = kNowMS * 1000 - 20 * kDayMicros;
  std::vector<std::string> olds;
  // Three distinct times a microsecond apart, all 20 days back and so well below the 10-day cut.
  for (int i = 0; i < 3; ++i) olds.push_back(r.put(r.a, fillRig::message("давно"), old + i));
  const std::string fresh = r.say(r.b, "сейчас");
  VOX_ASSERT_OK(r.node().markTimelineReady(r.chat));

  // Without a horizon nothing is swept.
  auto [none, noErr] = r.node().retention().SweepChatRetention(r.chat);
  VOX_ASSERT_OK(noErr);
  EXPECT_TRUE(none.Empty());
  VOX_ASSERT_OK(r.node().SetChatRetention(r.chat, false, 0, 10));
  // Read after the rule is set, so that a higher revision can be put down to the sweep.
  const auto rev = r.node().Revision("timeline", r.chat);
  auto [erased, err] = r.node().retention().SweepChatRetention(r.chat);
  VOX_ASSERT_OK(err);
  EXPECT_EQ(erased.Events, 3);
  EXPECT_EQ(erased.Rows, 3);
  EXPECT_GT(r.node().Revision("timeline", r.chat), rev);
  // The cut is recorded in milliseconds as decimal text, here 1699136000000, though the erase
  // itself was given microseconds.
  EXPECT_EQ(r.store().GetConfig(erasedUntilKey(r.chat)).value(),
            std::to_string(kNowMS - 10 * kDayMS));
  for (const auto& id : olds) EXPECT_FALSE(r.store().HasRawEnvelope(r.chat, id).value());
  EXPECT_TRUE(r.store().HasRawEnvelope(r.chat, fresh).value());
  auto page = r.node().TimelineWindow(r.chat, 10, "", 0, "");
  VOX_ASSERT_OK(page);
  EXPECT_EQ(itemIDs(page->Items), std::vector<std::string>{fresh});
  EXPECT_EQ(page->OlderEdge, kEdgeRetention);

  // A sweep that erases nothing notes nothing and sends no notice.
  const auto after = r.node().Revision("timeline", r.chat);
  // The clock has not moved, so the cut is the same and nothing is left below it.
  auto [again, err2] = r.node().retention().SweepChatRetention(r.chat);
  VOX_ASSERT_OK(err2);
  EXPECT_TRUE(again.Empty());
  EXPECT_EQ(r.node().Revision("timeline", r.chat), after);
}

TEST(Retention, TheHourlyPassSweepsEveryChatWithAHorizon) {
  fillRig r;
  const std::string other = "default:chat:other";
  r.addChat(other);
  const int64_t old = kNowMS * 1000 - 20 * kDayMicros;
  r.put(r.a, fillRig::message("давно"), old);
  // The same old message in a second chat, which shows that the pass goes by each chat's own rule
  // and not by age alone.
  r.put(r.event(r.a, fillRig::message("давно"), old, other));
  VOX_ASSERT_OK(r.node().SetChatRetention(r.chat, false, 0, 10));
  VOX_ASSERT_OK(r.node().SetChatRetention(other, true, 0, 10));  // forever: left alone
  // The first pass ran at start, before the rules; the next one is an hour
  // after its end.
  EXPECT_TRUE(eventually([&] {
    r.clock->advance(kRetentionSweepPeriod);
    return r.store().CountRawEnvelopes(r.chat).value() == 0;
  }));
  EXPECT_EQ(r.store().CountRawEnvelopes(other).value(), 1);
  // Empty for two different reasons: the first chat has nothing old left, and the second is
  // skipped because forever gives it no horizon.
  auto totals = r.node().retention().SweepAllRetention();
  VOX_ASSERT_OK(totals);
  EXPECT_TRUE(totals->Empty());
}

TEST(Retention, ASweepWaitsForAFillOfTheSameChat) {
  fillRig r;
  const int64_t old = kNowMS * 1000 - 20 * kDayMicros;
  const built e = r.event(r.a, fillRig::message("давно"), old);
  storage::RawEnvelope raw = e.raw();
  raw.EventType = "M";
  // Saved straight to the store, past the intake filter, so there is an old envelope whose row is
  // still to be written.
  VOX_ASSERT_OK(r.store().SaveRawEnvelope(raw));
  VOX_ASSERT_OK(r.node().SetChatRetention(r.chat, false, 0, 10));
  std::thread sweep;
  {
    // A fill holds the chat: it read the old envelope before the sweep
    // started, and writes its row after.
    auto held = r.node().engine().lock(r.chat);
    // The sweep starts while this thread holds the lock, so it has to stop before its erase.
    sweep = std::thread([&] { (void)r.node().retention().SweepChatRetention(r.chat); });
    // Gives the sweep time to reach the lock. Without the lock it would finish within this pause,
    // and the row written next would outlive it. A slow thread start cannot fail the test, since
    // the sweep would then simply run after the row is written.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Event ev = StoreDecoder(r.keys).Decode(e.raw()).value();
    VOX_ASSERT_OK(r.node().putIndexedRow(r.store(), ev));
  }
  // Joined outside the block, after the lock is released; joining inside it would wait forever on
  // a sweep that waits for the lock.
  sweep.join();
  auto rows = r.store().TimelineTail(r.chat, 0);
  VOX_ASSERT_OK(rows);
  // Both must be gone: the envelope saved before the sweep started and the row written while it
  // waited.
  EXPECT_TRUE(rows->empty());
  EXPECT_FALSE(r.store().HasRawEnvelope(r.chat, e.id()).value());
}

}  // namespace
}  // namespace vox::engine

namespace vox::engine {
namespace VOX_FILE_LOCAL {

using namespace testing;

json::Value obj(std::string_view text) { return json::Parse(text).value(); }

// The creator's class declaration that completes a genesis without an
// invite mode.
built classDeclaration(const kitMember& c, const std::string& chat, int64_t ts) {
  json::Value f = obj(R"({"T":"CM","im":"open"})");
  f.Set("pk", c.hotPub());
  f.Set("cpk", c.id.ColdKey.PublicSPKIB64);
  // The cold key signs a payload made from the DID and the hot public key, which ties the hot key
  // in "pk" to the cold key in "cpk".
  f.Set("cps", crypto::SignP256(c.id.ColdKey.PrivatePKCS8B64,
                                identity::DidOwnershipPayload(c.did(), c.hotPub()))
                   .value());
  return buildEvent(c, chat, std::move(f), {true, ts}).value();
}

// Covers both ways in which old history could be lost. The first device takes the events in before
// it has a rule, so they face the sweep; the second has the rule first, so they face the intake
// filter. In both cases the chat's class must stay known.
TEST(Retention, AnOldClassDeclarationOutlivesTheHorizonOnEveryDevice) {
  kitMember c = newMember("C");
  const int64_t old = kNowMS * 1000 - 20 * kDayMicros;
  built g = buildGenesis(c, obj(R"({"ct":"group","em":"basic"})"), "default", true, old).value();
  const std::string chat = g.env.C;
  // All three events are about 20 days old, so under a 10-day horizon only their types can save
  // them.
  const std::vector<built> history{g, buildJoin(c, chat, {.ts = old + 1}).value(),
                                   classDeclaration(c, chat, old + 2)};
  auto openParts = [](const std::shared_ptr<manualExecutor>& clock) {
    NodeParts p = kitOpenParts();
    p.executor = clock;
    return p;
  };
  // One clock serves both nodes, so the same rule gives the same cut on each.
  auto clock = std::make_shared<manualExecutor>();

  kitNode first({chat}, openParts(clock));
  for (const auto& e : history) first.node->Receive(e.json);
  // Checked before the sweep as well, so that the check after it shows the class was kept and not
  // merely never learned.
  ASSERT_TRUE(first.node->ChatClassKnown(chat));
  VOX_ASSERT_OK(first.node->SetChatRetention(chat, false, 0, 10));
  auto [erased, err] = first.node->retention().SweepChatRetention(chat);
  VOX_ASSERT_OK(err);
  EXPECT_EQ(first.store->CountRawEnvelopes(chat).value(), 3);
  EXPECT_TRUE(first.node->ChatClassKnown(chat));

  // A device with the same rule takes the chat's old history in.
  kitNode second({chat}, openParts(clock));
  // The rule has to be set before Receive here, otherwise the events would pass the filter for
  // want of a horizon.
  VOX_ASSERT_OK(second.node->SetChatRetention(chat, false, 0, 10));
  for (const auto& e : history) second.node->Receive(e.json);
  // history[2] is the class declaration, the event that completes the genesis.
  EXPECT_TRUE(second.store->HasRawEnvelope(chat, history[2].id()).value());
  EXPECT_TRUE(second.node->ChatClassKnown(chat));
}

}  // namespace
}  // namespace vox::engine
