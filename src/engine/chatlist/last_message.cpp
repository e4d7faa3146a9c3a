// The rules a recount applies to a chat's items: which item is the last
// message, its preview text, its last-message object, and what is unread.
#include <algorithm>
#include <cstdlib>
#include <map>

#include "base/duration.h"
#include "base/json.h"
#include "engine/chatlist/chatlist.h"
#include "file/meta.h"

namespace vox::engine {
namespace {

std::chrono::nanoseconds envDuration(const char* name, std::chrono::nanoseconds fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  auto d = ParseDuration(v);
  if (!d.ok() || *d <= std::chrono::nanoseconds(0)) return fallback;
  return *d;
}

bool isCall(const TimelineItem& it) { return it.Call.has_value(); }

}  // namespace

std::chrono::nanoseconds pauseAfter(std::chrono::nanoseconds d) {
  auto max = envDuration(kChatStateDebounceEnv, std::chrono::milliseconds(800));
  auto min = envDuration(kChatStatePauseMinEnv, std::chrono::milliseconds(50));
  if (min > max) min = max;
  return std::clamp(d * 7, min, max);
}

bool lastShown(const TimelineItem& it) {
  if (it.Deleted) return false;
  return it.Kind != "system" || it.System == "leave" || it.System == "removed";
}

std::string previewOf(const fileLookup& describe, const TimelineItem& it) {
  if (!it.Text.empty()) return it.Text;
  if (it.Files.empty()) return "";
  const TimelineFile& f = it.Files.front();
  if (describe) {
    if (auto rec = describe(f.ID); rec && !rec->Info.empty()) {
      if (std::string t = file::ResolveMeta(rec->Info).title; !t.empty()) return t;
    }
  }
  return f.Name;
}

std::string lastMessageJSON(const fileLookup& describe, const TimelineItem& it) {
  json::Value v = json::Value::MakeObject();
  auto str = [&v](const char* k, const std::string& s) {
    if (!s.empty()) v.Set(k, s);
  };
  auto flag = [&v](const char* k, bool b) {
    if (b) v.Set(k, true);
  };
  str("id", it.ID);
  str("kind", it.Kind);
  if (it.TS != 0) v.Set("ts", it.TS);
  str("authorId", it.AuthorID);
  str("author", it.AuthorName);
  str("text", it.Text);
  if (!it.Files.empty()) {
    json::Value files = json::Value::MakeArray();
    for (size_t i = 0; i < it.Files.size(); ++i) {
      const TimelineFile& f = it.Files[i];
      json::Value o = json::Value::MakeObject();
      if (!f.Name.empty()) o.Set("name", f.Name);
      if (!f.MIME.empty()) o.Set("mime", f.MIME);
      if (f.Size != 0) o.Set("size", f.Size);
      if (i == 0 && describe) {
        if (auto rec = describe(f.ID)) {
          if (rec->Duration != 0) o.Set("duration", rec->Duration);
          if (!rec->Info.empty()) {
            if (auto info = json::Parse(rec->Info); info.ok()) o.Set("info", *info);
          }
          if (!rec->Waveform.empty()) o.Set("waveform", static_cast<int64_t>(rec->Waveform.size()));
        }
      }
      files.Append(std::move(o));
    }
    v.Set("files", std::move(files));
  }
  flag("sticker", it.Sticker.has_value());
  flag("forwarded", it.Forwarded.has_value());
  flag("undecrypted", it.Undecrypted);
  str("system", it.System);
  str("title", it.Title);
  str("picture", it.Picture);
  str("targetId", it.TargetID);
  str("targetName", it.TargetName);
  if (it.Call) {
    json::Value c = json::Value::MakeObject();
    if (!it.Call->Event.empty()) c.Set("event", it.Call->Event);
    if (it.Call->Event == "ended" && it.Call->DurationSec != 0) {
      c.Set("duration", static_cast<int64_t>(it.Call->DurationSec));
    }
    if (it.Call->Missed()) c.Set("missed", true);
    v.Set("call", std::move(c));
  }
  auto out = json::Marshal(v);
  return out.ok() ? *out : std::string();
}

void fillChatStateRow(storage::ChatState& state, const std::vector<TimelineItem>& items,
                      const fileLookup& describe, const std::function<bool()>& assembled) {
  const TimelineItem* pick = nullptr;
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    if (lastShown(*it)) {
      pick = &*it;
      break;
    }
  }
  if (pick == nullptr) {
    if (items.empty() || !assembled || !assembled()) return;
    pick = &items.back();
  }
  state.LastTS = pick->TS;
  state.LastText = previewOf(describe, *pick);
  state.LastAuthor = pick->AuthorName;
  state.LastItem = lastMessageJSON(describe, *pick);
}

namespace {

struct callStack {
  bool own = false;
  int64_t at = 0;
};

int unreadCallStacks(const std::vector<TimelineItem>& items, const std::string& own,
                     int64_t readAt) {
  std::map<std::string, callStack> stacks;
  for (const auto& it : items) {
    if (!isCall(it)) continue;
    callStack& s = stacks[it.Call->CID.empty() ? it.ID : it.Call->CID];
    if (it.AuthorID == own) s.own = true;
    s.at = std::max(s.at, orderKeyOf(it));
  }
  int n = 0;
  for (const auto& [_, s] : stacks) {
    if (!s.own && s.at > readAt) ++n;
  }
  return n;
}

}  // namespace

int countUnreadCalls(const std::vector<TimelineItem>& items, const std::string& own,
                     int64_t readAt) {
  return unreadCallStacks(items, own, readAt);
}

int countUnread(const std::vector<TimelineItem>& items, const std::string& own, int64_t readAt) {
  int n = unreadCallStacks(items, own, readAt);
  for (const auto& it : items) {
    if (isCall(it) || it.Kind == "system" || it.Deleted || it.AuthorID == own) continue;
    if (orderKeyOf(it) > readAt) ++n;
  }
  return n;
}

bool chatRowChanged(const storage::ChatState& a, const storage::ChatState& b) {
  return a.LastTS != b.LastTS || a.LastText != b.LastText || a.LastAuthor != b.LastAuthor ||
         a.Unread != b.Unread || a.ReadAt != b.ReadAt || a.LastItem != b.LastItem;
}

bool chatStateStale(const storage::ChatState& st, const storage::ChatJournalMark& mark,
                    int64_t readAt) {
  const auto& m = st.Mark;
  return m.Envelopes != mark.Envelopes || m.LastTS != mark.LastTS || m.Rejected != mark.Rejected ||
         m.Membership != mark.Membership || m.Keys != mark.Keys || st.ReadAt != readAt;
}

void sortChats(std::vector<ChatInfo>& rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const ChatInfo& a, const ChatInfo& b) {
    if (a.Pinned != b.Pinned) return a.Pinned;
    if (a.Pinned && a.PinnedAt != b.PinnedAt) return a.PinnedAt > b.PinnedAt;
    if (a.LastTS != b.LastTS) return a.LastTS > b.LastTS;
    if (a.Title != b.Title) return a.Title < b.Title;
    return a.ID < b.ID;
  });
}

}  // namespace vox::engine
