// The "files" view: one row per file record of the chat, oldest first,
// patchable by its "files" rows.
#pragma once

#include <vector>

#include "base/json.h"
#include "rerave/views/timeline_view.h"

namespace vox::rerave {

// One "files" row; it ends with the media description keys.
json::Value filesRowOf(const FileItem& f);

// {"files": rows} in the list's order.
json::Value filesState(const std::vector<FileItem>& files);

}  // namespace vox::rerave
