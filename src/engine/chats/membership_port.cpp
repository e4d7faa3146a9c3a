#include "engine/chats/membership_port.h"

#include "engine/chats/seats.h"
#include "engine/core/node.h"
#include "engine/participation/participation.h"
#include "engine/participation/returning.h"
#include "engine/rotation/debt.h"

namespace vox::engine {

namespace {

class nodeMembershipPort final : public MembershipPort {
 public:
  explicit nodeMembershipPort(Node& n) : n_(n) {}
  void claimChannelSeat(const std::string& chat) override { claims_.claimChannelSeat(n_, chat); }
  void claimChannelSeats() override { claims_.claimChannelSeats(n_); }
  // The node's own evaluation reads the record itself: a missing one
  // counts as "member" there.
  std::string evaluateParticipation(const std::string& chat, const std::string&) override {
    return vox::engine::evaluateParticipation(n_, chat);
  }
  Error PurgeChat(const std::string& chat) override { return vox::engine::PurgeChat(n_, chat); }
  Error ReissueJoinProof(const std::string& chat) override {
    return vox::engine::ReissueJoinProof(n_, chat);
  }
  void settleRotationDebt(const std::string& chat) override {
    vox::engine::settleRotationDebt(n_, chat);
  }
  void FlushDueKeyRotations() override { vox::engine::FlushDueKeyRotations(n_); }
  Result<int> askChatKey(const std::string& chat) override {
    return n_.keyExchange().AskChatKey(chat);
  }
  void askIfMetaOutrunsContent(const std::string& chat) override {
    n_.keyExchange().askIfMetaOutrunsContent(chat);
  }
  void followHotKey(const std::string& /*chat*/) override {
    n_.hotRotation().scheduleHotKeyFollow();
  }

 private:
  Node& n_;
  channelClaims claims_;
};

}  // namespace

std::shared_ptr<MembershipPort> NewNodeMembershipPort(Node& n) {
  return std::make_shared<nodeMembershipPort>(n);
}

}  // namespace vox::engine
