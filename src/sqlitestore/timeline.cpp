// Timeline rows and receipts.
//
// Units: pos, ts and relayed_at of timeline rows and read_at of receipts are
// all Unix microseconds (pos is derived from the event time by the writer).
//
// Long id lists are read in slices of kListSlice: SQLite refuses statements
// with more than 32766 parameters, and a window read may name any number of
// ids. Reads that come back in several slices are merged and sorted again in
// the statement's own order (std::string compares bytes as unsigned, like
// SQLite's BINARY collation), so the caller cannot tell.
#include <algorithm>
#include <unordered_set>

#include "base/format.h"
#include "sqlitestore/store.h"
#include "sqlitestore/timeline_refs.h"

namespace vox::sqlitestore {

using storage::StringList;
using storage::TimelineEvent;

namespace {

// TimelineCountSince answers with this for an empty type list, before it asks for a connection.
const Error kErrCountWithoutTypes =
    Error::New("sqlitestore: счёт строк ленты без типов — это счёт всех строк");

// Counts list ids only. A statement also binds its chat, twice in byRefs (500 + 2 = 502
// parameters), and byTargets adds its whole type list to every slice.
constexpr size_t kListSlice = 500;
// TimelinePayloads reads this many ids at a time, so a full batch binds 201 parameters with the
// chat.
constexpr size_t kPayloadBatch = 200;

// The column order is a contract with scanRow, which reads by position: chat_id is 0, blind is 10.
// A column added or moved here must be moved there and in kRowColsPayload too.
constexpr std::string_view kRowCols =
    "chat_id, event_id, pos, ts, type, sender, target, refs, in_timeline, relayed_at, blind";
// The same columns as kRowCols with payload last, at index 11, so the first eleven indexes in
// scanRow hold for both lists.
constexpr std::string_view kRowColsPayload =
    "chat_id, event_id, pos, ts, type, sender, target, refs, in_timeline, relayed_at, blind, "
    "payload";

std::string_view cols(bool payload) { return payload ? kRowColsPayload : kRowCols; }

// Refs are kept as one text of ids joined by single spaces; ids hold no
// spaces, so the split gives the list back.
std::string joinRefs(const StringList& refs) {
  // The separator goes in front of every id but the first, so no stray space reaches the split:
  // {"a", "b"} becomes "a b", {"a"} becomes "a", and an empty list becomes empty text.
  std::string out;
  for (size_t i = 0; i < refs.size(); ++i) {
    if (i > 0) out += ' ';
    out += refs[i];
  }
  return out;
}

}  // namespace

// The inverse of joinRefs. Empty text has to give an empty list, not a list of one empty id, which
// is what the loop below would make of it.
StringList splitTimelineRefs(const std::string& text) {
  StringList out;
  if (text.empty()) return out;
  size_t start = 0;
  for (;;) {
    // Traced on "a b": the first pass finds the space at 1, keeps "a" and sets start to 2; the
    // second finds none, keeps the rest, "b", and returns.
    size_t sp = text.find(' ', start);
    if (sp == std::string::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, sp - start));
    start = sp + 1;
  }
}

// Adds ids and removes none, so ids left from an earlier version of the row must be gone before
// the call. It stops at the first failure with the earlier inserts in place; PutTimelineEvent
// takes those back through its savepoint.
Error putTimelineRefs(Conn& c, const std::string& chatID, const std::string& eventID,
                      const StringList& refs) {
  for (const auto& ref : refs) {
    // An empty ref gets no row in the side table, though it still takes its place in the joined
    // refs text.
    if (ref.empty()) continue;
    // OR IGNORE passes over a row that breaks a uniqueness constraint, so an id listed twice does
    // not fail the write.
    auto r = c.Exec("INSERT OR IGNORE INTO timeline_refs (chat_id, ref_id, event_id) VALUES (?, ?, ?)",
                    {chatID, ref, eventID});
    if (!r.ok()) return r.error();
  }
  return {};
}

