// The "folders" view: one row per folder link in the engine's order, with
// its state, totals, rules and newest rejections ({"folders": [...]}).
#pragma once

#include <vector>

#include "base/json.h"
#include "engine/files/folder_links.h"

namespace vox::rerave {

json::Value foldersState(const std::vector<engine::FolderLinkView>& links);

}  // namespace vox::rerave
