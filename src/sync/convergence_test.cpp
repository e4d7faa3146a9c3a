// Two devices reconcile one chat in process: each reconciler's frames go to
// the other through the admission rules the node applies to sync frames,
// and the harness plays the node's history chase.
#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <set>

#include "base/log.h"
#include "base/test_ok.h"
#include "sync/testing_rig.h"

namespace vox::sync {
namespace VOX_FILE_LOCAL {

using namespace std::chrono_literals;
using namespace testing;

using nodePeer = peerWith<knowing, grouping, tagged>;
// The node's peer over a log that keeps its days.
using keptPeer = peerWith<knowing, grouping, tagged, dayKept>;

template <class P>
struct deviceOf {
  std::string name;
  P peer;
  std::unique_ptr<Reconciler> rec;
};
using device = deviceOf<nodePeer>;

// What the node's receive path does with a sync frame before the
// reconciler sees it.
struct admission {
  int wrongTag = 0;
  int outsideWindow = 0;
  int handled = 0;
};

template <class P>
class twoDevicesOf {
 public:
  using device = deviceOf<P>;
  struct frame {
    device* to;
    std::string chat;
    json::Value fields;
    std::string kind;
  };

  twoDevicesOf() {
    a_.name = "a";
    b_.name = "b";
    for (device* d : {&a_, &b_}) {
      d->peer.did = "did:vox:" + d->name;
      d->peer.device = "device-" + d->name;
      d->peer.tag = d->name == "a" ? "aaaaaaaaaaaaaaaa" : "bbbbbbbbbbbbbbbb";
      d->peer.keepSent = false;
      d->peer.trackReceived = true;
      device* other = d == &a_ ? &b_ : &a_;
      d->peer.onPublish = [this, other](const published& p) {
        queue_.push_back({other, p.chat, p.fields, p.kind});
      };
    }
    restart();
  }

  // Both reconcilers made afresh, as a node's start makes it: their marks
  // go, the logs stay.
  void restart() {
    for (device* d : {&a_, &b_}) {
      engine::ReconcilerConfig cfg;
      cfg.peer = &d->peer;
      cfg.MaxFrameBytes = kDefaultFrameBytes;
      d->rec = std::make_unique<Reconciler>(cfg, clock_.AsSource());
    }
  }

  device& a() { return a_; }
  device& b() { return b_; }
  testclock::Fake& clock() { return clock_; }
  const admission& admitted() const { return admitted_; }

  // Delivers frames until none is left; false when they never stop.
  bool drain() {
    for (int n = 0; n < 100000; ++n) {
      if (queue_.empty()) return true;
      frame f = std::move(queue_.front());
      queue_.pop_front();
      deliver(std::move(f));
    }
    return false;
  }

  // Runs until no frame moves: frames are delivered, and after every quiet
  // spell the clock moves past the re-announce throttle and each side still
  // chasing asks again, until the chase of both ends (a peer confirmed the
  // chat in sync, or had nothing to give). False when the chase does not
  // end within the bound.
  bool run(const std::string& chat, int rounds = 60) {
    const TimePoint start = clock_.Now();
    for (int round = 0; round < rounds; ++round) {
      if (!drain()) return false;
      bool chasing = false;
      clock_.Advance(11s);
      for (device* d : {&a_, &b_}) {
        if (d->rec->InSyncSince(chat) > start || d->rec->NothingToFetch(chat)) continue;
        chasing = true;
        VOX_EXPECT_OK(d->rec->RequestHistory(chat));
      }
      if (!chasing) return true;
    }
    return false;
  }

  // A frame as another device's answer would reach this one: the relay
  // carries it as an envelope, the node opens it and admits it.
  void deliver(frame f) {
    // Publish takes "rt" out as the envelope's reply route.
    std::string rt(f.fields.GetString("rt"));
    f.fields.Erase("rt");
    auto text = json::Marshal(f.fields);
    ASSERT_TRUE(text.ok());
    auto fields = json::Parse(*text);
    ASSERT_TRUE(fields.ok());
    if (f.kind == "crs") {
      if (!rt.empty() && rt != f.to->peer.tag) {
        ++admitted_.wrongTag;
        return;
      }
      if (rt.empty() && !f.to->rec->HasOpenRequest(f.chat)) {
        ++admitted_.outsideWindow;
        return;
      }
    }
    fields->Set("verified", true);
    if (!rt.empty()) fields->Set("rt", rt);
    ++admitted_.handled;
    VOX_EXPECT_OK(f.to->rec->Handle(f.chat, *fields));
  }