namespace {

// Expects the columns of kRowCols, or of kRowColsPayload when payload is true. The flag must be
// the one given to cols() for the same statement, otherwise index 11 is read from a row that has
// only 0 to 10.
TimelineEvent scanRow(const Rows& r, bool payload) {
  TimelineEvent ev;
  ev.ChatID = r.Text(0);
  ev.EventID = r.Text(1);
  ev.Pos = r.Int(2);
  ev.TS = r.Int(3);
  ev.Type = r.Text(4);
  ev.Sender = r.Text(5);
  ev.Target = r.Text(6);
  ev.Refs = splitTimelineRefs(r.Text(7));
  // Flags are stored as integers, and only 1 reads as true.
  ev.InTimeline = r.Int(8) == 1;
  ev.RelayedAt = r.Int(9);
  ev.Blind = r.Int(10) == 1;
  if (payload) ev.Payload = r.Text(11);
  return ev;
}

// Runs one row query and appends its rows. A failing query is wrapped as
// "sqlitestore: <what> <chat>: …"; a failing walk comes back as SQLite
// reports it.
Error appendRows(Conn& c, const std::string& sql, const Args& args, bool payload,
                 std::string_view what, const std::string& chatID,
                 std::vector<TimelineEvent>& out) {
  // Rows are added behind whatever out already holds; around and sliced rely on this to gather
  // several statements into one list. After a failure out may hold part of the rows, and the
  // callers return the error in its place.
  auto rows = c.Query(sql, args);
  if (!rows.ok()) return Errorf("sqlitestore: %s %s: %w", what, chatID, rows.error());
  for (;;) {
    VOX_ASSIGN_OR_RETURN(bool more, rows->Next());
    if (!more) return {};
    out.push_back(scanRow(*rows, payload));
  }
}

// The list without repeats, first occurrences in order.
StringList distinct(const StringList& list) {
  StringList out;
  std::unordered_set<std::string> seen;
  out.reserve(list.size());
  for (const auto& s : list) {
    // insert reports true only for a string not seen before, so {"b", "a", "b"} gives {"b", "a"}.
    if (seen.insert(s).second) out.push_back(s);
  }
  return out;
}

// Must stay the same order as "ORDER BY pos, event_id" in the statements that sliced runs with it.
// The id settles equal positions, so two different rows of a chat never compare as equal.
bool byPosID(const TimelineEvent& a, const TimelineEvent& b) {
  if (a.Pos != b.Pos) return a.Pos < b.Pos;
  return a.EventID < b.EventID;
}

// The counterpart of byPosID for byTypes, whose statement orders by ts rather than pos.
bool byTSID(const TimelineEvent& a, const TimelineEvent& b) {
  if (a.TS != b.TS) return a.TS < b.TS;
  return a.EventID < b.EventID;
}

// Sorts rows gathered from several slices and drops rows found twice (a row
// whose refs name ids of two slices).
void mergeSlices(std::vector<TimelineEvent>& rows, bool (*less)(const TimelineEvent&,
                                                                 const TimelineEvent&)) {
  // std::unique drops only neighbours, so the sort must come first. Copies of one row carry the
  // same position or time and the same id, which puts them side by side.
  std::sort(rows.begin(), rows.end(), less);
  rows.erase(std::unique(rows.begin(), rows.end(),
                         [](const TimelineEvent& a, const TimelineEvent& b) {
                           return a.EventID == b.EventID;
                         }),
             rows.end());
}

// The kinds of the payload-less selections and the words of their errors.
struct SelectWords {
  // The selection's name, as it comes in TimelineSelect::Kind and as the Store methods pass it to
  // readRows.
  std::string_view kind;
  std::string_view noPayload;
  std::string_view payload;
};
// Also the list of kinds that TimelineRowsNoPayload accepts. A new kind needs an entry here and a
// branch there, since the last return of that method takes whatever is left as "targets".
constexpr SelectWords kWords[] = {
    {"ids", "строки по событиям без груза", "строки ленты по событиям"},
    {"refs", "строки по ссылкам без груза", "строки ленты по ссылкам"},
    {"tail", "хвост ленты без груза", "хвост ленты"},
    {"since", "строки позже места без груза", "строки ленты позже места"},
    {"types", "строки по типам без груза", "строки ленты по типам"},
    {"around", "окно ленты без груза", "окно ленты"},
    {"targets", "строки по целям без груза", "строки ленты по целям"},
};

// An empty answer means the kind is unknown; TimelineRowsNoPayload uses it as its validity test.
std::string_view wordsOf(std::string_view kind, bool payload) {
  for (const auto& w : kWords) {
    if (w.kind == kind) return payload ? w.payload : w.noPayload;
  }
  return {};
}

// The row reads, with or without payload. Each filters on the chat first.
class RowReader {
 public:
  // Keeps references to the connection and the chat id, so both must outlive the reader. readRows
  // sees to that by holding them for as long as its local reader lives.
  RowReader(Conn& c, const std::string& chatID, bool payload)
      : c_(c), chat_(chatID), payload_(payload) {}

  Result<std::vector<TimelineEvent>> tail(int n) {
    std::vector<TimelineEvent> out;
    std::string sql;
    Args args{chat_};
    // With a positive n the inner query takes the newest n rows in descending order and the outer
    // one turns them back. For positions 10, 20, 30, 40 and n = 2 the inner gives 40, 30 and the
    // result is 30, 40. Zero or a negative n reads the whole timeline.
    if (n > 0) {
      sql = Sprintf(
          "SELECT %s FROM (SELECT %s FROM timeline_events WHERE chat_id = ? AND in_timeline = 1 "
          "ORDER BY pos DESC, event_id DESC LIMIT ?) ORDER BY pos, event_id",
          cols(payload_), cols(payload_));
      args.emplace_back(n);
    } else {
      sql = Sprintf(
          "SELECT %s FROM timeline_events WHERE chat_id = ? AND in_timeline = 1 "
          "ORDER BY pos, event_id",
          cols(payload_));
    }
    VOX_RETURN_IF_ERROR(appendRows(c_, sql, args, payload_, what("tail"), chat_, out));
    return out;
  }

