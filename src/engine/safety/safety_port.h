// The safety port a node uses when it is given none: the node's own
// mailbox (its key, its knocks and the sealed knocks it sends) through the
// knock desk it owns, blocked people and chats, presence, and the
// quarantine's rechecks with the start-up version checks, the keeper guard
// with its forwarding and silence (guard/guard.h), and push notices on the
// node that holds the push duty (push_notices.h). Members not overridden
// here keep the port's defaults.
//
// Node::New binds the port once its quarantine is made, before any task
// starts; a test may derive from it to watch what it sends.
#pragma once

#include <memory>

#include "engine/guard/guard.h"
#include "engine/knocks/knocks.h"
#include "engine/ports/ports.h"
#include "engine/safety/presence.h"
#include "engine/safety/push_notices.h"
#include "engine/safety/rechecks.h"

namespace vox::engine {

class Node;

class nodeSafetyPort : public SafetyPort, public knockHooks, public knockHost {
 public:
  nodeSafetyPort() = default;
  // Called once by Node::New.
  void bind(Node& n, std::shared_ptr<Quarantine> q);

  // Mailbox and knocks.
  std::string MailboxChatID() override;
  std::string MailboxPublicKey() override;
  void handleKnock(const std::string& envelopeJSON) override;
  Error sealToReturn(const std::string& did, const std::string& fallbackMailbox,
                     const json::Value& content) override;
  knockService& knocks() override { return *desk_; }

  // Blocking.
  bool isPersonBlocked(const std::string& did) override;
  bool IsBlocked(const std::string& chat) override;
  bool dropsBlockedContent(const storage::RawEnvelope& raw, const Event* opened) override;
  Result<std::vector<BlockedChat>> BlockedChats() override;
  std::string replyAddressOf(const std::string& content) override;
  void refuseBlockedKnock(const std::string& did, const std::string& replyTo,
                          const std::string& senderHot) override;
  void handleKnockRefused(const std::string& frameID, const knock::Envelope& env) override;

  // Presence.
  void presence(const Event& ev) override { presence_->receivePresence(ev); }
  std::vector<std::string> presenceWatchList() override { return presence_->presenceWatchList(); }
  void presenceSeen(const PresenceSeen& seen) override { presence_->NotePresenceOnline(seen); }
  void loadLastSeen() override { presence_->loadLastSeen(); }
  presenceBook& presenceSide() { return *presence_; }

  // The keeper guard.
  bool guardSilenced(const std::string& chat) override { return guard_->guardSilenced(chat); }
  bool guardHoldsSubscription(const std::string& chat) override {
    return guard_->guardHoldsSubscription(chat);
  }
  bool quietUnderGuard(const std::string& chat) override { return guard_->quietUnderGuard(chat); }
  void releaseGuardSilence() override { guard_->ReleaseGuardSilence(); }
  void askGuard() override { guard_->askGuard(); }
  std::string guardVault() override { return guard_->guardVault(); }
  void noteGuardAnswer(const std::string& chat, const std::string& keeper,
                       std::chrono::system_clock::time_point at) override {
    guard_->noteGuardAnswer(chat, keeper, at);
  }
  void noteGuardAsked(const std::string& chat, std::chrono::system_clock::time_point at) override {
    guard_->noteGuardAsked(chat, at);
  }
  void startGuardWatch() override { guard_->startGuardWatch(); }
  void silenceIfGuarded(const std::string& chat) override { guard_->silenceChatIfGuarded(chat); }
  void forwardToVault(const std::string& chat, const std::string& envelopeJSON) override {
    guard_->forwardToVault(chat, envelopeJSON);
  }
  void forwardFromHistory(const std::vector<storage::RawEnvelope>& envelopes,
                          const std::map<std::string, bool>& rejected) override {
    guard_->forwardFromHistory(envelopes, rejected);
  }
  void forward(const Event& ev) override { guard_->receiveForward(ev); }
  keeperGuard& guard() { return *guard_; }

  // Push notices.
  void startPushNotify() override { push_->StartPushNotify(); }
  void notePushAnswer(const std::string& chat, const std::string& device, bool front,
                      const std::string& questionID) override {
    push_->notePushAnswer(chat, device, front, questionID);
  }
  pushNotices& pushSide() { return *push_; }

  // Rechecks and start-up checks.
  void recheckQuarantine(const std::string& chat) override { rechecks_->recheckQuarantine(chat); }
  void recheckQuarantineNow(const std::string& chat) override {
    rechecks_->recheckQuarantineNow(chat);
  }
  void recheckQuarantineAll() override { rechecks_->recheckQuarantineAll(); }
  Result<int> RecheckAfterRulesChange() override;
  Error ensureProfileVersion() override;
  void stampMaterializationProfile() override;

 protected:
  Node& node() { return *n_; }

 private:
  Node* n_ = nullptr;
  std::unique_ptr<knockDesk> desk_;
  std::unique_ptr<presenceBook> presence_;
  std::unique_ptr<quarantineRechecks> rechecks_;
  std::unique_ptr<guardHost> guardHost_;
  std::shared_ptr<keeperGuard> guard_;
  std::unique_ptr<pushHost> pushHost_;
  std::unique_ptr<pushNotices> push_;
};

std::shared_ptr<SafetyPort> NewNodeSafetyPort();

// The node's own safety port, or null when it was given another.
nodeSafetyPort* safetyOf(Node& n);
// The node's presence, or null without its own safety port.
presenceBook* presenceOf(Node& n);
// pushHost over the node (push_node.cpp).
std::unique_ptr<pushHost> newNodePushHost(Node& n, presenceBook& presence);

}  // namespace vox::engine
