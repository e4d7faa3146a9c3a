// Seating other people and confirming seats given to the node. GrantSeat
// publishes an "I": the seat exists at once with the granted role and the
// node as inviter. In a channel a seat is the author's to give, and the
// node confirms it once per seat with its own "J", so that its hot key,
// name and mailbox reach every member; a marker written before that "J"
// (the seat's introduction time) keeps later triggers from sending another.
#pragma once

#include <mutex>
#include <set>
#include <string>

#include "base/error.h"

namespace vox::engine {

class Node;

// "выдача места: неизвестная роль"
extern const Error ErrUnknownRole;
// "выдача места: роль не ниже своей"
extern const Error ErrRoleNotBelow;

// "channel:seat-claimed:" + chat.
std::string seatClaimKey(const std::string& chat);

// An empty role means "member"; the role must sit strictly below the own
// seat's highest role.
Error GrantSeat(Node& n, const std::string& chat, const std::string& target,
                const std::string& name, const std::string& role);

// One attempt; failures are logged and the next trigger tries again.
void claimChannelSeat(Node& n, const std::string& chat);

// Claims of one node: a trigger that arrives while the chat's claim runs
// makes that claim look once more instead of running beside it, so that
// two triggers never send two joins for one seat.
class channelClaims {
 public:
  void claimChannelSeat(Node& n, const std::string& chat);
  // Every chat in list order.
  void claimChannelSeats(Node& n);

 private:
  std::mutex mu_;  // guards running_ and again_ only
  std::set<std::string> running_;
  std::set<std::string> again_;
};

}  // namespace vox::engine
