// For tests of the chat-key exchange between nodes over the real mailbox
// path: every node has a mailbox key, its seats name it, and sealToReturn
// seals a real knock that the loopback network delivers to the recipient's
// mailbox chat, where the recipient's knock desk opens it. The desk notes
// each knock as it is handed to the network. The node's own quarantine and
// its rechecks hand held entries back to the receive path.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/chats/testing_chats.h"
#include "engine/knocks/knocks.h"
#include "engine/safety/safety_port.h"
#include "knock/contents.h"

namespace vox::engine::testing {

// Every knock handed to the network.
class mailboxDesk {
 public:
  struct handed {
    std::string kind, from, to;
    bool operator==(const handed&) const = default;
  };
  void note(handed h) {
    std::lock_guard lk(mu_);
    log_.push_back(std::move(h));
  }
  std::vector<handed> log() {
    std::lock_guard lk(mu_);
    return log_;
  }
  void clear() {
    std::lock_guard lk(mu_);
    log_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<handed> log_;
};

// The node's own safety port, noting each knock as it is handed to the
// network.
class deskPort final : public nodeSafetyPort {
 public:
  explicit deskPort(std::shared_ptr<mailboxDesk> desk) : desk_(std::move(desk)) {}

  Error sealToReturn(const std::string& did, const std::string& fallback,
                     const json::Value& content) override {
    std::string kind;
    content.GetString("kind", &kind);
    desk_->note({kind, node().DID(), did});
    return nodeSafetyPort::sealToReturn(did, fallback, content);
  }

 private:
  std::shared_ptr<mailboxDesk> desk_;
};

// A node over a real store with a mailbox key of its own.
struct deskNode {
  kitMember self;
  sqlitestore::testing::TempStore store;
  std::shared_ptr<fakeAccount> account = std::make_shared<fakeAccount>();
  std::shared_ptr<deskPort> port;
  std::unique_ptr<Node> node;

  deskNode(const std::string& name, std::shared_ptr<mailboxDesk> desk)
      : self(newMember(name)), port(std::make_shared<deskPort>(desk)) {
    account->ownerDID = self.did();
    NodeParts parts;
    parts.ports.collections = account;
    parts.ports.safety = port;
    auto n = Node::New(self.id, &store.store(), std::move(parts));
    EXPECT_TRUE(n.ok()) << n.error().text();
    if (!n.ok()) return;
    node = std::move(n).value();
    port->knocks().SetMailboxPublicKey("mb-" + self.did());
  }
  ~deskNode() {
    if (node) node->Close();
  }
  Node& operator*() { return *node; }
};

}  // namespace vox::engine::testing
