// The timeline view: the state of a window of a chat's timeline and the row
// object of one timeline item.
//
// The facade reads windows and the chat's file records through
// timelineSteps (server_parts.h): windows from the node, file records from
// the node's file list (without it the attachments keep what the items
// say).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "engine/files/file_item.h"
#include "engine/timeline/items.h"

namespace vox::rerave {

// Sets key to text, unless text is empty (the views leave unset keys out).
void setIf(json::Value& v, std::string_view key, const std::string& text);

using engine::CallLine;
using engine::ForwardOrigin;
using engine::StickerInfo;
using engine::TimelineFile;
using engine::TimelineItem;
// The window of a chat's timeline that the view draws.
using TimelineWindowView = engine::TimelinePage;

// The fields of a chat's file record that enrich the attachments.
using FileItem = engine::FileItem;

using filesByID = std::map<std::string, FileItem, std::less<>>;

// The row object of one item. mode is the chat's encryption mode ("" when
// unknown); files are the chat's file records by id.
json::Value timelineRow(const std::string& mode, const filesByID& files,
                        const TimelineItem& item);

// The timeline state of a window; win is echoed when the watch gave one.
json::Value timelineState(std::vector<json::Value> rows, const TimelineWindowView& w,
                          std::optional<int64_t> win);

// The lower-case hex of the first 8 bytes of SHA-256 of the spot text.
std::string opaqueSpot(std::string_view spot);

// Whether a chat's last item (its JSON) is a system or call line.
bool lastIsSpoken(std::string_view lastItemJSON);

}  // namespace vox::rerave
