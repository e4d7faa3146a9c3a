// A member's device for the end-to-end tests and the sync benchmark: a real
// node over a store that outlives its openings, with a relay client of its
// own per opening (a stopped client cannot run again).
//
// The chat is a basic group whose keys every member holds from the start.
// Its genesis and joins come as open envelopes, which the decoder takes only
// while the chat's encryption is still unknown to it, so a device opened
// before its membership is in learns the encryption through seat() once it
// is; one reopened later is opened seated.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/testing_temp_dir.h"
#include "engine/membership/testing_kit.h"
#include "store/stack/node_stack.h"
#include "transport/client.h"

namespace vox::engine::testing {

inline const PoolCreds kDevicePool{"default", "k", "", ""};

template <class F>
bool waitFor(F f, std::chrono::milliseconds bound) {
  auto until = std::chrono::steady_clock::now() + bound;
  while (!f()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

struct device {
  explicit device(const std::string& name) : self(newMember(name)) {}
  ~device() { close(); }

  // Opens the node without a relay; false (with the reason on stderr) when
  // it cannot.
  bool start(const std::string& chat, const std::vector<const kitMember*>& members, bool seated) {
    keys = std::make_shared<FakeKeySource>();
    keys->form[chat] = "group";
    keys->meta[chat] = {{1, "m1", std::string(32, 'm')}};
    keys->content[chat] = {{1, "c1", std::string(32, 'c')}};
    for (const kitMember* m : members) {
      keys->hotPubs[{chat, m->did()}] = m->hotPub();
      keys->seats[{chat, m->did()}] = SeatInfo{true, {"member"}};
    }
    if (seated) keys->encryption[chat] = "basic";
    if (moreKeys) moreKeys(*keys);
    if (nodeStack) {
      if (!stackDir) stackDir = std::make_unique<vox::testing::TempDir>("vox-device");
      stack.reset();
      auto st = store::OpenNodeStack(stackDir->path(), seal::Key(std::string(seal::kKeySize, 'd')));
      if (!st.ok()) return fail(st.error());
      stack = std::move(st).value();
    } else {
      store.Reopen();
    }
    storage::Chat c;
    c.ID = chat;
    if (Error err = top()->UpsertChat(c)) return fail(err);
    if (Error err = top()->SetParticipation(chat, {"member", 1, 0})) return fail(err);
    NodeParts parts = kitNodeParts();
    parts.keys = keys;
    auto n = Node::New(self.id, top(), parts);
    if (!n.ok()) return fail(n.error());
    node = std::move(n).value();
    return true;
  }

  // The chat's envelopes that were built open are in: sealed ones may come.
  void seat(const std::string& chat) { keys->SetEncryption(chat, "basic"); }

  void connect(const std::string& url) {
    client = transport::NewClient(url, {kDevicePool});
    runner = std::thread([c = client] { c->Run(Context::Background()).Ignore(); });
    node->AttachTransport(client);
  }

  bool open(const std::string& url, const std::string& chat,
            const std::vector<const kitMember*>& members) {
    if (!start(chat, members, true)) return false;
    connect(url);
    return true;
  }

  void close() {
    if (node) node->Close();
    if (client) client->Stop();
    if (runner.joinable()) runner.join();
    node.reset();
    client.reset();
    keys.reset();
    stack.reset();
    store.Close();
  }

  // The store the node runs on, and its database.
  storage::Store* top() { return stack ? stack->top() : &store.store(); }
  sqlitestore::DB& db() { return stack ? *stack->db : store.db(); }

  bool subscribed(const std::string& chat) {
    auto s = client->Status();
    return s.Connected && std::find(s.Serving.begin(), s.Serving.end(), chat) != s.Serving.end();
  }

  // Whether every one of these envelopes was delivered (taken or refused).
  bool delivered(const std::vector<built>& envs) {
    return std::all_of(envs.begin(), envs.end(), [&](const built& b) {
      auto done = top()->IsEnvelopeDelivered(b.env.C, b.id());
      return done.ok() && *done;
    });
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
  // Set before start: what the device knows of chats its store holds
  // besides the one it opens with.
  std::function<void(FakeKeySource&)> moreKeys;
  sqlitestore::testing::TempStore store;
  // Set before start: the node runs on its own store stack under a seal
  // key (store::OpenNodeStack, as vox-dozaz opens it), kept across
  // openings, instead of the bare SQL store.
  bool nodeStack = false;
  std::unique_ptr<vox::testing::TempDir> stackDir;
  std::unique_ptr<store::NodeStack> stack;
  std::unique_ptr<Node> node;
  std::shared_ptr<transport::Client> client;
  std::thread runner;

 private:
  static bool fail(const Error& err) {
    ADD_FAILURE() << "device: " << err.text();
    return false;
  }
};

// The genesis of a basic group by the creator, and the joins of the
// creator and (by the creator's invite) of the others. With at (Unix µs)
// above 0 they are dated from it on, a microsecond apart, so that a
// history dated after at is one its members wrote while seated; else the
// clock dates them.
inline std::vector<built> basicGroup(const kitMember& creator,
                                     const std::vector<const kitMember*>& others,
                                     int64_t at = 0) {
  auto next = [&at] { return at > 0 ? at++ : int64_t{0}; };
  std::vector<built> out;
  out.push_back(buildGenesis(creator,
                             json::Parse(R"({"ct":"group","em":"basic","im":"open"})").value(),
                             "default", true, next())
                    .value());
  const std::string chat = out[0].env.C;
  out.push_back(buildJoin(creator, chat, {.ts = next()}).value());
  for (const kitMember* m : others) {
    out.push_back(
        buildJoin(*m, chat, {.token = makeToken(chat, creator).value(), .ts = next()}).value());
  }
  return out;
}

}  // namespace vox::engine::testing
