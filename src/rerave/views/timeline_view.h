// The timeline view: the window of a chat's timeline as the facade reads it,
// and the row object of one timeline item.
//
// The engine's timeline windows and the chat's file records come with their
// own subsystems; until then the facade reads them through timelineSteps
// (server_parts.h), whose default answers that they are not built. The item
// records below carry the fields the rows read, under the engine's names.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace vox::rerave {

struct TimelineFile {
  std::string ID;
  std::string Name;
  std::string MIME;
  int64_t Size = 0;
};

struct ForwardOrigin {
  std::string MessageID;
  std::string AuthorID;
  std::string AuthorName;
  std::string ChatID;
  std::string ChatName;
  int64_t TS = 0;
};

struct StickerInfo {
  std::string Pack;
  std::string ID;
  std::string Format;
  bool PackJoinable = false;
};

struct CallLine {
  std::string CID;
  std::string Event;  // "offered", "entered", "exited", "ended"
  int64_t StartedAt = 0;  // Unix ms
  int64_t DurationSec = 0;
  std::vector<std::string> Participants;
  std::string Spot;
  int64_t Spots = 0;  // "ended": distinct spots that entered
  // At most one participant and at most one spot.
  bool Missed() const { return Event == "ended" && Participants.size() <= 1 && Spots <= 1; }
};

struct TimelineItem {
  std::string ID;
  std::string Kind;    // "system" and "call" among them
  std::string System;  // "genesis" for the first
  std::string Access;
  std::string TargetID;
  std::string TargetName;
  std::string Title;
  std::string Picture;  // "set" or "removed"
  std::string AuthorID;
  std::string AuthorName;
  std::string Text;
  int64_t TS = 0;      // Unix µs
  int64_t Offset = 0;  // clock offset, µs
  bool TSUntrusted = false;
  std::string Status;
  std::string ReplyTo;
  std::string Quote;
  std::vector<TimelineFile> Files;
  bool Undecrypted = false;
  std::string Format;
  std::optional<ForwardOrigin> Forwarded;
  std::optional<StickerInfo> Sticker;
  bool Edited = false;
  int64_t EditedTS = 0;
  bool Deleted = false;
  int64_t DeletedTS = 0;
  std::optional<CallLine> Call;
};

// The window of a chat's timeline that the view draws.
struct TimelineWindowView {
  std::vector<TimelineItem> Items;
  bool HasOlder = false;
  bool HasNewer = false;
  std::string OlderEdge;
  int64_t Unreadable = 0;
  bool Filling = false;
  int64_t FilledEvents = 0;
  int64_t TotalEvents = 0;
};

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
