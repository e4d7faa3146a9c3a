// The node's side of push notices: pushHost over the node, its store and
// its presence.
#include "base/log.h"
#include "engine/core/node.h"
#include "engine/guard/node_guard.h"
#include "engine/safety/presence.h"
#include "engine/safety/push_notices.h"
#include "engine/safety/safety_port.h"

namespace vox::engine {

namespace {

// Adapts a node to the interface the push loop works with. It keeps no state of its own: calls go
// to the node, its store, its safety port or the presence book, and two of them do slightly more,
// collecting relay URLs and recording an accepted push. It borrows both objects, so they have to
// outlive it.
class nodePushHost final : public pushHost {
 public:
  nodePushHost(Node& n, presenceBook& presence) : n_(n), presence_(presence) {}

  std::string storageChat() override { return n_.storageChat(); }
  // Goes through the node's safety port, which must be set before push duty is first asked about.
  std::string guardVault() override { return n_.ports().safety->guardVault(); }
  std::string ownDID() override { return n_.DID(); }
  std::string ownDevice() override { return n_.Device(); }
  // The log's newest sequence in one query: the same answer as paging the
  // whole log from 0.
  Result<int64_t> journalHead() override { return n_.store()->LatestSeq(); }
  Result<std::vector<Update>> updatesSince(int64_t after, int limit) override {
    return n_.UpdatesSince(after, limit);
  }
  Signal changes() override { return n_.Changes(); }
  const Context& context() override { return n_.context(); }
  bool goTask(std::function<void()> fn) override { return n_.goTask(std::move(fn)); }
  historyExecutor& executor() override { return n_.executor(); }
  Result<std::pair<std::optional<json::Value>, bool>> ownValue(const std::string& chat,
                                                              const std::string& name,
                                                              const std::string& key) override {
    return n_.CollectionValue(chat, n_.DID(), name, key);
  }
  Result<std::vector<CollectionValueRow>> ownValues(const std::string& chat,
                                                    const std::string& name) override {
    return n_.CollectionValues(chat, n_.DID(), name);
  }
  Error askPresence(const std::string& chat, const std::string& questionID) override {
    return presence_.AskPresence(chat, questionID);
  }
  std::vector<std::string> relayURLs() override {
    std::vector<std::string> urls;
    // The order of the connection's list is kept, because the push subject comes from the first
    // URL that yields a host.
    for (const RelayInfo& r : n_.Connection().second) urls.push_back(r.URL);
    return urls;
  }
  void pushAccepted() override {
    // Without a guard the count is skipped but the notice still goes out. Counting comes first, so
    // a view that rereads on the notice finds the new figure.
    if (keeperGuard* g = guardOf(n_)) g->countPushed();
    n_.notifyScoped({ViewScope{"connection", "", ""}});
  }

 private:
  Node& n_;
  presenceBook& presence_;
};

}  // namespace

std::unique_ptr<pushHost> newNodePushHost(Node& n, presenceBook& presence) {
  return std::make_unique<nodePushHost>(n, presence);
}

}  // namespace vox::engine
