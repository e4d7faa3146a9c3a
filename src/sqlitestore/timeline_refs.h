// The side table of the file ids timeline rows list (timeline_refs), shared
// by the row writes and the migration that fills it on an older file.
#pragma once

#include <string>

#include "base/error.h"
#include "sqlitestore/sqlite.h"
#include "storage/records.h"

namespace vox::sqlitestore {

// The ids of a row's refs text (ids joined by single spaces).
storage::StringList splitTimelineRefs(const std::string& text);
// Writes the row's ids into the side table; ids already there stay.
Error putTimelineRefs(Conn& c, const std::string& chatID, const std::string& eventID,
                      const storage::StringList& refs);

}  // namespace vox::sqlitestore
