// Two members of one chat, each a real node over a store of its own with a
// relay client to the stand-in relay (no replay, so a closed node misses
// what is written meanwhile). Each node in turn is closed while the other
// writes and reopened on the same store with a fresh client; the engine's
// history asks and announces must then bring both logs to the same
// envelopes, chunk by chunk. Envelopes the relay evicts from a node's queue
// come back through history and close their tombstones.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include "base/json.h"
#include "base/log.h"
#include "base/test_ok.h"
#include "sync/chunk.h"
#include "sync/reconciler.h"
#include "testing/relay/relay.h"
#include "tests/e2e/member_device.h"

namespace vox::engine {
namespace {

using namespace std::chrono_literals;
using namespace testing;

// Equal ids, equal chunk states, and per chunk equal Merkle roots over the
// logged texts and equal chunk hashes.
void expectSameHistory(device& a, device& b, const std::string& chat) {
  auto ea = a.node->syncPeer().Events(chat);
  auto eb = b.node->syncPeer().Events(chat);
  ASSERT_TRUE(ea.ok() && eb.ok());
  const sync::Groups ga = sync::GroupByStreamAndDate(*ea);
  const sync::Groups gb = sync::GroupByStreamAndDate(*eb);
  EXPECT_EQ(sync::BuildChatChunkState(ga), sync::BuildChatChunkState(gb));
  ASSERT_EQ(ga.size(), gb.size());
  for (const auto& [key, events] : ga) {
    SCOPED_TRACE(key);
    auto other = gb.find(key);
    ASSERT_NE(other, gb.end());
    auto split = sync::splitGroupKey(key);
    ASSERT_TRUE(split.has_value());
    const auto ca = sync::BuildChunkData(chat, split->first, split->second, 0, std::nullopt, events);
    const auto cb =
        sync::BuildChunkData(chat, split->first, split->second, 0, std::nullopt, other->second);
    EXPECT_EQ(ca.MerkleRoot, cb.MerkleRoot);
    EXPECT_EQ(ca.Hash, cb.Hash);
  }
}

// Whether every id went into the relay inside some frame.
bool relayHad(const standin::Server& relay, const std::vector<std::string>& ids) {
  const auto log = relay.Log();
  return std::all_of(ids.begin(), ids.end(), [&](const std::string& id) {
    return std::any_of(log.begin(), log.end(), [&](const standin::LogEntry& e) {
      return e.dir == standin::Dir::kIn && e.type == "data" &&
             e.text.find(id) != std::string::npos;
    });
  });
}

// Opens a member's node with the chat's membership in, seated, on the relay.
void join(device& d, const std::string& chat, const std::vector<const kitMember*>& members,
          const std::vector<built>& membership, const std::string& url) {
  ASSERT_TRUE(d.start(chat, members, false));
  for (const auto& m : membership) d.node->Receive(m.json);
  ASSERT_TRUE(waitFor([&] { return d.delivered(membership); }, 10s));
  EXPECT_EQ(d.node->ChatMode(chat), "basic");
  d.seat(chat);
  d.connect(url);
}

// Whether no data frame went into the relay for the last span.
bool quiet(const standin::Server& relay, std::chrono::microseconds span) {
  const auto log = relay.Log();
  const int64_t now = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  for (auto it = log.rbegin(); it != log.rend(); ++it) {
    if (it->dir == standin::Dir::kIn && it->type == "data") return now - it->at >= span.count();
  }
  return true;
}

struct quietLogs {
  log::Level was = log::GetLevel();
  quietLogs() { log::SetLevel(log::Level::kWarn); }
  ~quietLogs() { log::SetLevel(was); }
};

TEST(TwoDevices, EachMissesWhatTheOtherWroteAndBothEndTheSame) {
  quietLogs quiet;
  standin::Options ro;
  ro.pools = {{"default", "k"}};
  auto relay = standin::Server::Start(ro);
  ASSERT_TRUE(relay.ok()) << relay.error().text();
  const std::string url = (*relay)->URL();

  device a("A"), b("B");
  const std::vector<const kitMember*> members{&a.self, &b.self};
  const std::vector<built> membership = basicGroup(a.self, {&b.self});
  const std::string chat = membership[0].env.C;
  for (device* d : {&a, &b}) ASSERT_NO_FATAL_FAILURE(join(*d, chat, members, membership, url));
  ASSERT_TRUE(waitFor([&] { return a.subscribed(chat) && b.subscribed(chat); }, 10s));
  ASSERT_TRUE((*relay)->WaitFrames("subscribe", 2, 10s));

  // Both online: what each writes reaches the other live.
  VOX_ASSERT_OK(a.node->SendWith(chat, "привет", "", "", ""));
  VOX_ASSERT_OK(b.node->SendWith(chat, "здравствуй", "", "", ""));
  ASSERT_TRUE(waitFor([&] { return a.ids(chat) == b.ids(chat) && a.ids(chat).size() == 5; }, 10s));

  // Each in turn is away while the other writes.
  for (device* away : {&b, &a}) {
    device* here = away == &b ? &a : &b;
    away->close();
    std::vector<std::string> written;
    for (int i = 0; i < 5; ++i) {
      auto id = here->node->SendWith(chat, "пока тебя нет " + std::to_string(i), "", "", "");
      VOX_ASSERT_OK(id);
      written.push_back(*id);
    }
    // Sending is asynchronous: the away node must come back only after the
    // relay has had these, or it would take them live.
    ASSERT_TRUE(waitFor([&] { return relayHad(**relay, written); }, 10s));
    ASSERT_TRUE(away->open(url, chat, members));
    ASSERT_TRUE(waitFor([&] { return away->subscribed(chat); }, 10s));
    ASSERT_TRUE(waitFor([&] { return a.ids(chat) == b.ids(chat); }, 20s))
        << "A holds " << a.ids(chat).size() << ", B holds " << b.ids(chat).size();
    // The relay keeps no backlog for a closed node, so what it missed came
    // back by history: the reconciler's answers or the engine's own history
    // ask after resubscribing, whichever ran first on a busy machine.
    EXPECT_LE(away->node->reconciler()->Brought(chat), 5);
  }

  EXPECT_EQ(a.ids(chat).size(), 15u);
  expectSameHistory(a, b, chat);
  (*relay)->Stop();
}

// The envelope ids of chat that the relay reported lost to conn.
std::set<std::string> reportedLost(const standin::Server& relay, uint64_t conn,
                                   const std::string& chat) {
  std::set<std::string> ids;
  for (const auto& e : relay.Log()) {
    if (e.dir != standin::Dir::kOut || e.conn != conn || e.type != "evicted") continue;
    auto v = json::Parse(e.text);
    if (!v.ok()) continue;
    for (const json::Value& l : v->Get("payload").Get("lost").array()) {
      if (l.GetString("c") == chat) ids.emplace(l.GetString("id"));
    }
  }
  return ids;
}

// A relay whose queue for B holds less than A writes while B's writes are
// held evicts the oldest frames and reports them when writes resume (B's
// reader never pauses, so only the relay can hold them back). B keeps a
// tombstone for each, asks history for them, and closes every tombstone
// when A's answer brings the envelope. On a loaded machine B may drain its
// queue slowly enough that A's history frames are evicted too and named in
// a further report: such a tombstone names no envelope, and goes once three
// answers came without it.
TEST(TwoDevices, EvictedEnvelopesComeBackByHistoryAndCloseTheirTombstones) {
  log::CaptureSink logs;
  const log::Level was = log::GetLevel();
  log::SetLevel(log::Level::kInfo);
  standin::Options ro;
  ro.pools = {{"default", "k"}};
  // A few sealed messages overflow it; one answer frame of the four
  // envelopes a tombstone request names still fits.
  ro.queueBytes = 8 * 1024;
  auto relay = standin::Server::Start(ro);
  ASSERT_TRUE(relay.ok()) << relay.error().text();
  const std::string url = (*relay)->URL();

  device a("A"), b("B");
  const std::vector<const kitMember*> members{&a.self, &b.self};
  const std::vector<built> membership = basicGroup(a.self, {&b.self});
  const std::string chat = membership[0].env.C;
  // One after the other, so that B's connection is the newer one.
  for (device* d : {&a, &b}) {
    ASSERT_NO_FATAL_FAILURE(join(*d, chat, members, membership, url));
    ASSERT_TRUE(waitFor([&] { return d->subscribed(chat); }, 10s));
  }
  const auto conns = (*relay)->Connections();
  ASSERT_EQ(conns.size(), 2u);
  const uint64_t toB = conns[1];
  // The history asks of coming online are answered first: an answer held
  // for B would be evicted too, and a sync frame never comes back.
  auto* recA = dynamic_cast<sync::Reconciler*>(a.node->reconciler());
  auto* rec = dynamic_cast<sync::Reconciler*>(b.node->reconciler());
  ASSERT_TRUE(recA != nullptr && rec != nullptr);
  // A refusal of the other is held until its request's window closes: it
  // shows the ask answered all the same.
  auto settled = [&](sync::Reconciler* r) {
    return r->NothingToFetch(chat) || r->InSyncSince(chat) != sync::TimePoint{} ||
           r->TEST_heldRefusals() > 0;
  };
  ASSERT_TRUE(waitFor([&] { return settled(recA) && settled(rec); }, 10s));
  ASSERT_TRUE(waitFor([&] { return quiet(**relay, 1s); }, 20s));

  (*relay)->Hold(toB, true);
  std::vector<std::string> written;
  for (int i = 0; i < 14; ++i) {
    auto id = a.node->SendWith(chat, "пока очередь стоит " + std::to_string(i), "", "", "");
    VOX_ASSERT_OK(id);
    written.push_back(*id);
  }
  ASSERT_TRUE(waitFor([&] { return relayHad(**relay, written); }, 10s));
  const standin::ConnCounters held = (*relay)->Counters().connections[toB];
  ASSERT_GT(held.evictionDropped, 0);
  (*relay)->Hold(toB, false);

  // Three answers paced by the catch-up's growing pauses take about half a
  // minute.
  EXPECT_TRUE(waitFor(
      [&] { return b.ids(chat) == a.ids(chat) && rec->TEST_lost().TEST_ids(chat).empty(); }, 60s))
      << "A holds " << a.ids(chat).size() << ", B holds " << b.ids(chat).size()
      << ", tombstones open " << rec->TEST_lost().TEST_ids(chat).size();
  EXPECT_GE((*relay)->Counters().connections[toB].evictedReports, 1);
  // Every evicted envelope came back.
  const std::set<std::string> lost = reportedLost(**relay, toB, chat);
  const std::set<std::string> bHolds = b.ids(chat);
  size_t envelopes = 0;
  for (const auto& id : written) {
    if (!lost.contains(id)) continue;
    ++envelopes;
    EXPECT_TRUE(bHolds.contains(id)) << id;
  }
  EXPECT_GT(envelopes, 0u);

  // Tombstones were taken, and closed by history answers, not by a live
  // delivery.
  bool taken = false, closedByAnswer = false;
  for (const auto& r : logs.Records()) {
    taken = taken || r.find("надгробия приняты") != std::string::npos;
    closedByAnswer = closedByAnswer ||
                     (r.find("надгробия закрыты: конверт лёг в журнал") != std::string::npos &&
                      r.find("ответ сверки") != std::string::npos);
  }
  log::SetLevel(was);
  EXPECT_TRUE(taken);
  EXPECT_TRUE(closedByAnswer);
  (*relay)->Stop();
}

}  // namespace
}  // namespace vox::engine
