// The order of every list of timeline items: the genesis line first, then
// by corrected time and ID, with replies moved right after the messages
// they answer; and the joins of members who were already seated, which
// timelines leave out.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "engine/timeline/items.h"
#include "storage/records.h"

namespace vox::engine {

// Orders the list in place; its length does not change.
void orderTimeline(std::vector<TimelineItem>& items);
// The reply step of orderTimeline over a list already sorted by key and ID.
void applyReplyOrder(std::vector<TimelineItem>& items);
// The IDs of the "J" events of members who were seated when they came.
std::set<std::string> rejoinRepeats(const std::vector<storage::MembershipEvent>& events);

}  // namespace vox::engine