  // Reads a window about the point (pos, eventID), which need not be an existing row. The older
  // side is strictly below it and the newer side includes it, so the anchor row counts towards
  // after. For rows at 10, 20, 30, 40, 50 with the anchor at 30, before = 2 and after = 2 give 10,
  // 20 and then 30, 40.
  Result<std::vector<TimelineEvent>> around(int64_t pos, const std::string& eventID, int before,
                                            int after) {
    std::vector<TimelineEvent> out;
    // A negative count is no limit: SQLite reads LIMIT -1 so. Row values
    // keep each side one range of the position index (see TimelineEdges).
    std::string older = Sprintf(
        "SELECT %s FROM (SELECT %s FROM timeline_events WHERE chat_id = ? AND in_timeline = 1 "
        "AND (pos, event_id) < (?, ?) ORDER BY pos DESC, event_id DESC LIMIT ?) "
        "ORDER BY pos, event_id",
        cols(payload_), cols(payload_));
    // The older side has to be appended first: it is ascending and lies wholly below the newer
    // side, so the two joined are in order without a sort.
    VOX_RETURN_IF_ERROR(appendRows(c_, older, {chat_, pos, eventID, before}, payload_,
                                   what("around"), chat_, out));
    std::string newer = Sprintf(
        "SELECT %s FROM timeline_events WHERE chat_id = ? AND in_timeline = 1 "
        "AND (pos, event_id) >= (?, ?) ORDER BY pos, event_id LIMIT ?",
        cols(payload_));
    VOX_RETURN_IF_ERROR(appendRows(c_, newer, {chat_, pos, eventID, after}, payload_,
                                   what("around"), chat_, out));
    return out;
  }

  // The bound is on pos alone and strict, so other rows that share exactly this position are left
  // out as well. An empty exceptSender excludes nobody.
  Result<std::vector<TimelineEvent>> since(int64_t pos, const std::string& exceptSender) {
    std::vector<TimelineEvent> out;
    Args args{chat_, pos};
    std::string sql = Sprintf(
        "SELECT %s FROM timeline_events WHERE chat_id = ? AND in_timeline = 1 AND pos > ?",
        cols(payload_));
    if (!exceptSender.empty()) {
      // The sender's condition and its argument are added together, after pos, because the
      // placeholders are filled in order.
      sql += " AND sender <> ?";
      args.emplace_back(exceptSender);
    }
    sql += " ORDER BY pos, event_id";
    VOX_RETURN_IF_ERROR(appendRows(c_, sql, args, payload_, what("since"), chat_, out));
    return out;
  }

  // There is no in_timeline condition here, nor in byRefs, byTargets and byTypes, so these four
  // also return rows that tail, around and since pass over. Ids with no row are simply missing
  // from the result.
  Result<std::vector<TimelineEvent>> byIDs(const StringList& ids) {
    return sliced(ids, "ids", byPosID, [&](const StringList& part) {
      std::string sql = Sprintf(
          "SELECT %s FROM timeline_events WHERE chat_id = ? AND event_id IN (%s) "
          "ORDER BY pos, event_id",
          cols(payload_), Placeholders(part.size()));
      return std::make_pair(sql, withChat(part));
    });
  }

  Result<std::vector<TimelineEvent>> byRefs(const StringList& ids) {
    // Through the side table of listed ids: the cost follows the matches,
    // not the chat's rows, and an id matches only whole.
    return sliced(ids, "refs", byPosID, [&](const StringList& part) {
      // IN yields a row once however many of the slice's ids it lists. A repeat can only arise
      // between slices, and mergeSlices removes it.
      std::string sql = Sprintf(
          "SELECT %s FROM timeline_events WHERE chat_id = ? AND event_id IN "
          "(SELECT event_id FROM timeline_refs WHERE chat_id = ? AND ref_id IN (%s)) "
          "ORDER BY pos, event_id",
          cols(payload_), Placeholders(part.size()));
      // The chat is bound twice, for the outer table and for the side table, and both placeholders
      // stand before the ids.
      Args args;
      args.reserve(part.size() + 2);
      args.emplace_back(chat_);
      args.emplace_back(chat_);
      for (const auto& s : part) args.emplace_back(s);
      return std::make_pair(sql, std::move(args));
    });
  }

  Result<std::vector<TimelineEvent>> byTargets(const StringList& targets,
                                               const StringList& types) {
    // Only the targets are sliced. The types are cleared of repeats once and go whole into each
    // statement, so their number adds to the parameters of every slice.
    StringList typeList = distinct(types);
    return sliced(targets, "targets", byPosID, [&](const StringList& part) {
      // Only rows that name a target are in its index; the condition lets
      // the planner use it.
      std::string sql = Sprintf(
          "SELECT %s FROM timeline_events WHERE chat_id = ? AND target <> '' AND target IN (%s)",
          cols(payload_), Placeholders(part.size()));
      // Arguments follow the text of the statement: chat, targets, then types. An empty type list
      // adds no condition, so rows of every type match.
      Args args = withChat(part);
      if (!typeList.empty()) {
        sql += Sprintf(" AND type IN (%s)", Placeholders(typeList.size()));
        for (const auto& t : typeList) args.emplace_back(t);
      }
      sql += " ORDER BY pos, event_id";
      return std::make_pair(sql, std::move(args));
    });
  }

