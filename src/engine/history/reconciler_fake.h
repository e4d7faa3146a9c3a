// For tests: a reconciler that records what the node asks of it and answers
// from fields the test sets.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "engine/history/reconciler.h"

namespace vox::engine::testing {

// Calls are recorded in lists, and answers come from the maps nothing, inSync and brought, keyed
// by chat. Both are guarded by mu, which a test should also hold when it touches them while other
// threads use the fake.
class fakeReconciler final : public Reconciler {
 public:
  struct lostNote {
    std::string chat;
    std::vector<Lost> lost;
    int64_t folded = 0;
  };

  Error Handle(const std::string&, const json::Value&) override { return {}; }
  Error RequestHistory(const std::string& chat) override {
    // The hook is copied under the lock and run after it is released, so it may call back into the
    // fake without blocking on mu. The request is recorded first, so requestCount called from the
    // hook already includes it.
    std::function<Error(const std::string&)> hook;
    {
      std::lock_guard lk(mu);
      requests.push_back(chat);
      hook = onRequest;
    }
    return hook ? hook(chat) : Error{};
  }
  Error Announce(const std::string& chat) override {
    std::lock_guard lk(mu);
    announces.push_back(chat);
    return {};
  }
  bool NothingToFetch(const std::string& chat) override {
    std::lock_guard lk(mu);
    // For a chat the test did not set, operator[] inserts false, so even this question changes the
    // map and needs the lock.
    return nothing[chat];
  }
  void ForgetServedNothing(const std::string& chat) override {
    std::lock_guard lk(mu);
    forgot.push_back(chat);
    // Clears the preset answer too: NothingToFetch then gives false for the chat until the test
    // sets it again.
    nothing[chat] = false;
  }
  std::chrono::system_clock::time_point InSyncSince(const std::string& chat) override {
    std::lock_guard lk(mu);
    // An unset chat gives the epoch, which the interface defines as never confirmed in sync.
    return inSync[chat];
  }
  int64_t Brought(const std::string& chat) override {
    std::lock_guard lk(mu);
    if (throwOnBrought) throw std::runtime_error("brought");
    return brought[chat];
  }
  bool HasOpenRequest(const std::string&) override { return false; }
  void NoteLost(const std::string& chat, const std::vector<Lost>& l, int64_t folded) override {
    std::lock_guard lk(mu);
    lost.push_back({chat, l, folded});
  }
  void CloseLost(const std::string& chat, const std::vector<std::string>& ids,
                 const std::string& reason) override {
    std::lock_guard lk(mu);
    // One entry for each id: chat "c", ids "1" and "2" and reason "r" give "c/1/r" and "c/2/r". An
    // empty id list records nothing.
    for (const auto& id : ids) closed.push_back(chat + "/" + id + "/" + reason);
  }

  size_t requestCount() {
    std::lock_guard lk(mu);
    return requests.size();
  }

  std::mutex mu;
  std::vector<std::string> requests;
  std::vector<std::string> announces;
  std::vector<std::string> forgot;
  std::vector<lostNote> lost;
  std::vector<std::string> closed;
  std::map<std::string, bool> nothing;
  std::map<std::string, std::chrono::system_clock::time_point> inSync;
  std::map<std::string, int64_t> brought;
  bool throwOnBrought = false;
  // Runs inside RequestHistory, without mu held.
  std::function<Error(const std::string&)> onRequest;
};

}  // namespace vox::engine::testing
