/*
 * Tells a timeline reader why a page has no older rows, and turns raw log envelopes into timeline
 * rows on request. Page growth loads the rows before a border and then passes them to the edge
 * naming, which weighs the quarantine, two notes kept in the store's config, and this node's role
 * in the chat. The notes are written as history is erased or reported missing, and are read back
 * only when an edge is named. Filling works backwards through the log under the chat's lock, and
 * the rows it writes are what later pages can show.
 */
#include "engine/fill/edges.h"

#include <charconv>

#include "base/format.h"
#include "base/log.h"
#include "engine/chatkeys/keysource.h"
#include "engine/core/node.h"
#include "engine/fill/filler.h"
#include "engine/pipeline/event_types.h"
#include "engine/pipeline/settings.h"

namespace vox::engine {

const Error ErrChatNotNamed = Error::New("узел: чат не назван");
const Error ErrChunkSizeNotNamed = Error::New("дозаполнение: размер куска не назван");

std::string erasedUntilKey(const std::string& chat) { return "retention:erased-until:" + chat; }
std::string missingOldestKey(const std::string& chat) { return "history:missing-oldest:" + chat; }

namespace {

// The whole string has to be a number: "12x" and "" give nullopt, so a damaged config value is
// never taken for its leading digits.
std::optional<int64_t> parseDecimal(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// The offset in seconds east of UTC at moment t itself, so a summer date gets the summer offset
// even when asked in winter.
long systemZone(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm.tm_gmtoff;
}

}  // namespace

std::string timelineEdges::localDate(int64_t micros) const {
  // Floor division, so that times before 1970 fall on the right second.
  int64_t secs = micros / 1'000'000;
  // Division truncates toward zero: -1 microsecond gives 0 seconds with remainder -1, and the step
  // down makes it -1, the last second of 1969 in UTC.
  if (micros % 1'000'000 < 0) --secs;
  const std::time_t t = static_cast<std::time_t>(secs);
  // The offset is added first and the sum is broken down as UTC: 23:30 UTC with an offset of 3600
  // becomes 00:30 and prints the next day's date.
  const std::time_t local = t + (zone_ ? zone_(t) : systemZone(t));
  std::tm tm{};
  gmtime_r(&local, &tm);
  return Sprintf("%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// The first matching case wins, and when none matches OlderEdge stays as the caller left it. The
// unreadable count is set in every case.
void timelineEdges::nameTimelineEdges(const std::string& chat, TimelinePage& page) {
  auto [count, oldest] = unreadableState(chat);
  page.Unreadable = static_cast<int>(count);
  // Checked ahead of HasOlder: until the chat's timeline is ready, the rows present don't show
  // where its history ends.
  if (fill_.exists() && !n_.timelineReady(chat) && n_.chatHasEvents(chat)) {
    page.OlderEdge = kEdgeNotMaterialized;
    return;
  }
  if (page.HasOlder) return;
  // The unreadable envelope must be no newer than the page's first row: with a first row at 500,
  // an oldest of 400 names this edge and 600 does not.
  if (oldest > 0 && (page.Items.empty() || orderKeyOf(page.Items.front()) >= oldest)) {
    page.OlderEdge = kEdgeUnreadable;
  } else if (retentionErasedOlder(chat)) {
    page.OlderEdge = kEdgeRetention;
  } else if (chatIsOurs(chat)) {
    page.OlderEdge = kEdgeEnd;
  } else if (peerHasOlderHistory(chat, page)) {
    page.OlderEdge = kEdgeNotFetched;
  }
}

// Counts only entries held back for a missing epoch key. One without a positive time is counted
// but can't set the oldest, so a count above 0 may come with oldest 0. A failed read looks like no
// entries.
std::pair<int64_t, int64_t> timelineEdges::unreadableState(const std::string& chat) {
  auto entries = n_.store()->ListQuarantine(chat);
  if (!entries.ok()) return {0, 0};
  int64_t count = 0, oldest = 0;
  for (const auto& e : *entries) {
    if (e.Reason != "epoch-key") continue;
    ++count;
    if (e.TS > 0 && (oldest == 0 || e.TS < oldest)) oldest = e.TS;
  }
  return {count, oldest};
}

// The stored horizon only moves forward: with 2000 stored, 1500 is ignored and 2500 replaces it. A
// value that doesn't parse is overwritten.
void timelineEdges::noteRetentionErased(const std::string& chat, int64_t horizonMS) {
  if (chat.empty() || horizonMS <= 0) return;
  storage::Store& st = *n_.store();
  auto stored = st.GetConfig(erasedUntilKey(chat));
  if (stored.ok() && stored->has_value()) {
    if (auto v = parseDecimal(**stored); v && *v >= horizonMS) return;
  }
  if (auto err = st.SetConfig(erasedUntilKey(chat), std::to_string(horizonMS)); !err.ok()) {
    log::Warn("память об убранном по сроку не записана", {{"чат", chat}, {"err", err}});
  }
}

bool timelineEdges::retentionErasedOlder(const std::string& chat) {
  auto stored = n_.store()->GetConfig(erasedUntilKey(chat));
  if (!stored.ok() || !stored->has_value()) return false;
  auto v = parseDecimal(**stored);
  return v && *v > 0;
}

void timelineEdges::noteMissingHistory(const std::string& chat, const std::string& date) {
  if (chat.empty() || date.empty()) return;
  storage::Store& st = *n_.store();
  auto stored = st.GetConfig(missingOldestKey(chat));
  // Keeps the earliest date. Comparing strings orders dates correctly only in the zero-padded
  // year-month-day form that localDate prints.
  if (stored.ok() && stored->has_value() && !(*stored)->empty() && **stored <= date) return;
  if (auto err = st.SetConfig(missingOldestKey(chat), date); !err.ok()) {
    log::Warn("память о недостающей истории не записана", {{"чат", chat}, {"дата", date}, {"err", err}});
  }
}

bool timelineEdges::peerHasOlderHistory(const std::string& chat, const TimelinePage& page) {
  auto stored = n_.store()->GetConfig(missingOldestKey(chat));
  if (!stored.ok() || !stored->has_value() || (*stored)->empty()) return false;
  if (page.Items.empty()) return true;
  // An equal date counts as older, since a bare date can't tell which came first within the day.
  return **stored <= localDate(orderKeyOf(page.Items.front()));
}

bool timelineEdges::chatIsOurs(const std::string& chat) {
  auto seat = n_.store()->GetIntroduction(chat, n_.DID());
  if (!seat.ok() || !seat->has_value()) return false;
  const auto& roles = (*seat)->Roles;
  return std::find(roles.begin(), roles.end(), "creator") != roles.end();
}

// nullopt means the page can't be grown from this border. An empty page is returned only once the
// border is confirmed as the oldest row, so that its edge can still be named.
Result<std::optional<TimelinePage>> timelineEdges::TimelineGrow(const std::string& chat,
                                                                const std::string& border,
                                                                int count) {
  if (border.empty() || count <= 0 || !n_.timelineReady(chat)) return std::optional<TimelinePage>();
  VOX_ASSIGN_OR_RETURN(TimelinePage page,
                       n_.timelines().timelineWindowProjected(chat, count, "", 0, border));
  if (page.Items.empty() && !borderIsOldest(chat, border)) return std::optional<TimelinePage>();
  TimelinePage out;
  out.Items = std::move(page.Items);
  out.HasOlder = page.HasOlder;
  nameTimelineEdges(chat, out);
  return std::optional<TimelinePage>(std::move(out));
}

bool timelineEdges::borderIsOldest(const std::string& chat, const std::string& border) {
  storage::Store& st = *n_.store();
  auto pos = st.TimelinePosOf(chat, border);
  if (!pos.ok() || !pos->has_value()) return false;
  auto edges = st.TimelineEdges(chat, **pos, **pos, border, border);
  return edges.ok() && !edges->Older;
}

// Returns the rows written so far even alongside an error. Cancellation, or a boundary absent from
// the log, ends the work without one.
std::pair<int, Error> timelineEdges::MaterializeBefore(const std::string& chat,
                                                       const std::string& before, int count) {
  if (chat.empty()) return {0, NamedError(ErrChatNotNamed, "дозаполнение: не назван чат")};
  if (count <= 0) return {0, NamedError(ErrChunkSizeNotNamed, "дозаполнение: не назван размер куска")};
  count = std::min(count, kMaterializeMaxRows);
  auto held = n_.engine().lock(chat);
  // An aliasing pointer with no owner: it never deletes the node's keys, which must outlive the
  // decoder.
  std::shared_ptr<KeySource> nodeKeys(std::shared_ptr<KeySource>(), &n_.keys());
  auto dec = NewStoreDecoder(NewPassKeys(nodeKeys));
  const auto began = std::chrono::steady_clock::now();
  storage::Store& st = *n_.store();
  const std::vector<std::string>& types = timelineTypes();
  const int pageSize = std::min(4 * count, kMaterializePageMax);

  int written = 0;
  int64_t parsed = 0, unreadable = 0, pages = 0, envelopes = 0;
  std::string boundary = before;
  while (written < count && !n_.context().Done()) {
    auto page = st.ListRawEnvelopesBefore(chat, boundary, pageSize);
    if (!page.ok()) return {written, Errorf("дозаполнение: страница журнала %s: %w", chat, page.error())};
    if (!page->Found) {
      log::Info("лента: кусок не дозаполнен — границы нет в журнале", {{"chat", chat}, {"граница", boundary}});
      return {written, {}};
    }
    if (page->Envelopes.empty()) break;
    for (const auto& raw : page->Envelopes) {
      if (written >= count || n_.context().Done()) break;
      // Moved before any skip below, so the next page starts past envelopes that gave no row.
      boundary = raw.EnvelopeID;
      // Envelopes that already have a row are passed over before decoding and don't use up count,
      // so a repeated call adds no duplicates.
      if (auto pos = st.TimelinePosOf(chat, raw.EnvelopeID); pos.ok() && pos->has_value()) continue;
      auto ev = dec->Decode(raw);
      ++parsed;
      if (!ev.ok()) {
        ++unreadable;
        continue;
      }
      if (std::find(types.begin(), types.end(), ev->Type) == types.end()) continue;
      if (auto err = n_.putIndexedRow(st, *ev); !err.ok()) return {written, err};
      ++written;
    }
    ++pages;
    envelopes += static_cast<int64_t>(page->Envelopes.size());
    // A page shorter than asked for means the log has nothing older.
    if (page->Envelopes.size() < static_cast<size_t>(pageSize)) break;
  }
  if (written > 0) n_.notifyScoped({{"timeline", chat, ""}});
  log::Info("лента: кусок дозаполнен", {{"chat", chat},
                                         {"строк", written},
                                         {"разобрано", parsed},
                                         {"не прочитано", unreadable},
                                         {"страниц", pages},
                                         {"прочитано строк журнала", envelopes},
                                         {"за", std::chrono::steady_clock::now() - began}});
  return {written, {}};
}

}  // namespace vox::engine
