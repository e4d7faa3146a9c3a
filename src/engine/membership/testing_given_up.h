// For tests of a hot key a person gave up: envelopes of the person signed
// with any key pair at any time (the person's own before the rotation, a
// thief's after it, the new one), the event fields those tests write, a
// member's node over a store of its own, the two-node chat they play out
// in, and the account's "hotkeys" collection kept in memory.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "collections/collections.h"
#include "crypto/crypto.h"
#include "engine/chats/create.h"
#include "engine/chats/testing_chats.h"
#include "engine/core/node.h"
#include "engine/core/testing_network.h"
#include "engine/history/reconciler.h"
#include "engine/membership/testing_kit.h"
#include "engine/pipeline/testing_wait.h"
#include "identity/identity.h"
#include "protocol/build.h"
#include "protocol/envelope.h"
#include "sqlitestore/testing_fixture.h"
#include "storage/records.h"

namespace vox::engine::testing {

inline int64_t nowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The person's envelopes of the chat as A's node builds them, signed with
// the key given and dated ts (0: now).
struct signer {
  Node& a;
  std::string chat;
  std::string make(json::Value fields, const identity::KeyPair& key, int64_t ts = 0) const {
    auto args = a.envelopeArgs(chat, std::move(fields), ts != 0 ? ts : nowMicros());
    EXPECT_TRUE(args.ok()) << args.error().text();
    if (!args.ok()) return "";
    args->HotPriv = key.PrivatePKCS8B64;
    args->HotPub = key.PublicSPKIB64;
    auto env = protocol::BuildEnvelope(std::move(*args));
    EXPECT_TRUE(env.ok()) << env.error().text();
    return env.ok() ? protocol::MarshalEnvelope(*env) : "";
  }
};

inline json::Value fields(std::string_view type, const std::string& sender) {
  json::Value f = json::Value::MakeObject();
  f.Set("T", std::string(type));
  f.Set("S", sender);
  return f;
}

// A record of the owner's "x.notes" collection: key → {"o": v}.
inline json::Value sv(const std::string& sender, const std::string& key, const std::string& v) {
  json::Value f = fields("SV", sender);
  f.Set("cc", "x.notes");
  f.Set("ck", key);
  json::Value state = json::Value::MakeObject();
  state.Set("o", v);
  f.Set("vs", std::move(state));
  json::Value pointer = json::Value::MakeObject();
  pointer.Set("y", "chat");
  pointer.Set("i", "default:chat:" + key);
  f.Set("vt", std::move(pointer));
  return f;
}

// The owner's "x.notes" collection: chunks of chunkDays days, written by
// writers ("o": the owner alone, "m": every member).
inline json::Value declaration(const std::string& owner, int64_t chunkDays = 1,
                               const std::string& writers = "o") {
  json::Value sc = fields("SC", owner);
  sc.Set("co", owner);
  sc.Set("cc", "x.notes");
  sc.Set("cd", collections::DescriptionJSON(
                   collections::Description{"l", 0, chunkDays, writers, {"chat"}, "order"}));
  return sc;
}

inline identity::KeyPair newHotKey() {
  auto p = crypto::GenerateP256KeyPair().value();
  return identity::KeyPair{p.priv, p.pub};
}

// The person's "K" from one hot key to the next, vouched for by the cold key.
inline json::Value rotation(const identity::Identity& person, const identity::KeyPair& from,
                            const identity::KeyPair& to) {
  json::Value k = fields("K", person.DID);
  k.Set("opk", from.PublicSPKIB64);
  k.Set("npk", to.PublicSPKIB64);
  k.Set("cpk", person.ColdKey.PublicSPKIB64);
  k.Set("rs", crypto::SignP256(person.ColdKey.PrivatePKCS8B64,
                               identity::DidOwnershipPayload(person.DID, to.PublicSPKIB64))
                  .value());
  return k;
}

inline std::string idOf(const std::string& env) {
  return std::string(json::Parse(env).value().GetString("id"));
}

// The owner's "x.notes" values as the store holds them: key → "o".
inline std::map<std::string, std::string> notes(sqlitestore::testing::TempStore& store,
                                                const std::string& chat,
                                                const std::string& owner) {
  std::map<std::string, std::string> out;
  auto got = store->CollectionValues(chat, owner, "x.notes");
  EXPECT_TRUE(got.ok());
  if (!got.ok()) return out;
  for (const auto& v : *got) out[v.Key] = std::string(json::Parse(v.State).value().GetString("o"));
  return out;
}

enum class memberClock {
  node,     // the node's own
  leading,  // the system's, ahead by leadMS, which the test moves
};

// A member's node with the node's own collections (a chatNode's account is
// a fake that keeps nothing).
struct memberNode {
  kitMember self;
  sqlitestore::testing::TempStore store;
  std::atomic<int64_t> leadMS{0};
  std::unique_ptr<Node> node;

