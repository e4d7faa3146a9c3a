// For tests of the node's collections: a node over a real store (behind a
// layer that can fail record writes) with a manual executor, an open group
// chat it created, a loopback network that records what it sends, seats of
// other members, and helpers that build "SC" and "SV" envelopes.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/test_ok.h"
#include "engine/chats/create.h"
#include "engine/collections/node_collections.h"
#include "engine/core/node.h"
#include "engine/core/testing_network.h"
#include "engine/membership/testing_kit.h"
#include "storage/forwarding_store.h"

namespace vox::engine::testing {

// Fails record (value) writes while failRecords (failValues) is set, and the writes of the
// record failID names; counts the reads whose cost grows with a whole collection or chat,
// and the transactions an apply asks for. With countOn set, only the calls of that thread
// count, so the node's own background work (an announce the chat's creation started)
// cannot land in a test's count of what its calls read.
class recordGate final : public storage::ForwardingStore, public storage::OneTransaction {
 public:
  using ForwardingStore::ForwardingStore;
  Error PutCollectionRecord(const storage::CollectionRecord& r) override {
    if (failRecords || failing(r.ID)) {
      return Error::New("хранилище: запись подстроенно не удалась");
    }
    return ForwardingStore::PutCollectionRecord(r);
  }
  Error RunInOneTransaction(const std::function<Error()>& fn) override {
    if (counts()) ++transactions;
    auto* below = storage::Port<storage::OneTransaction>(Unwrap());
    return below != nullptr ? below->RunInOneTransaction(fn) : fn();
  }
  void failID(const std::string& id) {
    std::lock_guard lk(mu_);
    failID_ = id;
  }
  Error PutCollectionValue(const storage::CollectionValue& v) override {
    if (failValues) return Error::New("хранилище: значение подстроенно не легло");
    return ForwardingStore::PutCollectionValue(v);
  }
  Result<std::vector<storage::CollectionRecord>> CollectionRecords(
      const std::string& chat, const std::string& owner, const std::string& name) override {
    if (counts()) ++wholeReads;
    return ForwardingStore::CollectionRecords(chat, owner, name);
  }
  Result<std::vector<storage::CollectionRecord>> ChatCollectionRecords(
      const std::string& chat) override {
    if (counts()) ++wholeReads;
    return ForwardingStore::ChatCollectionRecords(chat);
  }
  Result<std::vector<storage::CollectionRecord>> ChatCollectionRecordHeads(
      const std::string& chat) override {
    if (counts()) ++wholeReads;
    return ForwardingStore::ChatCollectionRecordHeads(chat);
  }
  Result<std::vector<storage::CollectionValue>> CollectionValues(
      const std::string& chat, const std::string& owner, const std::string& name) override {
    if (counts()) ++wholeReads;
    return ForwardingStore::CollectionValues(chat, owner, name);
  }
  Result<std::vector<storage::MembershipEvent>> ListMembershipEvents(
      const std::string& chat) override {
    if (counts()) ++wholeReads;
    return ForwardingStore::ListMembershipEvents(chat);
  }
  Result<std::vector<storage::CollectionDeclaration>> CollectionDeclarations(
      const std::string& chat) override {
    auto rows = ForwardingStore::CollectionDeclarations(chat);
    if (counts()) {
      ++declarationReads;
      if (rows.ok()) declarationRows += rows->size();
    }
    return rows;
  }
  // Counting a chat's declarations walks all of its rows.
  Result<std::pair<int64_t, std::string>> CollectionDeclarationsMark(
      const std::string& chat) override {
    if (counts()) ++declarationCounts;
    return ForwardingStore::CollectionDeclarationsMark(chat);
  }
  std::atomic<bool> failRecords{false};
  std::atomic<bool> failValues{false};
  std::atomic<size_t> wholeReads{0};
  std::atomic<size_t> declarationReads{0};
  std::atomic<size_t> declarationRows{0};  // rows those reads gave, each parsed
  std::atomic<size_t> declarationCounts{0};
  std::atomic<size_t> transactions{0};
  std::atomic<std::thread::id> countOn{};

 private:
  bool failing(const std::string& id) {
    std::lock_guard lk(mu_);
    return !failID_.empty() && id == failID_;
  }
  std::mutex mu_;
  std::string failID_;
  bool counts() const {
    const std::thread::id only = countOn.load();
    return only == std::thread::id() || only == std::this_thread::get_id();
  }
};

inline collections::Description notesDesc(int64_t p = 7, int64_t h = 0) {
  return collections::Description{"l", h, p, "o", {"chat"}, "order"};
}

inline json::Value parsed(std::string_view text) { return json::Parse(text).value(); }

struct collNode {
  kitMember self;
  sqlitestore::testing::TempStore store;
  // The store the node runs on, below the gate: the SQL store above, or
  // one given (the node's own stack, for a benchmark).
  storage::Store* top;
  recordGate gate;
  std::shared_ptr<manualExecutor> exec = std::make_shared<manualExecutor>();
  std::shared_ptr<LoopbackHub> hub;
  std::shared_ptr<LoopbackNetwork> net;
  std::unique_ptr<Node> node;
  nodeCollections* coll = nullptr;
  std::string chat;

