// The "downloads" view: the automatic-download queue as the engine orders
// it, one row per file ({"file", "chat", "name", "size", "kind", "state",
// "reason" when set, "retryAt" in Unix ms when above 0, "attempts",
// "chunksHave", "chunksTotal"}). Never fails: a row whose record or chunks
// cannot be read shows 0 for the counts it lacks.
#pragma once

#include <vector>

#include "autodownload/queue.h"
#include "base/json.h"

namespace vox::rerave {

json::Value downloadsState(const std::vector<autodownload::Row>& rows);

}  // namespace vox::rerave