  explicit memberNode(const std::string& name = "B", memberClock clock = memberClock::node)
      : self(newMember(name)) {
    start(clock);
  }
  explicit memberNode(const identity::Identity& as) : self{as} { start(memberClock::node); }
  ~memberNode() {
    if (node) node->Close();
  }
  StatePeer& state() { return dynamic_cast<StatePeer&>(node->syncPeer()); }

 private:
  void start(memberClock clock) {
    NodeParts parts = kitNodeParts();
    if (clock == memberClock::leading) {
      parts.nowMS = [this] { return nowMicros() / 1000 + leadMS.load(); };
    }
    auto n = Node::New(self.id, &store.store(), std::move(parts));
    EXPECT_TRUE(n.ok()) << n.error().text();
    if (n.ok()) node = std::move(n).value();
  }
};

// A's chat with member B on one loopback hub: A is the person whose hot
// key k1 is given up.
struct givenUpChat {
  std::shared_ptr<LoopbackHub> hub = std::make_shared<LoopbackHub>();
  chatNode a{"A"};
  memberNode b;
  std::vector<std::shared_ptr<LoopbackNetwork>> nets;
  std::string chat;
  identity::KeyPair k1;

  explicit givenUpChat(memberClock bClock = memberClock::node) : b("B", bClock) {}

  void attach(Node& n) {
    nets.push_back(hub->Join());
    n.AttachTransport(nets.back());
    nets.back()->Authorise();
  }
  // m holds A's seat, active, under k1.
  bool seated(memberNode& m) {
    auto s = m.store->GetIntroduction(chat, a.self.did());
    return s.ok() && s->has_value() && (*s)->HotPub == k1.PublicSPKIB64 && (*s)->IsActive;
  }
  // A makes the chat and B joins it by A's link; false once any step fails.
  bool open() {
    attach(*a.node);
    attach(*b.node);
    auto made = createChat(*a, "default", "g", "", "group", "basic", "open", "");
    EXPECT_TRUE(made.ok()) << made.error().text();
    if (!made.ok()) return false;
    chat = *made;
    k1 = a.self.id.HotKey;
    auto joined = joinThroughLink(*b.node, *a, chat);
    EXPECT_TRUE(joined.ok()) << joined.text();
    if (!joined.ok()) return false;
    return eventually([&] { return seated(b); });
  }
  // From now on B takes only what the test hands it.
  void deafenB() {
    const LoopbackNetwork* toB = nets.at(1).get();
    hub->SetFilter([toB](const protocol::Envelope&, const LoopbackNetwork*,
                         const LoopbackNetwork* to) { return to == toB ? 0 : 1; });
  }
};

// The storage chat of the account whose "hotkeys" collection is below.
constexpr char kHotKeysStorage[] = "p:account:store";

// The account's "hotkeys" collection, which every device of the account
// sees; failNew refuses every record but the first one.
struct sharedHotKeys {
  std::mutex mu;
  std::map<std::string, std::string> values;  // record key → state
  int writes = 0;
  bool failNew = false;
};

class hotKeyAccount final : public CollectionsPort {
 public:
  explicit hotKeyAccount(std::shared_ptr<sharedHotKeys> shared = std::make_shared<sharedHotKeys>())
      : shared_(std::move(shared)) {}
  Result<std::string> WriteState(const std::string& chat, const std::string&,
                                 const std::string& collection, const std::string& key,
                                 const json::Value&, const json::Value& fields) override {
    std::lock_guard lk(shared_->mu);
    if (chat != kHotKeysStorage || collection != "hotkeys") return Errorf("не та коллекция");
    if (shared_->failNew && shared_->writes > 0) {
      return Errorf("запись коллекции подстроенно не удалась");
    }
    ++shared_->writes;
    shared_->values[key] = json::Marshal(fields).value();
    return "rec-" + key;
  }
  Result<std::vector<storage::CollectionValue>> CollectionValues(const std::string& chat,
                                                                 const std::string&,
                                                                 const std::string& name) override {
    std::lock_guard lk(shared_->mu);
    std::vector<storage::CollectionValue> out;
    if (chat != kHotKeysStorage || name != "hotkeys") return out;
    for (const auto& [k, v] : shared_->values) {
      storage::CollectionValue cv;
      cv.Key = k;
      cv.State = v;
      out.push_back(cv);
    }
    return out;
  }

 private:
  std::shared_ptr<sharedHotKeys> shared_;
};

}  // namespace vox::engine::testing
