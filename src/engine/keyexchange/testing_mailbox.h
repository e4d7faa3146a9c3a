// For tests of the chat-key exchange between nodes over the real mailbox
// path: every node has a mailbox key, its seats name it, and sealToReturn
// seals a real knock that the loopback network delivers to the recipient's
// mailbox chat, where the recipient's knock desk opens it. The desk notes
// each knock as it is handed to the network. The quarantine recheck re-runs
// the node's held entries through its pipeline.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/chats/testing_chats.h"
#include "engine/knocks/knocks.h"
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

// The node's own mailbox members through a knock desk of the port's own,
// with the desk's note and the fake quarantine's recheck.
class deskPort final : public SafetyPort, public knockHooks, public knockHost {
 public:
  deskPort(std::shared_ptr<mailboxDesk> desk, std::shared_ptr<FakeQuarantine> q)
      : desk_(std::move(desk)), q_(std::move(q)) {}
  void bind(Node* self) {
    self_ = self;
    knocks_ = std::make_unique<knockDesk>(*self, *this);
  }

  std::string MailboxChatID() override { return knocks_ ? knocks_->MailboxChatID() : ""; }
  std::string MailboxPublicKey() override { return knocks_ ? knocks_->MailboxPublicKey() : ""; }
  void handleKnock(const std::string& frame) override {
    if (knocks_) knocks_->handleKnock(frame);
  }
  Error sealToReturn(const std::string& did, const std::string& fallback,
                     const json::Value& content) override {
    std::string kind;
    content.GetString("kind", &kind);
    desk_->note({kind, self_->DID(), did});
    return knocks_->sealToReturn(did, fallback, content);
  }
  knockService& knocks() override { return *knocks_; }

  void recheckQuarantine(const std::string& chat) override {
    auto held = q_->Claim(chat);
    if (!held.ok()) return;
    for (const auto& e : *held) {
      storage::RawEnvelope raw{e.EnvelopeID, e.ChatID, e.TS, e.JSON, "recv", e.EventType, e.SenderDID, 0};
      (void)self_->engine().HandleLive(raw);
    }
  }

 private:
  std::shared_ptr<mailboxDesk> desk_;
  std::shared_ptr<FakeQuarantine> q_;
  Node* self_ = nullptr;
  std::unique_ptr<knockDesk> knocks_;
};

// A node over a real store with a mailbox key of its own.
struct deskNode {
  kitMember self;
  sqlitestore::testing::TempStore store;
  std::shared_ptr<fakeAccount> account = std::make_shared<fakeAccount>();
  std::shared_ptr<FakeQuarantine> quarantine = std::make_shared<FakeQuarantine>();
  std::shared_ptr<deskPort> port;
  std::unique_ptr<Node> node;

  deskNode(const std::string& name, std::shared_ptr<mailboxDesk> desk)
      : self(newMember(name)), port(std::make_shared<deskPort>(desk, quarantine)) {
    account->ownerDID = self.did();
    NodeParts parts;
    parts.quarantine = quarantine;
    parts.ports.collections = account;
    parts.ports.safety = port;
    auto n = Node::New(self.id, &store.store(), std::move(parts));
    EXPECT_TRUE(n.ok()) << n.error().text();
    if (!n.ok()) return;
    node = std::move(n).value();
    port->bind(node.get());
    port->knocks().SetMailboxPublicKey("mb-" + self.did());
  }
  ~deskNode() {
    if (node) node->Close();
  }
  Node& operator*() { return *node; }
};

}  // namespace vox::engine::testing