  Result<std::vector<TimelineEvent>> byTypes(const StringList& types) {
    return sliced(types, "types", byTSID, [&](const StringList& part) {
      // Without messages the type index holds them all; with them, the
      // chat's rows are read whole anyway.
      const bool messages = std::find(part.begin(), part.end(), "M") != part.end();
      // SQLite uses a partial index only when the query's own condition implies the index's, hence
      // the extra text. It must stay off when the slice asks for "M", because the index condition
      // would then filter the messages out.
      std::string sql = Sprintf(
          "SELECT %s FROM timeline_events WHERE chat_id = ? AND type IN (%s)%s "
          "ORDER BY ts, event_id",
          cols(payload_), Placeholders(part.size()),
          messages ? "" : " AND " VOX_TYPE_INDEXED_ROWS);
      return std::make_pair(sql, withChat(part));
    });
  }

 private:
  std::string_view what(std::string_view kind) const { return wordsOf(kind, payload_); }

  // The chat goes first because "chat_id = ?" stands before the id list in the statements that use
  // this.
  Args withChat(const StringList& part) const {
    Args args;
    args.reserve(part.size() + 1);
    args.emplace_back(chat_);
    for (const auto& s : part) args.emplace_back(s);
    return args;
  }

  // Runs the statement made by build once per slice of the list; an empty
  // list reads nothing.
  template <class Build>
  Result<std::vector<TimelineEvent>> sliced(const StringList& list, std::string_view kind,
                                            bool (*less)(const TimelineEvent&,
                                                         const TimelineEvent&),
                                            Build build) {
    std::vector<TimelineEvent> out;
    if (list.empty()) return out;
    // Repeats are removed before slicing, so no key is asked for in two slices.
    StringList keys = distinct(list);
    size_t slices = 0;
    // For 1200 different keys the slices hold 500, 500 and 200, and slices ends at 3. The min on
    // the next line keeps the last slice inside the list.
    for (size_t i = 0; i < keys.size(); i += kListSlice, ++slices) {
      StringList part(keys.begin() + i, keys.begin() + std::min(keys.size(), i + kListSlice));
      // build returns the statement together with its arguments, since the number of placeholders
      // changes with the size of the slice.
      auto [sql, args] = build(part);
      VOX_RETURN_IF_ERROR(appendRows(c_, sql, args, payload_, what(kind), chat_, out));
    }
    // One slice comes back already ordered by its statement and without repeats; only several need
    // to be merged.
    if (slices > 1) mergeSlices(out, less);
    return out;
  }

  Conn& c_;
  // A reference, not a copy: a reader must not be built on a temporary string.
  const std::string& chat_;
  bool payload_;
};

}  // namespace

// ---- Writes

Error Store::PutTimelineEvent(const TimelineEvent& ev) {
  // Tries an insert, turns to an update if the row exists, then writes the listed ids, and counts
  // the row last. On a failure the steps that touched the row are undone, so no row stays without
  // its ids.
  auto c = conn();
  if (!c.ok()) return Errorf("sqlitestore: запись строки ленты %s: %w", ev.EventID, c.error());
  Conn& k = **c;
  // The row and the ids it lists go together: the update trigger has
  // dropped the ids of a row written before.
  const bool listsRefs = !ev.Refs.empty();
  Error err = withMarks(k, [&]() -> Error {
    // Before the savepoint: undone to it, the triggers must still stand
    // aside for the transaction's other counted rows.
    VOX_RETURN_IF_ERROR(k.DeferMarks());
    // Without refs a single statement changes the row, either the insert or the update, and SQLite
    // makes one statement atomic by itself. The savepoint is needed only when id rows follow.
    if (listsRefs) VOX_RETURN_IF_ERROR(k.ExecScript("SAVEPOINT timeline_row"));
    // Hands back the error it was given, so a failing step can undo and return in one expression.
    // The result of the rollback is dropped to keep the first cause.
    auto undo = [&](const Error& e) {
      // ROLLBACK TO takes the changes back but leaves the savepoint open, so RELEASE has to follow
      // it.
      if (listsRefs) (void)k.ExecScript("ROLLBACK TO timeline_row; RELEASE timeline_row");
      return e;
    };
    // Not INSERT OR REPLACE: relayed_at must survive a rewrite, and the
    // journal's row counter counts new rows only, once per transaction
    // (PendingMarks).
    auto added = k.Exec(
        "/* counted */ INSERT INTO timeline_events (chat_id, event_id, pos, ts, type, sender, target, refs, "
        "in_timeline, payload, blind) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
        "ON CONFLICT(chat_id, event_id) DO NOTHING",
        {Arg::Borrowed(ev.ChatID), Arg::Borrowed(ev.EventID), ev.Pos, ev.TS, Arg::Borrowed(ev.Type),
         Arg::Borrowed(ev.Sender), Arg::Borrowed(ev.Target), joinRefs(ev.Refs), ev.InTimeline,
         Arg::Borrowed(ev.Payload), ev.Blind});
    if (!added.ok()) return undo(added.error());
    // Zero rows added means the conflict clause found the event already stored. The update then
    // sets every column the insert names except the two key columns, and does not touch
    // relayed_at.
    if (*added == 0) {
      auto r = k.Exec(
          "UPDATE timeline_events SET pos = ?, ts = ?, type = ?, sender = ?, target = ?, "
          "refs = ?, in_timeline = ?, payload = ?, blind = ? WHERE chat_id = ? AND event_id = ?",
          {ev.Pos, ev.TS, Arg::Borrowed(ev.Type), Arg::Borrowed(ev.Sender), Arg::Borrowed(ev.Target),
           joinRefs(ev.Refs), ev.InTimeline, Arg::Borrowed(ev.Payload), ev.Blind,
           Arg::Borrowed(ev.ChatID), Arg::Borrowed(ev.EventID)});
      if (!r.ok()) return undo(r.error());
    }
    if (listsRefs) {
      // Runs after an insert and after an update alike, so the side table ends up with the refs of
      // this version of the event.
      if (Error e = putTimelineRefs(k, ev.ChatID, ev.EventID, ev.Refs)) return undo(e);
      if (Error e = k.ExecScript("RELEASE timeline_row")) return undo(e);
    }
    // Counted only once the row stays: a row undone above is not.
    if (*added == 1) {
      // The count is kept per chat, and the chat's entry is made at its first new row. Three new
      // events and one rewritten event in a chat add 3.
      auto& m = k.pendingMarks();
      auto it = m.chats.find(ev.ChatID);
      if (it == m.chats.end()) it = m.chats.emplace(ev.ChatID, PendingMarks::chat{}).first;
      ++it->second.timelineRows;
    }
    return {};
  });
  if (err) return Errorf("sqlitestore: запись строки ленты %s: %w", ev.EventID, err);
  return {};
}

