/*
 * Turns engine timeline items into the JSON row objects a client draws, and wraps finished rows
 * and the window's flags into one state object. timelineRow fills the fields of one item and hands
 * its nested parts (people, forward origin, sticker, attachments, call) to the helpers of the
 * anonymous namespace; timelineState takes the rows ready made and only moves them in. The
 * functions share no state, so a row depends on its arguments alone. Optional values are left out
 * when unset, through setIf or a test before Set.
 */
#include "rerave/views/timeline_view.h"

#include "rerave/views/seat_views.h"

#include "base/encoding.h"
#include "crypto/primitives.h"

namespace vox::rerave {

namespace {

// Both keys are set even when the name is empty, so a person without a known name still reads as
// an id with "name":"".
json::Value person(const std::string& id, const std::string& name) {
  json::Value p = json::Value::MakeObject();
  p.Set("id", id);
  p.Set("name", name);
  return p;
}

json::Value forwardedOf(const ForwardOrigin& f) {
  json::Value v = json::Value::MakeObject();
  v.Set("author", person(f.AuthorID, f.AuthorName));
  v.Set("ts", f.TS);
  setIf(v, "message", f.MessageID);
  setIf(v, "chat", f.ChatName);
  setIf(v, "chatId", f.ChatID);
  return v;
}

json::Value stickerOf(const StickerInfo& s) {
  json::Value v = json::Value::MakeObject();
  v.Set("pack", s.Pack);
  v.Set("id", s.ID);
  v.Set("format", s.Format);
  if (s.PackJoinable) v.Set("packJoinable", true);
  return v;
}

// What the item says wins over the chat's file record, field by field: the record fills in only an
// empty name or MIME type and a size of 0. An unnamed image/png of size 0 against a record a.png,
// image/jpeg, 99 gives a.png, image/png, 99. Without a record the row has no state or chunk counts
// at all.
json::Value attachmentOf(const TimelineFile& a, const filesByID& files) {
  json::Value v = json::Value::MakeObject();
  v.Set("id", a.ID);
  auto known = files.find(a.ID);
  if (known == files.end()) {
    v.Set("name", a.Name);
    v.Set("mime", a.MIME);
    v.Set("size", a.Size);
    return v;
  }
  const FileItem& f = known->second;
  v.Set("name", a.Name.empty() ? f.Name : a.Name);
  v.Set("mime", a.MIME.empty() ? f.MIME : a.MIME);
  v.Set("size", a.Size == 0 ? f.Size : a.Size);
  v.Set("state", f.State);
  v.Set("chunksHave", f.ChunksHave);
  v.Set("chunksTotal", f.ChunksTotal);
  if (f.Deleted) {
    v.Set("deleted", true);
    v.Set("deletedAt", f.DeletedTS);
  }
  addFileDescription(v, f);
  return v;
}

json::Value callOf(const CallLine& c) {
  json::Value v = json::Value::MakeObject();
  v.Set("cid", c.CID);
  v.Set("event", c.Event);
  if (c.StartedAt > 0) v.Set("startedAt", c.StartedAt);
  if (!c.Spot.empty()) v.Set("spot", opaqueSpot(c.Spot));
  // Only an ended call carries these three keys. The duration is set even at 0, while participants
  // and missed appear only when there is something to tell.
  if (c.Event == "ended") {
    v.Set("duration", c.DurationSec);
    if (!c.Participants.empty()) {
      json::Value list = json::Value::MakeArray();
      for (const std::string& did : c.Participants) list.Append(did);
      v.Set("participants", std::move(list));
    }
    if (c.Missed()) v.Set("missed", true);
  }
  return v;
}

}  // namespace

void setIf(json::Value& v, std::string_view key, const std::string& text) {
  if (!text.empty()) v.Set(key, text);
}

json::Value timelineRow(const std::string& mode, const filesByID& files,
                        const TimelineItem& item) {
  const bool system = item.Kind == "system";
  json::Value v = json::Value::MakeObject();
  v.Set("id", item.ID);
  v.Set("kind", item.Kind);
  v.Set("ts", item.TS);
  // A message gets its text even when empty, for example a deleted one; system and call rows have
  // no text key whatever the item holds.
  if (!system && item.Kind != "call") v.Set("text", item.Text);
  setIf(v, "system", item.System);
  setIf(v, "title", item.Title);
  setIf(v, "picture", item.Picture);
  setIf(v, "access", item.Access);
  if (!item.TargetID.empty()) v.Set("target", person(item.TargetID, item.TargetName));
  if (!system && !mode.empty()) v.Set("encryption", mode);
  if (item.Offset != 0) v.Set("clockOffset", item.Offset);
  // The offset is taken back out of the timestamp: ts 3000 with offset -5 gives pos 3005. The
  // genesis row is pinned to 0 whatever its own time and offset are.
  v.Set("pos", item.System == "genesis" ? int64_t{0} : item.TS - item.Offset);
  if (item.TSUntrusted) v.Set("tsUntrusted", true);
  if (!item.AuthorID.empty()) v.Set("author", person(item.AuthorID, item.AuthorName));
  setIf(v, "status", item.Status);
  if (item.Undecrypted) v.Set("undecrypted", true);
  setIf(v, "format", item.Format);
  setIf(v, "replyTo", item.ReplyTo);
  setIf(v, "quote", item.Quote);
  if (item.Forwarded) v.Set("forwarded", forwardedOf(*item.Forwarded));
  if (item.Sticker) v.Set("sticker", stickerOf(*item.Sticker));
  if (!item.Files.empty()) {
    json::Value list = json::Value::MakeArray();
    for (const TimelineFile& a : item.Files) list.Append(attachmentOf(a, files));
    v.Set("files", std::move(list));
  }
  if (item.Edited) {
    v.Set("edited", true);
    v.Set("editedAt", item.EditedTS);
  }
  if (item.Deleted) {
    v.Set("deleted", true);
    v.Set("deletedAt", item.DeletedTS);
  }
  if (item.Call) v.Set("call", callOf(*item.Call));
  return v;
}

json::Value timelineState(std::vector<json::Value> rows, const TimelineWindowView& w,
                          std::optional<int64_t> win) {
  json::Value messages = json::Value::MakeArray();
  for (json::Value& r : rows) messages.Append(std::move(r));
  json::Value v = json::Value::MakeObject();
  v.Set("messages", std::move(messages));
  v.Set("hasOlder", w.HasOlder);
  v.Set("hasNewer", w.HasNewer);
  if (win) v.Set("win", *win);
  setIf(v, "olderEdge", w.OlderEdge);
  if (w.Unreadable > 0) v.Set("unreadable", w.Unreadable);
  if (w.Filling) {
    v.Set("filling", true);
    // The counts go out only once a total is known; before that the client sees "filling" alone.
    if (w.TotalEvents >= 1) {
      v.Set("filledEvents", w.FilledEvents);
      v.Set("totalEvents", w.TotalEvents);
    }
  }
  return v;
}

std::string opaqueSpot(std::string_view spot) {
  return HexEncode(crypto::SHA256(spot).substr(0, 8));
}

// Empty text, text that does not parse, a value that is not an object and a kind that is not a
// string all answer false, so the caller needs no check of its own.
bool lastIsSpoken(std::string_view lastItemJSON) {
  if (lastItemJSON.empty()) return false;
  auto v = json::Parse(lastItemJSON);
  if (!v.ok() || !v->IsObject()) return false;
  const json::Value* kind = v->Find("kind");
  return kind != nullptr && kind->IsString() && (kind->str() == "system" || kind->str() == "call");
}

}  // namespace vox::rerave
