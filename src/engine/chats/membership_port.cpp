#include "engine/chats/membership_port.h"

#include "engine/chats/seats.h"

namespace vox::engine {

namespace {

class nodeMembershipPort final : public MembershipPort {
 public:
  explicit nodeMembershipPort(Node& n) : n_(n) {}
  void claimChannelSeat(const std::string& chat) override { claims_.claimChannelSeat(n_, chat); }
  void claimChannelSeats() override { claims_.claimChannelSeats(n_); }

 private:
  Node& n_;
  channelClaims claims_;
};

}  // namespace

std::shared_ptr<MembershipPort> NewNodeMembershipPort(Node& n) {
  return std::make_shared<nodeMembershipPort>(n);
}

}  // namespace vox::engine
