// Recounting one chat's stored state: the last shown item, its preview and
// the unread count, from the projected rows once the chat's timeline is
// ready and from the journal before.
#include "base/log.h"
#include "engine/chatlist/chatlist.h"
#include "engine/chores/activity.h"
#include "engine/core/node.h"
#include "engine/timeline/order.h"
#include "engine/timeline/timeline.h"

namespace vox::engine {
namespace {

const storage::StringList kCallTypes{"CO", "CN", "CX", "CE"};
constexpr int kTailStart = 33;

}  // namespace

std::optional<storage::FileRecord> chatListBook::fileDescribe(const std::string& id) {
  if (id.empty()) return std::nullopt;
  auto rec = n_.store()->GetFile(id);
  if (!rec.ok() || !rec->has_value()) return std::nullopt;
  return **rec;
}

bool chatListBook::recountChatState(const std::string& chat) {
  storage::Store& st = *n_.store();
  auto marks = st.ChatJournalMarks();
  auto rec = st.GetChat(chat);
  auto reads = n_.ports().collections->readMarks();
  auto states = st.ChatStates();
  if (!marks.ok() || !rec.ok() || !reads.ok() || !states.ok() || !rec->has_value()) return false;
  int64_t readAt = (*rec)->ReadAt;
  if (auto it = reads->find(chat); it != reads->end()) readAt = std::max(readAt, it->second);
  storage::ChatJournalMark mark;
  if (auto it = marks->find(chat); it != marks->end()) mark = it->second;
  auto next = countChatState(chat, mark, readAt);
  if (!next.ok()) {
    log::Warn("узел: состояние чата не пересчитано", {{"chat", chat}, {"err", next.error()}});
    return false;
  }
  if (auto err = st.PutChatState(*next); !err.ok()) {
    log::Warn("узел: состояние чата не записано", {{"chat", chat}, {"err", err}});
    return false;
  }
  auto prev = states->find(chat);
  return prev == states->end() || chatRowChanged(prev->second, *next);
}

Result<storage::ChatState> chatListBook::countChatState(const std::string& chat,
                                                        const storage::ChatJournalMark& mark,
                                                        int64_t readAt) {
  storage::ChatState st;
  st.ChatID = chat;
  st.ReadAt = readAt;
  st.Mark = mark;
  if (n_.timelineReady(chat)) return countByWindow(std::move(st));
  return countByJournal(std::move(st));
}

Result<storage::ChatState> chatListBook::countByJournal(storage::ChatState st) {
  const std::string chat = st.ChatID;
  std::vector<TimelineItem> items;
  if (!n_.timelineReady(chat)) {
    VOX_ASSIGN_OR_RETURN(items, n_.timeline(chat, 0, nullptr));
  } else {
    VOX_ASSIGN_OR_RETURN(auto repeats, chatRepeats(chat));
    VOX_ASSIGN_OR_RETURN(auto rows, n_.store()->TimelineSincePos(chat, 0, ""));
    VOX_ASSIGN_OR_RETURN(items, foldWindow(chat, rows, repeats, false));
  }
  if (items.empty()) return st;
  fillChatStateRow(st, items, [this](const std::string& id) { return fileDescribe(id); },
                   [this, &chat] { return assembled(chat); });
  if (st.ReadAt > 0) st.Unread = countUnread(items, n_.DID(), st.ReadAt);
  return st;
}

Result<storage::ChatState> chatListBook::countByWindow(storage::ChatState st) {
  const std::string chat = st.ChatID;
  storage::Store& s = *n_.store();
  VOX_ASSIGN_OR_RETURN(auto repeats, chatRepeats(chat));
  if (st.ReadAt > 0) {
    VOX_ASSIGN_OR_RETURN(int64_t n, s.TimelineCountSince(chat, st.ReadAt, {"M"}, n_.DID()));
    if (n <= kUnreadFoldLimit) {
      // Few enough to fold: count the items a timeline shows, so that both
      // read paths give the same badge.
      VOX_ASSIGN_OR_RETURN(auto rows, s.TimelineSincePos(chat, st.ReadAt, ""));
      VOX_ASSIGN_OR_RETURN(auto items, foldWindow(chat, rows, repeats, true));
      st.Unread = countUnread(items, n_.DID(), st.ReadAt);
    } else {
      VOX_ASSIGN_OR_RETURN(auto calls, s.TimelineByTypes(chat, kCallTypes));
      VOX_ASSIGN_OR_RETURN(auto items, foldWindow(chat, calls, repeats, true));
      st.Unread = n + countUnreadCalls(items, n_.DID(), st.ReadAt);
    }
  }
  VOX_ASSIGN_OR_RETURN(auto tail, tailItems(chat, repeats));
  if (!tail.empty()) {
    fillChatStateRow(st, tail, [this](const std::string& id) { return fileDescribe(id); },
                     [this, &chat] { return assembled(chat); });
  }
  return st;
}

Result<std::set<std::string>> chatListBook::chatRepeats(const std::string& chat) {
  VOX_ASSIGN_OR_RETURN(auto evs, n_.store()->ListMembershipEvents(chat));
  return rejoinRepeats(evs);
}

Result<std::vector<TimelineItem>> chatListBook::tailItems(const std::string& chat,
                                                          const std::set<std::string>& repeats) {
  for (int n = kTailStart;; n *= 2) {
    VOX_ASSIGN_OR_RETURN(auto rows, n_.store()->TimelineTail(chat, n));
    VOX_ASSIGN_OR_RETURN(auto items, foldWindow(chat, rows, repeats, false));
    if (static_cast<int>(rows.size()) < n ||
        std::any_of(items.begin(), items.end(), lastShown) || n > (1 << 24)) {
      return items;
    }
  }
}

Result<std::vector<TimelineItem>> chatListBook::foldWindow(
    const std::string& chat, const std::vector<storage::TimelineEvent>& rows,
    const std::set<std::string>& repeats, bool clamp) {
  if (rows.empty()) return std::vector<TimelineItem>{};
  storage::Store& s = *n_.store();
  VOX_ASSIGN_OR_RETURN(auto extras, timelineExtrasFrom(s, chat, rows));
  std::vector<TimelineItem> items = n_.timelines().windowFromRows(s, chat, rows, repeats, extras);
  if (!clamp) return items;
  std::set<std::string> ids;
  for (const auto& r : rows) ids.insert(r.EventID);
  std::erase_if(items, [&ids](const TimelineItem& it) { return !ids.contains(it.ID); });
  return items;
}

void chatListBook::queueAllChatStates() {
  storage::Store& st = *n_.store();
  auto chats = st.ListChats();
  auto states = st.ChatStates();
  auto marks = st.ChatJournalMarks();
  auto reads = n_.ports().collections->readMarks();
  if (!chats.ok() || !states.ok() || !marks.ok() || !reads.ok()) return;
  for (const auto& c : *chats) {
    auto s = states->find(c.ID);
    int64_t readAt = c.ReadAt;
    if (auto r = reads->find(c.ID); r != reads->end()) readAt = std::max(readAt, r->second);
    storage::ChatJournalMark mark;
    if (auto m = marks->find(c.ID); m != marks->end()) mark = m->second;
    if (s == states->end() || chatStateStale(s->second, mark, readAt)) states_.push(c.ID);
  }
}

}  // namespace vox::engine
