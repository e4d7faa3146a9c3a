#include "sync/reconciler.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "base/test_ok.h"
#include "base/timefmt.h"
#include "sync/testing_rig.h"

namespace vox::sync {
namespace VOX_FILE_LOCAL {

using namespace std::chrono_literals;
using namespace testing;

TEST(Reconciler, HandleSkipsOwnFramesAndChatsItHasLeft) {
  const ChatChunkState remote = stateOf(events({{"r1", kMar1, "M"}}));
  struct row {
    std::string name;
    std::string did, device, participation;
    bool asks;
  };
  const row rows[] = {
      {"another node", "did:vox:b", "device-b", "member", true},
      {"own DID, other device", "did:vox:self", "device-2", "member", true},
      {"own frame", "did:vox:self", "device-self", "member", false},
      {"chat gone", "did:vox:b", "device-b", "gone", false},
      {"participation unreadable", "did:vox:b", "device-b", "unknown", false},
      {"departed takes no new events", "did:vox:b", "device-b", "departed", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    rig<fullPeer> t;
    t.peer.participation[kChat] = r.participation;
    VOX_EXPECT_OK(t.csa(csaFrom(r.did, r.device, remote, kMar1 / 1000)));
    EXPECT_EQ(t.peer.frames("CRQ").size(), r.asks ? 1u : 0u);
  }
  rig<fullPeer> t;
  json::Value other = json::Object{{"T", "XYZ"}, {"S", "did:vox:b"}};
  VOX_EXPECT_OK(t.csa(other));
  EXPECT_TRUE(t.peer.sent.empty());
}

TEST(Reconciler, FramesThatDoNotDecodeAnswerTheirErrorAndChangeNothing) {
  struct row {
    std::string frame, prefix;
  };
  const row rows[] = {
      {R"({"T":"CSA","S":"did:vox:b","cst":"x"})", "reconciler: разбор CSA: "},
      {R"({"T":"CSA","S":"did:vox:b","lt":"late"})", "reconciler: разбор CSA: "},
      {R"({"T":"CRQ","S":"did:vox:b","need":1})", "reconciler: разбор CRQ: "},
      {R"({"T":"CRS","S":"did:vox:b","chunks":{"a":1}})", "reconciler: разбор CRS: "},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.frame);
    rig<fullPeer> t;
    t.own({{"e1", kMar1, "M"}});
    Error err = t.csa(*json::Parse(r.frame));
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text().rfind(r.prefix, 0), 0u) << err.text();
    EXPECT_TRUE(t.peer.sent.empty());
    EXPECT_TRUE(t.peer.missing.empty());
    EXPECT_EQ(t.rec->InSyncSince(kChat), TimePoint{});
    EXPECT_FALSE(t.rec->HasOpenRequest(kChat));
  }
}

TEST(Reconciler, AnnounceOfAnEmptyHistory) {
  rig<fullPeer> t;
  VOX_ASSERT_OK(t.rec->Announce(kChat));
  ASSERT_EQ(t.peer.sent.size(), 1u);
  EXPECT_EQ(t.peer.sent[0].kind, "csa");
  EXPECT_EQ(*json::MarshalNoHTMLEscape(t.peer.sent[0].fields),
            R"({"T":"CSA","S":"did:vox:self","D":"device-self","cst":{"calls":{},"media":{},)"
            R"("membership":{},"messages":{},"reactions":{},"receipts":{},"stickers":{}},)"
            R"("lt":0,"pv":1})");
}

TEST(Reconciler, AnnounceCarriesStateDrillDownsAndCollectionSummary) {
  rig<fullPeer> t;
  t.own({{"j", kMar1 + 5, "J"}, {"m", kMar1 + 1999, "M"}, {"t", kMar1 + 9000, "TM"}});
  t.peer.summary = {{"k", "h"}};
  VOX_ASSERT_OK(t.rec->Announce(kChat));
  auto csa = decodeCSA(t.peer.sent.at(0).fields);
  VOX_ASSERT_OK(csa);
  EXPECT_EQ(csa->Cs, stateOf(events({{"j", kMar1 + 5, "J"}, {"m", kMar1 + 1999, "M"}})));
  EXPECT_EQ(csa->Lt, (kMar1 + 1999) / 1000);  // the thread event is never synced
  EXPECT_EQ(csa->Dd.size(), 2u);
  EXPECT_EQ(csa->Sst, t.peer.summary);

  // Only the newest days of each stream are drilled down; the state still
  // names every day.
  rig<fullPeer> days;
  for (int d = 0; d < 4; ++d) days.own({{"m" + std::to_string(d), kMar1 + d * kDay, "M"}});
  days.own({{"j", kMar1, "J"}});
  VOX_ASSERT_OK(days.rec->Announce(kChat));
  auto some = decodeCSA(days.peer.sent.at(0).fields);
  VOX_ASSERT_OK(some);
  EXPECT_EQ(some->Cs.at("messages").size(), 4u);
  std::vector<std::string> drilled;
  for (const auto& dd : some->Dd) drilled.push_back(dd.St + ":" + dd.D);
  EXPECT_EQ(drilled, (std::vector<std::string>{"membership:2024-03-01", "messages:2024-03-03",
                                               "messages:2024-03-04"}));

  rig<peerWith<>> bare;  // no collection state to summarise
  bare.own({{"m", kMar1, "M"}});
  VOX_ASSERT_OK(bare.rec->Announce(kChat));
  EXPECT_EQ(bare.peer.sent.at(0).fields.Find("sst"), nullptr);
}

TEST(Reconciler, AnnounceOnlyWhileTakingPartAndNotUnderGuard) {
  struct row {
    std::string participation;
    bool quiet;
    bool announces;
  };
  const row rows[] = {
      {"member", false, true}, {"leaving", false, true},  {"departed", false, false},
      {"gone", false, false},  {"unknown", false, false}, {"member", true, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.participation + (r.quiet ? " quiet" : ""));
    rig<fullPeer> t;
    t.peer.participation[kChat] = r.participation;
    t.peer.quiet = r.quiet;
    VOX_EXPECT_OK(t.rec->Announce(kChat));
    EXPECT_EQ(t.peer.sent.size(), r.announces ? 1u : 0u);
  }
  rig<fullPeer> t;
  t.peer.eventsErr = Error::New("log unreadable");
  EXPECT_EQ(t.rec->Announce(kChat).text(), "log unreadable");
  EXPECT_TRUE(t.peer.sent.empty());
}

TEST(Reconciler, RequestHistorySince) {
  struct row {
    std::string name;
    int64_t foreign = 0;
    int64_t caughtUp = 0;
    int64_t horizon = 0;
    int64_t lostFloor = 0;  // µs
    int64_t want = 0;
  };
  const row rows[] = {
      {"nothing received, nothing caught up", 0, 0, 0, 0, 1},
      {"rounded up to the millisecond", 1700000000000001, 0, 0, 0, 1700000000001},
      {"a whole millisecond stays", 1700000000000000, 0, 0, 0, 1700000000000},
      {"caught-up mark when later", 1700000000000001, 1700000000500000, 0, 0, 1700000000500},
      {"raised to the horizon", 0, 0, 1700000000000, 0, 1700000000000},
      {"lowered to the lost floor", 1700000000000001, 0, 0, 1600000000000000, 1600000000000},
      {"a floor below a millisecond is 1 ms", 1700000000000001, 0, 0, 999, 1},
      {"floor then horizon", 1700000000000001, 0, 1650000000000, 1600000000000000, 1650000000000},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    rig<fullPeer> t;
    t.horizon = r.horizon;
    t.peer.latestForeign[kChat] = r.foreign;
    if (r.caughtUp > 0) t.rec->noteCaughtUp(kChat, {SyncRawEvent{"x", r.caughtUp, "", "", ""}});
    if (r.lostFloor > 0) t.rec->NoteLost(kChat, {}, r.lostFloor);
    VOX_ASSERT_OK(t.rec->RequestHistory(kChat));
    // The state goes out first, then the request.
    ASSERT_EQ(t.peer.sent.size(), 2u);
    EXPECT_EQ(t.peer.sent[0].kind, "csa");
    EXPECT_EQ(t.peer.sent[1].kind, "crq");
    ChunkRequest crq = onlyCRQ(t.peer);
    EXPECT_EQ(crq.Since, r.want);
    EXPECT_EQ(crq.S, "did:vox:self");
    EXPECT_EQ(crq.D, "device-self");
    EXPECT_EQ(crq.Mt, "0123456789abcdef");
    EXPECT_EQ(crq.Rid.size(), 32u);
    EXPECT_TRUE(crq.Need.empty());
    EXPECT_TRUE(crq.Dd.empty());
  }
}

TEST(Reconciler, RequestHistoryWithoutAbilitiesOrParticipation) {
  rig<peerWith<>> bare;
  VOX_ASSERT_OK(bare.rec->RequestHistory(kChat));
  ChunkRequest crq = onlyCRQ(bare.peer);
  EXPECT_TRUE(crq.Mt.empty());  // no session tag to give
  EXPECT_EQ(bare.peer.sent[1].fields.Find("mt"), nullptr);

  for (const char* p : {"departed", "gone", "unknown"}) {
    SCOPED_TRACE(p);
    rig<fullPeer> t;
    t.peer.participation[kChat] = p;
    VOX_EXPECT_OK(t.rec->RequestHistory(kChat));
    EXPECT_TRUE(t.peer.sent.empty());
    EXPECT_FALSE(t.rec->HasOpenRequest(kChat));
  }

  rig<fullPeer> broken;
  broken.peer.eventsErr = Error::New("log unreadable");
  EXPECT_TRUE(broken.rec->RequestHistory(kChat));
  EXPECT_TRUE(broken.peer.sent.empty());

  // An announce that fails stops the request; a request that fails has
  // opened its answer window all the same.
  rig<fullPeer> failing;
  failing.peer.publishErr = Error::New("no network");
  EXPECT_EQ(failing.rec->RequestHistory(kChat).text(), "no network");
  EXPECT_FALSE(failing.rec->HasOpenRequest(kChat));
  failing.peer.failKind = "crq";
  EXPECT_EQ(failing.rec->RequestHistory(kChat).text(), "no network");
  EXPECT_TRUE(failing.rec->HasOpenRequest(kChat));
  EXPECT_EQ(failing.peer.frames("CSA").size(), 1u);
}

TEST(Reconciler, AnswerWindowLastsThirtySeconds) {
  rig<fullPeer> t;
  EXPECT_FALSE(t.rec->HasOpenRequest(kChat));
  VOX_ASSERT_OK(t.rec->RequestHistory(kChat));
  EXPECT_TRUE(t.rec->HasOpenRequest(kChat));
  EXPECT_FALSE(t.rec->HasOpenRequest("other"));
  t.clock.Advance(29s);
  EXPECT_TRUE(t.rec->HasOpenRequest(kChat));
  // Another request moves the end.
  VOX_ASSERT_OK(t.rec->RequestHistory(kChat));
  t.clock.Advance(2s);
  EXPECT_TRUE(t.rec->HasOpenRequest(kChat));
  t.clock.Advance(29s);
  EXPECT_FALSE(t.rec->HasOpenRequest(kChat));

  rig<fullPeer> u;
  VOX_ASSERT_OK(u.rec->RequestHistory(kChat));
  u.clock.Advance(31s);
  EXPECT_FALSE(u.rec->HasOpenRequest(kChat));
}

TEST(Reconciler, NamedPauseHoldsUntilItEndsOrTheLogChanges) {
  rig<fullPeer> t;
  t.own({{"e1", kMar1, "M"}});
  t.rec->noteCooldown(kChat, 60s);
  VOX_ASSERT_OK(t.rec->RequestHistory(kChat));
  EXPECT_TRUE(t.peer.sent.empty());
  t.clock.Advance(30s);
  VOX_ASSERT_OK(t.rec->RequestHistory(kChat));
  EXPECT_TRUE(t.peer.sent.empty());

  // A new envelope logged in the chat ends the pause at once.
  t.own({{"e2", kMar1 + 1, "M"}});
  VOX_ASSERT_OK(t.rec->RequestHistory(kChat));
  EXPECT_EQ(t.peer.frames("CRQ").size(), 1u);

  // A pause that runs out ends too.
  t.rec->noteCooldown(kChat, 60s);
  t.clock.Advance(59s);
  VOX_ASSERT_OK(t.rec->RequestHistory(kChat));
  EXPECT_EQ(t.peer.frames("CRQ").size(), 1u);
  t.clock.Advance(1s);
  VOX_ASSERT_OK(t.rec->RequestHistory(kChat));
  EXPECT_EQ(t.peer.frames("CRQ").size(), 2u);

  // No pause is kept when the history mark cannot be read, and a running
  // pause ends when it cannot be read.
  t.peer.markErr = Error::New("mark unreadable");
  t.rec->noteCooldown(kChat, 60s);
  t.peer.markErr = Error{};
  VOX_ASSERT_OK(t.rec->RequestHistory(kChat));
  EXPECT_EQ(t.peer.frames("CRQ").size(), 3u);
  t.rec->noteCooldown(kChat, 60s);
  t.peer.markErr = Error::New("mark unreadable");
  VOX_ASSERT_OK(t.rec->RequestHistory(kChat));
  t.peer.markErr = Error{};
  VOX_ASSERT_OK(t.rec->RequestHistory(kChat));
  EXPECT_EQ(t.peer.frames("CRQ").size(), 5u);
}

TEST(Reconciler, NothingToFetchFollowsTheHistoryMark) {
  rig<fullPeer> t;
  t.own({{"e1", kMar1, "M"}});
  EXPECT_FALSE(t.rec->NothingToFetch(kChat));
  t.rec->noteServedNothing(kChat);
  EXPECT_TRUE(t.rec->NothingToFetch(kChat));

  t.peer.markErr = Error::New("mark unreadable");
  EXPECT_FALSE(t.rec->NothingToFetch(kChat));
  t.peer.markErr = Error{};

  t.rec->NoteLost(kChat, {{"lost1", kMar1}}, 0);
  EXPECT_FALSE(t.rec->NothingToFetch(kChat));  // tombstones wait
  t.rec->CloseLost(kChat, {"lost1"}, "живая доставка");
  EXPECT_TRUE(t.rec->NothingToFetch(kChat));

  t.own({{"e2", kMar1 + 1, "M"}});
  EXPECT_FALSE(t.rec->NothingToFetch(kChat));
  t.rec->noteServedNothing(kChat);
  EXPECT_TRUE(t.rec->NothingToFetch(kChat));
  t.rec->ForgetServedNothing(kChat);
  EXPECT_FALSE(t.rec->NothingToFetch(kChat));
}

TEST(Reconciler, CaughtUpMarkNeverRunsAheadOfTheClock) {
  rig<fullPeer> t;
  const int64_t now = ToUnixMicro(t.clock.Now());
  t.rec->noteCaughtUp(kChat, {SyncRawEvent{"a", now - 5, "", "", ""}});
  EXPECT_EQ(t.rec->caughtUpTo(kChat), now - 5);
  t.rec->noteCaughtUp(kChat, {SyncRawEvent{"b", now - 9, "", "", ""}});
  EXPECT_EQ(t.rec->caughtUpTo(kChat), now - 5);  // never lowered
  t.rec->noteCaughtUp(kChat, {SyncRawEvent{"c", now + kDay, "", "", ""}});
  EXPECT_EQ(t.rec->caughtUpTo(kChat), now);
  EXPECT_EQ(t.rec->caughtUpTo("other"), 0);
}

// Only calendar days from an announce mark the chat as missing history: a
// made-up day before every genuine one would mark it for good.
TEST(Reconciler, MissingHistoryIsNotedOnlyForCalendarDays) {
  struct tc {
    std::string day;
    bool noted;
  };
  const tc cases[] = {
      {"2024-03-02", true},  {"0000-00-00", false}, {"2024-02-30", false}, {"2024-13-01", false},
      {"1969-12-31", false}, {"9999-01-01", false}, {"2024-3-1", false},   {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.day);
    rig<fullPeer> t;
    t.own({{"e1", kMar1, "M"}});
    ChatChunkState remote = stateOf(events({{"e1", kMar1, "M"}}));
    remote["messages"][c.day + ":0"] = {std::string(64, 'a'), 1};
    VOX_ASSERT_OK(t.csa(csaFrom("did:vox:b", "device-b", remote, kMar1 / 1000)));
    EXPECT_EQ(!t.peer.missing.empty(), c.noted);
  }
}

TEST(Reconciler, EqualStateMarksTheChatInSync) {
  rig<fullPeer> t;
  t.own({{"e1", kMar1, "M"}, {"j1", kMar1 + 10, "J"}});
  const auto mine = events({{"e1", kMar1, "M"}, {"j1", kMar1 + 10, "J"}});
  VOX_ASSERT_OK(t.csa(csaFrom("did:vox:b", "device-b", stateOf(mine), kMar1 / 1000)));
  EXPECT_EQ(t.rec->InSyncSince(kChat), t.clock.Now());
  EXPECT_TRUE(t.peer.sent.empty());  // nothing asked, nothing re-announced

  // An empty announce does not confirm anything.
  rig<fullPeer> u;
  u.own({{"e1", kMar1, "M"}});
  VOX_ASSERT_OK(u.csa(csaFrom("did:vox:b", "device-b", stateOf({}), 0)));
  EXPECT_EQ(u.rec->InSyncSince(kChat), TimePoint{});
}

TEST(Reconciler, NewerAnnounceWithEqualChunksAsksAnyway) {
  rig<fullPeer> t;
  t.own({{"e1", kMar1, "M"}});
  VOX_ASSERT_OK(t.csa(
      csaFrom("did:vox:b", "device-b", stateOf(events({{"e1", kMar1, "M"}})), kMar1 / 1000 + 5)));
  EXPECT_EQ(t.rec->InSyncSince(kChat), TimePoint{});
  ChunkRequest crq = onlyCRQ(t.peer);
  EXPECT_TRUE(crq.Need.empty());
  EXPECT_TRUE(crq.Dd.empty());
}

TEST(Reconciler, EmptyAnnounceIsAnsweredAtOnceOthersAtMostEveryTenSeconds) {
  rig<fullPeer> t;
  t.own({{"e1", kMar1, "M"}});
  const json::Value empty = csaFrom("did:vox:b", "device-b", stateOf({}), 0);
  VOX_ASSERT_OK(t.csa(empty));
  VOX_ASSERT_OK(t.csa(empty));
  EXPECT_EQ(t.peer.frames("CSA").size(), 2u);  // no throttle for an empty state

  // The other side lacks one of ours: re-announced, then held for 10 s.
  rig<fullPeer> u;
  u.own({{"e1", kMar1, "M"}, {"e2", kMar1 + kDay, "M"}});
  const json::Value behind =
      csaFrom("did:vox:b", "device-b", stateOf(events({{"e1", kMar1, "M"}})), kMar1 / 1000);
  VOX_ASSERT_OK(u.csa(behind));
  EXPECT_EQ(u.peer.frames("CSA").size(), 1u);
  u.clock.Advance(9s);
  VOX_ASSERT_OK(u.csa(behind));
  EXPECT_EQ(u.peer.frames("CSA").size(), 1u);
  u.clock.Advance(1s);
  VOX_ASSERT_OK(u.csa(behind));
  EXPECT_EQ(u.peer.frames("CSA").size(), 2u);
  // A member that came online after that re-announce never saw it: when
  // it lacks a day older than all it holds, its announce is answered at
  // once, and then held for 10 s in turn; one that lacks only newer days
  // asks for them by its own "since" and waits for the chat's 10 s.
  const json::Value newcomer = csaFrom("did:vox:c", "device-c",
                                       stateOf(events({{"e2", kMar1 + kDay, "M"}})),
                                       (kMar1 + kDay) / 1000);
  VOX_ASSERT_OK(u.csa(newcomer));
  VOX_ASSERT_OK(u.csa(newcomer));
  EXPECT_EQ(u.peer.frames("CSA").size(), 3u);
  VOX_ASSERT_OK(u.csa(csaFrom("did:vox:d", "device-d", stateOf(events({{"e1", kMar1, "M"}})),
                              kMar1 / 1000)));
  EXPECT_EQ(u.peer.frames("CSA").size(), 3u);
  // Without pacing budget the re-announce is left out.
  u.clock.Advance(10s);
  u.peer.budget = false;
  VOX_ASSERT_OK(u.csa(behind));
  EXPECT_EQ(u.peer.frames("CSA").size(), 3u);
  EXPECT_TRUE(u.peer.frames("CRQ").empty());

  // The history gate closed: nothing at all.
  rig<fullPeer> v;
  v.own({{"e1", kMar1, "M"}});
  v.peer.mayServe = false;
  VOX_ASSERT_OK(v.csa(empty));
  EXPECT_TRUE(v.peer.sent.empty());
}

TEST(Reconciler, LeavingNeitherAsksNorReannounces) {
  rig<fullPeer> t;
  t.peer.participation[kChat] = "leaving";
  t.own({{"e1", kMar1, "M"}});
  VOX_ASSERT_OK(t.csa(csaFrom("did:vox:b", "device-b", stateOf({}), 0)));
  VOX_ASSERT_OK(t.csa(csaFrom("did:vox:b", "device-b", stateOf(events({{"r1", kMar1 + kDay, "M"}})),
                              kMar1 / 1000)));
  EXPECT_TRUE(t.peer.sent.empty());
}

TEST(Reconciler, SameDifferingAnnounceIsAskedAboutOncePerDevice) {
  rig<fullPeer> t;
  t.own({{"e1", kMar1, "M"}});
  const auto remote = stateOf(events({{"e1", kMar1, "M"}, {"r1", kMar1 + kDay, "M"}}));
  VOX_ASSERT_OK(t.csa(csaFrom("did:vox:b", "device-b", remote, kMar1 / 1000 + 86400000)));
  VOX_ASSERT_OK(t.csa(csaFrom("did:vox:b", "device-b", remote, kMar1 / 1000 + 86400000)));
  ASSERT_EQ(t.peer.frames("CRQ").size(), 1u);
  EXPECT_EQ(onlyCRQ(t.peer).Need, std::vector<std::string>{kChat + ":messages:2024-03-02:0"});
  // Another device of the same DID is asked about the same pair.
  VOX_ASSERT_OK(t.csa(csaFrom("did:vox:b", "device-c", remote, kMar1 / 1000 + 86400000)));
  EXPECT_EQ(t.peer.frames("CRQ").size(), 2u);

  // A relay tail still arriving puts the question off.
  rig<fullPeer> u;
  u.peer.defer = true;
  VOX_ASSERT_OK(u.csa(csaFrom("did:vox:b", "device-b", remote, kMar1 / 1000)));
  EXPECT_TRUE(u.peer.frames("CRQ").empty());
}

TEST(Reconciler, RequestHeldBackOrLostIsAskedAgainWhenTheAnnounceReturns) {
  const auto remote = stateOf(events({{"r1", kMar1, "M"}}));
  // Held back by the pacing budget.
  rig<fullPeer> t;
  t.peer.budget = false;
  VOX_ASSERT_OK(t.csa(csaFrom("did:vox:b", "device-b", remote, kMar1 / 1000)));
  EXPECT_TRUE(t.peer.frames("CRQ").empty());
  t.peer.budget = true;
  VOX_ASSERT_OK(t.csa(csaFrom("did:vox:b", "device-b", remote, kMar1 / 1000)));
  EXPECT_EQ(t.peer.frames("CRQ").size(), 1u);
  VOX_ASSERT_OK(t.csa(csaFrom("did:vox:b", "device-b", remote, kMar1 / 1000)));
  EXPECT_EQ(t.peer.frames("CRQ").size(), 1u);  // now it counts as asked

  // Publishing failed.
  rig<fullPeer> u;
  u.peer.publishErr = Error::New("no network");
  VOX_ASSERT_OK(u.csa(csaFrom("did:vox:b", "device-b", remote, kMar1 / 1000)));
  u.peer.publishErr = Error{};
  VOX_ASSERT_OK(u.csa(csaFrom("did:vox:b", "device-b", remote, kMar1 / 1000)));
  EXPECT_EQ(u.peer.frames("CRQ").size(), 1u);
}

TEST(Reconciler, DrillDownRequests) {
  const std::string day = "2024-03-01";
  ChatChunkState remote = BuildChatChunkState({});
  remote["messages"][day + ":0"] = {"remote", 6001};

  // Hours: one above the event budget is asked by ids, one at it as events;
  // an hour equal on both sides is not asked, and one held in part is asked
  // by ids, so that only what is missing comes whole.
  rig<fullPeer> t;
  t.own({{"e1", kMar1 + 9 * kHour, "M"}, {"e10", kMar1 + 10 * kHour, "M"}});
  const auto local9 = HourStates(events({{"e1", kMar1 + 9 * kHour, "M"}}));
  ChunkDrillDown hours{"messages", day, "hours", 6002, kMar1, {}};
  hours.Data.Hrs = {
      {"07", {3001, "a"}}, {"08", {3000, "b"}}, {"09", local9.at("09")}, {"10", {40, "c"}}};
  VOX_ASSERT_OK(t.csa(csaFrom("did:vox:b", "device-b", remote, kMar1 / 1000, {hours})));
  ChunkRequest crq = onlyCRQ(t.peer);
  EXPECT_TRUE(crq.Need.empty());  // the group is covered by its drill-down
  EXPECT_EQ(crq.Dd,
            (std::vector<ChunkDrillDownRequest>{{"messages", day, {}, {"08"}, 0, ""},
                                                {"messages", day, {}, {"07", "10"}, 0, "ids"}}));

  // Ids: only those not held; none missing still sends the request.
  rig<fullPeer> u;
  u.own({{"e1", kMar1, "M"}, {"e2", kMar1 + 1, "M"}});
  ChunkDrillDown ids{"messages", day, "ids", 3, kMar1, {{"e2", "x", "e1"}, {}, {}}};
  VOX_ASSERT_OK(u.csa(csaFrom("did:vox:b", "device-b", remote, kMar1 / 1000, {ids})));
  EXPECT_EQ(onlyCRQ(u.peer).Dd,
            (std::vector<ChunkDrillDownRequest>{{"messages", day, {"x"}, {}, 0, ""}}));

  rig<fullPeer> w;
  w.own({{"e1", kMar1, "M"}, {"e2", kMar1 + 1, "M"}});
  ChunkDrillDown held{"messages", day, "ids", 2, kMar1, {{"e1"}, {}, {}}};
  VOX_ASSERT_OK(w.csa(csaFrom("did:vox:b", "device-b", remote, kMar1 / 1000, {held})));
  ChunkRequest empty = onlyCRQ(w.peer);
  EXPECT_TRUE(empty.Need.empty());
  EXPECT_TRUE(empty.Dd.empty());
  EXPECT_EQ(w.peer.frames("CRQ")[0].Find("dd"), nullptr);

  // An unknown mode covers nothing: the chunk is asked whole.
  rig<fullPeer> x;
  ChunkDrillDown odd{"messages", day, "tail", 1, kMar1, {}};
  VOX_ASSERT_OK(x.csa(csaFrom("did:vox:b", "device-b", remote, kMar1 / 1000, {odd})));
  EXPECT_EQ(onlyCRQ(x.peer).Need, std::vector<std::string>{kChat + ":messages:2024-03-01:0"});

  // A differing day not drilled down that this node holds in part is
  // listed by ids over all its hours, not asked whole.
  rig<fullPeer> y;
  y.own({{"e1", kMar1, "M"}});
  VOX_ASSERT_OK(y.csa(csaFrom("did:vox:b", "device-b", remote, kMar1 / 1000)));
  const ChunkRequest listed = onlyCRQ(y.peer);
  EXPECT_TRUE(listed.Need.empty());
  ASSERT_EQ(listed.Dd.size(), 1u);
  EXPECT_EQ(listed.Dd[0].Want, "ids");
  EXPECT_EQ(listed.Dd[0].Hrs.size(), 24u);
}

// What a "since" request still awaited brings is not asked again from an
// announce that arrives meanwhile: neither the days nor the hours from its
// first millisecond on.
TEST(Reconciler, WhatAnOpenSinceRequestBringsIsNotAskedAgain) {
  rig<fullPeer> t;
  t.own({{"e1", kMar1, "M"}});
  t.peer.latestForeign[kChat] = kMar1;
  VOX_ASSERT_OK(t.rec->RequestHistory(kChat));
  ASSERT_EQ(t.peer.frames("CRQ").size(), 1u);
  const auto remote = stateOf(events({{"e1", kMar1, "M"},
                                      {"e2", kMar1 + 3 * kHour, "M"},
                                      {"e3", kMar1 + kDay, "M"}}));
  const std::string day = "2024-03-01";
  ChunkDrillDown hours{"messages", day, "hours", 2, kMar1 + 3 * kHour, {}};
  hours.Data.Hrs = HourStates(events({{"e1", kMar1, "M"}, {"e2", kMar1 + 3 * kHour, "M"}}));
  const json::Value csa = csaFrom("did:vox:b", "device-b", remote, (kMar1 + kDay) / 1000, {hours});
  VOX_ASSERT_OK(t.csa(csa));
  EXPECT_EQ(t.peer.frames("CRQ").size(), 1u);  // all of it comes with the "since" answer

  // Once that answer came without it, it is asked for.
  ChunkResponse none;
  none.Rid = decodeCRQ(t.peer.frames("CRQ")[0]).value().Rid;
  none.Why = "nothing";
  VOX_ASSERT_OK(t.csa(crsFrom(none)));
  json::Value again = csa;
  again.Set("D", "device-c");
  VOX_ASSERT_OK(t.csa(again));
  ASSERT_EQ(t.peer.frames("CRQ").size(), 2u);
  const ChunkRequest crq = decodeCRQ(t.peer.frames("CRQ")[1]).value();
  EXPECT_EQ(crq.Need, std::vector<std::string>{kChat + ":messages:2024-03-02:0"});
  EXPECT_EQ(crq.Dd, (std::vector<ChunkDrillDownRequest>{{"messages", day, {}, {"03"}, 0, ""}}));
}

TEST(Reconciler, HorizonHidesOldChunksButNotTheMembershipStream) {
  rig<fullPeer> t;
  t.horizon = kMar1 / 1000 + 3600 * 1000;  // horizon day 2024-03-01
  const int64_t feb1 = kMar1 - 29 * kDay;
  const auto remoteEvents = events({{"g", feb1, "G"},
                                    {"old", feb1, "M"},
                                    {"j", kMar1 + 4 * kDay, "J"},
                                    {"new", kMar1 + 4 * kDay, "M"}});
  ChunkDrillDown oldMessages{"messages", "2024-02-01", "ids", 1, feb1, {{"old"}, {}, {}}};
  ChunkDrillDown oldMembership{"membership", "2024-02-01", "ids", 1, feb1, {{"g"}, {}, {}}};
  VOX_ASSERT_OK(t.csa(csaFrom("did:vox:b", "device-b", stateOf(remoteEvents),
                              (kMar1 + 4 * kDay) / 1000, {oldMessages, oldMembership})));
  ChunkRequest crq = onlyCRQ(t.peer);
  EXPECT_EQ(crq.Dd,
            (std::vector<ChunkDrillDownRequest>{{"membership", "2024-02-01", {"g"}, {}, 0, ""}}));
  EXPECT_EQ(crq.Need, (std::vector<std::string>{kChat + ":membership:2024-03-05:0",
                                                kChat + ":messages:2024-03-05:0"}));
  // The old membership chunk is fetched, not missing; the old messages
  // chunk is neither.
  EXPECT_EQ(t.peer.missing,
            (std::vector<std::pair<std::string, std::string>>{{kChat, "2024-03-05"}}));

  // Without a horizon the oldest differing day is missing history.
  rig<fullPeer> u;
  VOX_ASSERT_OK(u.csa(csaFrom("did:vox:b", "device-b", stateOf(remoteEvents), kMar1 / 1000)));
  EXPECT_EQ(u.peer.missing,
            (std::vector<std::pair<std::string, std::string>>{{kChat, "2024-02-01"}}));
  EXPECT_EQ(onlyCRQ(u.peer).Need.size(), 4u);

  // An old membership chunk is the only difference: asked for, and the
  // chat is not in sync.
  rig<fullPeer> w;
  w.horizon = t.horizon;
  w.own({{"new", kMar1 + 4 * kDay, "M"}});
  VOX_ASSERT_OK(w.csa(csaFrom("did:vox:b", "device-b",
                              stateOf(events({{"g", feb1, "G"}, {"new", kMar1 + 4 * kDay, "M"}})),
                              (kMar1 + 4 * kDay) / 1000)));
  EXPECT_EQ(onlyCRQ(w.peer).Need, std::vector<std::string>{kChat + ":membership:2024-02-01:0"});
  EXPECT_TRUE(w.peer.missing.empty());
  EXPECT_EQ(w.rec->InSyncSince(kChat), TimePoint{});
}

TEST(Reconciler, Tombstones) {
  // 300 at once: the 256 oldest stay; the floor is the 257th oldest.
  rig<fullPeer> t;
  std::vector<engine::Lost> lost;
  for (int i = 0; i < 300; ++i) lost.push_back({"l" + std::to_string(1000 + i), kMar1 + i * 1000});
  t.rec->NoteLost(kChat, lost, 0);
  auto& ledger = t.rec->TEST_lost();
  EXPECT_EQ(ledger.TEST_ids(kChat).size(), 256u);
  EXPECT_EQ(ledger.TEST_ids(kChat).back(), "l1255");
  EXPECT_EQ(ledger.TEST_floor(kChat), kMar1 + 256 * 1000);
  t.peer.latestForeign[kChat] = kMar1 + 10 * kDay;
  VOX_ASSERT_OK(t.rec->RequestHistory(kChat));
  EXPECT_LE(onlyCRQ(t.peer).Since, (kMar1 + 256 * 1000) / 1000);

  // A later floor keeps the earlier time and restarts its counters.
  rig<fullPeer> u;
  u.rec->NoteLost(kChat, {}, kMar1);
  for (int i = 0; i < 3; ++i) VOX_ASSERT_OK(u.rec->RequestHistory(kChat));
  u.rec->NoteLost(kChat, {}, kMar1 + kDay);
  EXPECT_EQ(u.rec->TEST_lost().TEST_floor(kChat), kMar1);
  // A floor answered goes; one given up after 20 requests goes too.
  u.rec->noteLostAnswer(kChat, "not-mine", "nothing");
  EXPECT_EQ(u.rec->TEST_lost().TEST_floor(kChat), kMar1);
  for (int i = 0; i < 20; ++i) VOX_ASSERT_OK(u.rec->RequestHistory(kChat));
  EXPECT_EQ(u.rec->TEST_lost().TEST_floor(kChat), kMar1);
  VOX_ASSERT_OK(u.rec->RequestHistory(kChat));
  EXPECT_EQ(u.rec->TEST_lost().TEST_floor(kChat), 0);
}

TEST(Reconciler, TombstonesAskedFourAtATimeOnEveryStream) {
  rig<fullPeer> t;
  t.rec->NoteLost(kChat,
                  {{"a", kMar1 + 5},
                   {"b", kMar1 + 1},
                   {"c", kMar1 + kDay},
                   {"d", kMar1 + kDay + 1},
                   {"e", kMar1 + kDay + 2}},
                  0);
  VOX_ASSERT_OK(t.rec->RequestHistory(kChat));
  ChunkRequest first = onlyCRQ(t.peer);
  ASSERT_EQ(first.Dd.size(), 14u);  // 7 streams on each of two days
  EXPECT_EQ(first.Dd[0],
            (ChunkDrillDownRequest{"membership", "2024-03-01", {"a", "b"}, {}, 0, ""}));
  EXPECT_EQ(first.Dd[6].St, "calls");
  EXPECT_EQ(first.Dd[7],
            (ChunkDrillDownRequest{"membership", "2024-03-02", {"c", "d"}, {}, 0, ""}));

  // The fifth, asked least, goes first next time.
  t.peer.sent.clear();
  VOX_ASSERT_OK(t.rec->RequestHistory(kChat));
  ChunkRequest second = onlyCRQ(t.peer);
  ASSERT_EQ(second.Dd.size(), 14u);
  EXPECT_EQ(second.Dd[7].IDs, (std::vector<std::string>{"c", "e"}));
}

TEST(Reconciler, TombstonesCloseWhenTheEnvelopeArrivesOrAskingFails) {
  rig<fullPeer> t;
  t.rec->NoteLost(kChat, {{"a", kMar1}, {"b", kMar1 + 1}}, 0);
  {
    log::CaptureSink logs;
    t.rec->CloseLost(kChat, {"a"}, "живая доставка");
    ASSERT_EQ(logs.Records().size(), 1u);
    EXPECT_NE(logs.Records()[0].find("дорога=\"живая доставка\""), std::string::npos)
        << logs.Records()[0];
  }
  VOX_ASSERT_OK(t.rec->RequestHistory(kChat));
  EXPECT_EQ(onlyCRQ(t.peer).Dd.at(0).IDs, std::vector<std::string>{"b"});

  // A "cool" pause is no answer; "nothing" with the request's rid is.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ChunkRequest crq = onlyCRQ(t.peer);
    t.rec->noteLostAnswer(kChat, crq.Rid, "cool");
    t.rec->noteLostAnswer(kChat, crq.Rid, "nothing");
    t.rec->noteLostAnswer(kChat, crq.Rid, "nothing");  // only the first frame counts
    EXPECT_FALSE(t.rec->NothingToFetch(kChat));
    // Three answers without the envelope: given up at once.
    EXPECT_EQ(t.rec->TEST_lost().TEST_ids(kChat).empty(), round == 2);
    t.peer.sent.clear();
    VOX_ASSERT_OK(t.rec->RequestHistory(kChat));
  }
  EXPECT_TRUE(onlyCRQ(t.peer).Dd.empty());
  t.rec->noteServedNothing(kChat);
  EXPECT_TRUE(t.rec->NothingToFetch(kChat));

