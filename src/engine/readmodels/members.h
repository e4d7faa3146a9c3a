// Who is and was in a chat: the seats as member rows, and the stays folded
// from the membership journal (periods.h). Computed on every call from
// stored records; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "engine/readmodels/periods.h"
#include "storage/store.h"

namespace vox::engine {

// One seat, current or former.
struct Member {
  std::string ID;  // the member's DID
  std::string Name;
  std::string Status;  // "active" or "former"
  storage::Time JoinedAt;
  // Former seats only; zero and empty on an active one.
  storage::Time LeftAt;
  std::string LeftReason;
  std::string RemovedBy;
  // Set by the member's client through its join; shown, never interpreted.
  int64_t MutedUntil = 0;
  std::string Lang;
  std::string HotPub;
  std::string Image;
  std::string ImageFile;
  std::string InvitedBy;
  bool IsCreator = false;  // some role is exactly "creator"
  std::vector<std::string> Roles;
  std::string Mailbox;
  bool operator==(const Member&) const = default;
};

Member memberOf(const storage::Introduction& seat);

// One row per seat record in the store's order; a store error is returned
// as is.
Result<std::vector<Member>> membersFrom(storage::IntroductionStore& seats, const std::string& chat);
Result<Periods> membershipPeriodsFrom(storage::IntroductionStore& seats, const std::string& chat);

}  // namespace vox::engine
