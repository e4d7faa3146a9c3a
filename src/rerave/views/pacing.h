// How often the push task may redraw a view: the gap after a build, the rest
// after a busy pass and the totals of one pass. The three settings are read
// from the environment at each use, so a running node follows a change.
#pragma once

#include <chrono>

namespace vox::rerave {

using std::chrono::nanoseconds;

// "VOX_SNAPSHOT_GAP" (250 ms): the longest gap between two pushes of one
// view, the cap of the rest after a pass and of the retry wait.
nanoseconds snapshotGap();
// "VOX_SNAPSHOT_GAP_MIN" (42 ms): the shortest gap, and the gap after an
// urgent change.
nanoseconds snapshotGapMin();
// "VOX_SLOW_SNAPSHOT" (150 ms): builds longer than this are logged.
nanoseconds slowSnapshot();

// The gap before a view may be redrawn, from the cost of its last build:
// eight times the cost, kept between min(GAP_MIN, GAP) and GAP.
nanoseconds gapFor(nanoseconds cost);
// The rest after a pass: seven times its summed cost, at most GAP; none
// for a pass that built nothing.
nanoseconds dutyPause(nanoseconds summedCost);

// The totals of one pass over a connection's subscriptions.
struct pushPass {
  nanoseconds cost{0};  // summed build cost of the views drawn
  nanoseconds wait{0};  // the shortest wait until one falls due; 0 is none
  bool pending = false;  // one is due later or must be retried
  bool urgent = false;   // one was drawn first or for an urgent change

  // No rest after a pass that drew something urgent or new.
  nanoseconds pause() const { return urgent ? nanoseconds(0) : dutyPause(cost); }
  // Keeps d as the shortest wait when it is shorter.
  void waitAtMost(nanoseconds d);
};

// Folds one draw into the pass: status 0 adds its cost (and the urgency),
// status 1 asks for a retry within GAP, status 2 changes nothing.
pushPass passAfterPush(pushPass totals, int status, nanoseconds cost, bool firstOrUrgent);

}  // namespace vox::rerave
