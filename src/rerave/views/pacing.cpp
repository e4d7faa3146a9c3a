/*
 * Works out how long pushes pause from what builds cost, so that costly views are redrawn less
 * often. passAfterPush gathers the costs and waits of one pass, from which its pause follows.
 */
#include "rerave/views/pacing.h"

#include <algorithm>

#include "internal/envdur/envdur.h"

namespace vox::rerave {

using namespace std::chrono_literals;

nanoseconds snapshotGap() { return envdur::Duration("VOX_SNAPSHOT_GAP", 250ms); }
nanoseconds snapshotGapMin() { return envdur::Duration("VOX_SNAPSHOT_GAP_MIN", 42ms); }
nanoseconds slowSnapshot() { return envdur::Duration("VOX_SLOW_SNAPSHOT", 150ms); }

// With the default settings a cost of 2 ms gives 42 ms, 10 ms gives 80 ms and 40 ms gives 250 ms.
nanoseconds gapFor(nanoseconds cost) {
  const nanoseconds gap = snapshotGap();
  // std::clamp needs a lower bound no higher than the upper one, which a GAP set below GAP_MIN
  // would break.
  const nanoseconds floor = std::min(snapshotGapMin(), gap);
  return std::clamp(cost * 8, floor, gap);
}

nanoseconds dutyPause(nanoseconds summedCost) {
  if (summedCost <= 0ns) return 0ns;
  return std::min(summedCost * 7, snapshotGap());
}

void pushPass::waitAtMost(nanoseconds d) {
  if (wait <= 0ns || d < wait) wait = d;
}

pushPass passAfterPush(pushPass totals, int status, nanoseconds cost, bool firstOrUrgent) {
  switch (status) {
    case 0:
      totals.cost += cost;
      if (firstOrUrgent) totals.urgent = true;
      break;
    case 1:
      totals.pending = true;
      totals.waitAtMost(snapshotGap());
      break;
    default:
      break;
  }
  return totals;
}

}  // namespace vox::rerave
