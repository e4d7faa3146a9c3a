// For tests of participation, returning and key rotation: a node over a
// real store with a participation clock the test moves, a store layer
// that refuses chat erases and retires on demand, an account port that
// records roster drops and unpins, and a history port whose reconciler
// records the asks.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/core/node.h"
#include "engine/core/testing_network.h"
#include "engine/fill/retention.h"
#include "engine/history/reconciler_fake.h"
#include "engine/membership/testing_kit.h"
#include "storage/forwarding_store.h"

namespace vox::engine::testing {

// Refuses erases and retires while asked to.
class choreGate final : public storage::ForwardingStore {
 public:
  using ForwardingStore::ForwardingStore;
  Error DeleteChat(const std::string& chat) override {
    if (failDelete) return Error::New("стирание: подстроенный отказ");
    return ForwardingStore::DeleteChat(chat);
  }
  Error RetireChat(const std::string& chat,
                   const std::function<bool(const std::string&)>& keep) override {
    if (failRetire) return Error::New("очистка: подстроенный отказ");
    return ForwardingStore::RetireChat(chat, keep);
  }
  std::atomic<bool> failDelete{false}, failRetire{false};
};

class rosterAccount final : public CollectionsPort {
 public:
  void dropMembership(const std::string& chat) override { add("drop " + chat); }
  void unpinLeft(const std::string& chat) override { add("unpin " + chat); }
  void announceMembership(const std::string& chat) override { add("announce " + chat); }
  std::vector<std::string> calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }

 private:
  void add(std::string s) {
    std::lock_guard lk(mu_);
    calls_.push_back(std::move(s));
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// The node's reconciler is a fake owned by the node; the port keeps a
// pointer to read its asks while the node lives.
class askRecorder final : public HistorySyncPort {
 public:
  std::unique_ptr<Reconciler> makeReconciler(const ReconcilerConfig&) override {
    auto r = std::make_unique<fakeReconciler>();
    rec = r.get();
    return r;
  }
  std::vector<std::string> asks() {
    fakeReconciler* r = rec.load();
    if (r == nullptr) return {};
    std::lock_guard lk(r->mu);
    return r->requests;
  }
  std::atomic<fakeReconciler*> rec{nullptr};
};

// A node on a loopback hub with the fakes above; its participation clock
// starts at the wall time and moves only with advance.
struct partNode {
  kitMember self;
  sqlitestore::testing::TempStore store;
  choreGate gate{&store.store()};
  std::shared_ptr<rosterAccount> account = std::make_shared<rosterAccount>();
  std::shared_ptr<askRecorder> history = std::make_shared<askRecorder>();
  std::shared_ptr<std::atomic<int64_t>> clock = std::make_shared<std::atomic<int64_t>>(
      storage::UnixMilli(std::chrono::system_clock::now()));
  std::shared_ptr<LoopbackNetwork> net;
  std::unique_ptr<Node> node;

  // realHistory: the node reconciles history with the others on the hub
  // instead of recording its asks.
  partNode(const std::string& name, const std::shared_ptr<LoopbackHub>& hub,
           bool realHistory = false)
      : self(newMember(name)) {
    NodeParts parts = kitNodeParts();
    parts.ports.collections = account;
    if (!realHistory) parts.ports.history = history;
    parts.nowMS = [c = clock] { return c->load(); };
    auto n = Node::New(self.id, &gate, std::move(parts));
    EXPECT_TRUE(n.ok()) << n.error().text();
    if (!n.ok()) return;
    node = std::move(n).value();
    net = hub->Join();
    node->AttachTransport(net);
    net->Authorise();
  }
  ~partNode() {
    if (node) node->Close();
  }
  Node& operator*() { return *node; }
  void advance(int64_t ms) { *clock += ms; }
  std::string cfg(const std::string& key) { return store->GetConfig(key).value().value_or(""); }
  storage::ChatParticipation record(const std::string& chat) {
    return store->GetParticipation(chat).value().value_or(storage::ChatParticipation{});
  }
  std::vector<std::string> loggedTypes(const std::string& chat) {
    std::vector<std::string> out;
    const auto raws = store->ListRawEnvelopes(chat).value();
    for (const auto& r : raws) out.push_back(r.EventType);
    return out;
  }
};

}  // namespace vox::engine::testing
