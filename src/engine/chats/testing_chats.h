// For tests of chats and invites: nodes over a real store with the node's
// own models, an account port that records roster and read-mark calls and
// serves a "contacts" collection and the key-sharing setting, a mailbox
// port with a fixed key, and a store layer that refuses to log envelopes of
// chosen types.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "engine/chats/invites.h"
#include "engine/chats/join.h"
#include "engine/core/node.h"
#include "crypto/crypto.h"
#include "engine/core/testing_network.h"
#include "engine/membership/testing_kit.h"
#include "identity/identity.h"
#include "storage/forwarding_store.h"

namespace vox::engine::testing {

// A "J" of the person naming hotPub, with the cold key's public proof that
// the key is the person's: anyone who saw that proof once can write it.
inline json::Value joinNaming(const identity::Identity& person, const std::string& hotPub) {
  json::Value f = json::Value::MakeObject();
  f.Set("T", "J");
  f.Set("S", person.DID);
  f.Set("pk", hotPub);
  f.Set("cpk", person.ColdKey.PublicSPKIB64);
  f.Set("cps", crypto::SignP256(person.ColdKey.PrivatePKCS8B64,
                                identity::DidOwnershipPayload(person.DID, hotPub))
                   .value());
  return f;
}

// Seats joiner in a chat of inviter through a fresh link inviter makes.
inline Error joinThroughLink(Node& joiner, Node& inviter, const std::string& chat) {
  auto link = CreateInvite(inviter, chat, "https://vox.example", {"invite", true});
  if (!link.ok()) return link.error();
  auto joined = JoinByInvite(joiner, *link);
  if (!joined.ok()) return joined.error();
  return {};
}

// Whether the node's store holds the chat.
inline bool storesChat(Node& node, const std::string& chat) {
  auto c = node.store()->GetChat(chat);
  return c.ok() && c->has_value();
}

class fakeAccount final : public CollectionsPort {
 public:
  Result<std::optional<bool>> accountSettingBool(const std::string& name) override {
    std::lock_guard lk(mu_);
    if (name == "askBeforeKeySharing" && askBeforeKeySharing) return std::optional<bool>(true);
    return std::optional<bool>();
  }
  Result<std::vector<storage::CollectionValue>> CollectionValues(const std::string& chat,
                                                                 const std::string& owner,
                                                                 const std::string& name) override {
    std::lock_guard lk(mu_);
    ++valueReads;
    if (name != "contacts" || chat != storageChat || owner != ownerDID) {
      return std::vector<storage::CollectionValue>{};
    }
    return contacts;
  }
  void announceMembership(const std::string& chat) override {
    std::lock_guard lk(mu_);
    roster.push_back(chat);
  }
  void markFirstJoinRead(const std::string& chat, int64_t invitedAt) override {
    std::lock_guard lk(mu_);
    readMarks[chat] = invitedAt;
  }
  Result<std::optional<std::string>> avatarImageRef(const std::string&) override {
    std::lock_guard lk(mu_);
    if (avatarErr) return avatarErr;
    return avatarRef;
  }
  std::optional<std::string> avatarImageField() override {
    std::lock_guard lk(mu_);
    return avatarInline;
  }

  std::vector<std::string> rosterCalls() {
    std::lock_guard lk(mu_);
    return roster;
  }
  std::map<std::string, int64_t> readMarkCalls() {
    std::lock_guard lk(mu_);
    return readMarks;
  }

  // Set before the node runs.
  bool askBeforeKeySharing = false;
  std::string storageChat, ownerDID;
  std::vector<storage::CollectionValue> contacts;
  int valueReads = 0;
  Error avatarErr;
  std::optional<std::string> avatarRef;
  std::optional<std::string> avatarInline;

 private:
  std::mutex mu_;
  std::vector<std::string> roster;
  std::map<std::string, int64_t> readMarks;
};

class fakeMailbox final : public SafetyPort {
 public:
  std::string MailboxPublicKey() override { return key; }
  std::string key;

  // With keepSealed, what the node seals to a person is kept and counts as
  // sent; otherwise no mailbox can be reached.
  struct sealedKnock {
    std::string to;
    json::Value content;
  };
  std::atomic<bool> keepSealed{false};
  Error sealToReturn(const std::string& did, const std::string& fallback,
                     const json::Value& content) override {
    if (!keepSealed.load()) return SafetyPort::sealToReturn(did, fallback, content);
    std::lock_guard lk(mu_);
    sealed_.push_back({did, content});
    return {};
  }
  std::vector<sealedKnock> sealed() {
    std::lock_guard lk(mu_);
    return sealed_;
  }

 private:
  std::mutex mu_;
  std::vector<sealedKnock> sealed_;
};

// Refuses to log envelopes whose type is in refuse.
class logGate final : public storage::ForwardingStore {
 public:
  using ForwardingStore::ForwardingStore;
  Error SaveRawEnvelope(const storage::RawEnvelope& env) override {
    if (refuse.count(env.EventType) > 0) return Error::New("журнал: запись подстроенно не удалась");
    return ForwardingStore::SaveRawEnvelope(env);
  }
  Result<bool> SaveRawEnvelopeDelivered(const storage::RawEnvelope& env) override {
    return Store::SaveRawEnvelopeDelivered(env);
  }
  Result<bool> SaveNewEnvelopeDelivered(const storage::RawEnvelope&) override { return false; }
  Result<std::vector<storage::RawEnvelope>> ListRawEnvelopes(const std::string& chat) override {
    if (failListing.load()) return Error::New("журнал: чтение подстроенно не удалось");
    return ForwardingStore::ListRawEnvelopes(chat);
  }
  std::set<std::string> refuse;
  std::atomic<bool> failListing{false};
};

// A node of its own over a real store, with the fakes above as its account
// and mailbox ports; not started until start() so that tests can set the
// fakes first.
struct chatNode {
  kitMember self;
  sqlitestore::testing::TempStore store;
  logGate gate{&store.store()};
  std::shared_ptr<fakeAccount> account = std::make_shared<fakeAccount>();
  std::shared_ptr<fakeMailbox> mailbox = std::make_shared<fakeMailbox>();
  std::unique_ptr<Node> node;
  // The node's clock (Unix ms) when set before start().
  std::function<int64_t()> nowMS;

  explicit chatNode(const std::string& name = "node", bool startNow = true) : self(newMember(name)) {
    account->ownerDID = self.did();
    if (startNow) start();
  }
  void start() {
    NodeParts parts = kitNodeParts();
    parts.nowMS = nowMS;
    parts.ports.collections = account;
    parts.ports.safety = mailbox;
    auto n = Node::New(self.id, &gate, std::move(parts));
    EXPECT_TRUE(n.ok()) << n.error().text();
    if (n.ok()) node = std::move(n).value();
  }
  ~chatNode() {
    if (node) node->Close();
  }
  Node& operator*() { return *node; }
  std::string cfg(const std::string& key) { return store->GetConfig(key).value().value_or(""); }
  int64_t logged(const std::string& chat) { return store->CountRawEnvelopes(chat).value(); }
};

}  // namespace vox::engine::testing
