#include <gtest/gtest.h>

#include "base/log.h"
#include "base/test_ok.h"
#include "crypto/crypto.h"
#include "sync/testing_rig.h"

namespace vox::sync {
namespace VOX_FILE_LOCAL {

using namespace std::chrono_literals;
using namespace testing;

const std::string kTag = "00112233aabbccdd";

// A request of device-b as the node hands it over.
json::Value crqFrom(ChunkRequest crq) {
  crq.T = "CRQ";
  if (crq.S.empty()) crq.S = "did:vox:b";
  if (crq.D.empty()) crq.D = "device-b";
  if (crq.Rid.empty()) crq.Rid = "0123456789abcdef0123456789abcdef";
  json::Value v = toMap(crq);
  v.Set("verified", true);
  return v;
}

ChunkRequest sinceRequest(int64_t sinceMS, std::string mt = kTag) {
  ChunkRequest crq;
  crq.Since = sinceMS;
  crq.Mt = std::move(mt);
  return crq;
}

std::vector<ChunkResponse> answers(const fakePeer& p) {
  std::vector<ChunkResponse> out;
  for (const auto& f : p.frames("CRS")) {
    auto crs = decodeCRS(f);
    EXPECT_TRUE(crs.ok());
    if (crs.ok()) out.push_back(*crs);
  }
  return out;
}

std::vector<std::string> idsOf(const std::vector<SyncRawEvent>& events) {
  std::vector<std::string> ids;
  for (const auto& e : events) ids.push_back(e.ID);
  return ids;
}

TEST(Serving, RequestFingerprint) {
  ChunkRequest crq;
  crq.Need = {"x"};
  EXPECT_EQ(Reconciler::serveFingerprint({5, 100}, crq),
            "2101b6dae8e1a14a2cf252d19fffcdf73c38493910a572aa3c6ebe0ee3ec5891");
  // Order of ids and hours does not matter; the rid, tag and state parts
  // are not part of it.
  ChunkRequest a;
  a.Need = {"n2", "n1"};
  a.Dd = {{"messages", "2024-03-01", {"b", "a"}, {"10", "09"}, 5, "ids"}};
  ChunkRequest b = a;
  b.Need = {"n1", "n2"};
  b.Dd[0].IDs = {"a", "b"};
  b.Dd[0].Hrs = {"09", "10"};
  b.Rid = "other";
  b.Mt = "tag";
  b.Sids = {"s"};
  EXPECT_EQ(Reconciler::serveFingerprint({1, 2}, a), Reconciler::serveFingerprint({1, 2}, b));
  EXPECT_EQ(crypto::SHA256Hex("1|2|||n1,n2|since=0|dd=1;messages/2024-03-01/09+10/a+b/after=5/ids"),
            Reconciler::serveFingerprint({1, 2}, a));
  EXPECT_NE(Reconciler::serveFingerprint({1, 3}, a), Reconciler::serveFingerprint({1, 2}, a));
}

TEST(Serving, CollectsWhatWasAsked) {
  const std::string day = "2024-03-01";
  const int64_t nine = kMar1 + 9 * kHour;
  const int64_t kLate = kMar1 + 5 * kDay;
  struct row {
    std::string name;
    ChunkRequest crq;
    // Per frame item: chunk ids, answers as "st:d:ids|events", loose ids.
    std::vector<std::string> chunks;
    std::vector<std::string> dd;
    std::vector<std::string> loose;
  };
  auto need = [](std::vector<std::string> ids, std::vector<std::string> conf = {}) {
    ChunkRequest c;
    c.Need = std::move(ids);
    c.Conflicts = std::move(conf);
    return c;
  };
  auto drill = [](std::vector<ChunkDrillDownRequest> dd) {
    ChunkRequest c;
    c.Dd = std::move(dd);
    return c;
  };
  const row rows[] = {
      {"one chunk per group, the number named carried",
       need({"messages:" + day + ":7", kChat + ":messages:" + day + ":0"}),
       {kChat + ":messages:" + day + ":7"},
       {},
       {}},
      {"conf served like need; a group without events gives none",
       need({}, {kChat + ":membership:" + day + ":0", kChat + ":media:" + day + ":0"}),
       {kChat + ":membership:" + day + ":0"},
       {},
       {}},
      {"ids that name no chunk are skipped",
       need({"messages", "messages:" + day + ":x", "x:notes:" + day + ":0"}),
       {},
       {},
       {}},
      {"hours as ids, sorted",
       drill({{"messages", day, {}, {"09"}, 0, "ids"}}),
       {},
       {"messages:" + day + ":m9a,m9b,m9c|"},
       {}},
      {"hours as events, after honoured",
       drill({{"messages", day, {}, {"09", "10"}, nine, ""}}),
       {},
       {"messages:" + day + ":|m9c,m10"},
       {}},
      {"events by id, in group order",
       drill({{"messages", day, {"m10", "m0", "absent"}, {}, 0, ""},
              {"media", day, {"m0"}, {}, 0, ""}}),
       {},
       {"messages:" + day + ":|m0,m10"},
       {}},
      // "since" takes events from the millisecond after it on; they go in
      // stream order, membership first.
      {"since boundary", sinceRequest(kLate / 1000), {}, {}, {"s2000", "s1000"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    rig<fullPeer> t;
    t.own({{"m0", kMar1, "M"},
           {"m9b", nine, "M"},
           {"m9a", nine, "M"},
           {"m9c", nine + 1, "M"},
           {"m10", kMar1 + 10 * kHour, "M"},
           {"j", kMar1 + 5, "J"},
           {"s999", kLate + 999, "M"},
           {"s1000", kLate + 1000, "M"},
           {"s2000", kLate + 2000, "J"}});
    ChunkRequest crq = r.crq;
    crq.Mt = kTag;
    VOX_ASSERT_OK(t.csa(crqFrom(crq)));
    auto got = answers(t.peer);
    if (r.chunks.empty() && r.dd.empty() && r.loose.empty()) {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].Why, "nothing");
      continue;
    }
    ASSERT_EQ(got.size(), 1u);
    std::vector<std::string> chunkIDs, dd;
    for (const auto& c : got[0].Chunks) chunkIDs.push_back(c.ID);
    for (const auto& a : got[0].Dd) {
      std::string ids, evs;
      for (const auto& id : a.IDs) ids += (ids.empty() ? "" : ",") + id;
      for (const auto& e : a.Events) evs += (evs.empty() ? "" : ",") + e.ID;
      dd.push_back(a.St + ":" + a.D + ":" + ids + "|" + evs);
    }
    EXPECT_EQ(chunkIDs, r.chunks);
    EXPECT_EQ(dd, r.dd);
    EXPECT_EQ(idsOf(got[0].Events), r.loose);
    EXPECT_FALSE(got[0].More);
  }
}

TEST(Serving, AnswerFramesCarryTheRidTheTagAndRawEvents) {
  rig<fullPeer> t;
  t.own({{"m0", kMar1, "M"}, {"j", kMar1 + 5, "J"}});
  ChunkRequest crq;
  crq.Need = {kChat + ":messages:2024-03-01:0"};
  crq.Dd = {{"messages", "2024-03-01", {}, {"00"}, 0, "ids"}};
  crq.Mt = kTag;
  VOX_ASSERT_OK(t.csa(crqFrom(crq)));
  ASSERT_EQ(t.peer.sent.size(), 1u);
  EXPECT_EQ(t.peer.sent[0].kind, "crs");
  const json::Value& f = t.peer.sent[0].fields;
  EXPECT_EQ(f.GetString("rt"), kTag);
  EXPECT_EQ(f.GetString("rid"), "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(f.GetString("D"), "device-self");
  EXPECT_EQ(f.Find("more"), nullptr);
  // A want-ids answer still writes its events, empty.
  EXPECT_EQ(*json::Marshal(f.Get("dd")),
            R"([{"st":"messages","d":"2024-03-01","events":[],"ids":["m0"]}])");
  auto got = answers(t.peer);
  ASSERT_EQ(got.at(0).Chunks.size(), 1u);
  const ChunkData& c = got[0].Chunks[0];
  EXPECT_EQ(c, BuildChunkData(kChat, "messages", "2024-03-01", 0, std::nullopt,
                              GroupByStreamAndDate(*t.peer.Events(kChat))["messages:2024-03-01"]));
  EXPECT_EQ(c.Events.at(0).Env, t.peer.log[kChat][0]->Envelope);
  EXPECT_EQ(c.Events.at(0).St, "messages");
}

TEST(Serving, ChunksGoWholeAndTheRestIsCutToTheEventBudget) {
  // 2,990 chunk events leave 10 for the drill-down answers: the first of
  // 20 events is cut to 10, the second and every "since" event dropped.
  rig<fullPeer> t;
  for (int i = 0; i < 2990; ++i) t.peer.add(kChat, "c" + std::to_string(i), kMar1 + i, "M");
  const int64_t mar2 = kMar1 + kDay;
  for (int i = 0; i < 20; ++i) t.peer.add(kChat, "d" + std::to_string(100 + i), mar2 + i, "M");
  for (int i = 0; i < 5; ++i) t.peer.add(kChat, "r" + std::to_string(i), mar2 + i, "RX");
  ChunkRequest crq;
  crq.Need = {kChat + ":messages:2024-03-01:0"};
  crq.Dd = {{"messages", "2024-03-02", {}, {"00"}, 0, ""},
            {"reactions", "2024-03-02", {}, {"00"}, 0, ""}};
  crq.Since = mar2 / 1000 - 1;
  VOX_ASSERT_OK(t.csa(crqFrom(crq)));
  auto got = answers(t.peer);
  ASSERT_FALSE(got.empty());
  size_t chunkEvents = 0;
  std::vector<ChunkDrillDownResponse> dd;
  for (size_t i = 0; i < got.size(); ++i) {
    for (const auto& c : got[i].Chunks) chunkEvents += c.Events.size();
    dd.insert(dd.end(), got[i].Dd.begin(), got[i].Dd.end());
    EXPECT_TRUE(got[i].Events.empty());
    EXPECT_EQ(got[i].More, i + 1 == got.size());
  }
  EXPECT_EQ(chunkEvents, 2990u);
  ASSERT_EQ(dd.size(), 1u);
  EXPECT_EQ(idsOf(dd[0].Events).back(), "d109");
  EXPECT_EQ(dd[0].Events.size(), 10u);

  // Chunks alone past the budget: chunks still whole, nothing else, "more".
  rig<fullPeer> u(kDefaultFrameBytes, 3);
  for (int i = 0; i < 5; ++i) u.peer.add(kChat, "c" + std::to_string(i), kMar1 + i, "M");
  crq.Dd = {{"messages", "2024-03-01", {"c1"}, {}, 0, ""}};
  crq.Since = 0;
  VOX_ASSERT_OK(u.csa(crqFrom(crq)));
  got = answers(u.peer);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Chunks.at(0).Events.size(), 5u);
  EXPECT_TRUE(got[0].Dd.empty());
  EXPECT_TRUE(got[0].More);

  // An answer listing ids only stays while any budget is left; one dropped
  // whole still says "more".
  rig<fullPeer> w(kDefaultFrameBytes, 2);
  w.own({{"a", kMar1, "M"}, {"b", kMar1 + 1, "M"}, {"r", kMar1, "RX"}});
  ChunkRequest lists;
  lists.Dd = {{"messages", "2024-03-01", {}, {"00"}, 0, "ids"},
              {"messages", "2024-03-01", {"a", "b"}, {}, 0, ""},
              {"reactions", "2024-03-01", {}, {"00"}, 0, "ids"}};
  VOX_ASSERT_OK(w.csa(crqFrom(lists)));
  got = answers(w.peer);
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0].Dd.size(), 2u);
  EXPECT_EQ(got[0].Dd[0].IDs, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(idsOf(got[0].Dd[1].Events), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(got[0].More);
}

TEST(Serving, SinceKeepsTheOldestAcrossGroupsWhenCut) {
  rig<fullPeer> t(kDefaultFrameBytes, 3);
  t.own({{"m2", kMar1 + 2, "M"},
         {"j1", kMar1 + 1, "J"},
         {"r3", kMar1 + 3, "RX"},
         {"m4", kMar1 + 4, "M"},
         {"old", kMar1 - kDay, "M"}});
  VOX_ASSERT_OK(t.csa(crqFrom(sinceRequest(kMar1 / 1000 - 1))));
  auto got = answers(t.peer);
  ASSERT_EQ(got.size(), 1u);
  // Sorted by stream within the frame, but the three kept are the oldest.
  EXPECT_EQ(idsOf(got[0].Events), (std::vector<std::string>{"j1", "m2", "r3"}));
  EXPECT_EQ(got[0].Events[0].St, "membership");
  EXPECT_TRUE(got[0].More);
}

TEST(Serving, NothingToGiveIsToldOnlyToAskersWithATag) {
  for (const std::string& mt : {kTag, std::string()}) {
    SCOPED_TRACE(mt.empty() ? "no tag" : "tag");
    rig<fullPeer> t;
    t.own({{"m0", kMar1, "M"}});
    log::CaptureSink logs;
    VOX_ASSERT_OK(t.csa(crqFrom(sinceRequest(kMar1 / 1000, mt))));
    EXPECT_TRUE(logged(logs, "реконсиляция: отдавать нечего"));
    if (mt.empty()) {
      EXPECT_TRUE(t.peer.sent.empty());
      continue;
    }
    ASSERT_EQ(t.peer.sent.size(), 1u);
    EXPECT_EQ(*json::Marshal(t.peer.sent[0].fields),
              R"({"T":"CRS","S":"did:vox:self","D":"device-self",)"
              R"("rid":"0123456789abcdef0123456789abcdef","chunks":[],"why":"nothing",)"
              R"("rt":"00112233aabbccdd"})");
  }
}

TEST(Serving, RepeatsCoolDownWithOneRefusalPerPeriod) {
  struct step {
    std::chrono::seconds after;
    std::string outcome;  // "served", "cool <ms>", "quiet"
  };
  const std::vector<step> steps = {
      {0s, "served"},       {0s, "served"},     {5s, "cool 5000"},    {1s, "quiet"},
      {4s, "served"},       {1s, "cool 59000"}, {58s, "quiet"},       {1s, "served"},
      {299s, "cool 1000"},  {1s, "served"},     {1199s, "cool 1000"}, {1s, "served"},
      {1s, "cool 1199000"},
  };
  rig<fullPeer> t;
  t.own({{"m0", kMar1, "M"}});
  const json::Value crq = crqFrom(sinceRequest(kMar1 / 1000 - 1));
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    t.clock.Advance(steps[i].after);
    t.peer.sent.clear();
    VOX_ASSERT_OK(t.csa(crq));
    auto got = answers(t.peer);
    if (steps[i].outcome == "served") {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].Events.size(), 1u);
    } else if (steps[i].outcome == "quiet") {
      EXPECT_TRUE(got.empty());
    } else {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].Why, "cool");
      EXPECT_EQ("cool " + std::to_string(got[0].WaitMs), steps[i].outcome);
      EXPECT_EQ(t.peer.sent[0].fields.GetString("rt"), kTag);
    }
  }

  // A changed history or another request starts over.
  t.peer.sent.clear();
  VOX_ASSERT_OK(t.csa(crqFrom(sinceRequest(kMar1 / 1000 - 2))));
  ChunkRequest otherDevice = sinceRequest(kMar1 / 1000 - 1);
  otherDevice.D = "device-c";
  VOX_ASSERT_OK(t.csa(crqFrom(otherDevice)));
  t.own({{"m1", kMar1 + 1, "M"}});
  VOX_ASSERT_OK(t.csa(crq));
  auto got = answers(t.peer);
  ASSERT_EQ(got.size(), 3u);
  for (const auto& a : got) EXPECT_TRUE(a.Why.empty());

  // An asker without a tag is cooled without being told.
  rig<fullPeer> u;
  u.own({{"m0", kMar1, "M"}});
  const json::Value untagged = crqFrom(sinceRequest(kMar1 / 1000 - 1, ""));
  for (int i = 0; i < 3; ++i) VOX_ASSERT_OK(u.csa(untagged));
  EXPECT_EQ(answers(u.peer).size(), 2u);
}

