// Two members of one chat, each a real node over a store of its own with a
// relay client to the stand-in relay (no replay, so a closed node misses
// what is written meanwhile). Each node in turn is closed while the other
// writes and reopened on the same store with a fresh client; the engine's
// history asks and announces must then bring both logs to the same
// envelopes, chunk by chunk.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include "base/log.h"
#include "base/test_ok.h"
#include "sync/chunk.h"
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
  for (device* d : {&a, &b}) {
    ASSERT_TRUE(d->start(chat, members, false));
    for (const auto& m : membership) d->node->Receive(m.json);
    ASSERT_TRUE(waitFor([&] { return d->delivered(membership); }, 10s));
    EXPECT_EQ(d->node->ChatMode(chat), "basic");
    d->seat(chat);
    d->connect(url);
  }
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
    EXPECT_EQ(away->node->reconciler()->Brought(chat), 5);
  }

  EXPECT_EQ(a.ids(chat).size(), 15u);
  expectSameHistory(a, b, chat);
  (*relay)->Stop();
}

}  // namespace
}  // namespace vox::engine
