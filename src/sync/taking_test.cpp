#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "base/log.h"
#include "base/timefmt.h"
#include "base/test_ok.h"
#include "sync/testing_rig.h"

namespace vox::sync {
namespace VOX_FILE_LOCAL {

using namespace std::chrono_literals;
using namespace testing;

SyncRawEvent raw(const std::string& id, int64_t ts, const std::string& type,
                 const std::string& chat = kChat) {
  return SyncRawEvent{id, ts, fakePeer::envelopeText(chat, id, ts, type), ClassifyEventType(type),
                      type};
}

ChunkResponse eventsAnswer(std::vector<SyncRawEvent> events) {
  ChunkResponse crs;
  crs.Events = std::move(events);
  return crs;
}

std::vector<std::string> loggedIDs(fakePeer& p) {
  std::vector<std::string> ids;
  for (const auto& e : p.log[kChat]) ids.push_back(e->ID);
  return ids;
}

// With no member serving the request, a refusal of it sets its pause,
// counted from the refusal, or its nothing mark once the answer window
// closes.
TEST(Taking, RefusalsNameAPauseOrANothingMarkAndNothingElse) {
  struct row {
    std::string name;
    std::string why;
    int64_t waitMs;
    std::chrono::seconds pause;  // how long history requests stay quiet
    bool nothing;
  };
  const row rows[] = {
      {"cool for a minute", "cool", 60000, 60s, false},
      {"cool without a wait", "cool", 0, 0s, false},
      // No responder of ours names more than 1200 s; a larger wait is cut
      // to that rather than overflowing the clock.
      {"cool past any step", "cool", INT64_MAX, 1200s, false},
      {"nothing", "nothing", 0, 0s, true},
      {"another reason", "busy", 5000, 0s, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    rig<fullPeer> t;
    t.own({{"m0", kMar1, "M"}});
    VOX_ASSERT_OK(t.rec->RequestHistory(kChat));
    ChunkResponse crs = eventsAnswer({raw("m1", kMar1 + 1, "M")});
    crs.Rid = onlyCRQ(t.peer).Rid;
    crs.Why = r.why;
    crs.WaitMs = r.waitMs;
    t.peer.sent.clear();
    log::CaptureSink logs;
    VOX_ASSERT_OK(t.csa(crsFrom(crs)));
    EXPECT_TRUE(logged(logs, "реконсиляция: отказ выдачи назван"));
    EXPECT_TRUE(t.peer.ingested.empty());
    EXPECT_TRUE(t.peer.groups.empty());
    t.clock.Advance(kAnswerWindow);
    EXPECT_EQ(t.rec->NothingToFetch(kChat), r.nothing);

    if (r.pause > 0s) t.clock.Advance(r.pause - kAnswerWindow - 1s);
    VOX_ASSERT_OK(t.rec->RequestHistory(kChat));
    EXPECT_EQ(t.peer.frames("CRQ").size(), r.pause > 0s ? 0u : 1u);
    t.clock.Advance(1s);
    VOX_ASSERT_OK(t.rec->RequestHistory(kChat));
    EXPECT_FALSE(t.peer.frames("CRQ").empty());
  }
}

// A refusal says how the responder will answer this node's request: one
// to a request this node never made (none named, or another node's seen
// on the relay) is any member's word about nothing, and neither pauses
// this node's asking of the chat nor marks it as having nothing to fetch.
TEST(Taking, ARefusalOfNoRequestOfOursPausesAndMarksNothing) {
  struct row {
    std::string name;
    std::string rid;
    std::string why;
    int64_t waitMs;
  };
  const row rows[] = {
      {"cool, no request named", "", "cool", 1200000},
      {"cool to another node's request", "rid-of-another-node", "cool", 1200000},
      {"nothing, no request named", "", "nothing", 0},
      {"nothing to another node's request", "rid-of-another-node", "nothing", 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    rig<fullPeer> t;
    t.own({{"m0", kMar1, "M"}});
    ChunkResponse crs;
    crs.S = "did:vox:hostile";
    crs.Rid = r.rid;
    crs.Why = r.why;
    crs.WaitMs = r.waitMs;
    {
      // A member may send one per frame: debug at most.
      log::CaptureSink logs;
      VOX_ASSERT_OK(t.csa(crsFrom(crs)));
      for (const auto& line : logs.Records()) EXPECT_TRUE(line.starts_with("DEBUG ")) << line;
    }
    EXPECT_FALSE(t.rec->NothingToFetch(kChat));
    VOX_ASSERT_OK(t.rec->RequestHistory(kChat));
    EXPECT_EQ(t.peer.frames("CRQ").size(), 1u) << "the asking was paused";
  }
}

// A request's refusal is heard while the request is kept: within the
// answer window, among the newest kHistoryRequestsKept this node sent. What
// it names holds once the window is over.
TEST(Taking, ARefusalIsHeardOnlyWhileItsRequestIsKept) {
  struct row {
    std::string name;
    size_t later;  // requests sent after it
    std::chrono::seconds wait;
    bool heard;
  };
  const row rows[] = {
      {"at once", 0, 0s, true},
      {"at the end of the window", 0, kAnswerWindow - 1s, true},
      {"past the window", 0, kAnswerWindow, false},
      {"the oldest request kept", Reconciler::kHistoryRequestsKept - 1, 0s, true},
      {"pushed out by newer requests", Reconciler::kHistoryRequestsKept, 0s, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    rig<fullPeer> t;
    t.own({{"m0", kMar1, "M"}});
    VOX_ASSERT_OK(t.rec->RequestHistory(kChat));
    ChunkResponse nothing;
    nothing.Rid = onlyCRQ(t.peer).Rid;
    nothing.Why = "nothing";
    // The oldest goes first: each request a moment after the last.
    for (size_t i = 0; i < r.later; ++i) {
      t.clock.Advance(1ms);
      VOX_ASSERT_OK(t.rec->RequestHistory(kChat));
    }
    ASSERT_EQ(t.peer.frames("CRQ").size(), r.later + 1);
    t.clock.Advance(r.wait);
    VOX_ASSERT_OK(t.csa(crsFrom(nothing)));
    t.clock.Advance(kAnswerWindow);
    EXPECT_EQ(t.rec->NothingToFetch(kChat), r.heard);
  }
}

// This node's request goes to the whole chat, so any member reads its id
// and may answer it first. One member's refusal of it ("cool" for twenty
// minutes, "nothing") is that member's: the others the request reached
// may still serve, and the next ask of the chat is not held up for it.
TEST(Taking, OneMembersRefusalOfOurRequestHoldsUpNoAsking) {
  for (const char* why : {"cool", "nothing"}) {
    SCOPED_TRACE(why);
    rig<fullPeer> t;
    t.own({{"m0", kMar1, "M"}});
    VOX_ASSERT_OK(t.rec->RequestHistory(kChat));
    const auto sent = t.peer.frames("CRQ");
    ASSERT_EQ(sent.size(), 1u);
    ChunkResponse crs;
    crs.S = "did:vox:hostile";
    crs.Rid = std::string(decodeCRQ(sent[0]).value().Rid);
    crs.Why = why;
    crs.WaitMs = std::string_view(why) == "cool" ? 1200000 : 0;
    VOX_ASSERT_OK(t.csa(crsFrom(crs)));
    EXPECT_FALSE(t.rec->NothingToFetch(kChat));
    t.clock.Advance(5s);
    VOX_ASSERT_OK(t.rec->RequestHistory(kChat));
    EXPECT_EQ(t.peer.frames("CRQ").size(), 2u) << "one member's refusal held the asking up";
  }
}

// A frame of the named member as the node hands it over.
json::Value crsOf(const std::string& did, ChunkResponse crs) {
  json::Value v = crsFrom(std::move(crs));
  v.Set("S", did);
  v.Set("D", "device-" + did);
  return v;
}

// One member pauses the request ("cool" for two minutes), another says it
// has nothing; what a third member's answer does to both, seen when the
// answer window closes. "m0" is held, "m1" is new.
TEST(Taking, ARefusalCountsOnlyWhenNoMemberServedTheRequest) {
  enum class when { never, before, after };
  struct row {
    std::string name;
    when answered;
    std::vector<SyncRawEvent> carries;
    std::string rid;  // the answer's; empty: the request's
    bool woken;       // the chat is woken (ForgetServedNothing) in the window
    bool paused;
    bool nothing;
  };
  const row rows[] = {
      {"every member refused", when::never, {}, "", false, true, true},
      {"served new history after the refusals", when::after, {raw("m1", kMar1 + 1, "M")}, "",
       false, false, false},
      // The refusals come after the log moved: only the answer tells.
      {"served new history before the refusals", when::before, {raw("m1", kMar1 + 1, "M")}, "",
       false, false, false},
      // Served, though this node held it all.
      {"served only what the log holds", when::after, {raw("m0", kMar1, "M")}, "", false, false,
       false},
      {"an answer that carries no events", when::after, {}, "", false, true, true},
      {"served another node's request", when::after, {raw("m0", kMar1, "M")},
       "rid-of-another-node", false, true, true},
      {"woken meanwhile", when::never, {}, "", true, true, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    rig<fullPeer> t;
    t.own({{"m0", kMar1, "M"}});
    VOX_ASSERT_OK(t.rec->RequestHistory(kChat));
    const std::string rid = onlyCRQ(t.peer).Rid;
    ChunkResponse served = eventsAnswer(r.carries);
    served.Rid = r.rid.empty() ? rid : r.rid;
    auto serve = [&] { VOX_ASSERT_OK(t.csa(crsOf("did:vox:c", served))); };

    if (r.answered == when::before) serve();
    ChunkResponse cool;
    cool.Rid = rid;
    cool.Why = "cool";
    cool.WaitMs = 120000;
    VOX_ASSERT_OK(t.csa(crsOf("did:vox:b", cool)));
    ChunkResponse nothing;
    nothing.Rid = rid;
    nothing.Why = "nothing";
    VOX_ASSERT_OK(t.csa(crsOf("did:vox:d", nothing)));
    if (r.answered == when::after) serve();
    if (r.woken) t.rec->ForgetServedNothing(kChat);

    // Within the window the refusals wait for the others.
    t.clock.Advance(kAnswerWindow - 1s);
    EXPECT_FALSE(t.rec->NothingToFetch(kChat));
    t.peer.sent.clear();
    VOX_ASSERT_OK(t.rec->RequestHistory(kChat));
    EXPECT_EQ(t.peer.frames("CRQ").size(), 1u);

    t.clock.Advance(1s);
    EXPECT_EQ(t.rec->NothingToFetch(kChat), r.nothing);
    t.peer.sent.clear();
    VOX_ASSERT_OK(t.rec->RequestHistory(kChat));
    EXPECT_EQ(t.peer.frames("CRQ").empty(), r.paused);
  }
}

// A member may refuse this node's requests once per frame: each kept
// request holds one pause and one nothing mark, the last of each named,
// and no more requests hold them than are kept.
TEST(Taking, HeldRefusalsAreBoundedByTheRequestsKept) {
  rig<fullPeer> t;
  t.own({{"m0", kMar1, "M"}});
  VOX_ASSERT_OK(t.rec->RequestHistory(kChat));
  ChunkResponse crs;
  crs.Rid = onlyCRQ(t.peer).Rid;
  for (int i = 1; i <= 1000; ++i) {
    crs.Why = i % 2 == 0 ? "nothing" : "cool";
    crs.WaitMs = i % 2 == 0 ? 0 : i * 100;  // the last "cool" names 99.9 s
    VOX_ASSERT_OK(t.csa(crsFrom(crs)));
  }
  EXPECT_EQ(t.rec->TEST_heldRefusals(), 1u);
  t.clock.Advance(99s);
  t.peer.sent.clear();
  VOX_ASSERT_OK(t.rec->RequestHistory(kChat));
  EXPECT_TRUE(t.peer.frames("CRQ").empty());
  EXPECT_TRUE(t.rec->NothingToFetch(kChat));
  t.clock.Advance(1s);
  VOX_ASSERT_OK(t.rec->RequestHistory(kChat));
  EXPECT_EQ(t.peer.frames("CRQ").size(), 1u);

  rig<fullPeer> many;
  many.own({{"m0", kMar1, "M"}});
  const size_t asked = Reconciler::kHistoryRequestsKept + 50;
  for (size_t i = 0; i < asked; ++i) {
    many.clock.Advance(1ms);
    many.peer.sent.clear();
    VOX_ASSERT_OK(many.rec->RequestHistory(kChat));
    ChunkResponse nothing;
    nothing.Rid = onlyCRQ(many.peer).Rid;
    nothing.Why = "nothing";
    VOX_ASSERT_OK(many.csa(crsFrom(nothing)));
  }
  EXPECT_EQ(many.rec->TEST_heldRefusals(), Reconciler::kHistoryRequestsKept);
}

TEST(Taking, StatePartsAloneEndAfterTheCollectionSide) {
  rig<fullPeer> t;
  t.peer.partitions["k"] = {{1, {"b"}}};
  ChunkResponse crs;
  crs.Spl["k"]["1"] = {"a", "b"};
  crs.More = true;
  VOX_ASSERT_OK(t.csa(crsFrom(crs)));
  // The missing record is asked for; "more" brings no announce.
  ASSERT_EQ(t.peer.sent.size(), 1u);
  auto crq = decodeCRQ(t.peer.sent[0].fields);
  VOX_ASSERT_OK(crq);
  EXPECT_EQ(crq->Sids, std::vector<std::string>{"a"});

  ChunkResponse srec;
  srec.Rid = crq->Rid;
  srec.Srec = {*json::Parse(R"({"id":"r1","n":1})")};
  srec.More = true;
  VOX_ASSERT_OK(t.csa(crsFrom(srec)));
  EXPECT_EQ(t.peer.received, (std::vector<std::vector<std::string>>{{R"({"id":"r1","n":1})"}}));
  EXPECT_EQ(t.peer.sent.size(), 1u);
  EXPECT_EQ(t.peer.sweeps, 0);
}

TEST(Taking, AnEmptyAnswerIsLoggedOnlyByAMember) {
  for (const char* participation : {"member", "leaving"}) {
    SCOPED_TRACE(participation);
    rig<fullPeer> t;
    t.peer.participation[kChat] = participation;
    log::CaptureSink logs;
    VOX_ASSERT_OK(t.csa(crsFrom({})));
    EXPECT_EQ(logged(logs, "реконсиляция: получено"), std::string(participation) == "member");
    EXPECT_TRUE(t.peer.sent.empty());
    EXPECT_EQ(t.rec->caughtUpTo(kChat), 0);
    EXPECT_EQ(t.peer.sweeps, 0);
  }
}

TEST(Taking, GenesisThenMembershipThenTheRest) {
  // One event of each kind in a chunk, a drill-down answer and loose events.
  ChunkResponse crs;
  ChunkData chunk;
  chunk.Events = {raw("m", 1, "M")};
  crs.Chunks = {chunk};
  crs.Dd = {{"membership", "1970-01-01", {raw("j", 5, "J")}, {}}};
  crs.Events = {raw("g", 9, "G"), raw("r", 0, "RX"), raw("l", 2, "L")};
  const std::vector<std::string> want = {"g", "l", "j", "r", "m"};

  rig<peerWith<knowing>> single;
  VOX_ASSERT_OK(single.csa(crsFrom(crs)));
  std::vector<std::string> order;
  for (const auto& call : single.peer.ingested) {
    order.push_back(std::string(json::Parse(call.envelope)->GetString("id")));
  }
  EXPECT_EQ(order, want);

  rig<fullPeer> grouped;
  VOX_ASSERT_OK(grouped.csa(crsFrom(crs)));
  ASSERT_EQ(grouped.peer.groups.size(), 1u);
  EXPECT_EQ(loggedIDs(grouped.peer), want);
  EXPECT_EQ(grouped.peer.groups[0][0].EventType, "G");
  EXPECT_EQ(grouped.rec->Brought(kChat), 5);
  EXPECT_EQ(grouped.peer.sweeps, 1);
}

TEST(Taking, ANodeOnItsWayOutTakesOnlyMembership) {
  rig<fullPeer> t;
  t.peer.participation[kChat] = "leaving";
  log::CaptureSink logs;
  VOX_ASSERT_OK(t.csa(crsFrom(eventsAnswer({raw("m", kMar1, "M"), raw("j", kMar1 + 1, "J")}))));
  EXPECT_EQ(loggedIDs(t.peer), std::vector<std::string>{"j"});
  bool seen = false;
  for (const auto& r : logs.Records()) {
    if (r.find("реконсиляция: покинутый чат берёт только членство") == std::string::npos) continue;
    seen = true;
    EXPECT_NE(r.find("было=2 взято=1"), std::string::npos) << r;
  }
  EXPECT_TRUE(seen);

  // Nothing of membership: nothing taken, nothing asked, no mark.
  t.peer.sent.clear();
  ChunkResponse messages = eventsAnswer({raw("m2", kMar1 + 2, "M")});
  messages.More = true;
  VOX_ASSERT_OK(t.csa(crsFrom(messages)));
  EXPECT_EQ(loggedIDs(t.peer), std::vector<std::string>{"j"});
  EXPECT_TRUE(t.peer.sent.empty());
  EXPECT_EQ(t.rec->caughtUpTo(kChat), kMar1 + 1);
}

TEST(Taking, WhatTheLogHoldsIsSkippedButStillMarksCaughtUp) {
  rig<fullPeer> t;
  t.own({{"a", kMar1, "M"}, {"b", kMar1 + 5, "M"}});
  t.rec->NoteLost(kChat, {{"a", kMar1}}, 0);
  log::CaptureSink logs;
  VOX_ASSERT_OK(t.csa(crsFrom(eventsAnswer({raw("a", kMar1, "M"), raw("b", kMar1 + 5, "M")}))));
  EXPECT_TRUE(logged(logs, "реконсиляция: всё известно, укладывать нечего"));
  EXPECT_TRUE(t.peer.groups.empty());
  EXPECT_EQ(t.peer.sweeps, 0);
  EXPECT_EQ(t.rec->Brought(kChat), 0);
  // "a" came by another road after its tombstone was taken: it closes.
  EXPECT_TRUE(t.rec->TEST_lost().TEST_ids(kChat).empty());
  EXPECT_TRUE(logged(logs, "надгробия закрыты: конверт лёг в журнал"));
  EXPECT_EQ(t.rec->caughtUpTo(kChat), kMar1 + 5);

  // Known and new: only the new are taken and counted; both close.
  t.rec->NoteLost(kChat, {{"a", kMar1}, {"c", kMar1 + 9}, {"z", kMar1 + 10}}, 0);
  VOX_ASSERT_OK(t.csa(crsFrom(
      eventsAnswer({raw("a", kMar1, "M"), raw("c", kMar1 + 9, "M"), raw("d", kMar1 + 7, "M")}))));
  EXPECT_TRUE(logged(logs, "реконсиляция: известное пропущено"));
  ASSERT_EQ(t.peer.groups.size(), 1u);
  EXPECT_EQ(t.peer.groups[0].size(), 2u);
  EXPECT_EQ(t.rec->Brought(kChat), 2);
  EXPECT_EQ(t.rec->TEST_lost().TEST_ids(kChat), std::vector<std::string>{"z"});
  EXPECT_EQ(t.rec->caughtUpTo(kChat), kMar1 + 9);
  EXPECT_EQ(t.peer.sweeps, 1);
}

// A relay reports every frame it dropped, sync frames too: "frame" names no
// envelope and never comes back. It goes with the answer that makes it
// given up, without waiting for a request that may never come; "late",
// given up by the same answer but brought by it, is closed instead.
TEST(Taking, ATombstoneGoesWithTheAnswerThatGivesItUp) {
  rig<fullPeer> t;
  t.rec->NoteLost(kChat, {{"frame", kMar1}, {"late", kMar1 + 1}}, 0);
  for (int round = 0; round < 2; ++round) {
    t.peer.sent.clear();
    VOX_ASSERT_OK(t.rec->RequestHistory(kChat));
    ChunkResponse nothing;
    nothing.Rid = onlyCRQ(t.peer).Rid;
    nothing.Why = "nothing";
    VOX_ASSERT_OK(t.csa(crsFrom(nothing)));
  }
  EXPECT_EQ(t.rec->TEST_lost().TEST_ids(kChat), (std::vector<std::string>{"frame", "late"}));
  EXPECT_FALSE(t.rec->NothingToFetch(kChat));

  t.peer.sent.clear();
  VOX_ASSERT_OK(t.rec->RequestHistory(kChat));
  ChunkResponse third = eventsAnswer({raw("late", kMar1 + 1, "M")});
  third.Rid = onlyCRQ(t.peer).Rid;
  log::CaptureSink logs;
  VOX_ASSERT_OK(t.csa(crsFrom(third)));
  EXPECT_TRUE(t.rec->TEST_lost().TEST_ids(kChat).empty());
  std::vector<std::string> lines;
  for (const auto& r : logs.Records()) {
    if (r.find("надгроб") != std::string::npos) lines.push_back(r);
  }
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("надгробие снято: конверт не вернулся"), std::string::npos);
  EXPECT_NE(lines[0].find("id=frame"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("надгробия закрыты: конверт лёг в журнал"), std::string::npos);
  EXPECT_NE(lines[1].find("закрыто=1"), std::string::npos) << lines[1];
}

// "old" is held already, "mid" lands, "new" (the newest but one) fails to
// land and "alien", of another chat, is dropped by the ingest. Only what the
// log holds afterwards raises the mark, counts as brought and closes its
// tombstone.
struct landingCase {
  int64_t caughtUp;
  int64_t brought;
  std::vector<std::string> lostLeft;
};

template <class P>
void checkLanding(const landingCase& want, std::string_view failLine) {
  rig<P> t;
  t.peer.add(kChat, "old", kMar1 + 1000, "M");
  t.peer.failIDs = {"new"};
  t.rec->NoteLost(kChat, {{"mid", kMar1 + 5000}, {"new", kMar1 + 9000}, {"alien", kMar1 + 9500}},
                  0);
  log::CaptureSink logs;
  VOX_ASSERT_OK(t.csa(crsFrom(eventsAnswer(
      {raw("old", kMar1 + 1000, "M"), raw("mid", kMar1 + 5000, "M"), raw("new", kMar1 + 9000, "M"),
       raw("alien", kMar1 + 9500, "M", "other:chat")}))));
  EXPECT_TRUE(logged(logs, failLine));
  EXPECT_EQ(t.rec->caughtUpTo(kChat), want.caughtUp);
  EXPECT_EQ(t.rec->Brought(kChat), want.brought);
  EXPECT_EQ(t.rec->TEST_lost().TEST_ids(kChat), want.lostLeft);
  EXPECT_TRUE(t.peer.log["other:chat"].empty());
  // The next "since" still reaches the envelope that did not land.
  t.peer.sent.clear();
  VOX_ASSERT_OK(t.rec->RequestHistory(kChat));
  auto crq = decodeCRQ(t.peer.frames("CRQ").at(0));
  VOX_ASSERT_OK(crq);
  EXPECT_LT(crq->Since * 1000 + 1000, kMar1 + 9000);
}

TEST(Taking, CaughtUpRisesOnlyOverWhatTheLogHoldsAfterTheIngest) {
  {
    SCOPED_TRACE("a failed group, the log asked afterwards");
    checkLanding<fullPeer>({kMar1 + 5000, 1, {"alien", "new"}}, "реконсиляция: пачка не уложилась");
  }
  {
    SCOPED_TRACE("one by one");
    checkLanding<peerWith<knowing>>({kMar1 + 5000, 1, {"alien", "new"}},
                                    "реконсиляция: событие не уложилось");
  }
  {
    // Without the log's word a failed group counts as taking none, and
    // every event counts as new.
    SCOPED_TRACE("a failed group, no log to ask");
    checkLanding<peerWith<grouping>>({0, 0, {"alien", "mid", "new"}},
                                     "реконсиляция: пачка не уложилась");
  }
}

TEST(Taking, ListedIdsAreAskedForAgain) {
  rig<fullPeer> t;
  t.own({{"a", kMar1, "M"}});
  ChunkResponse crs;
  crs.Dd = {{"messages", "2024-03-01", {}, {"c", "a", "b"}},
            {"reactions", "2024-03-01", {}, {"a"}}};
  VOX_ASSERT_OK(t.csa(crsFrom(crs)));
  ASSERT_EQ(t.peer.sent.size(), 1u);
  const json::Value& f = t.peer.sent[0].fields;
  EXPECT_EQ(t.peer.sent[0].kind, "crq");
  // No device, tag or "since"; and no answer window of its own.
  for (const char* key : {"D", "mt", "since"}) EXPECT_EQ(f.Find(key), nullptr) << key;
  auto crq = decodeCRQ(f);
  VOX_ASSERT_OK(crq);
  EXPECT_TRUE(crq->Need.empty());
  EXPECT_EQ(crq->Rid.size(), 32u);
  EXPECT_EQ(
      crq->Dd,
      (std::vector<ChunkDrillDownRequest>{{"messages", "2024-03-01", {"b", "c"}, {}, 0, ""}}));
  EXPECT_FALSE(t.rec->HasOpenRequest(kChat));

  // All held: nothing asked. A log that cannot be read is only logged.
  t.peer.sent.clear();
  crs.Dd = {{"messages", "2024-03-01", {}, {"a"}}};
  VOX_ASSERT_OK(t.csa(crsFrom(crs)));
  EXPECT_TRUE(t.peer.sent.empty());
  t.peer.eventsErr = Error::New("log unreadable");
  log::CaptureSink logs;
  crs.Dd = {{"messages", "2024-03-01", {}, {"z"}}};
  VOX_ASSERT_OK(t.csa(crsFrom(crs)));
  EXPECT_TRUE(logged(logs, "реконсиляция: точечный запрос по перечню"));
  EXPECT_TRUE(t.peer.sent.empty());
}

// An answer may echo what the log holds with any "ts": the caught-up mark
// takes the log's time for it, and the wire's only for nothing.
TEST(Taking, CaughtUpTakesTheLogsTimeNeverTheAnswers) {
  struct tc {
    std::string name;
    int64_t echoed;
  };
  rig<fullPeer> probe;
  const int64_t now = ToUnixMicro(probe.clock.Now());
  const tc cases[] = {{"now", now}, {"the future", now + 90 * kDay}, {"the past", kMar1 - kDay}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rig<fullPeer> t;
    t.own({{"a", kMar1, "M"}});
    VOX_ASSERT_OK(t.csa(crsFrom(eventsAnswer({raw("a", c.echoed, "M")}))));
    EXPECT_EQ(t.rec->caughtUpTo(kChat), kMar1);
    // Landed envelopes count with the time the log took for them.
    VOX_ASSERT_OK(t.csa(crsFrom(eventsAnswer({raw("a", c.echoed, "M"), raw("b", kMar1 + 7, "M")}))));
    EXPECT_EQ(t.rec->caughtUpTo(kChat), kMar1 + 7);
    // A new envelope with a "ts" other than its own counts at its own.
    SyncRawEvent claimed = raw("c", kMar1 + 9, "M");
    claimed.TS = c.echoed;
    VOX_ASSERT_OK(t.csa(crsFrom(eventsAnswer({claimed}))));
    EXPECT_EQ(t.rec->caughtUpTo(kChat), kMar1 + 9);
  }
}

// However many ids an answer lists, one request asks for one answer's
// budget of them.
TEST(Taking, ListedIdsAreAskedForAtMostOneBudgetAtATime) {
  rig<fullPeer> t(kDefaultFrameBytes, 3);
  ChunkResponse crs;
  std::vector<std::string> ids;
  for (int i = 0; i < 5000; ++i) ids.push_back("id" + std::to_string(i));
  crs.Dd = {{"messages", "2024-03-01", {}, ids}, {"reactions", "2024-03-01", {}, {"r1"}}};
  VOX_ASSERT_OK(t.csa(crsFrom(crs)));
  ASSERT_EQ(t.peer.sent.size(), 1u);
  auto crq = decodeCRQ(t.peer.sent[0].fields);
  VOX_ASSERT_OK(crq);
  size_t asked = 0;
  for (const auto& r : crq->Dd) asked += r.IDs.size();
  EXPECT_EQ(asked, 3u);
}

TEST(Taking, MoreAnnouncesAgain) {
  rig<fullPeer> t;
  ChunkResponse crs = eventsAnswer({raw("a", kMar1, "M")});
  crs.More = true;
  VOX_ASSERT_OK(t.csa(crsFrom(crs)));
  ASSERT_EQ(t.peer.sent.size(), 1u);
  auto csa = decodeCSA(t.peer.sent[0].fields);
  VOX_ASSERT_OK(csa);
  EXPECT_EQ(csa->Cs, stateOf(events({{"a", kMar1, "M"}})));

  // A failed announce is only logged.
  t.peer.publishErr = Error::New("no network");
  crs.Events = {raw("b", kMar1 + 1, "M")};
  VOX_EXPECT_OK(t.csa(crsFrom(crs)));
}

// A cut answer to this node's "since" asks on at once from the mark it
// left; the same part again (nothing new) and a cut answer no "since" of
// this node asked for do not ask.
TEST(Taking, ACutSinceAnswerAsksOnAtOnce) {
  rig<fullPeer> t;
  VOX_ASSERT_OK(t.rec->RequestHistory(kChat));
  const ChunkRequest first = onlyCRQ(t.peer);
  ASSERT_GT(first.Since, 0);
  const int64_t newest = kMar1 + 5500;

  struct row {
    std::string name;
    bool sameRid;  // answers the last request sent
    std::vector<SyncRawEvent> events;
    bool asks;
  };
  const row rows[] = {
      {"new history", true, {raw("m1", kMar1, "M"), raw("m2", newest, "M")}, true},
      {"the same part again", true, {raw("m1", kMar1, "M"), raw("m2", newest, "M")}, false},
      {"unasked", false, {raw("m3", newest + 1000, "M")}, false},
  };
  std::string rid = first.Rid;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    t.peer.sent.clear();
    ChunkResponse crs = eventsAnswer(r.events);
    crs.Rid = r.sameRid ? rid : "fedcba9876543210fedcba9876543210";
    crs.More = true;
    VOX_ASSERT_OK(t.csa(crsFrom(crs)));
    std::vector<ChunkRequest> since;
    for (const auto& f : t.peer.frames("CRQ")) {
      auto crq = decodeCRQ(f);
      VOX_ASSERT_OK(crq);
      if (crq->Since > 0) since.push_back(*crq);
    }
    ASSERT_EQ(since.size(), r.asks ? 1u : 0u);
    if (!r.asks) continue;
    EXPECT_EQ(since[0].Since, (newest + 999) / 1000);
    EXPECT_NE(since[0].Rid, rid);
    rid = since[0].Rid;
  }
}

// A "since" request goes to the whole chat, and any member may answer it
// first: a cut answer that brought nothing new leaves asking on to the
// answer that does, which otherwise waited for the chase's next round.
TEST(Taking, ACutSinceAnswerOfNothingNewLeavesAskingOnToOneThatBrings) {
  rig<fullPeer> t;
  t.own({{"m0", kMar1, "M"}});
  VOX_ASSERT_OK(t.rec->RequestHistory(kChat));
  const std::string rid = onlyCRQ(t.peer).Rid;
  const int64_t newest = kMar1 + 5500;
  auto sinceAsked = [&] {
    std::vector<int64_t> since;
    for (const auto& f : t.peer.frames("CRQ")) {
      if (auto crq = decodeCRQ(f); crq.ok() && crq->Since > 0) since.push_back(crq->Since);
    }
    return since;
  };
  t.peer.sent.clear();
  ChunkResponse idle = eventsAnswer({raw("m0", kMar1, "M")});
  idle.Rid = rid;
  idle.More = true;
  VOX_ASSERT_OK(t.csa(crsFrom(idle)));
  EXPECT_TRUE(sinceAsked().empty());

  ChunkResponse cut = eventsAnswer({raw("m1", newest, "M")});
  cut.Rid = rid;
  cut.More = true;
  VOX_ASSERT_OK(t.csa(crsFrom(cut)));
  EXPECT_EQ(sinceAsked(), std::vector<int64_t>{(newest + 999) / 1000});
  // One request per answer that brought new history.
  cut.Events = {raw("m2", newest + 1000, "M")};
  VOX_ASSERT_OK(t.csa(crsFrom(cut)));
  EXPECT_EQ(sinceAsked().size(), 1u);
}

// A cut answer to a request for another device's chunks asks at once for
// the chunks still missing, and a "nothing" to a since-request does not end
// the chase while any are; the announce sent after the cut shows the other
// side only the groups this node holds, so nothing else would ask for them.
TEST(Taking, ACutAnswerAsksForTheRestOfTheAnnounce) {
  rig<fullPeer> t;
  t.own({{"m0", kMar1, "M"}});
  std::vector<SyncRawEvent> days;
  for (int d = 1; d <= 4; ++d) days.push_back(raw("d" + std::to_string(d), kMar1 + d * kDay, "M"));
  const auto theirs = events({{"m0", kMar1, "M"},
                              {"d1", kMar1 + kDay, "M"},
                              {"d2", kMar1 + 2 * kDay, "M"},
                              {"d3", kMar1 + 3 * kDay, "M"},
                              {"d4", kMar1 + 4 * kDay, "M"}});
  VOX_ASSERT_OK(t.csa(csaFrom("did:vox:b", "device-b", stateOf(theirs),
                              (kMar1 + 4 * kDay) / 1000)));
  const ChunkRequest first = onlyCRQ(t.peer);
  ASSERT_EQ(first.Need.size(), 4u);

  // The requests for chunks, in order; since-requests ask for none.
  auto chunkAsks = [&] {
    std::vector<std::vector<std::string>> out;
    for (const auto& f : t.peer.frames("CRQ")) {
      auto crq = decodeCRQ(f);
      EXPECT_TRUE(crq.ok());
      if (crq.ok() && !crq->Need.empty()) out.push_back(crq->Need);
    }
    return out;
  };
  // A "nothing" to the last request this node sent.
  auto refuseNothing = [&] {
    ChunkResponse none;
    none.Rid = decodeCRQ(t.peer.frames("CRQ").back()).value().Rid;
    none.Why = "nothing";
    VOX_ASSERT_OK(t.csa(crsFrom(none)));
  };
  // An answer carries the rid of the last request for chunks.
  auto answer = [&](std::vector<SyncRawEvent> evs, bool more) {
    ChunkResponse crs = eventsAnswer(std::move(evs));
    crs.More = more;
    for (const auto& f : t.peer.frames("CRQ")) {
      if (auto crq = decodeCRQ(f); crq.ok() && !crq->Need.empty()) crs.Rid = crq->Rid;
    }
    VOX_ASSERT_OK(t.csa(crsFrom(crs)));
  };
  auto cutAnswer = [&](std::vector<SyncRawEvent> evs) { answer(std::move(evs), true); };
  auto expectAsked = [&](size_t n) {
    const auto asks = chunkAsks();
    ASSERT_FALSE(asks.empty());
    EXPECT_EQ(asks.back().size(), n);
    for (const auto& id : asks.back()) {
      EXPECT_NE(std::find(first.Need.begin(), first.Need.end(), id), first.Need.end()) << id;
    }
  };

  // Newest first: what is left is older than the caught-up mark, so the
  // chase's "since" request does not bring it.
  cutAnswer({days[3]});
  ASSERT_EQ(chunkAsks().size(), 2u);
  expectAsked(3);

  // A rest held back by the pacing budget is sent by the chase's next ask,
  // once; a "nothing" to the since-request meanwhile does not end the chase.
  t.peer.budget = false;
  cutAnswer({days[2]});
  EXPECT_EQ(chunkAsks().size(), 2u);
  refuseNothing();
  EXPECT_FALSE(t.rec->NothingToFetch(kChat));
  t.peer.budget = true;
  VOX_ASSERT_OK(t.rec->RequestHistory(kChat));
  ASSERT_EQ(chunkAsks().size(), 3u);
  expectAsked(2);
  VOX_ASSERT_OK(t.rec->RequestHistory(kChat));
  EXPECT_EQ(chunkAsks().size(), 3u);

  // Once nothing of the announce is missing, the chase may end on a
  // "nothing" again, when no member served the request.
  answer({days[0], days[1]}, false);
  VOX_ASSERT_OK(t.rec->RequestHistory(kChat));
  EXPECT_EQ(chunkAsks().size(), 3u);
  refuseNothing();
  t.clock.Advance(kAnswerWindow);
  EXPECT_TRUE(t.rec->NothingToFetch(kChat));

  // A cut answer that brought nothing new asks nothing more: the same part
  // would only come again.
  cutAnswer({days[3]});
  EXPECT_EQ(chunkAsks().size(), 3u);
}

// A request asks for no more than one answer's budget; the first frame of
// its answer asks for the next part, leaving out what the rest of that
// answer still brings, so no part is asked twice.
TEST(Taking, MissingHistoryIsAskedOneBudgetAtATime) {
  rig<fullPeer> t(kDefaultFrameBytes, /*eventBudget=*/4);
  std::vector<std::vector<SyncRawEvent>> days(3);
  for (int d = 0; d < 3; ++d) {
    for (int i = 0; i < 3; ++i) {
      days[d].push_back(raw(Sprintf("d%d-%d", d, i), kMar1 + d * kDay + i, "M"));
    }
  }
  std::vector<EventPtr> theirs;
  for (const auto& day : days) {
    for (const auto& e : day) theirs.push_back(events({{e.ID, e.TS, "M"}})[0]);
  }
  VOX_ASSERT_OK(t.csa(csaFrom("did:vox:b", "device-b", stateOf(theirs), (kMar1 + 2 * kDay) / 1000)));

  auto asks = [&] {
    std::vector<ChunkRequest> out;
    for (const auto& f : t.peer.frames("CRQ")) out.push_back(decodeCRQ(f).value());
    return out;
  };
  auto dayID = [](int d) { return kChat + Sprintf(":messages:2024-03-0%d:0", d + 1); };
  auto frame = [&](const std::string& rid, std::vector<SyncRawEvent> evs) {
    ChunkResponse crs = eventsAnswer(std::move(evs));
    crs.Rid = rid;
    VOX_ASSERT_OK(t.csa(crsFrom(crs)));
  };

  ASSERT_EQ(asks().size(), 1u);
  EXPECT_EQ(asks()[0].Need, std::vector<std::string>{dayID(0)});
  // The parts were planned from the announce at once: an answer asks on
  // without reading the log again, and without waiting for the pacing
  // budget, which only a request that is not set off by an answer needs.
  const int reads = t.peer.logReads;
  t.peer.budget = false;
  // The answer comes in two frames: the first asks on, the second does not.
  frame(asks()[0].Rid, {days[0][0], days[0][1]});
  ASSERT_EQ(asks().size(), 2u);
  EXPECT_EQ(asks()[1].Need, std::vector<std::string>{dayID(1)});
  frame(asks()[0].Rid, {days[0][2]});
  EXPECT_EQ(asks().size(), 2u);
  frame(asks()[1].Rid, days[1]);
  ASSERT_EQ(asks().size(), 3u);
  EXPECT_EQ(asks()[2].Need, std::vector<std::string>{dayID(2)});
  EXPECT_EQ(t.peer.logReads, reads);
  // The last part leaves nothing for later.
  frame(asks()[2].Rid, days[2]);
  EXPECT_EQ(asks().size(), 3u);
  EXPECT_EQ(t.peer.log[kChat].size(), 9u);
  EXPECT_EQ(t.rec->Brought(kChat), 9);
}

// While the answers to a plan come, the chase's history request would only
// read the whole log to announce it: it waits until the plan is answered or
// its answer is overdue.
TEST(Taking, AHistoryRequestWaitsWhileAPlanIsAnswered) {
  rig<fullPeer> t(kDefaultFrameBytes, /*eventBudget=*/1);
  std::vector<EventPtr> theirs;
  for (int d = 0; d < 3; ++d) theirs.push_back(events({{Sprintf("d%d", d), kMar1 + d * kDay, "M"}})[0]);
  VOX_ASSERT_OK(t.csa(csaFrom("did:vox:b", "device-b", stateOf(theirs), (kMar1 + 2 * kDay) / 1000)));
  ASSERT_EQ(t.peer.sent.size(), 1u);
  const int reads = t.peer.logReads;
  VOX_ASSERT_OK(t.rec->RequestHistory(kChat));
  EXPECT_EQ(t.peer.sent.size(), 1u);
  EXPECT_EQ(t.peer.logReads, reads);
  EXPECT_FALSE(t.rec->NothingToFetch(kChat));

  t.clock.Advance(kAnswerWindow);
  VOX_ASSERT_OK(t.rec->RequestHistory(kChat));
  EXPECT_EQ(t.peer.frames("CSA").size(), 1u);
  EXPECT_GE(t.peer.frames("CRQ").size(), 2u);
}

// The announcer shows its state again while the answer to the plan made
// against it is on its way: what is on its way is not asked twice.
TEST(Taking, AnAnnounceAgainDoesNotAskForWhatIsOnItsWay) {
  rig<fullPeer> t(kDefaultFrameBytes, /*eventBudget=*/4);
  std::vector<EventPtr> theirs;
  for (int d = 0; d < 3; ++d) {
    for (int i = 0; i < 3; ++i) {
      theirs.push_back(events({{Sprintf("d%d-%d", d, i), kMar1 + d * kDay + i, "M"}})[0]);
    }
  }
  const auto state = stateOf(theirs);
  VOX_ASSERT_OK(t.csa(csaFrom("did:vox:b", "device-b", state, (kMar1 + 2 * kDay) / 1000)));
  VOX_ASSERT_OK(t.csa(csaFrom("did:vox:b", "device-b", state, (kMar1 + 2 * kDay) / 1000 + 1)));
  const auto crqs = t.peer.frames("CRQ");
  ASSERT_EQ(crqs.size(), 2u);
  const std::string day0 = kChat + ":messages:2024-03-01:0";
  EXPECT_EQ(decodeCRQ(crqs[0]).value().Need, std::vector<std::string>{day0});
  EXPECT_EQ(decodeCRQ(crqs[1]).value().Need,
            std::vector<std::string>{kChat + ":messages:2024-03-02:0"});
  // Another device is asked for all of it.
  VOX_ASSERT_OK(t.csa(csaFrom("did:vox:b", "device-c", state, (kMar1 + 2 * kDay) / 1000)));
  ASSERT_EQ(t.peer.frames("CRQ").size(), 3u);
  EXPECT_EQ(decodeCRQ(t.peer.frames("CRQ")[2]).value().Need, std::vector<std::string>{day0});
}

// An announce that shows more parts missing than are planned ahead: the
// answer to the last planned request looks at the log for what is left,
// and asks for that.
TEST(Taking, PlansAheadAreBoundedAndTheRestIsAskedFromTheLog) {
  rig<fullPeer> t(kDefaultFrameBytes, /*eventBudget=*/1);
  const size_t days = Reconciler::kPlansQueued + 3;
  std::vector<EventPtr> theirs;
  std::vector<SyncRawEvent> evs;
  for (size_t d = 0; d < days; ++d) {
    const int64_t ts = kMar1 + static_cast<int64_t>(d) * kDay;
    evs.push_back(raw(Sprintf("e%d", d), ts, "M"));
    theirs.push_back(events({{evs.back().ID, ts, "M"}})[0]);
  }
  VOX_ASSERT_OK(t.csa(csaFrom("did:vox:b", "device-b", stateOf(theirs), evs.back().TS / 1000)));
  auto asks = [&] {
    std::vector<ChunkRequest> out;
    for (const auto& f : t.peer.frames("CRQ")) out.push_back(decodeCRQ(f).value());
    return out;
  };
  // Each request asks for one day; every answer brings its day.
  for (size_t i = 0; i < days; ++i) {
    const auto sent = asks();
    ASSERT_EQ(sent.size(), i + 1) << i;
    ASSERT_EQ(sent.back().Need.size(), 1u) << i;
    ChunkResponse crs = eventsAnswer({evs[i]});
    crs.Rid = sent.back().Rid;
    VOX_ASSERT_OK(t.csa(crsFrom(crs)));
  }
  EXPECT_EQ(asks().size(), days);
  EXPECT_EQ(t.peer.log[kChat].size(), days);
  // Planned from the announce, the answers asked on from the plan: the log
  // was read again only past the bound.
  EXPECT_LE(t.peer.logReads, 8);
}

TEST(Taking, AnswersOfOneChatAreTakenOneAtATime) {
  // While one answer is being ingested, another for the same chat waits;
  // one for another chat goes on.
  rig<fullPeer> t;
  std::mutex gate;
  std::unique_lock hold(gate);
  std::atomic<int> inIngest{0};
  t.peer.onIngest = [&](const std::string& chat) {
    if (chat != kChat) return;
    ++inIngest;
    std::lock_guard wait(gate);
  };
  std::thread first([&] { (void)t.csa(crsFrom(eventsAnswer({raw("a", kMar1, "M")}))); });
  while (inIngest.load() == 0) std::this_thread::yield();
  std::atomic<bool> secondDone{false};
  std::thread second([&] {
    (void)t.csa(crsFrom(eventsAnswer({raw("b", kMar1 + 1, "M")})));
    secondDone = true;
  });
  VOX_ASSERT_OK(
      t.rec->Handle("other:chat", crsFrom(eventsAnswer({raw("o", kMar1, "M", "other:chat")}))));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(inIngest.load(), 1);
  EXPECT_FALSE(secondDone.load());
  hold.unlock();
  first.join();
  second.join();
  EXPECT_EQ(loggedIDs(t.peer), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace vox::sync
