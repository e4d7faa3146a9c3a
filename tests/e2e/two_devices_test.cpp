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

#include "base/context.h"
#include "base/log.h"
#include "base/test_ok.h"
#include "engine/membership/testing_kit.h"
#include "sync/chunk.h"
#include "testing/relay/relay.h"
#include "transport/client.h"

namespace vox::engine {
namespace {

using namespace std::chrono_literals;
using namespace testing;

const PoolCreds kPool{"default", "k", "", ""};

template <class F>
bool waitFor(F f, std::chrono::milliseconds bound) {
  auto until = std::chrono::steady_clock::now() + bound;
  while (!f()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A device: one member's node over a store that outlives its openings. The
// chat is a basic group whose keys both members hold from the start; its
// genesis and joins come as open envelopes, which the decoder takes only
// while the chat's encryption is not yet known to it, so the key source
// learns the encryption once they are in (see seated).
struct device {
  explicit device(const std::string& name) : self(newMember(name)) {}
  ~device() { close(); }

  void open(const std::string& url, const std::string& chat,
            const std::vector<kitMember*>& members, bool seated) {
    keys = std::make_shared<FakeKeySource>();
    keys->form[chat] = "group";
    keys->meta[chat] = {{1, "m1", std::string(32, 'm')}};
    keys->content[chat] = {{1, "c1", std::string(32, 'c')}};
    for (kitMember* m : members) {
      keys->hotPubs[{chat, m->did()}] = m->hotPub();
      keys->seats[{chat, m->did()}] = SeatInfo{true, {"member"}};
    }
    if (seated) keys->encryption[chat] = "basic";
    store.Reopen();
    storage::Chat c;
    c.ID = chat;
    VOX_EXPECT_OK(store->UpsertChat(c));
    VOX_EXPECT_OK(store->SetParticipation(chat, {"member", 1, 0}));
    NodeParts parts = kitNodeParts();
    parts.keys = keys;
    auto n = Node::New(self.id, &store.store(), parts);
    ASSERT_TRUE(n.ok()) << n.error().text();
    node = std::move(n).value();
    client = transport::NewClient(url, {kPool});
    runner = std::thread([c = client] { c->Run(Context::Background()).Ignore(); });
    node->AttachTransport(client);
  }

  void close() {
    if (node) node->Close();
    if (client) client->Stop();
    if (runner.joinable()) runner.join();
    node.reset();
    client.reset();
    keys.reset();
    store.Close();
  }

  bool subscribed(const std::string& chat) {
    auto s = client->Status();
    return s.Connected && std::find(s.Serving.begin(), s.Serving.end(), chat) != s.Serving.end();
  }

  std::set<std::string> ids(const std::string& chat) {
    std::set<std::string> out;
    auto evs = node->syncPeer().Events(chat);
    if (!evs.ok()) return out;
    for (const auto& e : *evs) out.insert(e->GetID());
    return out;
  }

  kitMember self;
  std::shared_ptr<FakeKeySource> keys;
  sqlitestore::testing::TempStore store;
  std::unique_ptr<Node> node;
  std::shared_ptr<transport::Client> client;
  std::thread runner;
};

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
  built g = buildGenesis(a.self,
                         json::Parse(R"({"ct":"group","em":"basic","im":"open","cn":"Двое"})").value())
                .value();
  const std::string chat = g.env.C;
  const std::vector<built> membership{
      g, buildJoin(a.self, chat).value(),
      buildJoin(b.self, chat, {.token = makeToken(chat, a.self).value()}).value()};

  const std::vector<kitMember*> members{&a.self, &b.self};
  a.open(url, chat, members, false);
  b.open(url, chat, members, false);
  for (device* d : {&a, &b}) {
    for (const auto& m : membership) d->node->Receive(m.json);
  }
  for (device* d : {&a, &b}) {
    ASSERT_TRUE(waitFor(
        [&] {
          for (const auto& m : membership) {
            auto done = d->store->IsEnvelopeDelivered(m.id());
            if (!done.ok() || !*done) return false;
          }
          return true;
        },
        10s));
    EXPECT_EQ(d->node->ChatMode(chat), "basic");
    d->keys->encryption[chat] = "basic";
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
    away->open(url, chat, members, true);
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
