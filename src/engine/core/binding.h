// The node's side of the transport binding: attaching a transport (zero or
// more times), its three hooks, chat subscriptions with the one resend of
// own envelopes per authorisation period, resuming every chat after an
// authorisation, and the connection read-outs.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "engine/core/hook_gate.h"
#include "engine/core/network.h"
#include "engine/core/receive.h"
#include "engine/history/reconciler.h"
#include "engine/ports/ports.h"
#include "storage/store.h"

namespace vox::engine {

// One relay as the facade shows it.
struct RelayInfo {
  std::string URL;
  std::string State;  // "online", "failed", "connecting", "offline"
  std::vector<std::string> Pools;
  std::vector<std::string> Refused;
  std::string Error;
  bool operator==(const RelayInfo&) const = default;
};

struct ChatRoute {
  std::string Chat;
  std::vector<std::string> Serving;
  std::vector<std::string> Pending;
  std::string Reason;  // "", "guarded", "no-server", "no-pool"
  bool operator==(const ChatRoute&) const = default;
};

// What the binding needs of the node. Called with no lock of the binding
// held, some of them on the transport's threads.
class bindingHost {
 public:
  virtual ~bindingHost() = default;
  // An envelope the transport parsed: read no second time. May answer
  // before it committed (receiver::ReceiveAhead).
  virtual ReceiveEnd ReceiveAhead(const protocol::Envelope& env) = 0;
  virtual void notify() = 0;
  // History's listening on a new transport: the heard hook, then the relay
  // tail's abilities.
  virtual void listenHearing(Network* net, const std::shared_ptr<hookGate>& gate) = 0;
  virtual void attachTail(Network* net, const std::shared_ptr<hookGate>& gate) = 0;
  virtual void noteAuthorisedHearing() = 0;
  virtual void forgetSessionTags() = 0;
  virtual bool goTask(std::function<void()> fn) = 0;
  virtual bool syncPullBlocked(const std::string& chat) = 0;
  virtual Reconciler* reconciler() = 0;
  // Loads the chats' last activity and orders them freshest first.
  virtual std::vector<std::string> chatsByFreshness(const std::vector<std::string>& ids) = 0;
  virtual std::string evaluateParticipation(const std::string& chat) = 0;
  virtual Result<int> Sweep(const std::string& chat) = 0;
  // Asks the chat's history after the quiet-time delay.
  virtual void resumeHistory(const std::string& chat) = 0;
};

struct bindingDeps {
  std::string did;
  storage::Store* store = nullptr;
  const NodePorts* ports = nullptr;
  Context ctx;
};

class transportBinding {
 public:
  transportBinding(bindingHost& host, bindingDeps d) : host_(host), d_(std::move(d)) {}
  transportBinding(const transportBinding&) = delete;
  transportBinding& operator=(const transportBinding&) = delete;

  void AttachTransport(std::shared_ptr<Network> net);
  void ResumeChats(bool reset);
  std::pair<bool, std::vector<RelayInfo>> Connection();
  ChatRoute Route(const std::string& chat);

  void subscribeChat(const std::string& chat);
  void ensureSubscribed(const std::string& chat);
  void rebroadcastChat(const std::string& chat);
  void publish(const std::string& chat, const std::string& envelopeJSON);
  // Leaving a chat ends its subscription period.
  void forgetSubscription(const std::string& chat);
  // Drops the chat's subscription, if this node holds one.
  void takeBackSubscription(const std::string& chat);
  // Whether a transport is attached, and when it is, Unsubscribe's answer.
  bool unsubscribeAttached(const std::string& chat, Error* err);

  std::shared_ptr<Network> transport() const;
  // Refuses every later hook call and waits for those in flight; the
  // transport may outlive the node.
  void closeHooks() { hooks_->close(); }
  const std::shared_ptr<hookGate>& hooks() const { return hooks_; }

 private:
  void onAuthorised();
  bool guarded(const std::string& chat);

  bindingHost& host_;
  const bindingDeps d_;
  std::shared_ptr<hookGate> hooks_ = std::make_shared<hookGate>();
  mutable std::mutex transportMu_;  // guards transport_ only
  std::shared_ptr<Network> transport_;
  std::mutex subscribedMu_;  // guards subscribed_ and resent_ only
  std::set<std::string> subscribed_;
  std::set<std::string> resent_;
  // coalesced resumes after authorisation
  std::mutex resumeMu_;  // guards resumeRunning_ and resumeAgain_ only
  bool resumeRunning_ = false;
  bool resumeAgain_ = false;
};

}  // namespace vox::engine
