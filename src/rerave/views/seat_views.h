// The per-chat seat views: "members" (every seat, current and former, with
// the chat's owed key rotation) and "periods" (each stay of each member);
// and the media description that file rows and attachments share.
#pragma once

#include <string>
#include <vector>

#include "base/json.h"
#include "engine/readmodels/members.h"
#include "rerave/views/timeline_view.h"

namespace vox::engine {
class Node;
}

namespace vox::rerave {

// The member's highest built-in role; "member" when none is built in.
std::string seatRole(const std::vector<std::string>& roles);

// Adds the description keys of f that are set to row, in place.
void addFileDescription(json::Value& row, const FileItem& f);

// Unix microseconds as the views write times.
std::string viewTime(int64_t unixMicro);

// The states; a failed read of the seats is an error.
Result<json::Value> membersState(engine::Node& node, const std::string& chat);
Result<json::Value> periodsState(engine::Node& node, const std::string& chat);

}  // namespace vox::rerave
