/*
 * Passes facade settings into the open node and reads the node's own card back. The knock and
 * presence sides are looked up on each call, and a step whose side is absent does nothing, so
 * callers need not check first.
 */
#include "rerave/people_steps.h"

#include "engine/core/node.h"
#include "engine/knocks/knocks.h"
#include "engine/safety/safety_port.h"

namespace vox::rerave {

void nodePeopleSteps::handSettings(engine::Node& node, const nodeSettings& s) {
  handLobby(node, s.lobby);
  if (auto* p = engine::presenceOf(node)) {
    p->SetPresenceVisible(s.personFront);
    p->SetClientIdentity(s.client.Kind, s.client.Version, s.client.Platform);
  }
}

void nodePeopleSteps::handLobby(engine::Node& node, const BuddyLobby& l) {
  if (auto* k = engine::knocksOf(node)) {
    k->SetBuddyLobby(engine::BuddyLobby{l.ChatID, l.DID, l.ColdPublicKey, l.HotPublicKey, l.Proof,
                                        l.MailboxPublicKey});
  }
}

void nodePeopleSteps::setMailboxKey(engine::Node& node, const std::string& vaultPublicKey) {
  if (auto* k = engine::knocksOf(node)) k->SetMailboxPublicKey(vaultPublicKey);
}

void nodePeopleSteps::startPushNotices(engine::Node& node) {
  node.ports().safety->startPushNotify();
}

// No knock side and a card that could not be made both come back as nullopt; the error itself is
// dropped.
std::optional<json::Value> nodePeopleSteps::ownCard(engine::Node& node) {
  auto* k = engine::knocksOf(node);
  if (k == nullptr) return std::nullopt;
  auto card = k->OwnCard();
  if (!card.ok()) return std::nullopt;
  return card->ToJSON();
}

}  // namespace vox::rerave
