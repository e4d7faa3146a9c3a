// The relay clients of one node: one Client per relay URL that serves at
// least one of the node's pools. The fleet is the node's network as the
// engine sees it: it routes every outgoing frame, subscription and knock to
// the client whose relay holds the chat's pool, installs the engine's hooks
// on every client, and sums the clients' figures.
//
//   auto fleet = std::make_shared<transport::Fleet>();
//   node.AttachTransport(fleet);     // the engine installs its hooks
//   fleet->Run(ctx);
//   fleet->Apply(plan, homeURL);     // again whenever the pools change
//   ... cancel ctx; fleet->Wait();
//
// Lock order: the fleet's lock before any lock of a client. Send, Subscribe,
// Unsubscribe and the knock calls call their client with the fleet's lock
// released; the engine's hooks run on the clients' threads with no lock of
// the fleet held. The fleet offers no heard hooks.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "engine/core/network.h"
#include "transport/client.h"

namespace vox::transport {

// One pool of the plan and the relay that serves it ("" for the home relay).
struct PoolAt {
  PoolCreds Creds;
  std::string URL;
};

class Fleet final : public engine::Network,
                    public engine::relayAcker,
                    public engine::evictedNotifier,
                    public engine::tailReporter,
                    public engine::receiveClock,
                    public engine::presenceWatcher,
                    public engine::receivePriority,
                    public engine::transportStats,
                    public engine::KnockNetwork {
 public:
  // Every client the fleet makes gets these options.
  explicit Fleet(ClientOptions clientOptions = {});
  // Stops the clients and waits for them.
  ~Fleet() override;
  Fleet(const Fleet&) = delete;
  Fleet& operator=(const Fleet&) = delete;

  // Starts the clients under a context derived from ctx; clients made later
  // start at once. A second call while running does nothing.
  void Run(const Context& ctx);
  // Reconciles the clients with the plan: pools by id on existing clients,
  // new clients for new relays (they get the remembered chats they serve),
  // and clients left without pools stopped. Never fails: a pool with no relay
  // and no home is skipped with a warning.
  void Apply(const std::vector<PoolAt>& plan, const std::string& home);
  // The client of the first relay in order (the home relay when it serves a
  // pool); null when there is none.
  std::shared_ptr<Client> Home();
  std::shared_ptr<Client> TEST_Client(const std::string& url);
  // Ends the run without waiting.
  void Stop();
  // Blocks until every client started by Run or Apply has returned.
  void Wait();

  // Network.
  std::vector<PoolCreds> KnownPools() override;
  std::optional<int64_t> OffsetFor(int64_t ts) override;
  Error Send(const std::string& frame) override;
  void SetHooks(engine::EnvelopeHook onEnvelope, std::function<void()> onStateChange,
                std::function<void()> onAuthorised) override;
  void SetSelfDID(const std::string& did) override;
  std::vector<engine::Status> Statuses() override;
  Error Subscribe(const std::string& chat) override;
  Error Unsubscribe(const std::string& chat) override;

  // Abilities.
  void SetAckHook(std::function<void(const std::string& chat, const std::string& eventID,
                                     int64_t atMicros)>
                      hook) override;
  void SetEvictedHook(std::function<void(const engine::Evicted&)> hook) override;
  int64_t Backlog() override;
  // Called when no relay reports a backlog any more.
  void SetBacklogClearHook(std::function<void()> hook) override;
  std::chrono::system_clock::time_point LastReceiveAt() override;
  void OnPresenceSeen(std::function<void(const engine::PresenceSeen&)> hook) override;
  void SetPresenceWatch(std::function<std::vector<std::string>()> provider) override;
  void SetCallLive(bool live) override;
  void SetForegroundChats(const std::vector<std::string>& chats) override;
  std::pair<int64_t, int64_t> BlobStats() override;
  std::map<std::string, int64_t> LaneDepths() override;
  int64_t MiscDepth() override;
  int64_t QueueDepth() override;
  Result<engine::KnockTerms> AskKnockPrice(const Context& ctx, const std::string& mailbox) override;
  Result<engine::KnockVerdict> SendKnockAwaitingVerdict(const Context& ctx,
                                                        const std::string& frameID,
                                                        const std::string& mailbox,
                                                        const std::string& frame) override;

 private:
  std::string urlForLocked(const std::string& chat) const;
  std::shared_ptr<Client> clientFor(const std::string& chat);
  std::vector<std::shared_ptr<Client>> inOrderLocked() const;
  std::vector<std::shared_ptr<Client>> inOrder();
  void wire(const std::shared_ptr<Client>& c);
  void wireLocked(const std::shared_ptr<Client>& c);
  void rewireAll();
  void start(const std::shared_ptr<Client>& c, const Context& ctx);
  void backlogCleared();

  const ClientOptions clientOptions_;
  TaskGroup running_;  // client runs and the subscriptions of new clients

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Client>> clients_;
  std::vector<std::string> order_;
  std::set<std::string> subs_;
  std::string selfDID_;
  engine::EnvelopeHook onEnvelope_;
  std::function<void()> onState_, onAuthorized_;
  std::function<void(const std::string&, const std::string&, int64_t)> onAck_;
  std::function<void(const engine::Evicted&)> onEvicted_;
  std::function<void()> onBacklogClear_;
  std::function<std::vector<std::string>()> presenceProvider_;
  std::function<void(const engine::PresenceSeen&)> onPresenceSeen_;
  std::vector<std::string> foreground_;
  bool callLive_ = false;
  std::optional<Context> ctx_;
  CancelFunc cancel_;
};

}  // namespace vox::transport
