/*
 * Turns decoded events into the lines a client sees, then completes the list of those lines.
 * factsOf gathers what the rules need, and timelineItem applies them to one event, giving nothing
 * when a seat, creator or proof check fails. Edits and deletions make no line: messageChangeOf
 * turns them into records that foldMessageChanges applies to the built list. A deletion clears the
 * file list that foldAttachments reads, so the order of those two folds decides which
 * announcements remain.
 */
#include "engine/timeline/items.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "engine/chatkeys/keysource.h"
#include "engine/membership/chatclass.h"
#include "engine/membership/membership.h"

namespace vox::engine {
namespace {

const json::Value kNull;

const json::Value& contentOf(const Event& ev) { return ev.Content ? *ev.Content : kNull; }

std::string text(const json::Value& v, std::string_view key) {
  return v.IsObject() ? std::string(v.GetString(key)) : std::string();
}

std::string displayName(const Event& ev, const chatFacts& facts) {
  if (!ev.Name.empty()) return ev.Name;
  if (auto it = facts.names.find(ev.Sender); it != facts.names.end()) return it->second;
  return shortDID(ev.Sender);
}

bool hasPeriodOf(const Periods& periods, const std::string& did) {
  return std::any_of(periods.begin(), periods.end(),
                     [&](const auto& p) { return p && p->DID == did; });
}

// A title or picture change of a "CM"; false when it changes neither.
bool chatMetaChange(const json::Value& meta, TimelineItem& it) {
  if (const auto* cn = meta.Find("cn"); cn != nullptr && cn->IsString() && !cn->str().empty()) {
    it.Title = cn->str();
  }
  // The first of the two keys that holds a string decides: an empty "imf" gives "removed" even if
  // "ca" is filled.
  for (const char* key : {"imf", "ca"}) {
    const auto* v = meta.Find(key);
    if (v == nullptr || !v->IsString()) continue;
    it.Picture = v->str().empty() ? "removed" : "set";
    break;
  }
  return !it.Title.empty() || !it.Picture.empty();
}

}  // namespace

int64_t wholeNumber(const json::Value* v) {
  if (v == nullptr || !v->IsNumber()) return 0;
  if (auto i = v->AsInt64()) return *i;
  auto d = v->AsDouble();
  if (!d || !std::isfinite(*d)) return 0;
  // Out of range reads as 0, like any other value that is not a count.
  if (*d >= 9.2e18 || *d <= -9.2e18) return 0;
  // The limits above sit just under 2^63 (about 9.223e18), so this cast cannot overflow; 2.9 gives
  // 2 and -2.9 gives -2.
  return static_cast<int64_t>(std::trunc(*d));
}

int64_t offsetOf(const Event& ev) { return wholeNumber(ev.Meta.IsObject() ? ev.Meta.Find("o") : nullptr); }

// Needs Offset to be filled in, which timelineItem does and timelineItemOf does not: TS 1000 with
// Offset 200 gives 800, but 1000 before that.
int64_t orderKeyOf(const TimelineItem& it) { return it.System == "genesis" ? 0 : it.TS - it.Offset; }

std::string shortDID(const std::string& did) {
  std::string tail = did;
  // A DID that ends in "-" keeps its whole text, so "ab-" gives "id:ab-", while "x-abcdefghij"
  // gives "id:abcdefgh". Only an empty DID reaches the fallback word.
  if (auto dash = did.rfind('-'); dash != std::string::npos && dash + 1 < did.size()) {
    tail = did.substr(dash + 1);
  }
  if (tail.size() > 8) tail.resize(8);
  if (tail.empty()) return "неизвестный";
  return "id:" + tail;
}

// A seat at either the sent or the corrected time is enough: with TS 1000 and offset 200, first
// 1000 and then 800 is tried, so a wrong sender clock alone need not hide an event.
bool seatedForEvent(const Periods& periods, const Event& ev) {
  if (WasMemberAt(periods, ev.Sender, ev.TS)) return true;
  return WasMemberAt(periods, ev.Sender, ev.TS - offsetOf(ev));
}

// The creator flag and the seat may come from different periods: a period of the sender marked as
// creator qualifies, and the time check then runs over the whole list.
bool creatorForEvent(const Periods& periods, const Event& ev) {
  for (const auto& p : periods) {
    if (p && p->DID == ev.Sender && p->IsCreator) return seatedForEvent(periods, ev);
  }
  return false;
}

std::optional<ForwardOrigin> forwardOriginOf(const json::Value& content) {
  const json::Value* fw = content.IsObject() ? content.Find("fw") : nullptr;
  if (fw == nullptr || !fw->IsObject() || text(*fw, "s").empty()) return std::nullopt;
  ForwardOrigin o;
  o.MessageID = text(*fw, "mid");
  o.AuthorID = text(*fw, "s");
  o.AuthorName = text(*fw, "sn");
  o.ChatID = text(*fw, "cid");
  o.ChatName = text(*fw, "cn");
  o.TS = wholeNumber(fw->Find("ts"));
  return o;
}

std::optional<StickerInfo> stickerOf(const json::Value& content) {
  const json::Value* sm = content.IsObject() ? content.Find("sm") : nullptr;
  if (sm == nullptr || !sm->IsObject()) return std::nullopt;
  StickerInfo s;
  s.Pack = text(*sm, "pk");
  s.ID = text(*sm, "sk");
  if (s.Pack.empty() || s.ID.empty()) return std::nullopt;
  s.Format = text(*sm, "format");
  if (const auto* pi = sm->Find("pi"); pi != nullptr && pi->IsObject()) {
    s.PackJoinable = !text(*pi, "chatId").empty() && !text(*pi, "pool").empty() &&
                     !text(*pi, "poolKey").empty();
  }
  return s;
}

TimelineItem callTimelineItem(const Event& ev, const std::map<std::string, std::string>& names) {
  TimelineItem it;
  it.ID = ev.ID;
  it.Kind = "call";
  it.AuthorID = ev.Sender;
  it.TS = ev.TS;
  chatFacts f;
  f.names = names;
  it.AuthorName = displayName(ev, f);
  CallLine line;
  line.CID = text(ev.Meta, "cid");
  const json::Value& c = contentOf(ev);
  if (ev.Type == "CO") {
    line.Event = "offered";
  } else if (ev.Type == "CN" || ev.Type == "CX") {
    line.Event = ev.Type == "CN" ? "entered" : "exited";
    const std::string dev = text(c, "D");
    // Device "7" of sender "u" gives "u#7"; without a device the sender alone stands, so several
    // such devices count as one in countCallSpots.
    line.Spot = dev.empty() ? ev.Sender : ev.Sender + "#" + dev;
  } else if (ev.Type == "CE") {
    line.Event = "ended";
    if (c.IsObject()) {
      line.StartedAt = wholeNumber(c.Find("st"));
      line.DurationSec = static_cast<int>(wholeNumber(c.Find("dur")));
      if (const auto* ps = c.Find("ps"); ps != nullptr && ps->IsArray()) {
        for (const auto& p : ps->array()) {
          if (p.IsString() && !p.str().empty()) line.Participants.push_back(p.str());
        }
      }
    }
  }
  it.Call = std::move(line);
  return it;
}

std::optional<TimelineItem> timelineItemOf(const Event& ev, const std::string& self,
                                           const chatFacts& facts, const Periods& periods) {
  TimelineItem it;
  it.ID = ev.ID;
  it.AuthorID = ev.Sender;
  it.TS = ev.TS;
  const json::Value& meta = ev.Meta;
  const json::Value& content = contentOf(ev);
  const std::string& t = ev.Type;
  auto system = [&](const char* kind) {
    it.Kind = "system";
    it.System = kind;
  };
  if (t == "M") {
    const bool own = !self.empty() && ev.Sender == self;
    // The node's own message is shown without a seat only while periods hold no entry for the node
    // at all. Once one exists, its times decide as for anyone else.
    if (!seatedForEvent(periods, ev) && !(own && !hasPeriodOf(periods, self))) return std::nullopt;
    it.Kind = "text";
    it.AuthorName = displayName(ev, facts);
    it.Text = ev.Text;
    it.Undecrypted = ev.ContentBlind;
    it.Format = text(content, "mf");
    if (content.IsObject()) {
      it.Forwarded = forwardOriginOf(content);
      it.Sticker = stickerOf(content);
    }
    // Only file IDs are read from a message; foldAttachments fills in the names, types and sizes
    // from the announcements.
    if (const auto* fr = meta.Find("fr"); fr != nullptr && fr->IsArray()) {
      for (const auto& f : fr->array()) {
        if (f.IsString() && !f.str().empty()) it.Files.push_back(TimelineFile{f.str(), "", "", 0});
      }
    }
    if (!it.Files.empty()) {
      it.Kind = "file";
      it.FileID = it.Files.front().ID;
    }
    it.ReplyTo = text(meta, "t");
    if (!it.ReplyTo.empty()) it.Quote = text(content, "q");
    if (own) it.Status = "saved";
    return it;
  }
  if (t == "FA") {
    const json::Value* f = content.IsObject() ? content.Find("f") : nullptr;
    if (f != nullptr && f->IsObject() && !text(*f, "role").empty()) return std::nullopt;
    it.Kind = "file";
    it.Announcement = true;
    it.AuthorName = displayName(ev, facts);
    if (f != nullptr && f->IsObject()) {
      it.FileID = text(*f, "id");
      it.FileName = text(*f, "name");
      it.FileMIME = text(*f, "mime");
      it.FileSize = wholeNumber(f->Find("size"));
    }
    // Holds exactly one entry even when the content names no file; foldAttachments recognises an
    // announcement by that count.
    it.Files = {TimelineFile{it.FileID, it.FileName, it.FileMIME, it.FileSize}};
    it.Text = it.FileName;
    if (!self.empty() && ev.Sender == self) it.Status = "saved";
    return it;
  }
  if (t == "G") {
    system("genesis");
    it.Title = text(meta, "cn");
    return it;
  }
  if (t == "J") {
    system("join");
    // Unlike displayName, a join falls back to the full DID and does not consult the seat names.
    it.AuthorName = ev.Name.empty() ? ev.Sender : ev.Name;
    return it;
  }
  if (t == "L") {
    system("leave");
    it.AuthorName = displayName(ev, facts);
    return it;
  }
  if (t == "R") {
    system("removed");
    it.AuthorName = displayName(ev, facts);
    it.TargetID = text(meta, "p");
    auto n = facts.names.find(it.TargetID);
    it.TargetName = n != facts.names.end() ? n->second : shortDID(it.TargetID);
    return it;
  }
  if (t == "K") {
    if (!verifyOwnership(ev.Sender, text(meta, "npk"), text(meta, "cpk"), text(meta, "rs"), nullptr)
             .ok()) {
      return std::nullopt;
    }
    system("key_rotation");
    it.AuthorName = displayName(ev, facts);
    return it;
  }
  if (t == "AC") {
    const std::string im = text(meta, "im");
    // A failed read of the mode leaves inviteChangeable false, so such a chat shows no access line
    // even for its creator.
    if ((im != "open" && im != "closed") || !facts.inviteChangeable ||
        !creatorForEvent(periods, ev)) {
      return std::nullopt;
    }
    system("access_change");
    it.AuthorName = displayName(ev, facts);
    it.Access = im;
    return it;
  }
  if (t == "CK") {
    if (facts.rotators.count(ev.Sender) == 0 || !seatedForEvent(periods, ev)) return std::nullopt;
    if (facts.keyLanded && !facts.keyLanded(ev)) return std::nullopt;
    system("key_epoch");
    it.AuthorName = displayName(ev, facts);
    return it;
  }
  if (t == "CM") {
    // A class field or a "kp" drops the whole event, even if it also carries a new title.
    if (ClassFieldsFrom(meta).HasAny() || meta.Find("kp") != nullptr ||
        !creatorForEvent(periods, ev)) {
      return std::nullopt;
    }
    if (!chatMetaChange(meta, it)) return std::nullopt;
    system("chat_meta");
    it.AuthorName = displayName(ev, facts);
    return it;
  }
  if (t == "CO" || t == "CN" || t == "CX" || t == "CE") return callTimelineItem(ev, facts.names);
  return std::nullopt;
}

std::optional<TimelineItem> timelineItem(const Event& ev, const std::string& self,
                                         const chatFacts& facts, int64_t chatStart,
                                         const Periods& periods) {
  auto it = timelineItemOf(ev, self, facts, periods);
  if (!it) return it;
  it->Offset = offsetOf(ev);
  // A chatStart of 0 or less turns the check off. The sent time is compared, not the corrected
  // one: with chatStart 500, TS 400 is untrusted whatever the offset.
  it->TSUntrusted = chatStart >= 1 && ev.TS < chatStart;
  return it;
}

// Checks only form, not rights: whether the sender may change the target is settled in
// foldMessageChanges, once the target is at hand.
std::optional<messageChange> messageChangeOf(const Event& ev) {
  if (ev.Type != "E" && ev.Type != "D") return std::nullopt;
  const std::string target = text(ev.Meta, "t");
  if (target.empty()) return std::nullopt;
  messageChange c;
  c.del = ev.Type == "D";
  c.sender = ev.Sender;
  c.target = target;
  c.text = ev.Text;
  c.format = text(contentOf(ev), "mf");
  c.ts = ev.TS;
  c.offset = offsetOf(ev);
  c.id = ev.ID;
  return c;
}

chatFacts factsOf(storage::Store& st, const std::string& chat) {
  chatFacts f;
  if (auto mode = st.GetConfig("membership:genesis-mode:" + chat); mode.ok() && mode->has_value()) {
    f.inviteChangeable = **mode == "basic";
  }
  if (auto seats = st.ListIntroductions(chat); seats.ok()) {
    for (const auto& s : *seats) {
      if (!s.Name.empty()) f.names[s.DID] = s.Name;
      if (!s.Lang.empty()) f.langs[s.DID] = s.Lang;
      f.rotators.insert(s.DID);
    }
  }
  // Holds the store by reference and the chat by value, so keyLanded must not be called after st
  // is gone.
  f.keyLanded = [&st, chat](const Event& ev) { return ckMaterialLanded(st, chat, ev); };
  return f;
}

seatedAtFunc seatedAtOver(const Periods& periods) {
  // Refers to the caller's periods rather than a copy; they must outlive the returned function.
  return [&periods](const std::string& did, int64_t t1, int64_t t2) {
    return WasMemberAt(periods, did, t1) || WasMemberAt(periods, did, t2);
  };
}

void foldMessageChanges(std::vector<TimelineItem>& items, std::vector<messageChange> changes,
                        const std::string& creator, const seatedAtFunc& seatedAt) {
  if (changes.empty()) return;
  // Corrected time settles the order and the ID breaks ties, so arrival order does not matter for
  // changes with different IDs. An edit with ts 1000 and offset 300 (key 700) comes before one
  // with ts 900 and offset 0, and the latter's text stays.
  std::stable_sort(changes.begin(), changes.end(), [](const auto& a, const auto& b) {
    const int64_t ka = a.ts - a.offset, kb = b.ts - b.offset;
    if (ka != kb) return ka < kb;
    return a.id < b.id;
  });
  std::unordered_map<std::string, size_t> byID;
  for (size_t i = 0; i < items.size(); ++i) byID[items[i].ID] = i;
  for (const auto& c : changes) {
    auto at = byID.find(c.target);
    if (at == byID.end()) continue;
    TimelineItem& it = items[at->second];
    // Deletion is final: later edits are skipped, and a second deletion does not replace who
    // deleted and when.
    if (it.Deleted || it.Kind == "system") continue;
    if (!seatedAt(c.sender, c.ts, c.ts - c.offset)) continue;
    if (c.del) {
      if (c.sender != it.AuthorID && (creator.empty() || c.sender != creator)) continue;
      it.Deleted = true;
      it.DeletedTS = c.ts;
      it.DeletedBy = c.sender;
      it.Text.clear();
      it.Files.clear();
      it.FileID.clear();
      it.FileName.clear();
      it.FileMIME.clear();
      it.FileSize = 0;
      continue;
    }
    // The creator gets no exception here, unlike for deletions. Files are left as they are, so an
    // edit to empty text keeps the attachments.
    if (c.sender != it.AuthorID) continue;
    it.Text = c.text;
    it.Format = c.format;
    it.Edited = true;
    it.EditedTS = c.ts;
  }
}

std::vector<TimelineItem> foldAttachments(std::vector<TimelineItem> items) {
  std::unordered_map<std::string, size_t> announced;
  for (size_t i = 0; i < items.size(); ++i) {
    // If a file is announced twice the later position wins, and the earlier announcement stays in
    // the list as its own line.
    if (items[i].Announcement && items[i].Files.size() == 1) announced[items[i].Files[0].ID] = i;
  }
  if (announced.empty()) return items;
  std::vector<bool> absorbed(items.size(), false);
  for (auto& it : items) {
    if (it.Files.empty() || (it.Announcement && it.Files.size() == 1)) continue;
    for (auto& f : it.Files) {
      auto a = announced.find(f.ID);
      if (a == announced.end()) continue;
      const TimelineFile& rec = items[a->second].Files[0];
      f.Name = rec.Name;
      f.MIME = rec.MIME;
      f.Size = rec.Size;
      // Marked, not erased, because the indexes in announced must stay valid; a second message
      // listing the same file can still copy from it.
      absorbed[a->second] = true;
    }
    it.FileID = it.Files[0].ID;
    it.FileName = it.Files[0].Name;
    it.FileMIME = it.Files[0].MIME;
    it.FileSize = it.Files[0].Size;
  }
  std::vector<TimelineItem> out;
  out.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    if (!absorbed[i]) out.push_back(std::move(items[i]));
  }
  return out;
}

void countCallSpots(std::vector<TimelineItem>& items) {
  std::map<std::string, std::set<std::string>> spots;
  bool ended = false;
  for (const auto& it : items) {
    if (!it.Call) continue;
    if (it.Call->Event == "entered" && !it.Call->Spot.empty()) {
      // A set, so a device that leaves and enters again counts once: "u#1" twice and "v" once give
      // 2.
      spots[it.Call->CID].insert(it.Call->Spot);
    }
    ended = ended || it.Call->Event == "ended";
  }
  if (!ended) return;
  // A second pass lets an "ended" line count entries wherever they stand in the list. Missed()
  // needs this number, since a call with two spots is not missed.
  for (auto& it : items) {
    if (!it.Call || it.Call->Event != "ended") continue;
    auto s = spots.find(it.Call->CID);
    it.Call->Spots = s == spots.end() ? 0 : static_cast<int>(s->second.size());
  }
}

}  // namespace vox::engine
