// Timeline growth: a client that widens the window of a patched timeline it
// already holds gets only the older rows it lacks, as one range at the
// front, instead of the whole window again.
#pragma once

#include <string>

#include "rerave/views/patches.h"
#include "rerave/views/timeline_view.h"
#include "rerave/views/watch_book.h"

namespace vox::rerave {

// Whether a drawing can be grown for sub: at least one row, a limit above
// the row count, and no fill still running.
bool growable(const drawnView& drawn, const subscription& sub);

// The patch that puts the older items of page before the drawing's rows,
// and the drawing to remember; no frame when nothing changed. mode and files
// are what timelineRow needs.
patchChoice growthPatch(const subscription& sub, const drawnView& drawn,
                        const TimelineWindowView& page, const std::string& mode,
                        const filesByID& files);

}  // namespace vox::rerave
