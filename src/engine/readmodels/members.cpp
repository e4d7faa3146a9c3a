/*
 * Turns seat records into member rows and a chat's membership events into stays. The Node methods
 * pass the node's own store to the free functions, so the same answers can be had from a bare
 * IntroductionStore. A store error ends the call before any row is built.
 */
#include "engine/readmodels/members.h"

#include <algorithm>

#include "engine/core/node.h"

namespace vox::engine {

Member memberOf(const storage::Introduction& seat) {
  Member m;
  m.ID = seat.DID;
  m.Name = seat.Name;
  m.Status = "active";
  m.JoinedAt = seat.IntroducedAt;
  m.HotPub = seat.HotPub;
  m.InvitedBy = seat.InviterDID;
  m.Roles = seat.Roles;
  // Compares whole strings, so a role such as "creator-ish" does not make a creator.
  m.IsCreator = std::find(seat.Roles.begin(), seat.Roles.end(), "creator") != seat.Roles.end();
  m.MutedUntil = seat.MutedUntil;
  m.Lang = seat.Lang;
  m.Image = seat.Image;
  m.ImageFile = seat.ImageFile;
  m.Mailbox = seat.Mailbox;
  // Leave facts are copied in this branch alone, so stale ones on an active seat stay hidden;
  // roles are copied either way.
  if (!seat.IsActive) {
    m.Status = "former";
    m.LeftAt = seat.LeftAt;
    m.LeftReason = seat.LeftReason;
    m.RemovedBy = seat.RemovedBy;
  }
  return m;
}

Result<std::vector<Member>> membersFrom(storage::IntroductionStore& seats, const std::string& chat) {
  VOX_ASSIGN_OR_RETURN(auto list, seats.ListIntroductions(chat));
  std::vector<Member> out;
  out.reserve(list.size());
  for (const auto& seat : list) out.push_back(memberOf(seat));
  return out;
}

Result<Periods> membershipPeriodsFrom(storage::IntroductionStore& seats, const std::string& chat) {
  VOX_ASSIGN_OR_RETURN(auto events, seats.ListMembershipEvents(chat));
  return FoldPeriods(events);
}

// ---- The node's side ----

Result<std::vector<Member>> Node::Members(const std::string& chat) {
  return membersFrom(*store_, chat);
}

Result<Periods> Node::MembershipPeriods(const std::string& chat) {
  return membershipPeriodsFrom(*store_, chat);
}

}  // namespace vox::engine
