// For tests of the chat-key exchange between nodes: a stand-in for the
// mailbox path until the knock subsystem lands. sealToReturn seals a real
// knock to the recipient node's hot key, opens it as the recipient would
// (cold-key proof and signature checked) and hands the content to the
// recipient's key exchange with the sender the knock proved. The quarantine
// recheck re-runs the node's held entries through its pipeline.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "crypto/primitives.h"
#include "engine/chats/testing_chats.h"
#include "knock/contents.h"
#include "knock/knock.h"

namespace vox::engine::testing {

// The nodes that can be reached by DID, and every knock handed over.
class mailboxDesk {
 public:
  struct handed {
    std::string kind, from, to;
    bool operator==(const handed&) const = default;
  };
  void add(Node* n) {
    std::lock_guard lk(mu_);
    nodes_[n->DID()] = n;
  }
  Node* find(const std::string& did) {
    std::lock_guard lk(mu_);
    auto it = nodes_.find(did);
    return it == nodes_.end() ? nullptr : it->second;
  }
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
  std::map<std::string, Node*> nodes_;
  std::vector<handed> log_;
};

class mailboxLink final : public SafetyPort {
 public:
  mailboxLink(std::shared_ptr<mailboxDesk> desk, std::shared_ptr<FakeQuarantine> q)
      : desk_(std::move(desk)), q_(std::move(q)) {}
  void bind(Node* self) { self_ = self; }

  std::string MailboxPublicKey() override { return self_ == nullptr ? "" : "mb-" + self_->DID(); }

  Error sealToReturn(const std::string& did, const std::string&,
                     const json::Value& content) override {
    Node* to = desk_->find(did);
    if (to == nullptr) return Errorf("ящик: у %s нет личного ящика", did);
    const identity::Identity me = self_->IdentitySnapshot();
    auto proof = me.ProveDIDOwnership();
    if (!proof.ok()) return proof.error();
    const knock::Sender sender{me.DID, me.HotKey.PublicSPKIB64, me.HotKey.PrivatePKCS8B64,
                               me.ColdKey.PublicSPKIB64, proof->Signature};
    const auto [toPriv, toPub] = to->hotKey();
    const std::string box = knock::MailboxChatID("mb-" + did);
    const int64_t now = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    VOX_ASSIGN_OR_RETURN(knock::Transport frame,
                         knock::BuildSealed(content, box, toPub, "kn-" + std::to_string(now), now, sender));
    VOX_ASSIGN_OR_RETURN(knock::Envelope opened, knock::OpenSealed(&frame, toPriv, box, toPub, 0, 0));
    const std::string kind = knock::ContentKind(opened.M);
    desk_->note({kind, opened.S, did});
    if (kind == "chatkey.ask") to->keyExchange().handleChatKeyAsk(opened.S, opened.M);
    if (kind == "chatkey.give") to->keyExchange().handleChatKeyGive(opened.S, opened.M);
    return {};
  }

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
};

// A node over a real store whose mailbox is the link above.
struct deskNode {
  kitMember self;
  sqlitestore::testing::TempStore store;
  std::shared_ptr<fakeAccount> account = std::make_shared<fakeAccount>();
  std::shared_ptr<FakeQuarantine> quarantine = std::make_shared<FakeQuarantine>();
  std::shared_ptr<mailboxLink> link;
  std::unique_ptr<Node> node;

  deskNode(const std::string& name, std::shared_ptr<mailboxDesk> desk)
      : self(newMember(name)), link(std::make_shared<mailboxLink>(desk, quarantine)) {
    account->ownerDID = self.did();
    NodeParts parts;
    parts.quarantine = quarantine;
    parts.ports.collections = account;
    parts.ports.safety = link;
    auto n = Node::New(self.id, &store.store(), std::move(parts));
    EXPECT_TRUE(n.ok()) << n.error().text();
    if (!n.ok()) return;
    node = std::move(n).value();
    link->bind(node.get());
    desk->add(node.get());
  }
  ~deskNode() {
    if (node) node->Close();
  }
  Node& operator*() { return *node; }
};

}  // namespace vox::engine::testing