  // manual: timers run only when the test moves exec's clock; else the
  // node runs its own thread executor.
  explicit collNode(const std::string& name = "own",
                    std::shared_ptr<LoopbackHub> h = std::make_shared<LoopbackHub>(),
                    bool manual = true, storage::Store* on = nullptr)
      : self(newMember(name)),
        top(on != nullptr ? on : &store.store()),
        gate(top),
        hub(std::move(h)) {
    NodeParts parts = kitNodeParts();
    if (manual) parts.executor = exec;
    auto n = Node::New(self.id, &gate, std::move(parts));
    EXPECT_TRUE(n.ok()) << n.error().text();
    if (!n.ok()) return;
    node = std::move(n).value();
    coll = dynamic_cast<nodeCollections*>(node->ports().collections.get());
    net = hub->Join();
    node->AttachTransport(net);
  }
  ~collNode() {
    if (node) node->Close();
  }
  void createChat(const std::string& form = "channel", const std::string& encryption = "none") {
    auto c = vox::engine::createChat(*node, "default", "Общий", "", form, encryption, "open", "");
    ASSERT_TRUE(c.ok()) << c.error().text();
    chat = *c;
  }
  int64_t now() const {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               node->executor().wallNow().time_since_epoch())
        .count();
  }
  // An active seat of another member with the given roles.
  void seat(const kitMember& m, std::vector<std::string> roles, const std::string& name = "") {
    storage::Introduction s;
    s.ChatID = chat;
    s.DID = m.did();
    s.HotPub = m.hotPub();
    s.Name = name;
    s.IsActive = true;
    s.Roles = std::move(roles);
    ASSERT_TRUE(top->UpsertIntroduction(s).ok());
  }
  // An "SC" of m, received as from the relay.
  ReceiveEnd declare(const kitMember& m, const std::string& owner, const std::string& name,
                     std::optional<collections::Description> d, int64_t ts, bool del = false,
                     const std::string& title = "") {
    json::Value f = json::Value::MakeObject();
    f.Set("T", "SC");
    f.Set("co", owner);
    f.Set("cc", name);
    if (d) f.Set("cd", collections::DescriptionJSON(*d));
    if (del) f.Set("del", true);
    if (!title.empty()) f.Set("ctt", title);
    auto b = buildEvent(m, chat, std::move(f), eventOptions{true, ts});
    EXPECT_TRUE(b.ok());
    return node->Receive(b->json);
  }
  // An "SV" of m; owner "" leaves "co" out.
  built sv(const kitMember& m, const std::string& name, const std::string& key, int64_t ts,
           std::optional<json::Value> pointer, std::optional<json::Value> state,
           const std::string& owner = "") {
    json::Value f = json::Value::MakeObject();
    f.Set("T", "SV");
    f.Set("cc", name);
    f.Set("ck", key);
    if (!owner.empty()) f.Set("co", owner);
    if (pointer) f.Set("vt", *pointer);
    if (state) f.Set("vs", *state);
    auto b = buildEvent(m, chat, std::move(f), eventOptions{true, ts});
    EXPECT_TRUE(b.ok());
    return *b;
  }
  // The "read" marks of count chats, written by the node's own account on
  // another device within the last hour, as history sync brings them.
  std::vector<built> ownReadMarks(int count) {
    std::vector<built> out;
    const int64_t t = now();
    for (int i = 0; i < count; ++i) {
      const std::string c = "default:chat:" + std::to_string(i);
      json::Value ptr = json::Value::MakeObject();
      ptr.Set("y", "chat");
      ptr.Set("i", c);
      json::Value state = json::Value::MakeObject();
      state.Set("t", t - 1000 * i);
      out.push_back(sv(self, "read", c, t - 3'600'000'000 + i, ptr, state));
    }
    return out;
  }
  std::vector<storage::CollectionRecord> records(const std::string& owner, const std::string& name) {
    return top->CollectionRecords(chat, owner, name).value();
  }
  std::vector<storage::CollectionValue> values(const std::string& owner, const std::string& name) {
    return top->CollectionValues(chat, owner, name).value();
  }
  std::string stateOf(const std::string& owner, const std::string& name, const std::string& key) {
    for (const auto& v : values(owner, name)) {
      if (v.Key == key) return v.State;
    }
    return "";
  }
};

}  // namespace vox::engine::testing
