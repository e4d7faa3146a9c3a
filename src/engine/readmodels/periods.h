// Membership periods: one interval per stay of a member in a chat, folded
// from the chat's membership journal, and the question whether someone was
// a member at a given moment. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "storage/records.h"

namespace vox::engine {

// One stay of one member. Times are Unix µs; To is 0 while open.
struct Period {
  std::string DID;
  std::string Name;  // of the latest join of the stay that named one; else the DID
  int64_t From = 0;
  int64_t To = 0;
  std::string InviterDID;
  std::string LeftReason;  // "left" or "removed"; empty while open
  std::string RemovedBy;
  bool IsCreator = false;

  bool Open() const { return To == 0; }
  bool operator==(const Period&) const = default;
};

using Periods = std::vector<std::shared_ptr<Period>>;

// The periods in the order they were opened. An unbound end does not close
// a period a bound join opened or confirmed, and an unbound join does not
// open one after a bound end; events that do not fit are skipped.
Periods FoldPeriods(const std::vector<storage::MembershipEvent>& events);

// The first period of did with From <= ts and (open or ts < To), or null.
std::shared_ptr<Period> periodAt(const Periods& periods, const std::string& did, int64_t ts);
bool WasMemberAt(const Periods& periods, const std::string& did, int64_t ts);

}  // namespace vox::engine