// Changes the target alone. An event with no row is not an error: the update matches nothing and
// the call succeeds. A later PutTimelineEvent for the same event replaces the target with the one
// it carries.
Error Store::TimelineSetTarget(const std::string& chatID, const std::string& eventID,
                               const std::string& target) {
  auto c = conn();
  if (!c.ok()) return Errorf("sqlitestore: цель строки ленты %s: %w", eventID, c.error());
  auto r = (*c)->Exec("UPDATE timeline_events SET target = ? WHERE chat_id = ? AND event_id = ?",
                      {target, chatID, eventID});
  if (!r.ok()) return Errorf("sqlitestore: цель строки ленты %s: %w", eventID, r.error());
  return {};
}

Error Store::MarkTimelineRelayed(const std::string& chatID, const std::string& eventID,
                                 int64_t relayedAtMicros) {
  // Zero in relayed_at stands for "not relayed yet" in the condition below, so a time of zero or
  // less must never be stored. Such a call, or one with an empty id, succeeds and does nothing.
  if (chatID.empty() || eventID.empty() || relayedAtMicros <= 0) return {};
  auto c = conn();
  if (!c.ok()) return Errorf("sqlitestore: отметка релея %s: %w", eventID, c.error());
  // The earliest acknowledgement stays.
  auto r = (*c)->Exec(
      "UPDATE timeline_events SET relayed_at = ? WHERE chat_id = ? AND event_id = ? "
      "AND (relayed_at = 0 OR relayed_at > ?)",
      {relayedAtMicros, chatID, eventID, relayedAtMicros});
  // Example of the condition: a stored 0 takes 500, a later 300 replaces it, and a later 900
  // matches no row and leaves 300. A missing row is likewise no error.
  if (!r.ok()) return Errorf("sqlitestore: отметка релея %s: %w", eventID, r.error());
  return {};
}

Error Store::PutReceipt(const storage::Receipt& rc) {
  // One row is kept per chat, message and reader. With (100, e1) stored, a receipt (90, e2)
  // changes nothing, (100, e3) keeps the time and takes e3, and (120, e4) replaces both.
  auto c = conn();
  if (!c.ok()) return Errorf("sqlitestore: квитанция %s/%s: %w", rc.MessageID, rc.Reader, c.error());
  // The right-hand sides all read the stored row, so the event id follows the
  // new read-at only when it does not go back.
  auto r = (*c)->Exec(
      "INSERT INTO receipts (chat_id, message_id, reader, read_at, event_id) "
      "VALUES (?, ?, ?, ?, ?) "
      "ON CONFLICT(chat_id, message_id, reader) DO UPDATE SET "
      "read_at = MAX(read_at, excluded.read_at), "
      "event_id = CASE WHEN excluded.read_at >= read_at THEN excluded.event_id ELSE event_id END",
      {rc.ChatID, rc.MessageID, rc.Reader, rc.ReadAt, rc.EventID});
  if (!r.ok()) return Errorf("sqlitestore: квитанция %s/%s: %w", rc.MessageID, rc.Reader, r.error());
  return {};
}

Error Store::DropTimeline(const std::string& chatID) {
  auto c = conn();
  if (!c.ok()) return Errorf("sqlitestore: снос проекции ленты %s: %w", chatID, c.error());
  // The timeline rows go first; if that fails, the method returns with the chat's receipts not yet
  // touched.
  auto r = (*c)->Exec("DELETE FROM timeline_events WHERE chat_id = ?", {chatID});
  if (!r.ok()) return Errorf("sqlitestore: снос проекции ленты %s: %w", chatID, r.error());
  r = (*c)->Exec("DELETE FROM receipts WHERE chat_id = ?", {chatID});
  if (!r.ok()) return Errorf("sqlitestore: снос квитанций %s: %w", chatID, r.error());
  return {};
}

// ---- Row reads