TEST(Serving, GateAndStatePartsComeFirst) {
  // A refused asker gets nothing, not even "nothing".
  rig<fullPeer> t;
  t.peer.mayServe = false;
  ChunkRequest crq = sinceRequest(1);
  crq.Sids = {"s1"};
  VOX_ASSERT_OK(t.csa(crqFrom(crq)));
  EXPECT_TRUE(t.peer.sent.empty());

  // State parts alone: answered by the collection side, no history read,
  // no history cooldown, no refusal; the same listing once per repeat.
  rig<fullPeer> u;
  u.peer.partitions["k"] = {{3, {"b", "a"}}};
  ChunkRequest state;
  state.Sneed = {"k"};
  state.Mt = kTag;
  log::CaptureSink logs;
  for (int i = 0; i < 3; ++i) {
    VOX_ASSERT_OK(u.csa(crqFrom(state)));
    u.clock.Advance(Reconciler::kStateListingRepeat);
  }
  EXPECT_FALSE(logged(logs, "реконсиляция: просят"));
  auto got = answers(u.peer);
  ASSERT_EQ(got.size(), 3u);
  for (const auto& a : got) {
    EXPECT_TRUE(a.Why.empty());
    EXPECT_EQ(a.Spl.at("k").at("3"), (std::vector<std::string>{"a", "b"}));
  }

  // With history asked as well, both are answered.
  u.peer.sent.clear();
  u.own({{"m0", kMar1, "M"}});
  state.Since = kMar1 / 1000 - 1;
  VOX_ASSERT_OK(u.csa(crqFrom(state)));
  got = answers(u.peer);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].Events.size(), 1u);

  // Failures of the log are returned and send nothing more.
  rig<fullPeer> w;
  w.peer.markErr = Error::New("mark unreadable");
  EXPECT_EQ(w.csa(crqFrom(sinceRequest(1))).text(), "mark unreadable");
  w.peer.markErr = {};
  w.peer.eventsErr = Error::New("log unreadable");
  EXPECT_EQ(w.csa(crqFrom(sinceRequest(1))).text(), "log unreadable");
  EXPECT_TRUE(w.peer.sent.empty());
}