  // One the log turns out to hold is closed before asking.
  rig<fullPeer> u;
  u.own({{"held", kMar1, "M"}});
  u.rec->NoteLost(kChat, {{"held", kMar1}, {"gone", kMar1}}, 0);
  VOX_ASSERT_OK(u.rec->RequestHistory(kChat));
  EXPECT_EQ(onlyCRQ(u.peer).Dd.at(0).IDs, std::vector<std::string>{"gone"});
  EXPECT_EQ(u.rec->TEST_lost().TEST_ids(kChat), std::vector<std::string>{"gone"});
}

TEST(Reconciler, NoLockIsHeldAcrossAPeerCall) {
  // Every publish calls back into the reconciler: a lock held across the
  // peer call would never be released.
  rig<fullPeer> t;
  t.own({{"e1", kMar1, "M"}});
  int calls = 0;
  t.peer.onPublish = [&](const testing::published&) {
    ++calls;
    (void)t.rec->HasOpenRequest(kChat);
    (void)t.rec->NothingToFetch(kChat);
    (void)t.rec->InSyncSince(kChat);
    (void)t.rec->Brought(kChat);
    t.rec->NoteLost(kChat, {{"x" + std::to_string(calls), kMar1}}, 0);
    t.rec->CloseLost(kChat, {"x" + std::to_string(calls)}, "test");
    t.rec->noteCaughtUp(kChat, {});
  };
  t.rec->NoteLost(kChat, {{"lost", kMar1}}, kMar1);
  VOX_ASSERT_OK(t.rec->RequestHistory(kChat));
  VOX_ASSERT_OK(t.csa(csaFrom("did:vox:b", "device-b", stateOf({}), 0)));
  // Once the "since" request is no longer awaited, what it would have
  // brought is asked for, and the state is shown again.
  t.clock.Advance(kAnswerWindow);
  VOX_ASSERT_OK(t.csa(csaFrom("did:vox:b", "device-b", stateOf(events({{"r", kMar1 + kDay, "M"}})),
                              kMar1 / 1000 + 5)));
  EXPECT_EQ(calls, 5);
}

TEST(Reconciler, LogLinesShortenLongChatIDs) {
  rig<fullPeer> t;
  const std::string chat = "default:0123456789abcdef0123456789";
  log::CaptureSink logs;
  VOX_ASSERT_OK(t.rec->RequestHistory(chat));
  const std::string crqRid = decodeCRQ(t.peer.sent.at(1).fields)->Rid;
  bool seen = false;
  for (const auto& r : logs.Records()) {
    if (r.find("реконсиляция: запрос") == std::string::npos) continue;
    seen = true;
    EXPECT_NE(r.find("chat=default:0123456789abcdef..."), std::string::npos) << r;
    EXPECT_NE(r.find("rid=" + crqRid), std::string::npos) << r;
  }
  EXPECT_TRUE(seen);
}

}  // namespace
}  // namespace vox::sync
