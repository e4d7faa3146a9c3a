// The facade's steps into the node's knock side: the mailbox key at
// opening (the personal pool's vault key), the keeper service's lobby at
// opening and whenever the site configuration brings a newer one, push
// notices at opening, and the node's own card for the profile view.
#pragma once

#include "rerave/server_parts.h"

namespace vox::rerave {

class nodePeopleSteps : public peopleSteps {
 public:
  void handSettings(engine::Node& node, const nodeSettings& s) override;
  void handLobby(engine::Node& node, const BuddyLobby& lobby) override;
  void setMailboxKey(engine::Node& node, const std::string& vaultPublicKey) override;
  // Push notices start once the storage chat and read marks are in place.
  void startPushNotices(engine::Node& node) override;
  std::optional<json::Value> ownCard(engine::Node& node) override;
};

}  // namespace vox::rerave
