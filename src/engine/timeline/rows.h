// Timeline rows: one stored row per event a timeline or its companions
// need, holding the event itself serialised, its place on the chat's time
// axis, the ids it points to and whether the timeline shows it; and the
// read receipts an "RR" event carries, stored beside the rows.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "engine/pipeline/decoder.h"
#include "storage/records.h"
#include "storage/store.h"

namespace vox::engine {

// Timeline rows are versioned by the set of visible types: a changed set
// means every chat's rows must be built again.
inline constexpr std::string_view kTimelineSetVersion = "3";
inline constexpr std::string_view kTimelineSetVersionKey = "engine:timeline-set-version";

// One message of a read receipt.
struct receiptEvent {
  std::string message;
  std::string sender;
  int64_t readAt = 0;  // Unix µs
  int64_t ts = 0;      // the receipt event's time
  std::string id;      // the receipt event's id
};

// One per message an "RR" event names; nothing for other types.
std::vector<receiptEvent> receiptEventsOf(const Event& ev);

// The event as a row's payload, and back.
Result<std::string> marshalEventPayload(const Event& ev);
Result<Event> eventOfRow(const storage::TimelineEvent& row);

// The row of an event, payload included.
Result<storage::TimelineEvent> timelineRowOf(const Event& ev);

// Writes the event's receipts, then its row; the first failing receipt
// stops before the row.
Error putTimelineRowTo(storage::TimelineStore& st, const Event& ev);
Error putReceiptsTo(storage::TimelineStore& st, const Event& ev);

}  // namespace vox::engine
