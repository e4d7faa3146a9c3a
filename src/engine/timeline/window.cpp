// Timeline windows: choosing the read path, the projected read with its
// doubling span, the extra rows a window needs, cutting and edges.
#include <algorithm>
#include <limits>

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
  // Rows of a chat that is not ready are whole only from its newest
  // envelope down to where the fill worker's walks reached; rows elsewhere
  // (live envelopes of an unfilled chat, a chunk filled on demand) would
  // show a part of the timeline as if it were all.
  const std::optional<int64_t> reach = d_.port->timelineRowsReach(chat);
  if (!reach) return std::nullopt;
  auto mark = d_.store->TimelineMarkOf(chat);
  if (!mark.ok() || mark->Rows <= 0) return std::nullopt;
  const storage::TimelineMark whole{std::max(mark->From, *reach), mark->To, mark->Rows};
  if (!anchorInsideMark(chat, around, aroundTS, whole)) return std::nullopt;
  auto page = timelineWindowProjected(chat, limit, around, aroundTS, before);
  if (!page.ok() || page->Items.empty()) return std::nullopt;
  const TimelineItem& first = page->Items.front();
  if (*reach != std::numeric_limits<int64_t>::min()) {
    if (first.TS < *reach) return std::nullopt;
    if (!(first.Kind == "system" && first.System == "genesis")) page->HasOlder = true;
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

namespace {

// Rows read for a window, and whether each side came back short of what
// was asked: then the chat has no more rows that way.
struct spanRead {
  std::vector<TimelineEvent> rows;
  bool olderShort = false;
  bool newerShort = false;
};

// The window of limit items out of items, centred on the item at anchorAt
// (items.size() when the window is the newest of them). A side that came
// back short has no items beyond those read; otherwise the loop that read
// them made sure that more items lie on it than the window takes.
TimelinePage cutItems(std::vector<TimelineItem> items, int limit, size_t anchorAt,
                      const spanRead& sides) {
  const int64_t n = static_cast<int64_t>(items.size());
  const int64_t want = std::min<int64_t>(limit, n);
  int64_t start = std::max<int64_t>(0, static_cast<int64_t>(anchorAt) - limit / 2);
  start = std::min(start, n - want);
  TimelinePage page;
  page.HasOlder = start > 0 || !sides.olderShort;
  page.HasNewer = start + want < n || !sides.newerShort;
  page.Items.assign(std::make_move_iterator(items.begin() + start),
                    std::make_move_iterator(items.begin() + start + want));
  return page;
}

}  // namespace

template <class Read>
Result<TimelinePage> timelineBook::readSpans(const std::string& chat, int limit,
                                             const std::string& anchor, int64_t anchorPos,
                                             const rowFoldBasis& basis, Read read) {
  storage::Store& st = *d_.store;
  const int64_t wanted = std::max(limit, 1);
  for (int64_t span = 2 * wanted + 4;; span *= 2) {
    const int n = static_cast<int>(std::min<int64_t>(span, kWindowSpanMax));
    VOX_ASSIGN_OR_RETURN(spanRead got, read(n));
    VOX_ASSIGN_OR_RETURN(std::vector<TimelineItem> items,
                         itemsOfRows(st, chat, basis, got.rows, rowFold::own));
    // Rows that make no item of their own (the announcement of a message's
    // file, edits, deletions, repeated joins) leave a side short of items
    // without leaving it short of rows: read on until each side holds more
    // than a window's worth or has no more rows.
    size_t at = items.size();
    if (!anchor.empty()) {
      auto it = std::find_if(items.begin(), items.end(),
                             [&](const TimelineItem& x) { return x.ID == anchor; });
      if (it == items.end()) {
        it = std::find_if(items.begin(), items.end(),
                          [&](const TimelineItem& x) { return orderKeyOf(x) >= anchorPos; });
      }
      at = static_cast<size_t>(it - items.begin());
    }
    // The window takes limit/2 items before its anchor and the rest from
    // it on; a side that came back short gives its unused places to the
    // other. One item more than a side needs tells that it goes on.
    const int64_t olderItems = static_cast<int64_t>(at);
    const int64_t newerItems = static_cast<int64_t>(items.size() - at);
    const int64_t half = anchor.empty() ? wanted : wanted / 2;
    const int64_t wantOlder =
        got.newerShort ? wanted - std::min(newerItems, wanted - half) : half;
    const int64_t wantNewer = got.olderShort ? wanted - std::min(olderItems, half) : wanted - half;
    const bool enough = (got.olderShort || olderItems > wantOlder) &&
                        (got.newerShort || newerItems > wantNewer);
    if (enough || n >= kWindowSpanMax) return cutItems(std::move(items), limit, at, got);
  }
}

Result<TimelinePage> timelineBook::timelineWindowProjected(const std::string& chat, int limit,
                                                           const std::string& around,
                                                           int64_t aroundTS,
                                                           const std::string& before) {
  storage::Store& st = *d_.store;
  VOX_ASSIGN_OR_RETURN(rowFoldBasis basis, foldBasisOf(st, chat));
  if (limit < 1) {
    VOX_ASSIGN_OR_RETURN(auto rows, st.TimelineTail(chat, 0));
    TimelinePage page;
    VOX_ASSIGN_OR_RETURN(page.Items, itemsOfRows(st, chat, basis, rows, rowFold::whole));
    return page;
  }
  if (!before.empty()) {
    VOX_ASSIGN_OR_RETURN(auto pos, st.TimelinePosOf(chat, before));
    if (!pos) return TimelinePage{};
    return timelineOlderThan(chat, *pos, before, limit, basis);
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
  if (anchor.empty()) {
    return readSpans(chat, limit, "", 0, basis, [&](int span) -> Result<spanRead> {
      VOX_ASSIGN_OR_RETURN(auto rows, st.TimelineTail(chat, span));
      const bool shortRead = static_cast<int64_t>(rows.size()) < span;
      return spanRead{std::move(rows), shortRead, true};
    });
  }
  return readSpans(chat, limit, anchor, anchorPos, basis, [&](int span) -> Result<spanRead> {
    const int older = span / 2, newer = span - span / 2;
    VOX_ASSIGN_OR_RETURN(auto rows, st.TimelineAround(chat, anchorPos, anchor, older, newer));
    // The store gives the older side first; the anchor opens the newer one.
    const int64_t olderRows = std::count_if(rows.begin(), rows.end(), [&](const TimelineEvent& r) {
      return r.Pos < anchorPos || (r.Pos == anchorPos && r.EventID < anchor);
    });
    const int64_t newerRows = static_cast<int64_t>(rows.size()) - olderRows;
    return spanRead{std::move(rows), olderRows < older, newerRows < newer};
  });
}

Result<TimelinePage> timelineBook::timelineOlderThan(const std::string& chat, int64_t pos,
                                                     const std::string& boundary, int limit,
                                                     const rowFoldBasis& basis) {
  storage::Store& st = *d_.store;
  VOX_ASSIGN_OR_RETURN(TimelinePage page,
                       readSpans(chat, limit, "", 0, basis, [&](int span) -> Result<spanRead> {
                         VOX_ASSIGN_OR_RETURN(auto rows,
                                              st.TimelineAround(chat, pos, boundary, span, 0));
                         const bool shortRead = static_cast<int64_t>(rows.size()) < span;
                         return spanRead{std::move(rows), shortRead, true};
                       }));
  // The boundary's own row lies after every item read.
  page.HasNewer = true;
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