TEST(Serving, PackingKeepsFramesWithinTheBudget) {
  constexpr int64_t kLimit = 4096;
  rig<fullPeer> t(kLimit);
  const std::string body(300, 'x');
  // A calls chunk named first goes after the messages chunk; a messages
  // chunk and a drill-down answer too large for any frame go as events; one
  // event too large for any frame goes alone.
  t.peer.add(kChat, "call", kMar1, "CO", body);
  for (int i = 0; i < 20; ++i) {
    t.peer.add(kChat, "big" + std::to_string(i), kMar1 + kDay + i, "M", body);
  }
  t.peer.add(kChat, "small", kMar1 + 2 * kDay, "M", body);
  t.peer.add(kChat, "fa1", kMar1 + 2 * kDay, "FA", body);
  for (int i = 0; i < 12; ++i) {
    t.peer.add(kChat, "file" + std::to_string(i), kMar1 + 2 * kDay + 1 + i, "FA", body);
  }
  t.peer.add(kChat, "huge", kMar1 + 3 * kDay, "RX", std::string(5000, '<'));
  t.peer.add(kChat, "tail", kMar1 + 3 * kDay + 1, "M", body);
  ChunkRequest crq;
  crq.Need = {kChat + ":calls:2024-03-01:0", kChat + ":messages:2024-03-02:0",
              kChat + ":messages:2024-03-03:0"};
  crq.Dd = {{"media",
             "2024-03-03",
             {"file0", "file1", "file2", "file3", "file4", "file5", "file6", "file7", "file8",
              "file9", "file10", "file11"},
             {},
             0,
             ""},
            {"media", "2024-03-03", {"fa1"}, {}, 0, ""}};
  crq.Since = (kMar1 + 3 * kDay) / 1000 - 1;
  crq.Mt = kTag;
  log::CaptureSink logs;
  VOX_ASSERT_OK(t.csa(crqFrom(crq)));
  EXPECT_TRUE(logged(logs, "реконсиляция: чанк больше кадра, отдаю событиями"));
  EXPECT_TRUE(logged(logs, "реконсиляция: событие больше предела кадра"));

  std::vector<std::string> order;
  for (size_t i = 0; i < t.peer.sent.size(); ++i) {
    SCOPED_TRACE(i);
    const json::Value& f = t.peer.sent[i].fields;
    EXPECT_EQ(f.GetString("rid"), "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(f.GetString("rt"), kTag);
    EXPECT_EQ(f.Find("more"), nullptr);  // nothing was cut
    auto crs = decodeCRS(f);
    VOX_ASSERT_OK(crs);
    EXPECT_FALSE(crs->Chunks.empty() && crs->Dd.empty() && crs->Events.empty());
    bool holdsHuge = false;
    for (const auto& c : crs->Chunks) order.push_back(c.ID);
    for (const auto& a : crs->Dd) order.push_back("dd:" + idsOf(a.Events).at(0));
    for (const auto& e : crs->Events) {
      order.push_back(e.ID);
      holdsHuge |= e.ID == "huge";
    }
    if (holdsHuge) {
      EXPECT_EQ(crs->Events.size(), 1u);
    } else {
      json::Value sent = f;
      sent.Erase("rt");
      EXPECT_LE(static_cast<int64_t>(json::Marshal(sent)->size()), kLimit);
    }
  }
  std::set<std::string> want = {kChat + ":messages:2024-03-03:0", kChat + ":calls:2024-03-01:0",
                                "tail", "huge", "dd:fa1"};
  for (int i = 0; i < 12; ++i) want.insert("file" + std::to_string(i));
  for (int i = 0; i < 20; ++i) want.insert("big" + std::to_string(i));
  EXPECT_EQ(order.size(), want.size());
  EXPECT_EQ(std::set<std::string>(order.begin(), order.end()), want);
  auto pos = [&](const std::string& id) { return std::find(order.begin(), order.end(), id); };
  // The oversize chunk's events go as they come, ahead of the chunks after
  // it; chunks and events each go in stream order.
  EXPECT_LT(pos("big19"), pos(kChat + ":calls:2024-03-01:0"));
  EXPECT_LT(pos(kChat + ":messages:2024-03-03:0"), pos(kChat + ":calls:2024-03-01:0"));
  EXPECT_LT(pos("tail"), pos("huge"));
}

TEST(Serving, AnnounceDrillDownsAreAnsweredUnasked) {
  const std::string day = "2024-03-01";
  rig<fullPeer> t;
  t.own({{"a", kMar1, "M"}, {"b", kMar1 + 1, "M"}, {"j", kMar1, "J"}});
  // Theirs: "a" only in messages, membership equal.
  const auto theirs = events({{"a", kMar1, "M"}, {"j", kMar1, "J"}});
  const auto groups = GroupByStreamAndDate(theirs);
  VOX_ASSERT_OK(t.csa(
      csaFrom("did:vox:b", "device-b", stateOf(theirs), kMar1 / 1000, BuildDrillDown(groups))));
  auto got = answers(t.peer);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Rid, "");
  EXPECT_EQ(t.peer.frames("CRS")[0].Find("rt"), nullptr);
  ASSERT_EQ(got[0].Dd.size(), 1u);
  EXPECT_EQ(idsOf(got[0].Dd[0].Events), std::vector<std::string>{"b"});
  EXPECT_TRUE(t.peer.frames("CSA").empty());  // answered instead of re-announcing

  // Hours: an hour the announcer lacks within the budget is sent; one above
  // it, or one the announcer holds in part, is left for it to ask by ids.
  rig<fullPeer> u(kDefaultFrameBytes, 3);
  u.own({{"h1a", kMar1 + kHour, "M"},
         {"h1b", kMar1 + kHour + 1, "M"},
         {"h2a", kMar1 + 2 * kHour, "M"},
         {"h2b", kMar1 + 2 * kHour + 1, "M"},
         {"h2c", kMar1 + 2 * kHour + 2, "M"},
         {"h2d", kMar1 + 2 * kHour + 3, "M"}});
  ChunkDrillDown hours{"messages", day, "hours", 1, kMar1 + kHour, {}};
  hours.Data.Hrs = {{"02", {1, "x"}}};
  ChatChunkState remote = BuildChatChunkState({});
  remote["messages"][day + ":0"] = {"x", 1};
  // The announcer holds something of hour 3: hour 1 is older than that.
  const int64_t lt = (kMar1 + 3 * kHour) / 1000;
  VOX_ASSERT_OK(u.csa(csaFrom("did:vox:b", "device-b", remote, lt, {hours})));
  got = answers(u.peer);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(idsOf(got[0].Dd.at(0).Events), (std::vector<std::string>{"h1a", "h1b"}));
  EXPECT_FALSE(got[0].More);
  // What is newer than all the announcer holds comes with its own "since"
  // request, not unasked.
  rig<fullPeer> newer(kDefaultFrameBytes, 3);
  newer.own({{"h1a", kMar1 + kHour, "M"}, {"h1b", kMar1 + kHour + 2000, "M"}});
  VOX_ASSERT_OK(
      newer.csa(csaFrom("did:vox:b", "device-b", remote, (kMar1 + kHour) / 1000, {hours})));
  got = answers(newer.peer);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(idsOf(got[0].Dd.at(0).Events), (std::vector<std::string>{"h1a"}));
  rig<fullPeer> part(kDefaultFrameBytes, 3);
  part.own({{"h1a", kMar1 + kHour, "M"}, {"h1b", kMar1 + kHour + 1, "M"}});
  ChunkDrillDown held = hours;
  held.Data.Hrs = {{"01", {1, "x"}}};
  VOX_ASSERT_OK(part.csa(csaFrom("did:vox:b", "device-b", remote, kMar1 / 1000, {held})));
  EXPECT_TRUE(answers(part.peer).empty());

  // Cut to the budget, with "more".
  rig<fullPeer> w(kDefaultFrameBytes, 1);
  w.own({{"a", kMar1, "M"}, {"b", kMar1 + 1, "M"}});
  ChunkDrillDown none{"messages", day, "ids", 0, 0, {}};
  VOX_ASSERT_OK(w.csa(csaFrom("did:vox:b", "device-b", remote, kMar1 / 1000, {none})));
  got = answers(w.peer);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(idsOf(got[0].Dd.at(0).Events), std::vector<std::string>{"a"});
  EXPECT_TRUE(got[0].More);
}

