// Recounting one chat's stored state: the last shown item, its preview and
// the unread count, from the projected rows once the chat's timeline is
// ready and from the journal before.
#include "base/log.h"
#include "engine/chatlist/chatlist.h"
#include "engine/chores/activity.h"
#include "engine/core/node.h"
#include "engine/readmodels/periods.h"
#include "engine/timeline/order.h"
#include "engine/timeline/timeline.h"

namespace vox::engine {
namespace {

const storage::StringList kCallTypes{"CO", "CN", "CX", "CE"};
constexpr int kTailStart = 33;
// Rows read at most at a time while looking past rows that make no item.
constexpr int kHiddenScanSpanMax = 8192;

}  // namespace

std::optional<storage::FileRecord> chatListBook::fileDescribe(const std::string& id) {
  if (id.empty()) return std::nullopt;
  auto rec = n_.store()->GetFile(id);
  if (!rec.ok() || !rec->has_value()) return std::nullopt;
  return **rec;
}

void chatListBook::beginRecountBatch() {
  storage::Store& st = *n_.store();
  auto marks = st.ChatJournalMarks();
  auto states = st.ChatStates();
  std::lock_guard lk(batchMu_);
  if (!marks.ok() || !states.ok()) {
    batch_.reset();
    return;
  }
  batch_ = recountBatch{std::move(marks).value(), std::move(states).value(), {}};
}

bool chatListBook::recountChatState(const std::string& chat) {
  storage::Store& st = *n_.store();
  storage::ChatJournalMark mark;
  std::optional<storage::ChatState> prev;
  bool fromBatch = false;
  {
    std::lock_guard lk(batchMu_);
    if (batch_ && batch_->taken.insert(chat).second) {
      fromBatch = true;
      if (auto it = batch_->marks.find(chat); it != batch_->marks.end()) mark = it->second;
      if (auto it = batch_->states.find(chat); it != batch_->states.end()) prev = it->second;
    }
  }
  if (!fromBatch) {
    auto marks = st.ChatJournalMarks();
    auto states = st.ChatStates();
    if (!marks.ok() || !states.ok()) return false;
    if (auto it = marks->find(chat); it != marks->end()) mark = it->second;
    if (auto it = states->find(chat); it != states->end()) prev = it->second;
  }
  auto rec = st.GetChat(chat);
  if (!rec.ok() || !rec->has_value()) return false;
  // This chat's mark alone: a catch-up of many marks recounts each chat.
  auto read = n_.ports().collections->readMark(chat);
  if (!read.ok()) return false;
  const int64_t readAt = std::max((*rec)->ReadAt, *read);
  auto next = countChatState(chat, mark, readAt);
  if (!next.ok()) {
    log::Warn("узел: состояние чата не пересчитано", {{"chat", chat}, {"err", next.error()}});
    return false;
  }
  if (auto err = st.PutChatState(*next); !err.ok()) {
    log::Warn("узел: состояние чата не записано", {{"chat", chat}, {"err", err}});
    return false;
  }
  return !prev || chatRowChanged(*prev, *next);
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
  if (beforeJournalCount_) beforeJournalCount_();
  if (!n_.timelineReady(chat)) {
    VOX_ASSIGN_OR_RETURN(items, n_.timeline(chat, 0, nullptr));
  } else {
    // Became ready meanwhile: every in-timeline row, the genesis line's
    // (at position 0) included.
    VOX_ASSIGN_OR_RETURN(auto basis, foldBasis(chat));
    VOX_ASSIGN_OR_RETURN(auto rows, n_.store()->TimelineTail(chat, 0));
    VOX_ASSIGN_OR_RETURN(items, foldWindow(chat, basis, rows, false));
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
  VOX_ASSIGN_OR_RETURN(auto basis, foldBasis(chat));
  if (st.ReadAt > 0) {
    VOX_ASSIGN_OR_RETURN(int64_t n, s.TimelineCountSince(chat, st.ReadAt, {"M"}, n_.DID()));
    if (n <= kUnreadFoldLimit) {
      // Few enough to fold: count the items a timeline shows, so that both
      // read paths give the same badge.
      VOX_ASSIGN_OR_RETURN(auto rows, s.TimelineSincePos(chat, st.ReadAt, ""));
      VOX_ASSIGN_OR_RETURN(auto items, foldWindow(chat, basis, rows, true));
      st.Unread = countUnread(items, n_.DID(), st.ReadAt);
    } else {
      VOX_ASSIGN_OR_RETURN(auto calls, s.TimelineByTypes(chat, kCallTypes));
      VOX_ASSIGN_OR_RETURN(auto items, foldWindow(chat, basis, calls, true));
      st.Unread = n + countUnreadCalls(items, n_.DID(), st.ReadAt);
    }
  }
  VOX_ASSIGN_OR_RETURN(auto tail, tailItems(chat, basis));
  if (!tail.empty()) {
    fillChatStateRow(st, tail, [this](const std::string& id) { return fileDescribe(id); },
                     [this, &chat] { return assembled(chat); });
  }
  return st;
}

Result<rowFoldBasis> chatListBook::foldBasis(const std::string& chat) {
  return foldBasisOf(*n_.store(), chat);
}

bool chatListBook::surelyHidden(const rowFoldBasis& basis, const storage::TimelineEvent& row) {
  if (row.Type != "M" || row.Blind || row.Sender.empty() || row.Sender == n_.DID()) return false;
  const Periods& periods = basis.m.periods;
  return !WasMemberAt(periods, row.Sender, row.TS) && !WasMemberAt(periods, row.Sender, row.Pos);
}

Result<int64_t> chatListBook::nextItemDepth(const std::string& chat, const rowFoldBasis& basis,
                                            const storage::TimelineEvent& below, int64_t depth) {
  storage::Store& st = *n_.store();
  storage::TimelineEvent anchor = below;
  for (int span = kTailStart * 8;; span = std::min(span * 2, kHiddenScanSpanMax)) {
    storage::TimelineSelect sel;
    sel.Kind = "around";
    sel.Pos = anchor.Pos;
    sel.EventID = anchor.EventID;
    sel.Before = span;
    VOX_ASSIGN_OR_RETURN(auto rows, st.TimelineRowsNoPayload(chat, sel));
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
      ++depth;
      if (!surelyHidden(basis, *it)) return depth;
    }
    if (static_cast<int>(rows.size()) < span) return int64_t{-1};
    anchor = rows.front();
  }
}

Result<std::vector<TimelineItem>> chatListBook::tailItems(const std::string& chat,
                                                          const rowFoldBasis& basis) {
  for (int64_t n = kTailStart;; n *= 2) {
    VOX_ASSIGN_OR_RETURN(auto rows, n_.store()->TimelineTail(chat, static_cast<int>(n)));
    VOX_ASSIGN_OR_RETURN(auto items, foldWindow(chat, basis, rows, false));
    if (static_cast<int64_t>(rows.size()) < n ||
        std::any_of(items.begin(), items.end(), lastShown) || n > (1 << 24)) {
      return items;
    }
    // Messages whose sender held no seat at their time make no item, and a
    // new member's catch-up brings whole days of them: each recount of a
    // batch would read and fold them all again. The rows alone, without
    // their payloads, show how deep the next row that can make an item
    // lies; the window grows to it at once, and when there is none the
    // rows read already hold every item the chat's tail has.
    VOX_ASSIGN_OR_RETURN(int64_t next, nextItemDepth(chat, basis, rows.front(), n));
    if (next < 0) return items;
    while (n < next) n *= 2;
    n /= 2;
  }
}

Result<std::vector<TimelineItem>> chatListBook::foldWindow(
    const std::string& chat, const rowFoldBasis& basis,
    const std::vector<storage::TimelineEvent>& rows, bool clamp) {
  return n_.timelines().itemsOfRows(*n_.store(), chat, basis, rows,
                                    clamp ? rowFold::own : rowFold::helped);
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
