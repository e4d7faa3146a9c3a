/*
 * Answers the guard's questions and carries out its requests by forwarding each to one node: its
 * ports, store, executor or presence book. The host holds a reference to that node and no other
 * state. An envelope is built in one call and published in another, the JSON from the first being
 * what the second takes. guardOf goes the opposite way, from a node to the guard inside its safety
 * port.
 */
#include "engine/guard/node_guard.h"

#include "engine/core/origin.h"
#include "engine/core/node.h"
#include "engine/safety/safety_port.h"
#include "protocol/build.h"
#include "protocol/envelope.h"
#include "wakebook/loops.h"

namespace vox::engine {

namespace {

class nodeGuardHost final : public guardHost {
 public:
  // The node is held by reference, so it must outlive this host.
  explicit nodeGuardHost(Node& n) : n_(n) {}

  std::string ownDID() override { return n_.DID(); }
  std::string clientKind() override {
    presenceBook* p = presenceOf(n_);
    // A node without a presence book gives an empty kind, not an error.
    return p == nullptr ? "" : p->ClientIdentity().Kind;
  }
  bool deviceCharging() override { return n_.ports().files->deviceCharging(); }
  bool screenOn() override { return n_.ports().files->screenOn(); }
  bool servingHeld(const std::string& chat) override {
    return n_.ports().files->servingHeld(chat);
  }
  std::string backgroundMode() override { return n_.BackgroundMode(); }
  std::string storageChat() override { return n_.storageChat(); }
  std::string mailboxChat() override { return n_.ports().safety->MailboxChatID(); }
  bool online() override { return n_.Connection().first; }
  guardTime wallNow() override { return n_.executor().wallNow(); }

  Error askPresence(const std::string& chat, const std::string& questionID) override {
    presenceBook* p = presenceOf(n_);
    // Here a missing presence book is an error, so the caller learns that no question was sent.
    if (p == nullptr) return Error::New("охрана: присутствия у узла нет");
    return p->AskPresence(chat, questionID);
  }
  Result<std::string> buildEnvelope(const std::string& chat, json::Value fields) override {
    // Either step returns its error at once, so a failure leaves no JSON to publish. The fields
    // are moved into the arguments and are gone from this method afterwards.
    VOX_ASSIGN_OR_RETURN(protocol::BuildParams args, n_.envelopeArgs(chat, std::move(fields), 0));
    VOX_ASSIGN_OR_RETURN(protocol::Envelope env, protocol::BuildEnvelope(std::move(args)));
    return protocol::MarshalEnvelope(env);
  }
  void publish(const std::string& chat, const std::string& envelopeJSON) override {
    n_.publishEnvelope(chat, envelopeJSON);
  }
  void receiveForwarded(const std::string& envelopeJSON) override {
    (void)n_.Receive(envelopeJSON, ReceiveOrigin::Forwarded());
  }
  bool inLog(const std::string& chat, const std::string& envelopeID) override {
    auto known = n_.store()->HasRawEnvelope(chat, envelopeID);
    // A failed store read counts as not in the log, so false means absent or unknown. The ok check
    // comes first because the value may be read only on success.
    return known.ok() && *known;
  }

  Result<std::vector<storage::Chat>> listChats() override { return n_.store()->ListChats(); }
  Result<std::optional<storage::Introduction>> introduction(const std::string& chat,
                                                           const std::string& did) override {
    return n_.store()->GetIntroduction(chat, did);
  }
  Result<std::vector<storage::Introduction>> introductions(const std::string& chat) override {
    return n_.store()->ListIntroductions(chat);
  }
  Error unsubscribe(const std::string& chat) override { return n_.unsubscribe(chat); }
  void subscribe(const std::string& chat) override { n_.ensureSubscribed(chat); }
  void chaseHistory(const std::string& chat) override { n_.requestHistoryAsync(chat); }
  void notifyConnection() override { n_.notifyScoped({ViewScope{"connection", "", ""}}); }

  Cancel after(std::chrono::nanoseconds delay, std::function<void()> fn) override {
    return n_.executor().after(delay, std::move(fn));
  }
  void wakeLoop(const std::string& reason) override {
    // Loop and period are fixed here; the caller chooses only the reason.
    n_.ports().relay->wakeLoop(wakebook::kGuardLoop, wakebook::kGuardPeriod, reason);
  }
  bool closing() override { return n_.context().Done(); }

 private:
  Node& n_;
};

}  // namespace

std::unique_ptr<guardHost> newNodeGuardHost(Node& n) { return std::make_unique<nodeGuardHost>(n); }

keeperGuard* guardOf(Node& n) {
  // The pointer returned is borrowed from the safety port, so it must not be kept longer than the
  // port.
  nodeSafetyPort* p = safetyOf(n);
  return p == nullptr ? nullptr : &p->guard();
}

}  // namespace vox::engine
