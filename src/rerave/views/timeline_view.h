// The timeline view: the state of a window of a chat's timeline and the row
// object of one timeline item.
//
// The facade reads windows and the chat's file records through
// timelineSteps (server_parts.h): windows from the node, file records from
// the files subsystem once it exists (until then the attachments keep what
// the items say). FileItem carries the fields of a file record the rows
// read.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "engine/timeline/items.h"

namespace vox::rerave {

using engine::CallLine;
using engine::ForwardOrigin;
using engine::StickerInfo;
using engine::TimelineFile;
using engine::TimelineItem;
// The window of a chat's timeline that the view draws.
using TimelineWindowView = engine::TimelinePage;

// The fields of a chat's file record that enrich the attachments.
struct FileItem {
  std::string ID;
  std::string Name;
  std::string MIME;
  int64_t Size = 0;
  std::string State;
  int64_t ChunksHave = 0;
  int64_t ChunksTotal = 0;
  bool Deleted = false;
  int64_t DeletedTS = 0;
  // The media description.
  std::string Title;
  std::string Artist;
  int64_t Duration = 0;
  int64_t Width = 0;
  int64_t Height = 0;
  std::string Waveform;  // one byte per sample
  std::string Info;      // JSON
  std::string ThumbID;
  std::string CoverID;
};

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