// A device id is the sender's own word: requests and announces that name a
// fresh one each time are paced as one asker, and the marks kept for
// askers stay bounded however many there are.
// A peer catching up asks one part after another of a log that does not
// change meanwhile: the log is read once for them, again once it changed or
// the read grew old, and kept for a few chats only.
TEST(Serving, OneLogReadServesTheRequestsOfOneHistory) {
  rig<fullPeer> t;
  t.own({{"e1", kMar1, "M"}, {"e2", kMar1 + kDay, "M"}});
  auto ask = [&](const std::string& chat, int64_t sinceMS) {
    VOX_ASSERT_OK(t.rec->Handle(chat, crqFrom(sinceRequest(sinceMS))));
  };
  ask(kChat, 1);
  ask(kChat, 2);
  VOX_ASSERT_OK(t.rec->Announce(kChat));
  EXPECT_EQ(t.peer.logReads, 1);
  EXPECT_EQ(answers(t.peer).size(), 2u);

  t.own({{"e3", kMar1 + 2 * kDay, "M"}});
  ask(kChat, 3);
  EXPECT_EQ(t.peer.logReads, 2);
  EXPECT_EQ(answers(t.peer).back().Events.size(), 3u);  // the new envelope is served

  t.clock.Advance(Reconciler::kGroupsFresh);
  ask(kChat, 4);
  EXPECT_EQ(t.peer.logReads, 3);

  // Other chats push the one read longest ago out.
  for (int i = 0; i < 3; ++i) {
    const std::string other = kChat + "-" + std::to_string(i);
    t.peer.add(other, "x" + std::to_string(i), kMar1, "M");
    ask(other, 1);
  }
  EXPECT_EQ(t.rec->TEST_groupsKept(), Reconciler::kGroupsKept);
  ask(kChat, 5);
  EXPECT_EQ(t.peer.logReads, 7);

  // A grouped log of a large chat is big: once it grew old, the next call
  // of any kind lets it go, not only the next read of a log.
  t.clock.Advance(Reconciler::kGroupsFresh);
  EXPECT_FALSE(t.rec->NothingToFetch(kChat));
  EXPECT_EQ(t.rec->TEST_groupsKept(), 0u);
}

