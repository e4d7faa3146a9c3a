// For tests of knocks: a node over a real store (optionally sealed at
// rest) with an account-settings fake, its own safety port and a mailbox
// key, and the frames a stranger would seal to that mailbox.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "engine/core/node.h"
#include "engine/knocks/knocks.h"
#include "engine/membership/testing_kit.h"
#include "knock/contents.h"
#include "knock/knock.h"
#include "seal/sealed_store.h"
#include "sqlitestore/testing_fixture.h"

namespace vox::engine::testing {

// The account's boolean settings, absent until set.
class settingsFake final : public CollectionsPort {
 public:
  Result<std::optional<bool>> accountSettingBool(const std::string& name) override {
    std::lock_guard lk(mu_);
    auto it = values_.find(name);
    if (it == values_.end()) return std::optional<bool>();
    return std::optional<bool>(it->second);
  }
  void set(const std::string& name, bool v) {
    std::lock_guard lk(mu_);
    values_[name] = v;
  }

 private:
  std::mutex mu_;
  std::map<std::string, bool> values_;
};

struct knockNode {
  kitMember self;
  sqlitestore::testing::TempStore store;
  std::unique_ptr<seal::Store> sealed;
  std::shared_ptr<settingsFake> settings = std::make_shared<settingsFake>();
  std::unique_ptr<Node> node;

  explicit knockNode(const std::string& name = "B", bool sealedAtRest = false,
                     NodeParts parts = kitNodeParts())
      : self(newMember(name)) {
    storage::Store* st = &store.store();
    if (sealedAtRest) {
      sealed = seal::Wrap(st, seal::Key(std::string(seal::kKeySize, 'k'))).value();
      st = sealed.get();
    }
    // A storage chat, so that account settings are asked.
    EXPECT_TRUE(st->SetConfig("storage:chat", "default:storage:x").ok());
    parts.ports.collections = settings;
    auto n = Node::New(self.id, st, std::move(parts));
    EXPECT_TRUE(n.ok()) << n.error().text();
    if (n.ok()) node = std::move(n).value();
  }
  ~knockNode() {
    if (node) node->Close();
  }
  knockDesk& desk() { return *deskOf(*node); }
  storage::Store& st() { return sealed ? static_cast<storage::Store&>(*sealed) : store.store(); }
  std::string mailboxKey() const { return "mb-" + self.did(); }
  std::string record() { return store->GetConfig(kPendingKnocksKey).value().value_or(""); }

  // A frame as `from` seals it to this node's mailbox, timed by the node's
  // clock.
  std::string frameFrom(const kitMember& from, const json::Value& content, const std::string& id) {
    const auto proof = from.id.ProveDIDOwnership().value();
    const knock::Sender sender{from.did(), from.hotPub(), from.hotPriv(), proof.ColdPublicKey,
                               proof.Signature};
    const int64_t ts = std::chrono::duration_cast<std::chrono::microseconds>(
                           node->executor().wallNow().time_since_epoch())
                           .count();
    auto f = knock::BuildSealed(content, knock::MailboxChatID(mailboxKey()), self.hotPub(), id, ts,
                                sender);
    EXPECT_TRUE(f.ok()) << f.error().text();
    return f.ok() ? f->Marshal().value() : "";
  }
};

inline json::Value directRequest(const std::string& chat, const std::string& name,
                                 const std::string& note) {
  knock::DirectInvite inv;
  inv.ChatID = chat;
  inv.ChatName = "Личка";
  inv.MetaKey = "meta-secret";
  inv.ContentKey = "content-secret";
  inv.InviteToken = "token-secret";
  return knock::BuildDirectRequestTo(inv, name, note, "").ToJSON();
}

}  // namespace vox::engine::testing