namespace {

// Runs one row read on the store's executor.
template <class F>
Result<std::vector<TimelineEvent>> readRows(Store& s, const std::string& chatID,
                                            std::string_view kind, bool payload, F&& read) {
  // The connection is held here until read has returned. Its failure is worded by wordsOf just as
  // appendRows words a failing query, so a selection reports both alike.
  auto c = s.conn();
  if (!c.ok()) return Errorf("sqlitestore: %s %s: %w", wordsOf(kind, payload), chatID, c.error());
  RowReader rr(**c, chatID, payload);
  return read(rr);
}

}  // namespace

// An n of zero or less returns the whole timeline, oldest row first.
Result<std::vector<TimelineEvent>> Store::TimelineTail(const std::string& chatID, int n) {
  return readRows(*this, chatID, "tail", true,
                  [&](RowReader& rr) { return rr.tail(n); });
}

Result<std::vector<TimelineEvent>> Store::TimelineAround(const std::string& chatID, int64_t pos,
                                                         const std::string& eventID, int before,
                                                         int after) {
  return readRows(*this, chatID, "around", true,
                  [&](RowReader& rr) { return rr.around(pos, eventID, before, after); });
}

Result<std::vector<TimelineEvent>> Store::TimelineByIDs(const std::string& chatID,
                                                        const StringList& eventIDs) {
  // An empty list is answered without asking for a connection, so it succeeds even when none can
  // be had. The other reads by list do the same.
  if (eventIDs.empty()) return std::vector<TimelineEvent>{};
  return readRows(*this, chatID, "ids", true,
                  [&](RowReader& rr) { return rr.byIDs(eventIDs); });
}

Result<std::vector<TimelineEvent>> Store::TimelineByRefs(const std::string& chatID,
                                                         const StringList& refIDs) {
  if (refIDs.empty()) return std::vector<TimelineEvent>{};
  return readRows(*this, chatID, "refs", true,
                  [&](RowReader& rr) { return rr.byRefs(refIDs); });
}

// The two empty lists mean opposite things: no targets gives no rows, while no types puts no limit
// on the type.
Result<std::vector<TimelineEvent>> Store::TimelineByTargets(const std::string& chatID,
                                                            const StringList& targets,
                                                            const StringList& types) {
  if (targets.empty()) return std::vector<TimelineEvent>{};
  return readRows(*this, chatID, "targets", true,
                  [&](RowReader& rr) { return rr.byTargets(targets, types); });
}

// The result is in order of event time, then id, unlike the other row reads, which order by
// position.
Result<std::vector<TimelineEvent>> Store::TimelineByTypes(const std::string& chatID,
                                                          const StringList& types) {
  if (types.empty()) return std::vector<TimelineEvent>{};
  return readRows(*this, chatID, "types", true,
                  [&](RowReader& rr) { return rr.byTypes(types); });
}

// The "since" selection with payloads: rows strictly after pos.
Result<std::vector<TimelineEvent>> Store::TimelineSincePos(const std::string& chatID, int64_t pos,
                                                           const std::string& exceptSender) {
  return readRows(*this, chatID, "since", true,
                  [&](RowReader& rr) { return rr.since(pos, exceptSender); });
}

Result<std::vector<TimelineEvent>> Store::TimelineRowsNoPayload(
    const std::string& chatID, const storage::TimelineSelect& sel) {
  // Checked ahead of the keys, so an unknown kind is an error even when its key list is empty.
  if (wordsOf(sel.Kind, false).empty()) {
    return Errorf("sqlitestore: неизвестный отбор ленты %q", sel.Kind);
  }
  // Only these four kinds read Keys. The tail, since and around selections go by their own fields
  // and must run with Keys empty.
  const bool emptyKeys = sel.Keys.empty();
  if (emptyKeys && (sel.Kind == "ids" || sel.Kind == "refs" || sel.Kind == "types" ||
                    sel.Kind == "targets")) {
    return std::vector<TimelineEvent>{};
  }
  return readRows(*this, chatID, sel.Kind, false, [&](RowReader& rr) {
    if (sel.Kind == "ids") return rr.byIDs(sel.Keys);
    if (sel.Kind == "refs") return rr.byRefs(sel.Keys);
    if (sel.Kind == "tail") return rr.tail(sel.Limit);
    if (sel.Kind == "since") return rr.since(sel.Pos, sel.ExceptSender);
    if (sel.Kind == "types") return rr.byTypes(sel.Keys);
    if (sel.Kind == "around") return rr.around(sel.Pos, sel.EventID, sel.Before, sel.After);
    // Only "targets" can get here: unknown kinds were refused above and every other kind has
    // returned.
    return rr.byTargets(sel.Keys, sel.Types);
  });
}

// ---- Other reads

Result<std::map<std::string, std::string>> Store::TimelinePayloads(const std::string& chatID,
                                                                   const StringList& eventIDs) {
  // Ids with no row are absent from the map, which lets the caller tell them from rows with an
  // empty payload.
  std::map<std::string, std::string> out;
  if (eventIDs.empty()) return out;
  auto c = conn();
  if (!c.ok()) return Errorf("sqlitestore: грузы строк ленты %s: %w", chatID, c.error());
  // 450 ids are read as 200, 200 and 50. The batches need no merging: the map orders by id, and an
  // id named twice lands on the same key.
  for (size_t i = 0; i < eventIDs.size(); i += kPayloadBatch) {
    size_t end = std::min(eventIDs.size(), i + kPayloadBatch);
    Args args{chatID};
    for (size_t j = i; j < end; ++j) args.emplace_back(eventIDs[j]);
    std::string sql =
        "SELECT event_id, payload FROM timeline_events WHERE chat_id = ? AND event_id IN (" +
        Placeholders(end - i) + ")";
    auto rows = c->Query(sql, args);
    if (!rows.ok()) return Errorf("sqlitestore: грузы строк ленты %s: %w", chatID, rows.error());
    for (;;) {
      auto more = rows->Next();
      if (!more.ok()) return Errorf("sqlitestore: грузы строк ленты %s: %w", chatID, more.error());
      if (!*more) break;
      out[rows->Text(0)] = rows->Text(1);
    }
  }
  return out;
}

