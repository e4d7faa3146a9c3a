/*
 * Connects a node to the parts that handle its mailbox and knocks, blocking, presence, quarantine
 * rechecks, the keeper guard and push notices. Binding builds those parts around one node. After
 * that, most calls are handed straight to a part or to a free function that takes the node. Two
 * flows are worked out here: answering a knock from a blocked person, and taking in a refusal of a
 * knock this node sent. The lookups at the end get from a node back to its port's parts, and give
 * null when the port is of another kind.
 */
#include "engine/safety/safety_port.h"

#include "base/log.h"
#include "engine/core/node.h"
#include "engine/guard/node_guard.h"
#include "engine/knocks/knocks.h"
#include "engine/safety/blocking.h"
#include "knock/contents.h"

namespace vox::engine {

// Must run before any other method, since the rest dereference what is set here without a check.
// The parts keep using the node, so it has to outlive them. Order matters: the push host takes the
// presence book by reference, and the guard and the push notices are each built on their host.
void nodeSafetyPort::bind(Node& n, std::shared_ptr<Quarantine> q) {
  n_ = &n;
  desk_ = std::make_unique<knockDesk>(n, *this);
  presence_ = std::make_unique<presenceBook>(n);
  rechecks_ = std::make_unique<quarantineRechecks>(
      std::move(q), [node = &n](const storage::QuarantineEntry& e) {
        // Judged as it came: when it reached the node, not when it opened.
        const int64_t at = storage::IsZero(e.ReceivedAt) ? 0 : storage::UnixMicro(e.ReceivedAt);
        // The returned word decides the entry's fate in the recheck: kEndKnown gets it rejected
        // from quarantine, while kEndIntake leaves it held. An entry with no receive time passes
        // 0.
        return node->Receive(e.JSON, ReceiveOrigin::LiveHeldSince(at));
      });
  guardHost_ = newNodeGuardHost(n);
  guard_ = keeperGuard::New(*guardHost_);
  pushHost_ = newNodePushHost(n, *presence_);
  push_ = std::make_unique<pushNotices>(*pushHost_);
}

std::string nodeSafetyPort::MailboxChatID() { return desk_->MailboxChatID(); }
std::string nodeSafetyPort::MailboxPublicKey() { return desk_->MailboxPublicKey(); }
void nodeSafetyPort::handleKnock(const std::string& envelopeJSON) {
  desk_->handleKnock(envelopeJSON);
}
Error nodeSafetyPort::sealToReturn(const std::string& did, const std::string& fallbackMailbox,
                                   const json::Value& content) {
  return desk_->sealToReturn(did, fallbackMailbox, content);
}

bool nodeSafetyPort::isPersonBlocked(const std::string& did) {
  return engine::IsPersonBlocked(*n_, did);
}
// The engine:: prefix is needed: inside the class the bare name finds the member, which hides the
// free function.
bool nodeSafetyPort::IsBlocked(const std::string& chat) { return engine::IsBlocked(*n_, chat); }
bool nodeSafetyPort::dropsBlockedContent(const storage::RawEnvelope& raw, const Event* opened) {
  return engine::dropsBlockedContent(*n_, raw, opened);
}
Result<std::vector<BlockedChat>> nodeSafetyPort::BlockedChats() {
  return engine::BlockedChats(*n_);
}
std::string nodeSafetyPort::replyAddressOf(const std::string& content) {
  return engine::replyAddressOf(content);
}

// Best effort: each obstacle is logged and ends the attempt, and the caller learns nothing of it.
void nodeSafetyPort::refuseBlockedKnock(const std::string& did, const std::string& replyTo,
                                        const std::string& senderHot) {
  auto [tell, found] = n_->AccountSettingBool("tellBlockedTheyAreBlocked");
  // A setting that was never stored counts as no, so by default the blocked person is told
  // nothing.
  if (!found || !tell) return;
  if (replyTo.empty()) {
    log::Info("чёрный список: отказ не отправлен — стук без адреса ответа", {{"кому", did}});
    return;
  }
  auto net = n_->transport();
  if (!net) {
    log::Info("чёрный список: отказ не отправлен — сети нет", {{"кому", did}});
    return;
  }
  if (senderHot.empty()) {
    log::Info("чёрный список: отказ не отправлен — нет горячего ключа постучавшегося",
              {{"кому", did}});
    return;
  }
  if (Error err = desk_->sealToMailbox(*net, replyTo, senderHot,
                                       knock::BuildDirectRefused("blocked").ToJSON())) {
    log::Info("чёрный список: отказ не ушёл", {{"кому", did}, {"причина", err}});
    return;
  }
  log::Info("чёрный список: отказ отправлен", {{"кому", did}});
}

// The checks run from parsing to blocking to our own knock, and only a refusal passing all three
// is stored.
void nodeSafetyPort::handleKnockRefused(const std::string& frameID, const knock::Envelope& env) {
  auto [refused, err] = knock::ParseDirectRefused(env.M);
  if (err) {
    log::Warn("стук: отказ не разобран", {{"id", frameID}, {"err", err}});
    return;
  }
  if (engine::IsPersonBlocked(*n_, env.S)) {
    log::Info("отказ от заблокированного не показываем", {{"id", frameID}, {"from", env.S}});
    return;
  }
  // Anyone may seal a refusal to the mailbox: only one that answers our own
  // knock is worth a place in the list.
  if (!desk_->knockedTo(env.S)) {
    log::Info("отказ без нашего стука не храним", {{"id", frameID}, {"from", env.S}});
    return;
  }
  PendingKnock k;
  k.ID = frameID;
  k.From = env.S;
  k.At = Time::FromSystem(n_->executor().wallNow()).UTC();
  k.Refusal = refused.Reason;
  if (Error werr = desk_->rememberKnock(k)) {
    log::Error("отказ: не записан", {{"id", frameID}, {"err", werr}});
    return;
  }
  log::Info("стук: нам отказано", {{"id", frameID}, {"from", env.S}, {"причина", refused.Reason}});
  // Reached only once the refusal is stored; a failed write returns above without notifying.
  n_->notify();
}

Result<int> nodeSafetyPort::RecheckAfterRulesChange() {
  return engine::RecheckAfterRulesChange(*n_);
}
Error nodeSafetyPort::ensureProfileVersion() { return engine::ensureProfileVersion(*n_); }
void nodeSafetyPort::stampMaterializationProfile() { engine::stampMaterializationProfile(*n_); }

std::shared_ptr<SafetyPort> NewNodeSafetyPort() { return std::make_shared<nodeSafetyPort>(); }

nodeSafetyPort* safetyOf(Node& n) { return dynamic_cast<nodeSafetyPort*>(n.ports().safety.get()); }

presenceBook* presenceOf(Node& n) {
  auto* p = safetyOf(n);
  return p == nullptr ? nullptr : &p->presenceSide();
}

// Asks for the knockHost interface rather than this class, so a different safety port that
// implements it works too.
knockService* knocksOf(Node& n) {
  auto* host = dynamic_cast<knockHost*>(n.ports().safety.get());
  return host == nullptr ? nullptr : &host->knocks();
}

// A null service stays null through the cast, and a service other than a knockDesk also gives
// null.
knockDesk* deskOf(Node& n) { return dynamic_cast<knockDesk*>(knocksOf(n)); }

}  // namespace vox::engine
