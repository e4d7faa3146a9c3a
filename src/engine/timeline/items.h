// Timeline items: what a client sees of one visible event (a message, a
// file announcement, a membership or key change, a chat-metadata change, a
// call line), the rules that turn one decoded event into at most one item,
// and the folds that complete a list of items (file announcements into the
// messages that list them, edits and deletions into their messages, devices
// per call). Every reader of timelines builds its items here: the projected
// read, the journal fold, previews, the change stream and search.
//
// Times are Unix microseconds unless said otherwise. An event's corrected
// time is its TS minus the sender's clock offset ("o" of its metadata).
// Pure functions over their arguments; any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "engine/pipeline/decoder.h"
#include "engine/readmodels/periods.h"
#include "storage/store.h"

namespace vox::engine {

// "genesis", "join", "leave", "removed", "key_rotation", "access_change",
// "key_epoch", "chat_meta".
using SystemKind = std::string;

struct TimelineFile {
  std::string ID;
  std::string Name;
  std::string MIME;
  int64_t Size = 0;  // bytes
  bool operator==(const TimelineFile&) const = default;
};

struct ForwardOrigin {
  std::string MessageID;
  std::string AuthorID;
  std::string AuthorName;
  std::string ChatID;
  std::string ChatName;
  int64_t TS = 0;  // the forwarded message's own time
  bool operator==(const ForwardOrigin&) const = default;
};

struct StickerInfo {
  std::string Pack;
  std::string ID;  // the sticker's key within the pack
  std::string Format;
  // The sticker carries the pack's chat, pool and pool key.
  bool PackJoinable = false;
  bool operator==(const StickerInfo&) const = default;
};

struct CallLine {
  std::string CID;
  std::string Event;      // "offered", "entered", "exited", "ended"
  int64_t StartedAt = 0;  // Unix ms, "ended" lines
  int DurationSec = 0;    // "ended" lines
  std::vector<std::string> Participants;  // "ended" lines
  // The device that entered or left: the sender, or sender "#" device.
  std::string Spot;
  // "ended" lines: how many different devices entered the call in the list.
  int Spots = 0;
  bool Missed() const {
    return Event == "ended" && Participants.size() <= 1 && Spots < 2;
  }
  bool operator==(const CallLine&) const = default;
};

struct TimelineItem {
  std::string ID;
  std::string Kind;  // "text", "file", "system", "call"
  SystemKind System;
  std::string Access;      // "access_change": "open" or "closed"
  std::string TargetID;    // "removed": the removed member
  std::string TargetName;  // "removed": that member's name
  std::string Title;       // "genesis" and "chat_meta": the chat name
  std::string Picture;     // "chat_meta": "set" or "removed"
  std::string AuthorID;
  std::string AuthorName;
  std::string AuthorLang;
  std::string Text;  // messages: the text; file items: the file name
  int64_t TS = 0;
  int64_t Offset = 0;  // the sender's clock offset
  bool TSUntrusted = false;
  std::string Status;  // "saved", "relayed", "pending" or ""
  std::string ReplyTo;
  std::string Quote;
  std::string FileID;
  std::string FileName;
  std::string FileMIME;
  int64_t FileSize = 0;
  std::vector<TimelineFile> Files;
  bool Undecrypted = false;
  std::string Format;
  std::optional<ForwardOrigin> Forwarded;
  std::optional<StickerInfo> Sticker;
  bool Edited = false;
  int64_t EditedTS = 0;
  bool Deleted = false;
  int64_t DeletedTS = 0;
  std::string DeletedBy;
  bool Announcement = false;  // built from an "FA"
  std::optional<CallLine> Call;
  bool operator==(const TimelineItem&) const = default;
};

// The answer of a window read.
struct TimelinePage {
  std::vector<TimelineItem> Items;  // in timeline order
  bool HasOlder = false;            // timeline items exist before the first
  bool HasNewer = false;            // timeline items exist after the last
  std::string OlderEdge;            // why nothing older is shown; "" when unknown
  int Unreadable = 0;               // envelopes waiting for a key epoch
  bool Filling = false;             // the projection was not ready when the read began
  int64_t FilledEvents = 0;
  int64_t TotalEvents = 0;  // 0 when the fill worker names no total
};

// What building items needs to know of a chat, gathered once per read.
struct chatFacts {
  std::map<std::string, std::string> names;  // DID → seat name (non-empty)
  std::map<std::string, std::string> langs;  // DID → seat language (non-empty)
  std::set<std::string> rotators;            // every DID that holds or held a seat
  // Whether the key epoch a "CK" announces landed with the same material;
  // empty: not checked.
  std::function<bool(const Event&)> keyLanded;
  bool inviteChangeable = false;  // the pinned encryption mode is "basic"
};

// An edit ("E") or deletion ("D") waiting to be folded.
struct messageChange {
  bool del = false;
  std::string sender;
  std::string target;
  std::string text;
  std::string format;
  int64_t ts = 0;
  int64_t offset = 0;
  std::string id;
};

// Whether a DID is seated at the first time or, failing that, the second.
using seatedAtFunc = std::function<bool(const std::string& did, int64_t t1, int64_t t2)>;

// Item building. None when the event makes no item.
std::optional<TimelineItem> timelineItemOf(const Event& ev, const std::string& self,
                                           const chatFacts& facts, const Periods& periods);
// timelineItemOf with Offset and TSUntrusted set.
std::optional<TimelineItem> timelineItem(const Event& ev, const std::string& self,
                                         const chatFacts& facts, int64_t chatStart,
                                         const Periods& periods);
TimelineItem callTimelineItem(const Event& ev, const std::map<std::string, std::string>& names);
std::optional<ForwardOrigin> forwardOriginOf(const json::Value& content);
std::optional<StickerInfo> stickerOf(const json::Value& content);
bool seatedForEvent(const Periods& periods, const Event& ev);
bool creatorForEvent(const Periods& periods, const Event& ev);
// "id:" and at most 8 bytes after the DID's last "-"; "неизвестный" when
// nothing is left.
std::string shortDID(const std::string& did);
std::optional<messageChange> messageChangeOf(const Event& ev);

// The chat's facts read through st (inside a batch, the batch's store);
// a failed read leaves its facts empty.
chatFacts factsOf(storage::Store& st, const std::string& chat);
// The seated-at check of the folds over a chat's periods.
seatedAtFunc seatedAtOver(const Periods& periods);

// The sender's clock offset ("o") and the event's corrected time.
int64_t offsetOf(const Event& ev);
// The order key of an item: 0 for the genesis line, else TS − Offset.
int64_t orderKeyOf(const TimelineItem& it);

// Folds.
void foldMessageChanges(std::vector<TimelineItem>& items, std::vector<messageChange> changes,
                        const std::string& creator, const seatedAtFunc& seatedAt);
std::vector<TimelineItem> foldAttachments(std::vector<TimelineItem> items);
void countCallSpots(std::vector<TimelineItem>& items);

// Number fields as events carry them: a whole number from an integer or a
// floating-point value (truncated toward zero), else 0.
int64_t wholeNumber(const json::Value* v);

}  // namespace vox::engine