Result<StringList> Store::TimelineBlindIDs(const std::string& chatID) {
  // Covers rows outside the timeline too, as nothing here tests in_timeline. The statement sets no
  // order, so callers must not count on one.
  StringList out;
  if (chatID.empty()) return out;
  auto c = conn();
  if (!c.ok()) return Errorf("sqlitestore: слепые строки ленты: %w", c.error());
  auto rows =
      c->Query("SELECT event_id FROM timeline_events WHERE chat_id = ? AND blind = 1", {chatID});
  if (!rows.ok()) return Errorf("sqlitestore: слепые строки ленты: %w", rows.error());
  for (;;) {
    VOX_ASSIGN_OR_RETURN(bool more, rows->Next());
    if (!more) return out;
    out.push_back(rows->Text(0));
  }
}

Result<storage::TimelineMark> Store::TimelineMarkOf(const std::string& chatID) {
  VOX_ASSIGN_OR_RETURN(ConnRef c, conn());
  // An aggregate without GROUP BY gives one row even over no rows, with NULL for MIN and MAX;
  // COALESCE makes those 0. An empty timeline therefore answers 0, 0 and a count of 0, and the
  // count is what tells it from a row at position 0.
  VOX_ASSIGN_OR_RETURN(
      Rows r, c.QueryRow("SELECT COALESCE(MIN(pos), 0), COALESCE(MAX(pos), 0), COUNT(*) "
                          "FROM timeline_events WHERE chat_id = ? AND in_timeline = 1",
                          {chatID}));
  storage::TimelineMark m;
  if (r.found()) {
    m.From = r.Int(0);
    m.To = r.Int(1);
    m.Rows = r.Int(2);
  }
  return m;
}

Result<std::optional<int64_t>> Store::TimelinePosOf(const std::string& chatID,
                                                    const std::string& eventID) {
  auto c = conn();
  if (!c.ok()) return Errorf("sqlitestore: место события %s: %w", eventID, c.error());
  // An event stored outside the timeline has no position as far as callers can see: it gives the
  // same empty answer as an unknown event.
  auto r = c->QueryRow(
      "SELECT pos FROM timeline_events WHERE chat_id = ? AND event_id = ? AND in_timeline = 1",
      {chatID, eventID});
  if (!r.ok()) return Errorf("sqlitestore: место события %s: %w", eventID, r.error());
  if (!r->found()) return std::optional<int64_t>{};
  return std::optional<int64_t>{r->Int(0)};
}

Result<std::optional<storage::TimelinePoint>> Store::TimelinePosAtTS(const std::string& chatID,
                                                                     int64_t tsMicros) {
  auto c = conn();
  if (!c.ok()) return Errorf("sqlitestore: место момента %d: %w", tsMicros, c.error());
  // The moment is compared with pos, not with the ts column, and among rows at one position the
  // smallest id wins. For rows at 10, 20 and 30, a moment of 15 or 20 gives 20, and 99 finds
  // nothing here and falls to the query below, which gives 30.
  auto r = c->QueryRow(
      "SELECT pos, event_id FROM timeline_events WHERE chat_id = ? AND in_timeline = 1 "
      "AND pos >= ? ORDER BY pos, event_id LIMIT 1",
      {chatID, tsMicros});
  if (!r.ok()) return Errorf("sqlitestore: место момента %d: %w", tsMicros, r.error());
  if (r->found()) return std::optional<storage::TimelinePoint>({r->Int(0), r->Text(1)});
  // A time past the end lands on the newest row.
  auto last = c->QueryRow(
      "SELECT pos, event_id FROM timeline_events WHERE chat_id = ? AND in_timeline = 1 "
      "ORDER BY pos DESC, event_id DESC LIMIT 1",
      {chatID});
  if (!last.ok()) {
    return Errorf("sqlitestore: хвост ленты для момента %d: %w", tsMicros, last.error());
  }
  if (last->found()) return std::optional<storage::TimelinePoint>({last->Int(0), last->Text(1)});
  // Reached only when the chat has no rows in the timeline, since otherwise the second query finds
  // one.
  return std::optional<storage::TimelinePoint>{};
}

