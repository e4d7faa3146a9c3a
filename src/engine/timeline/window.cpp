// Timeline windows: choosing the read path, the projected read with its
// doubling span, the extra rows a window needs, cutting and edges.
#include <algorithm>
#include <limits>
#include <unordered_set>

#include "base/log.h"
#include "engine/pipeline/event_types.h"
#include "engine/timeline/timeline.h"

namespace vox::engine {

using storage::TimelineEvent;

Result<TimelinePage> timelineBook::TimelineWindow(const std::string& chat, int limit,
                                                  const std::string& around, int64_t aroundTS,
                                                  const std::string& before) {
  const bool ready = d_.marks->timelineReady(chat);
  VOX_ASSIGN_OR_RETURN(TimelinePage page,
                       timelineWindowOfLog(chat, limit, around, aroundTS, before));
  page.Filling = !ready;
  if (!ready) {
    if (auto progress = d_.port->fillProgress(chat)) {
      if (progress->second > 0) {
        page.FilledEvents = progress->first;
        page.TotalEvents = progress->second;
      } else if (auto n = d_.store->CountRawEnvelopes(chat); n.ok() && *n > 0) {
        page.FilledEvents = 0;
        page.TotalEvents = *n;
      }
    }
  }
  d_.port->nameTimelineEdges(chat, page);
  return page;
}

bool timelineBook::logShowsSomething(const std::string& chat) {
  static const storage::StringList visible(std::begin(kTimelineVisibleTypes),
                                           std::end(kTimelineVisibleTypes));
  auto n = d_.store->CountRawEnvelopesSince(chat, std::numeric_limits<int64_t>::min(), visible, "");
  // A count that cannot be read is no reason to drop the projection.
  return n.ok() && *n > 0;
}

Result<TimelinePage> timelineBook::timelineWindowOfLog(const std::string& chat, int limit,
                                                       const std::string& around,
                                                       int64_t aroundTS,
                                                       const std::string& before) {
  if (d_.marks->timelineReady(chat)) {
    auto page = timelineWindowProjected(chat, limit, around, aroundTS, before);
    if (page.ok() && !page->Items.empty()) return page;
    // An empty answer is right for a chat whose rows all make no item
    // (receipts, reactions, messages of senders not seated yet): only a
    // projection without any in-timeline row under a log of visible events
    // has lost its rows. Dropping it otherwise would refill the chat on
    // every read.
    bool lost = !page.ok();
    if (!lost) {
      auto mark = d_.store->TimelineMarkOf(chat);
      if (!mark.ok()) return timelineWindowFromJournal(chat, limit, around, aroundTS, before);
      lost = mark->Rows == 0 && logShowsSomething(chat);
      if (!lost) return page;
    }
    log::Warn("лента: проекция чата не отвечает — читаю журнал",
              {{"chat", chat}, {"пусто", page.ok()}, {"err", page.ok() ? Error() : page.error()}});
    if (auto err = forgetTimeline(chat); !err.ok()) {
      log::Warn("лента: отметку готовности снять не удалось", {{"chat", chat}, {"err", err}});
    }
  }
  d_.port->pushTimelineFill(chat, 1);
  if (auto inside = windowInsideMark(chat, limit, around, aroundTS, before)) return *inside;
  return timelineWindowFromJournal(chat, limit, around, aroundTS, before);
}

std::optional<TimelinePage> timelineBook::windowInsideMark(const std::string& chat, int limit,
                                                           const std::string& around,
                                                           int64_t aroundTS,
                                                           const std::string& before) {
  if (limit <= 0 || d_.marks->timelineReady(chat)) return std::nullopt;
  auto mark = d_.store->TimelineMarkOf(chat);
  if (!mark.ok() || mark->Rows <= 0 || !anchorInsideMark(chat, around, aroundTS, *mark)) {
    return std::nullopt;
  }
  auto page = timelineWindowProjected(chat, limit, around, aroundTS, before);
  if (!page.ok() || page->Items.empty()) return std::nullopt;
  const TimelineItem& first = page->Items.front();
  if (d_.port->timelineFilling(chat) && !(first.Kind == "system" && first.System == "genesis")) {
    page->HasOlder = true;
  }
  return std::move(page).value();
}

bool timelineBook::anchorInsideMark(const std::string& chat, const std::string& around,
                                    int64_t aroundTS, const storage::TimelineMark& mark) {
  if (!around.empty()) {
    auto pos = d_.store->TimelinePosOf(chat, around);
    return pos.ok() && pos->has_value() && **pos >= mark.From && **pos <= mark.To;
  }
  if (aroundTS < 1) return true;
  return aroundTS >= mark.From && aroundTS <= mark.To;
}

template <class Read>
Result<TimelinePage> timelineBook::readSpans(const std::string& chat, int limit,
                                             const std::string& anchor,
                                             const std::set<std::string>& repeats, Read read) {
  storage::Store& st = *d_.store;
  for (int64_t span = 2 * static_cast<int64_t>(std::max(limit, 0)) + 4;; span *= 2) {
    const int n = static_cast<int>(std::min<int64_t>(span, std::numeric_limits<int>::max() / 2));
    VOX_ASSIGN_OR_RETURN(std::vector<TimelineEvent> rows, read(n));
    VOX_ASSIGN_OR_RETURN(std::vector<TimelineEvent> extras, timelineExtrasFrom(st, chat, rows));
    std::vector<TimelineItem> items = windowFromRows(st, chat, rows, repeats, extras);
    std::unordered_set<std::string> read_ids;
    for (const auto& r : rows) read_ids.insert(r.EventID);
    std::erase_if(items, [&](const TimelineItem& it) { return read_ids.count(it.ID) == 0; });
    const bool exhausted = static_cast<int64_t>(rows.size()) < n;
    if (static_cast<int64_t>(items.size()) >= limit || exhausted) {
      return cutWindow(chat, std::move(items), limit, anchor, exhausted);
    }
  }
}

Result<TimelinePage> timelineBook::timelineWindowProjected(const std::string& chat, int limit,
                                                           const std::string& around,
                                                           int64_t aroundTS,
                                                           const std::string& before) {
  storage::Store& st = *d_.store;
  VOX_ASSIGN_OR_RETURN(auto evs, st.ListMembershipEvents(chat));
  const std::set<std::string> repeats = rejoinRepeats(evs);
  if (limit < 1) {
    VOX_ASSIGN_OR_RETURN(auto rows, st.TimelineTail(chat, 0));
    TimelinePage page;
    page.Items = windowFromRows(st, chat, rows, repeats, {});
    return page;
  }
  if (!before.empty()) {
    VOX_ASSIGN_OR_RETURN(auto pos, st.TimelinePosOf(chat, before));
    if (!pos) return TimelinePage{};
    return timelineOlderThan(chat, *pos, before, limit, repeats);
  }
  std::string anchor;
  int64_t anchorPos = 0;
  if (!around.empty()) {
    VOX_ASSIGN_OR_RETURN(auto pos, st.TimelinePosOf(chat, around));
    if (pos) {
      anchor = around;
      anchorPos = *pos;
    }
  } else if (aroundTS > 0) {
    VOX_ASSIGN_OR_RETURN(auto point, st.TimelinePosAtTS(chat, aroundTS));
    if (point) {
      anchor = point->EventID;
      anchorPos = point->Pos;
    }
  }
  return readSpans(chat, limit, anchor, repeats, [&](int span) {
    if (anchor.empty()) return st.TimelineTail(chat, span);
    return st.TimelineAround(chat, anchorPos, anchor, span / 2, span - span / 2);
  });
}

Result<TimelinePage> timelineBook::timelineOlderThan(const std::string& chat, int64_t pos,
                                                     const std::string& boundary, int limit,
                                                     const std::set<std::string>& repeats) {
  storage::Store& st = *d_.store;
  return readSpans(chat, limit, "", repeats,
                   [&](int span) { return st.TimelineAround(chat, pos, boundary, span, 0); });
}

Result<TimelinePage> timelineBook::cutWindow(const std::string& chat,
                                             std::vector<TimelineItem> items, int limit,
                                             const std::string& anchor, bool exhausted) {
  const int64_t n = static_cast<int64_t>(items.size());
  if (n > limit) {
    int64_t start = n - limit;
    if (!anchor.empty()) {
      auto at = std::find_if(items.begin(), items.end(),
                             [&](const TimelineItem& it) { return it.ID == anchor; });
      if (at != items.end()) {
        start = std::min(start, std::max<int64_t>(0, (at - items.begin()) - limit / 2));
      }
    }
    std::vector<TimelineItem> window(std::make_move_iterator(items.begin() + start),
                                     std::make_move_iterator(items.begin() + start + limit));
    return withEdges(chat, std::move(window));
  }
  if (exhausted) {
    TimelinePage page;
    page.Items = std::move(items);
    return page;
  }
  return withEdges(chat, std::move(items));
}

Result<TimelinePage> timelineBook::withEdges(const std::string& chat,
                                             std::vector<TimelineItem> items) {
  TimelinePage page;
  if (items.empty()) return page;
  const TimelineItem& first = items.front();
  const TimelineItem& last = items.back();
  VOX_ASSIGN_OR_RETURN(auto edges, d_.store->TimelineEdges(chat, orderKeyOf(first), orderKeyOf(last),
                                                           first.ID, last.ID));
  page.HasOlder = edges.Older;
  page.HasNewer = edges.Newer;
  page.Items = std::move(items);
  return page;
}

Result<std::vector<TimelineEvent>> timelineExtrasFrom(storage::TimelineStore& st,
                                                      const std::string& chat,
                                                      const std::vector<TimelineEvent>& rows) {
  std::vector<TimelineEvent> out;
  if (rows.empty()) return out;
  storage::StringList keys, fileTargets;
  for (const auto& r : rows) {
    keys.push_back(r.EventID);
    keys.insert(keys.end(), r.Refs.begin(), r.Refs.end());
    if (r.Type == "FA" && !r.Target.empty()) fileTargets.push_back(r.Target);
  }
  auto changes = st.TimelineByTargets(chat, keys, {"E", "D", "FA"});
  if (!changes.ok()) return Errorf("node: правки окна %s: %w", chat, changes.error());
  out = std::move(changes).value();
  if (!fileTargets.empty()) {
    auto refs = st.TimelineByRefs(chat, fileTargets);
    if (!refs.ok()) return Errorf("node: ссылки окна %s: %w", chat, refs.error());
    out.insert(out.end(), std::make_move_iterator(refs->begin()),
               std::make_move_iterator(refs->end()));
  }
  return out;
}

}  // namespace vox::engine
