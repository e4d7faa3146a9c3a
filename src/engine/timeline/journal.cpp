// The journal read: folding a chat's raw envelope log into items, whole or
// only as many of the newest envelopes as a window needs.
#include <algorithm>

#include "base/log.h"
#include "engine/chatkeys/keysource.h"
#include "engine/chores/activity.h"
#include "engine/timeline/timeline.h"

namespace vox::engine {

// Reads the chat's facts and membership once, so all envelopes of one fold are judged by the same
// snapshot. The expected count only reserves space and may be wrong without harm.
journalFold timelineBook::newJournalFold(const std::string& chat, size_t expected) {
  journalFold f;
  f.store_ = d_.store;
  f.self_ = d_.did;
  f.chatID = chat;
  // Key questions are answered once per fold.
  f.dec = NewStoreDecoder(NewPassKeys(d_.keys));
  f.authors = factsOf(*d_.store, chat);
  // If the membership events cannot be read, this returns an empty value and the fold goes on with
  // no periods, a start of 0 and no repeats.
  chatMembership m = chatMembershipOf(*d_.store, chat);
  f.periods = std::move(m.periods);
  f.chatStart = m.start;
  f.repeats = std::move(m.repeats);
  f.items.reserve(expected);
  return f;
}

// An envelope that cannot be decoded is skipped without failing the fold. The hook runs before
// sorting out what the event is, so it also sees events that make no item.
void journalFold::add(const eventHook& hook, const storage::RawEnvelope& raw) {
  auto ev = dec->Decode(raw);
  if (!ev.ok()) return;
  if (hook) hook(*ev);
  // Edits and deletions are set aside because the message they target may not have been added yet;
  // finish() applies them.
  if (auto c = messageChangeOf(*ev)) {
    changes.push_back(std::move(*c));
    return;
  }
  auto it = timelineItem(*ev, self_, authors, chatStart, periods);
  if (!it) return;
  if (auto l = authors.langs.find(it->AuthorID); l != authors.langs.end()) {
    it->AuthorLang = l->second;
  }
  items.push_back(std::move(*it));
}

// Consumes the fold: items and changes are moved out, so it can be finished once. Attachments are
// folded before ordering so that absorbed announcements take no place in the order.
std::vector<TimelineItem> journalFold::finish() {
  std::vector<TimelineItem> out = foldAttachments(std::move(items));
  orderTimeline(out);
  if (!repeats.empty()) {
    std::erase_if(out, [&](const TimelineItem& it) {
      return it.System == "join" && repeats.count(it.ID) > 0;
    });
  }
  countCallSpots(out);
  foldMessageChanges(out, std::move(changes), chatCreatorFrom(store_, chatID),
                     seatedAtOver(periods));
  // A moved-from vector has an unspecified state, and clearing makes it empty for certain.
  items.clear();
  return out;
}

std::vector<TimelineItem> timelineBook::buildTimeline(const std::string& chat,
                                                      const std::vector<storage::RawEnvelope>& raws,
                                                      const eventHook& hook) {
  journalFold f = newJournalFold(chat, raws.size());
  for (const auto& raw : raws) f.add(hook, raw);
  return f.finish();
}

// The limit is applied after folding the whole log, since envelopes and items do not match one to
// one. A limit of 0 or less keeps everything.
Result<std::vector<TimelineItem>> timelineBook::timeline(const std::string& chat, int limit,
                                                         const eventHook& hook) {
  VOX_ASSIGN_OR_RETURN(auto raws, d_.store->ListRawEnvelopes(chat));
  std::vector<TimelineItem> items = buildTimeline(chat, raws, hook);
  if (limit > 0 && static_cast<size_t>(limit) < items.size()) {
    items.erase(items.begin(), items.end() - limit);
  }
  return items;
}

Result<std::vector<TimelineItem>> timelineBook::timelineAll(const std::string& chat) {
  return timeline(chat, 0, nullptr);
}

// Folds the whole chat so that the item comes with its edits, deletion and file details applied.
// An unknown ID gives an empty optional, not an error.
Result<std::optional<TimelineItem>> timelineBook::timelineItemByID(const std::string& chat,
                                                                   const std::string& id) {
  VOX_ASSIGN_OR_RETURN(auto items, timelineAll(chat));
  for (auto& it : items) {
    if (it.ID == id) return std::optional<TimelineItem>(std::move(it));
  }
  return std::optional<TimelineItem>();
}

namespace {

// The newest limit items (all when fewer).
std::vector<TimelineItem> newest(std::vector<TimelineItem> items, int limit) {
  if (static_cast<size_t>(limit) < items.size()) items.erase(items.begin(), items.end() - limit);
  return items;
}

}  // namespace

// The flag in the answer tells whether older history may exist. Each round folds everything
// gathered again, because a newer envelope may change a message that only the older page brings.
Result<std::pair<std::vector<TimelineItem>, bool>> timelineBook::timelineTail(
    const std::string& chat, int limit) {
  using answer = std::pair<std::vector<TimelineItem>, bool>;
  // The surplus leaves room for envelopes that make no item: a limit of 50 reads 116 at first.
  // Widening before the multiplication avoids int overflow.
  int64_t pageSize = 2 * static_cast<int64_t>(std::max(limit, 0)) + 16;
  std::string boundary;
  std::vector<storage::RawEnvelope> gathered;  // newest first
  auto fold = [&] {
    std::vector<storage::RawEnvelope> oldestFirst(gathered.rbegin(), gathered.rend());
    return buildTimeline(chat, oldestFirst, nullptr);
  };
  for (;;) {
    // The size doubles each round, so it is capped to stay within int.
    const int n = static_cast<int>(std::min<int64_t>(pageSize, 1 << 30));
    VOX_ASSIGN_OR_RETURN(auto page, d_.store->ListRawEnvelopesBefore(chat, boundary, n));
    if (!boundary.empty() && !page.Found) {
      log::Warn("лента: граница хвоста исчезла из журнала — отдаём набранное",
                {{"chat", chat}, {"граница", boundary}});
      return answer{newest(fold(), limit), true};
    }
    const size_t got = page.Envelopes.size();
    for (auto& e : page.Envelopes) gathered.push_back(std::move(e));
    // Gathered runs newest first, so its last element is the oldest one read and the next page
    // starts before it.
    if (!gathered.empty()) boundary = gathered.back().EnvelopeID;
    std::vector<TimelineItem> items = fold();
    // The order of these exits matters. Surplus items prove there is older history; a short page
    // proves the log has ended; an exact fill after a full page means only that more log may
    // follow.
    if (items.size() > static_cast<size_t>(limit)) return answer{newest(std::move(items), limit), true};
    if (static_cast<int64_t>(got) < n) return answer{std::move(items), false};
    if (items.size() == static_cast<size_t>(limit)) return answer{std::move(items), true};
    pageSize *= 2;
  }
}

Result<TimelinePage> timelineBook::timelineWindowFromJournal(const std::string& chat, int limit,
                                                             const std::string& around,
                                                             int64_t aroundTS,
                                                             const std::string& /*before*/) {
  TimelinePage page;
  // An anchor may lie anywhere in the chat, so it needs the complete list. The tail read below
  // serves only a plain request for the newest items.
  if (limit < 1 || !around.empty() || aroundTS > 0) {
    VOX_ASSIGN_OR_RETURN(std::vector<TimelineItem> items, timelineAll(chat));
    const int64_t n = static_cast<int64_t>(items.size());
    if (limit > 0 && limit < n) {
      int64_t anchor = -1;
      if (!around.empty()) {
        for (int64_t i = 0; i < n; ++i) {
          if (items[i].ID == around) {
            anchor = i;
            break;
          }
        }
      } else if (aroundTS >= 1) {
        // When no item is as late as the requested time, the newest one becomes the anchor.
        anchor = n - 1;
        for (int64_t i = 0; i < n; ++i) {
          if (items[i].TS - items[i].Offset >= aroundTS) {
            anchor = i;
            break;
          }
        }
      }
      // With 100 items and a limit of 10, anchor 50 gives start 45, anchor 2 is raised to 0, and
      // anchor 98 gives 93, which is pulled back to 90 to keep the page full. An anchor ID that
      // was not found also lands on the newest page.
      int64_t start = std::max<int64_t>(0, anchor - limit / 2);
      if (anchor < 0 || start > n - limit) start = n - limit;
      page.Items.assign(std::make_move_iterator(items.begin() + start),
                        std::make_move_iterator(items.begin() + start + limit));
      page.HasOlder = start > 0;
      page.HasNewer = start + limit < n;
    } else {
      page.Items = std::move(items);
    }
    return page;
  }
  VOX_ASSIGN_OR_RETURN(auto tail, timelineTail(chat, limit));
  page.Items = std::move(tail.first);
  page.HasOlder = tail.second;
  return page;
}

}  // namespace vox::engine