Result<storage::WindowEdges> Store::TimelineEdges(const std::string& chatID, int64_t firstPos,
                                                  int64_t lastPos, const std::string& firstID,
                                                  const std::string& lastID) {
  // Pairs compare by position first and by id on a tie. With rows (10, a), (20, b), (20, c) and a
  // window from (10, a) to (20, b), Older is false and Newer is true, because (20, c) comes after
  // (20, b) at the same position.
  auto c = conn();
  if (!c.ok()) return Errorf("sqlitestore: края окна %s: %w", chatID, c.error());
  // Both bounds strict: the window's own first and last rows never count.
  // Row values, so that each side is one range of the position index: the
  // same test spelt with OR leaves the planner only the chat's prefix, and
  // the newer side then walks the chat's rows up to the window.
  auto r = c->QueryRow(
      "SELECT EXISTS(SELECT 1 FROM timeline_events WHERE chat_id = ? AND in_timeline = 1 "
      "AND (pos, event_id) < (?, ?)), "
      "EXISTS(SELECT 1 FROM timeline_events WHERE chat_id = ? AND in_timeline = 1 "
      "AND (pos, event_id) > (?, ?))",
      {chatID, firstPos, firstID, chatID, lastPos, lastID});
  if (!r.ok()) return Errorf("sqlitestore: края окна %s: %w", chatID, r.error());
  storage::WindowEdges e;
  if (r->found()) {
    e.Older = r->Int(0) != 0;
    e.Newer = r->Int(1) != 0;
  }
  return e;
}

Result<int64_t> Store::TimelineCountSince(const std::string& chatID, int64_t pos,
                                          const StringList& types,
                                          const std::string& exceptSender) {
  if (types.empty()) return kErrCountWithoutTypes;
  // The rows after the mark, minus the distinct messages among them that a
  // deletion names: a message deleted twice stops counting once.
  std::string cond = "m.in_timeline = 1 AND m.pos > ? AND m.type IN (" +
                     Placeholders(types.size()) + ")";
  // cond is pasted into both halves of the statement, so its placeholders occur twice, and a
  // condition added here needs its argument in the loop below.
  if (!exceptSender.empty()) cond += " AND m.sender <> ?";
  // With messages A, B and C after the mark and two deletions that both name A, this is 3 - 1 = 2.
  // The joined message must meet cond as well, so deleting a message that was never counted
  // subtracts nothing. The deletion's own position is not tested. The "d." is glued to the macro's
  // text, so that text has to begin with a column name.
  std::string sql = "SELECT (SELECT COUNT(*) FROM timeline_events m WHERE m.chat_id = ? AND " +
                    cond +
                    ") - (SELECT COUNT(DISTINCT d.target) FROM timeline_events d "
                    "JOIN timeline_events m ON m.chat_id = d.chat_id AND m.event_id = d.target "
                    "WHERE d.chat_id = ? AND d.type = 'D' AND d." VOX_TYPE_INDEXED_ROWS " AND " +
                    cond + ")";
  Args args;
  // Both halves take their arguments in one order: chat, position, types, then the sender if there
  // is one. In the second half the chat belongs to d, whose condition stands before cond.
  for (int side = 0; side < 2; ++side) {
    args.emplace_back(chatID);
    args.emplace_back(pos);
    for (const auto& t : types) args.emplace_back(t);
    if (!exceptSender.empty()) args.emplace_back(exceptSender);
  }
  VOX_ASSIGN_OR_RETURN(ConnRef c, conn());
  VOX_ASSIGN_OR_RETURN(Rows r, c.QueryRow(sql, args));
  return r.found() ? r.Int(0) : int64_t{0};
}

Result<std::vector<storage::Receipt>> Store::ReceiptsFor(const std::string& chatID,
                                                         const StringList& messageIDs) {
  std::vector<storage::Receipt> out;
  if (messageIDs.empty()) return out;
  auto c = conn();
  if (!c.ok()) return Errorf("sqlitestore: квитанции окна: %w", c.error());
  // A receipt names one message and each id is asked for once, so no receipt comes back twice and
  // the merge below only has to sort.
  StringList ids = distinct(messageIDs);
  size_t slices = 0;
  for (size_t i = 0; i < ids.size(); i += kListSlice, ++slices) {
    size_t end = std::min(ids.size(), i + kListSlice);
    Args args{chatID};
    for (size_t j = i; j < end; ++j) args.emplace_back(ids[j]);
    std::string sql =
        "SELECT chat_id, message_id, reader, read_at, event_id FROM receipts "
        "WHERE chat_id = ? AND message_id IN (" +
        Placeholders(end - i) + ") ORDER BY read_at, message_id, reader";
    auto rows = c->Query(sql, args);
    if (!rows.ok()) return Errorf("sqlitestore: квитанции окна: %w", rows.error());
    for (;;) {
      VOX_ASSIGN_OR_RETURN(bool more, rows->Next());
      if (!more) break;
      // The values fill Receipt by position, so the order of the selected columns must match the
      // order of its fields.
      out.push_back({rows->Text(0), rows->Text(1), rows->Text(2), rows->Int(3), rows->Text(4)});
    }
  }
  if (slices > 1) {
    // Repeats the statement's ORDER BY key for key; if one changes, the other must too, or lists
    // of more than 500 ids would come back in a different order from shorter ones.
    std::sort(out.begin(), out.end(), [](const storage::Receipt& a, const storage::Receipt& b) {
      if (a.ReadAt != b.ReadAt) return a.ReadAt < b.ReadAt;
      if (a.MessageID != b.MessageID) return a.MessageID < b.MessageID;
      return a.Reader < b.Reader;
    });
  }
  return out;
}

}  // namespace vox::sqlitestore
