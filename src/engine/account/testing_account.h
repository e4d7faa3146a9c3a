// The account test kit: devices of one account (one identity, a node and a
// store each) and other people, on one loopback network with the real
// pipeline, collections and account state. The storage chat is made on the
// first device and joined by the others through a link; "storage:chat" is
// set on each as the facade sets it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/test_ok.h"
#include "engine/account/account_state.h"
#include "engine/chats/create.h"
#include "engine/chats/invites.h"
#include "engine/chats/join.h"
#include "engine/chats/testing_chats.h"
#include "engine/collections/node_collections.h"
#include "engine/core/node.h"
#include "engine/core/testing_network.h"
#include "engine/membership/testing_kit.h"
#include "engine/safety/safety_port.h"
#include "sqlitestore/testing_fixture.h"

namespace vox::engine::testing {

// The node's own safety with a settable list of blocked chats besides the
// stored blocks. It stays the node's port in all else: the quarantine is
// rechecked as a seat changes, as on a real device.
class blockList final : public nodeSafetyPort {
 public:
  bool IsBlocked(const std::string& chat) override {
    {
      std::lock_guard lk(mu_);
      if (blocked_.contains(chat)) return true;
    }
    return nodeSafetyPort::IsBlocked(chat);
  }
  void block(const std::string& chat) {
    std::lock_guard lk(mu_);
    blocked_.insert(chat);
  }

 private:
  std::mutex mu_;
  std::set<std::string> blocked_;
};

// One device: a node over its own store on the shared hub.
struct accountDevice {
  kitMember self;
  sqlitestore::testing::TempStore store;
  std::shared_ptr<blockList> safety = std::make_shared<blockList>();
  std::shared_ptr<LoopbackNetwork> net;
  std::unique_ptr<Node> node;

  accountDevice(kitMember who, const std::shared_ptr<LoopbackHub>& hub,
                const std::function<void(NodeParts&)>& tune = {})
      : self(std::move(who)) {
    NodeParts parts = kitNodeParts();
    parts.ports.safety = safety;
    if (tune) tune(parts);
    auto n = Node::New(self.id, &store.store(), std::move(parts));
    EXPECT_TRUE(n.ok()) << n.error().text();
    if (!n.ok()) return;
    node = std::move(n).value();
    net = hub->Join();
    node->AttachTransport(net);
    net->Authorise();
  }
  ~accountDevice() {
    if (node) node->Close();
  }
  accountState& account() { return node->account(); }
  nodeCollections& collections() {
    return *dynamic_cast<nodeCollections*>(node->ports().collections.get());
  }
  void setStorageChat(const std::string& chat) {
    VOX_EXPECT_OK(store->SetConfig("storage:chat", chat));
  }
  Result<std::string> create(const std::string& form = "group",
                             const std::string& encryption = "basic",
                             const std::string& name = "Группа") {
    return createChat(*node, "default", name, "", form, encryption, "open", "");
  }
  // Joins a chat of another node through a fresh link it makes.
  Error joinFrom(Node& inviter, const std::string& chat) {
    return joinThroughLink(*node, inviter, chat);
  }
  bool stores(const std::string& chat) { return storesChat(*node, chat); }
  // The own value of a storage chat's collection; "" when absent.
  std::string valueOf(const std::string& name, const std::string& key) {
    const std::string storage = node->storageChat();
    auto values = store->CollectionValues(storage, self.did(), name);
    if (!values.ok()) return "";
    for (const auto& v : *values) {
      if (v.Key == key) return v.State;
    }
    return "";
  }
  void flush() { node->ports().collections->FlushCollectionWrites(); }
};

// One device with a storage chat of its own.
struct soloAccount {
  std::shared_ptr<LoopbackHub> hub = std::make_shared<LoopbackHub>();
  accountDevice d;
  std::string storage;

  explicit soloAccount(const std::function<void(NodeParts&)>& tune = {},
                       const std::string& form = "group", const std::string& encryption = "basic")
      : d(newMember("Я"), hub, tune) {
    auto chat = d.create(form, encryption, "Sync");
    EXPECT_TRUE(chat.ok()) << chat.error().text();
    if (!chat.ok()) return;
    storage = *chat;
    d.setStorageChat(storage);
  }
};

// Two devices A and B of one account with its storage chat, and a third
// person C.
struct accountPair {
  std::shared_ptr<LoopbackHub> hub = std::make_shared<LoopbackHub>();
  kitMember person = newMember("Я");
  accountDevice a{person, hub};
  accountDevice b{person, hub};
  accountDevice c{newMember("Собеседник"), hub};
  std::string storage;

  accountPair() {
    auto chat = a.create("group", "basic", "Sync");
    EXPECT_TRUE(chat.ok()) << chat.error().text();
    if (!chat.ok()) return;
    storage = *chat;
    a.setStorageChat(storage);
    VOX_EXPECT_OK(b.joinFrom(*a.node, storage));
    b.setStorageChat(storage);
  }
};

}  // namespace vox::engine::testing