  void inject(device& to, const std::string& chat, json::Value fields, std::string kind) {
    queue_.push_back({&to, chat, std::move(fields), std::move(kind)});
  }

 private:
  testclock::Fake clock_{TimePoint(std::chrono::seconds(1717200000))};  // 2024-06-01
  device a_, b_;
  std::deque<frame> queue_;
  admission admitted_;
};
using twoDevices = twoDevicesOf<nodePeer>;

struct ev {
  std::string id;
  int64_t ts;
  std::string type;
  std::string body;
};

// Two differing histories of one chat.
struct histories {
  std::vector<ev> a, b;
  std::vector<engine::Lost> lostAtB;  // envelopes a relay lost on the way to b
};

histories generate(uint32_t seed) {
  std::mt19937 rng(seed);
  auto chance = [&](double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; };
  std::set<int64_t> used;
  int next = 0;
  // Every event has its own time, so that both sides order a chunk alike.
  auto make = [&](int64_t at, const std::string& type, std::string body = "") {
    while (!used.insert(at).second) ++at;
    return ev{"e" + std::to_string(seed) + "-" + std::to_string(next++), at, type, std::move(body)};
  };
  auto within = [&](int64_t from, int64_t span) {
    return from + std::uniform_int_distribution<int64_t>(0, span - 1)(rng);
  };
  const std::string kinds[] = {"M", "M", "M", "M", "RX", "RR", "FA", "SP", "CO", "J", "E"};
  auto kind = [&] {
    return kinds[std::uniform_int_distribution<size_t>(0, std::size(kinds) - 1)(rng)];
  };

  histories h;
  auto both = [&](const ev& e) {
    h.a.push_back(e);
    h.b.push_back(e);
  };
  both(make(kMar1, "G"));
  both(make(kMar1 + 1000, "J"));
  // Twenty shared days with ids scattered missing on either side.
  for (int i = 0; i < 1500; ++i) {
    ev e = make(within(kMar1, 20 * kDay), kind());
    const bool aLacks = chance(0.04), bLacks = !aLacks && chance(0.04);
    if (!aLacks) h.a.push_back(e);
    if (!bLacks) h.b.push_back(e);
    // A relay told b of some it lost.
    if (bLacks && chance(0.3)) h.lostAtB.push_back({e.id, e.ts});
  }
  // A day b missed whole, and one only b holds.
  for (int i = 0; i < 60; ++i) h.a.push_back(make(within(kMar1 + 21 * kDay, kDay), kind()));
  for (int i = 0; i < 30; ++i) h.b.push_back(make(within(kMar1 + 22 * kDay, kDay), kind()));
  // An hour of more than the event budget, of which b holds a few.
  const int64_t hour = kMar1 + 23 * kDay + 14 * kHour;
  for (int i = 0; i < 3200; ++i) {
    ev e = make(within(hour, kHour), "M");
    h.a.push_back(e);
    if (chance(0.05)) h.b.push_back(e);
  }
  // A day of large envelopes, more than a frame all together.
  for (int i = 0; i < 40; ++i) {
    h.a.push_back(make(within(kMar1 + 24 * kDay, kDay), "M", std::string(100 * 1024, 'x')));
  }
  return h;
}

// The history a device holds; all of it came in from the relay, so the
// device's next "since" starts after the newest.
template <class D>
void seed(D& d, const std::string& chat, const std::vector<ev>& events) {
  for (const auto& e : events) {
    d.peer.add(chat, e.id, e.ts, e.type, e.body);
    d.peer.latestForeign[chat] = std::max(d.peer.latestForeign[chat], e.ts);
  }
}

template <class D>
std::set<std::string> idsOf(D& d, const std::string& chat) {
  std::set<std::string> ids;
  for (const auto& e : d.peer.log[chat]) ids.insert(e->ID);
  return ids;
}

// Both logs hold the same envelopes: equal chunk states, and equal Merkle
// roots over the logged texts.
template <class D>
void expectSameHistory(D& a, D& b, const std::string& chat) {
  EXPECT_EQ(idsOf(a, chat), idsOf(b, chat));
  const Groups ga = GroupByStreamAndDate(*a.peer.Events(chat));
  const Groups gb = GroupByStreamAndDate(*b.peer.Events(chat));
  EXPECT_EQ(BuildChatChunkState(ga), BuildChatChunkState(gb));
  ASSERT_EQ(ga.size(), gb.size());
  for (const auto& [key, events] : ga) {
    SCOPED_TRACE(key);
    auto other = gb.find(key);
    ASSERT_NE(other, gb.end());
    auto split = splitGroupKey(key);
    const ChunkData ca = BuildChunkData(chat, split->first, split->second, 0, std::nullopt, events);
    const ChunkData cb =
        BuildChunkData(chat, split->first, split->second, 0, std::nullopt, other->second);
    EXPECT_EQ(ca.MerkleRoot, cb.MerkleRoot);
    EXPECT_EQ(ca.Hash, cb.Hash);
  }
}

// A run moves thousands of frames: its info lines are left out.
struct quietLogs {
  log::Level was = log::GetLevel();
  quietLogs() { log::SetLevel(log::Level::kWarn); }
  ~quietLogs() { log::SetLevel(was); }
};

// Over a log listed whole and over one kept by days, alike.
class Convergence : public ::testing::TestWithParam<std::tuple<uint32_t, bool>> {};

template <class P>
void converge(uint32_t seedNo) {
  quietLogs quiet;
  const histories h = generate(seedNo);
  twoDevicesOf<P> net;
  seed(net.a(), kChat, h.a);
  seed(net.b(), kChat, h.b);
  net.b().rec->NoteLost(kChat, h.lostAtB, 0);
  ASSERT_NE(idsOf(net.a(), kChat), idsOf(net.b(), kChat));

  const int reads = net.a().peer.logReads + net.b().peer.logReads;
  EXPECT_TRUE(net.run(kChat));
  expectSameHistory(net.a(), net.b(), kChat);
  EXPECT_TRUE(net.b().rec->TEST_lost().TEST_ids(kChat).empty());
  EXPECT_GT(net.b().rec->Brought(kChat), 3000);
  EXPECT_GT(net.a().rec->Brought(kChat), 0);
  if constexpr (std::is_same_v<P, keptPeer>) {
    // expectSameHistory lists each log once; the reconcilers never did.
    EXPECT_EQ(net.a().peer.logReads + net.b().peer.logReads, reads + 2);
  }
}

TEST_P(Convergence, DifferingHistoriesEndTheSame) {
  const auto [seedNo, kept] = GetParam();
  if (kept) {
    converge<keptPeer>(seedNo);
  } else {
    converge<nodePeer>(seedNo);
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, Convergence,
                         ::testing::Combine(::testing::Values(1u, 2u, 3u), ::testing::Bool()));

// A node back from a restart catches up on what it missed reading what it
// takes, whatever the history held before: its chunk state and the
// other's come from the days' kept summaries, and only the day that
// changed is read again. The work (rows listed, texts read) of catching up
// 30 messages after a 100-message history and after a 100,000-message one
// stays within 1.5 times.
TEST(ConvergenceAtScale, CatchUpAfterARestartDoesNotGrowWithTheHistory) {
  quietLogs quiet;
  constexpr int kPerDay = 100;
  std::map<int, int64_t> work;
  for (int held : {100, 100000}) {
    SCOPED_TRACE(held);
    twoDevicesOf<keptPeer> net;
    // The history, a hundred a day, ending the day before the restart.
    const int64_t today = kMar1 + 1000 * kDay;
    const int64_t first = today - (held / kPerDay) * kDay;
    std::vector<ev> history;
    history.reserve(held);
    for (int i = 0; i < held; ++i) {
      history.push_back({"h" + std::to_string(i), first + (i / kPerDay) * kDay + (i % kPerDay) * 1000,
                         i % 10 == 9 ? "RX" : "M", ""});
    }
    seed(net.a(), kChat, history);
    seed(net.b(), kChat, history);
    // Both ran before: each announced once, so each day has its summary.
    VOX_ASSERT_OK(net.a().rec->Announce(kChat));
    VOX_ASSERT_OK(net.b().rec->Announce(kChat));
    ASSERT_TRUE(net.drain());

    net.restart();
    // What b missed while it was down.
    for (int i = 0; i < 30; ++i) {
      const int64_t ts = today + 3600LL * 1000000 + i * 1000;
      net.a().peer.add(kChat, "new" + std::to_string(i), ts, "M");
      net.a().peer.latestForeign[kChat] = ts;
    }
    for (auto* p : {&net.a().peer, &net.b().peer}) p->rowsRead = p->textsRead = p->logReads = 0;

    EXPECT_TRUE(net.run(kChat));
    EXPECT_EQ(idsOf(net.a(), kChat), idsOf(net.b(), kChat));
    EXPECT_EQ(net.a().peer.logReads + net.b().peer.logReads, 0);
    work[held] = net.a().peer.rowsRead + net.a().peer.textsRead + net.b().peer.rowsRead +
                 net.b().peer.textsRead;
    EXPECT_GT(work[held], 0);
  }
  EXPECT_LE(work[100000] * 2, work[100] * 3) << work[100] << " " << work[100000];
  EXPECT_LE(work[100] * 2, work[100000] * 3) << work[100] << " " << work[100000];
}

TEST(ConvergenceLeaving, TheLeavingSideTakesOnlyMembership) {
  quietLogs quiet;
  const histories h = generate(7);
  twoDevices net;
  seed(net.a(), kChat, h.a);
  seed(net.b(), kChat, h.b);
  net.b().peer.participation[kChat] = "leaving";
  std::set<std::string> bBefore = idsOf(net.b(), kChat);

  // The leaving side still asks, so its chase never ends by itself.
  (void)net.run(kChat, 20);

  // The member ends holding everything either side held.
  std::set<std::string> all = idsOf(net.a(), kChat);
  std::set<std::string> fromA;
  for (const auto& e : h.a) fromA.insert(e.id);
  std::set<std::string> union_ = fromA;
  for (const auto& e : h.b) union_.insert(e.id);
  EXPECT_EQ(all, union_);

  // The leaving side gained membership events only: those within its own
  // "since" and in the groups it holds, since it asks for no missing chunk.
  std::set<std::string> gained;
  for (const auto& id : idsOf(net.b(), kChat)) {
    if (!bBefore.contains(id)) gained.insert(id);
  }
  std::set<std::string> membership;
  for (const auto& e : h.a) {
    if (ClassifyEventType(e.type) == "membership") membership.insert(e.id);
  }
  EXPECT_FALSE(gained.empty());
  for (const auto& id : gained) EXPECT_TRUE(membership.contains(id)) << id;
}

TEST(ConvergenceAdmission, AnswersReachOnlyTheirAsker) {
  twoDevices net;
  net.a().peer.add(kChat, "m1", kMar1, "M");
  device& b = net.b();

  // A tagged answer meant for another session is dropped; b's own tag
  // gets through.
  ChunkResponse crs;
  crs.T = "CRS";
  crs.S = "did:vox:a";
  crs.D = "device-a";
  crs.Events = {{"m1", kMar1, fakePeer::envelopeText(kChat, "m1", kMar1, "M"), "messages", "M"}};
  json::Value addressed = toMap(crs);
  addressed.Set("rt", "cccccccccccccccc");
  net.inject(b, kChat, addressed, "crs");
  // An untagged one outside an answer window is dropped too.
  net.inject(b, kChat, toMap(crs), "crs");
  ASSERT_TRUE(net.drain());
  EXPECT_EQ(net.admitted().wrongTag, 1);
  EXPECT_EQ(net.admitted().outsideWindow, 1);
  EXPECT_TRUE(idsOf(b, kChat).empty());

  // An item of another chat in an admitted answer is dropped by the ingest
  // and raises no mark.
  VOX_ASSERT_OK(b.rec->RequestHistory(kChat));
  ASSERT_TRUE(net.drain());  // a answers b's request
  EXPECT_EQ(idsOf(b, kChat), std::set<std::string>{"m1"});
  ChunkResponse alien = crs;
  alien.Events = {{"x1", kMar1 + kDay,
                   fakePeer::envelopeText("other:chat", "x1", kMar1 + kDay, "M"), "messages", "M"}};
  addressed = toMap(alien);
  addressed.Set("rt", b.peer.tag);
  net.inject(b, kChat, addressed, "crs");
  ASSERT_TRUE(net.drain());
  EXPECT_EQ(idsOf(b, kChat), std::set<std::string>{"m1"});
  EXPECT_TRUE(b.peer.log["other:chat"].empty());
  EXPECT_EQ(b.rec->caughtUpTo(kChat), kMar1);
  EXPECT_EQ(b.rec->Brought(kChat), 1);
}

}  // namespace
}  // namespace vox::sync
