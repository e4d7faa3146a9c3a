// The side table of the file ids timeline rows list (timeline_refs), shared
// by the row writes and the migration that fills it on an older file; and
// the rows the type index of timeline rows holds, shared by the layout and
// the reads that use that index.
#pragma once

#include <string>

#include "base/error.h"
#include "sqlitestore/sqlite.h"
#include "storage/records.h"

// Messages, the bulk of a chat's rows, stay out of the type index: every
// received message paid a page of it, and no read seeks them by type. A
// read that asks for other types only says so in these very words, which
// is what lets SQLite use the partial index.
#define VOX_TYPE_INDEXED_ROWS "type <> 'M'"

namespace vox::sqlitestore {

// The ids of a row's refs text (ids joined by single spaces).
storage::StringList splitTimelineRefs(const std::string& text);
// Writes the row's ids into the side table; ids already there stay.
Error putTimelineRefs(Conn& c, const std::string& chatID, const std::string& eventID,
                      const storage::StringList& refs);

}  // namespace vox::sqlitestore