TEST(Serving, FreshDeviceIdsBuyNoFreshAnswers) {
  constexpr int kRepeats = 10;
  const std::string day = "2024-03-01";
  auto devices = [](int i) { return "device-" + std::to_string(i); };

  // The same request: served, served (the first repeat is free), then one
  // "cool" refusal and silence.
  rig<fullPeer> t;
  t.own({{"m0", kMar1, "M"}});
  for (int i = 0; i < kRepeats; ++i) {
    ChunkRequest crq = sinceRequest(kMar1 / 1000 - 1);
    crq.D = devices(i);
    VOX_ASSERT_OK(t.csa(crqFrom(crq)));
  }
  int served = 0, cool = 0;
  for (const auto& a : answers(t.peer)) (a.Why.empty() ? served : cool)++;
  EXPECT_EQ(served, 2);
  EXPECT_EQ(cool, 1);

  // The same announce with drill-downs: answered twice.
  rig<fullPeer> u;
  u.own({{"a", kMar1, "M"}, {"b", kMar1 + 1, "M"}});
  const auto theirs = events({{"a", kMar1, "M"}});
  for (int i = 0; i < kRepeats; ++i) {
    VOX_ASSERT_OK(u.csa(csaFrom("did:vox:b", devices(i), stateOf(theirs), kMar1 / 1000,
                                BuildDrillDown(GroupByStreamAndDate(theirs)))));
  }
  EXPECT_EQ(answers(u.peer).size(), 2u);

  // An empty state: re-announced twice, not once per announce.
  rig<fullPeer> v;
  v.own({{"a", kMar1, "M"}});
  for (int i = 0; i < kRepeats; ++i) {
    VOX_ASSERT_OK(v.csa(csaFrom("did:vox:b", devices(i), stateOf({}), 0)));
  }
  EXPECT_EQ(v.peer.frames("CSA").size(), 2u);
  // Another sender is paced on its own.
  VOX_ASSERT_OK(v.csa(csaFrom("did:vox:c", "device-c", stateOf({}), 0)));
  EXPECT_EQ(v.peer.frames("CSA").size(), 3u);

  // Thousands of askers and announcers leave a bounded number of marks.
  rig<fullPeer> w;
  w.own({{"a", kMar1, "M"}, {"b", kMar1 + kDay, "M"}});
  const auto behind = events({{"a", kMar1, "M"}, {"z", kMar1 + 2 * kDay, "M"}});
  for (int i = 0; i < 2000; ++i) {
    ChunkRequest crq = sinceRequest(kMar1 / 1000 - 1);
    crq.S = "did:vox:asker" + std::to_string(i);
    VOX_ASSERT_OK(w.csa(crqFrom(crq)));
    VOX_ASSERT_OK(w.csa(csaFrom("did:vox:b", devices(i), stateOf(behind), kMar1 / 1000 + 2 * kDay / 1000)));
    VOX_ASSERT_OK(w.csa(csaFrom("did:vox:announcer" + std::to_string(i), "device-x",
                                stateOf(events({{"b", kMar1 + kDay, "M"}})),
                                (kMar1 + kDay) / 1000)));
  }
  EXPECT_LE(w.rec->TEST_reannounceMarks(), Reconciler::kPeerMarksKept);
  EXPECT_LE(w.rec->TEST_reannounceMarks(), Reconciler::kPeerMarksKept);
  // A few re-announces, however many DIDs announce.
  EXPECT_EQ(w.peer.frames("CSA").size(), Reconciler::kReannouncesPerGap);
  EXPECT_LE(w.rec->TEST_servedMarks(), Reconciler::kPeerMarksKept);
  EXPECT_LE(w.rec->TEST_askedMarks(), Reconciler::kPeerMarksKept);
  EXPECT_GT(w.rec->TEST_askedMarks(), 0u);
}

// A log kept by days answers a request naming its groups over and over,
// and an announce drilling into them over and over, reading each day once:
// the repeats a stranger writes into one frame cost no further reads.
TEST(Serving, GroupsNamedOverAndOverAreReadOnce) {
  using keptFull = peerWith<paced, tagged, tailing, knowing, grouping, stating, dayKept>;
  rig<keptFull> t;
  for (int d = 0; d < 6; ++d) {
    for (int i = 0; i < 3; ++i) {
      t.peer.add(kChat, "d" + std::to_string(d) + "-" + std::to_string(i), kMar1 + d * kDay + i, "M");
    }
  }
  VOX_ASSERT_OK(t.rec->Announce(kChat));
  t.peer.sent.clear();
  t.peer.daysRead = 0;
  auto dayName = [](int d) { return UTCDateForMicros(kMar1 + d * kDay); };
  ChunkRequest repeated;
  for (int round = 0; round < 500; ++round) {
    for (int d = 0; d < 6; ++d) repeated.Dd.push_back({"messages", dayName(d), {}, {"00"}, 0, ""});
  }
  VOX_ASSERT_OK(t.csa(crqFrom(repeated)));
  EXPECT_LE(t.peer.daysRead, 6);
  EXPECT_FALSE(t.peer.sent.empty());

  // The same groups drilled into by an announce that lacks them all.
  t.peer.sent.clear();
  t.peer.daysRead = 0;
  std::vector<ChunkDrillDown> dd;
  for (int round = 0; round < 500; ++round) {
    for (int d = 0; d < 6; ++d) dd.push_back({"messages", dayName(d), "ids", 1, kMar1, {{"x"}, {}, {}}});
  }
  VOX_ASSERT_OK(t.csa(csaFrom("did:vox:b", "device-b", {}, (kMar1 + 7 * kDay) / 1000, dd)));
  EXPECT_LE(t.peer.daysRead, 6);
}

}  // namespace
}  // namespace vox::sync
