// The envelope log and the quarantine rows.
//
// A rejected envelope is no longer history: every history read below carries
// COALESCE(rejected, 0) = 0. Only HasRawEnvelope and IsEnvelopeDelivered (and
// the log scans of chat removal) see rejected rows.
//
// Units: raw_envelopes.ts and quarantine.ts are Unix µs (envelope times);
// quarantine.received_at and last_tried_at are Unix ms.
#include <algorithm>
#include <chrono>
#include <climits>

#include "sqlitestore/jsonlists.h"
#include "sqlitestore/store.h"

namespace vox::sqlitestore {

namespace {

const Error kErrPageWithoutLimit =
    Error::New("sqlitestore: страница журнала без предела — предел и есть смысл вызова");
const Error kErrTypesWithoutTypes = Error::New(
    "sqlitestore: отбор конвертов без типов — это чтение журнала целиком под другим именем");

// The columns of a RawEnvelope, in the order ReadEnvelope expects.
#define VOX_ENVELOPE_COLUMNS                                                           \
  "envelope_id, chat_id, ts, envelope, COALESCE(origin, ''), COALESCE(event_type, ''), " \
  "COALESCE(sender, '')"
#define VOX_HISTORY "COALESCE(rejected, 0) = 0"
// The term of idx_raw_envelopes_own, spelt as the index spells it so that
// the planner takes it.
#define VOX_OWN "origin <> 'recv'"

storage::RawEnvelope ReadEnvelope(const Rows& r, int first = 0) {
  storage::RawEnvelope e;
  e.EnvelopeID = r.Text(first + 0);
  e.ChatID = r.Text(first + 1);
  e.TS = r.Int(first + 2);
  e.JSON = r.Text(first + 3);
  e.Origin = r.Text(first + 4);
  e.EventType = r.Text(first + 5);
  e.Sender = r.Text(first + 6);
  return e;
}

Result<std::vector<storage::RawEnvelope>> CollectEnvelopes(Rows& r) {
  std::vector<storage::RawEnvelope> out;
  while (true) {
    VOX_ASSIGN_OR_RETURN(bool more, r.Next());
    if (!more) return out;
    out.push_back(ReadEnvelope(r));
  }
}

// Type lists travel as one JSON array argument read back with json_each, so
// that no list, however long, runs into SQLite's limit on variables.
#define VOX_TYPE_IN "COALESCE(event_type, '') IN (SELECT value FROM json_each(?))"

#define VOX_QUARANTINE_COLUMNS                                                      \
  "envelope_id, chat_id, ts, envelope, event_type, sender_did, reason, received_at, " \
  "attempts, last_tried_at"

storage::QuarantineEntry ReadQuarantine(const Rows& r) {
  storage::QuarantineEntry q;
  q.EnvelopeID = r.Text(0);
  q.ChatID = r.Text(1);
  q.TS = r.Int(2);
  q.JSON = r.Text(3);
  q.EventType = r.Text(4);
  q.SenderDID = r.Text(5);
  q.Reason = r.Text(6);
  q.ReceivedAt = storage::FromUnixMilli(r.Int(7));
  q.Attempts = r.Int(8);
  int64_t tried = r.Int(9);
  if (tried > 0) q.LastTriedAt = storage::FromUnixMilli(tried);
  return q;
}

Result<std::vector<storage::QuarantineEntry>> CollectQuarantine(Rows& r) {
  std::vector<storage::QuarantineEntry> out;
  while (true) {
    VOX_ASSIGN_OR_RETURN(bool more, r.Next());
    if (!more) return out;
    out.push_back(ReadQuarantine(r));
  }
}

}  // namespace

// ---- Writing the log

// A repeat keeps chat, time, text and origin; type and sender are only
// filled in, never erased: an envelope logged before its key arrived has
// them empty, which means "not read yet", not "none". A new row is counted
// in its chat's marks once per transaction (PendingMarks): the insert
// leaves nothing for a trigger to do.
#define VOX_REPEAT_ENVELOPE                             \
  "UPDATE raw_envelopes SET "                           \
  "event_type = COALESCE(NULLIF(?2, ''), event_type), " \
  "sender = COALESCE(NULLIF(?3, ''), sender) WHERE chat_id = ?4 AND envelope_id = ?1"

namespace {

void noteEnvelope(Conn& c, const storage::RawEnvelope& env) {
  PendingMarks& m = c.pendingMarks();
  auto it = m.chats.find(env.ChatID);
  if (it == m.chats.end()) it = m.chats.emplace(env.ChatID, PendingMarks::chat{}).first;
  PendingMarks::chat& d = it->second;
  d.lastTS = d.envelopes == 0 ? env.TS : std::max(d.lastTS, env.TS);
  ++d.envelopes;
  if (env.EventType.empty()) return;
  d.historyTS = d.history == 0 ? env.TS : std::max(d.historyTS, env.TS);
  ++d.history;
  m.days.emplace(env.ChatID, storage::HistoryDayOf(env.TS));
}

// Logs the envelope when its id is new, counted in its chat's marks;
// whether it was new.
Result<bool> insertNew(Conn& c, const storage::RawEnvelope& env, bool delivered) {
  VOX_RETURN_IF_ERROR(c.DeferMarks());
  VOX_ASSIGN_OR_RETURN(
      int64_t n,
      c.Exec("/* counted */ INSERT INTO raw_envelopes (envelope_id, chat_id, ts, envelope, "
             "origin, event_type, sender, delivered) VALUES (?, ?, ?, ?, ?, ?, ?, ?) "
             "ON CONFLICT(chat_id, envelope_id) DO NOTHING",
             {Arg::Borrowed(env.EnvelopeID), Arg::Borrowed(env.ChatID), env.TS,
              Arg::Borrowed(env.JSON), Arg::Borrowed(env.Origin), Arg::Borrowed(env.EventType),
              Arg::Borrowed(env.Sender), int64_t{delivered ? 1 : 0}}));
  if (n == 1) noteEnvelope(c, env);
  return n == 1;
}

enum class clash {
  repeat,    // the logged row is env itself
  replaced,  // a refused row gave way to env, which opened
};

// What an insert that met a row under env's id found there. Ids are drawn
// by senders: another envelope under it is never rewritten, marked or
// counted as env (kErrEnvelopeIDTaken). A received row refused proved
// itself wrong: an env that opened takes its place. One that never opened
// proves nothing either way, and an env that opened is told so
// (kErrEnvelopeIDUnread): whether it waited long enough to take the row is
// its caller's to judge.
Result<clash> meetLogged(Conn& c, const storage::RawEnvelope& env, bool delivered) {
  VOX_ASSIGN_OR_RETURN(Rows r,
                       c.QueryRow("SELECT chat_id, envelope, origin = 'recv' AND rejected = 1, "
                                  "origin = 'recv' AND COALESCE(rejected, 0) = 0 AND "
                                  "event_type = '' AND delivered = 0 FROM raw_envelopes "
                                  "WHERE chat_id = ? AND envelope_id = ?",
                                  {env.ChatID, env.EnvelopeID}));
  if (!r.found()) return clash::repeat;
  if (r.Text(0) == env.ChatID && storage::SameSealedEnvelope(r.Text(1), env.JSON)) return clash::repeat;
  if (env.Origin != "recv" || env.EventType.empty()) return storage::kErrEnvelopeIDTaken;
  if (r.Int(3) == 1) return storage::kErrEnvelopeIDUnread;
  if (r.Int(2) != 1) return storage::kErrEnvelopeIDTaken;
  VOX_RETURN_IF_ERROR(c.Exec("DELETE FROM raw_envelopes WHERE chat_id = ? AND envelope_id = ?",
                             {env.ChatID, env.EnvelopeID})
                          .error());
  VOX_ASSIGN_OR_RETURN(bool added, insertNew(c, env, delivered));
  if (!added) return Error::New("sqlitestore: конверт не лёг на место непрочитанного");
  return clash::replaced;
}

}  // namespace

Error Store::SaveRawEnvelope(const storage::RawEnvelope& env) {
  VOX_ASSIGN_OR_RETURN(ConnRef c, conn());
  return withMarks(*c, [&]() -> Error {
    VOX_ASSIGN_OR_RETURN(bool added, insertNew(*c, env, false));
    if (added) return {};
    VOX_ASSIGN_OR_RETURN(clash met, meetLogged(*c, env, false));
    if (met == clash::replaced) return {};
    return c->Exec(VOX_REPEAT_ENVELOPE, {env.EnvelopeID, env.EventType, env.Sender, env.ChatID})
        .error();
  });
}

Result<bool> Store::SaveRawEnvelopeDelivered(const storage::RawEnvelope& env) {
  VOX_ASSIGN_OR_RETURN(ConnRef c, conn());
  bool delivered = false;
  // The row as it stands after the write, new or repeated: a new row is
  // not delivered yet, a repeat answers with its own.
  Error err = withMarks(*c, [&]() -> Error {
    VOX_ASSIGN_OR_RETURN(bool added, insertNew(*c, env, false));
    if (added) return {};
    VOX_ASSIGN_OR_RETURN(clash met, meetLogged(*c, env, false));
    if (met == clash::replaced) return {};
    VOX_ASSIGN_OR_RETURN(Rows r,
                         c.QueryRow(VOX_REPEAT_ENVELOPE " RETURNING delivered",
                                    {env.EnvelopeID, env.EventType, env.Sender, env.ChatID}));
    if (!r.found()) return Error::New("sqlitestore: запись конверта не вернула строку");
    delivered = r.Int(0) == 1;
    return {};
  });
  if (err) return err;
  return delivered;
}

Result<bool> Store::SaveNewEnvelopeDelivered(const storage::RawEnvelope& env) {
  VOX_ASSIGN_OR_RETURN(ConnRef c, conn());
  bool added = false;
  Error err = withMarks(*c, [&]() -> Error {
    VOX_ASSIGN_OR_RETURN(added, insertNew(*c, env, true));
    return {};
  });
  if (err) return err;
  return added;
}

Error Store::MarkEnvelopeUndelivered(const std::string& chatID, const std::string& envelopeID) {
  VOX_ASSIGN_OR_RETURN(ConnRef c, conn());
  return c
      ->Exec("UPDATE raw_envelopes SET delivered = 0 WHERE chat_id = ? AND envelope_id = ?",
             {chatID, envelopeID})
      .error();
}

Error Store::DropUnreadEnvelope(const std::string& chatID, const std::string& envelopeID) {
  VOX_ASSIGN_OR_RETURN(ConnRef c, conn());
  return c
      ->Exec(
          "DELETE FROM raw_envelopes WHERE chat_id = ? AND envelope_id = ? AND origin = 'recv' "
          "AND event_type = '' AND delivered = 0",
          {chatID, envelopeID})
      .error();
}

Error Store::MarkEnvelopeDelivered(const std::string& chatID, const std::string& envelopeID) {
  VOX_ASSIGN_OR_RETURN(ConnRef c, conn());
  return c
      ->Exec("UPDATE raw_envelopes SET delivered = 1 WHERE chat_id = ? AND envelope_id = ?",
             {chatID, envelopeID})
      .error();
}

Error Store::MarkEnvelopeRejected(const std::string& chatID, const std::string& envelopeID,
                                  const std::string& reason) {
  VOX_ASSIGN_OR_RETURN(ConnRef c, conn());
  return c
      ->Exec(
          "UPDATE raw_envelopes SET rejected = 1, reject_reason = ?, delivered = 1 "
          "WHERE chat_id = ? AND envelope_id = ?",
          {reason, chatID, envelopeID})
      .error();
}

Error Store::ResetDelivered(const std::string& chatID) {
  VOX_ASSIGN_OR_RETURN(ConnRef c, conn());
  return c
      ->Exec("UPDATE raw_envelopes SET delivered = 0, rejected = 0, reject_reason = '' "
             "WHERE chat_id = ?",
             {chatID})
      .error();
}

Result<int64_t> Store::ResetRejected(const std::string& chatID) {
  VOX_ASSIGN_OR_RETURN(ConnRef c, conn());
  return c->Exec(
      "UPDATE raw_envelopes SET rejected = 0, reject_reason = '', delivered = 0 "
      "WHERE chat_id = ? AND rejected = 1",
      {chatID});
}

Result<int64_t> Store::ResetRejectedByRight(const std::string& chatID) {
  VOX_ASSIGN_OR_RETURN(ConnRef c, conn());
  const std::string prefix(storage::kRejectedByRight);
  return c->Exec(
      "UPDATE raw_envelopes SET rejected = 0, reject_reason = '', delivered = 0 "
      "WHERE chat_id = ? AND rejected = 1 AND substr(reject_reason, 1, length(?2)) = ?2",
      {chatID, prefix});
}

// ---- Reading the log (ascending ts means ties in log order: ts, then rowid)

Result<bool> Store::HasRawEnvelope(const std::string& chatID, const std::string& envelopeID) {
  VOX_ASSIGN_OR_RETURN(ConnRef c, conn());
  VOX_ASSIGN_OR_RETURN(
      Rows r, c.QueryRow("SELECT 1 FROM raw_envelopes WHERE chat_id = ? AND envelope_id = ?",
                         {chatID, envelopeID}));
  return r.found();
}

Result<bool> Store::IsEnvelopeDelivered(const std::string& chatID, const std::string& envelopeID) {
  VOX_ASSIGN_OR_RETURN(ConnRef c, conn());
  VOX_ASSIGN_OR_RETURN(
      Rows r,
      c.QueryRow("SELECT delivered FROM raw_envelopes WHERE chat_id = ? AND envelope_id = ?",
                 {chatID, envelopeID}));
  return r.found() && r.Int(0) == 1;
}

Result<std::optional<storage::RawEnvelope>> Store::RawEnvelopeByID(const std::string& chatID,
                                                                   const std::string& envelopeID) {
  VOX_ASSIGN_OR_RETURN(ConnRef c, conn());
  VOX_ASSIGN_OR_RETURN(Rows r,
                       c.QueryRow("SELECT " VOX_ENVELOPE_COLUMNS
                                  " FROM raw_envelopes WHERE chat_id = ? AND envelope_id = ?"
                                  " AND " VOX_HISTORY,
                                  {chatID, envelopeID}));
  if (!r.found()) return std::optional<storage::RawEnvelope>();
  return std::optional<storage::RawEnvelope>(ReadEnvelope(r));
}

Result<std::optional<storage::RawEnvelope>> Store::AnyEnvelopeByID(const std::string& chatID,
                                                                   const std::string& envelopeID) {
  VOX_ASSIGN_OR_RETURN(ConnRef c, conn());
  VOX_ASSIGN_OR_RETURN(Rows r,
                       c.QueryRow("SELECT " VOX_ENVELOPE_COLUMNS
                                  " FROM raw_envelopes WHERE chat_id = ? AND envelope_id = ?",
                                  {chatID, envelopeID}));
  if (!r.found()) return std::optional<storage::RawEnvelope>();
  return std::optional<storage::RawEnvelope>(ReadEnvelope(r));
}

Result<std::vector<storage::RawEnvelope>> Store::ListRawEnvelopes(const std::string& chatID) {
  VOX_ASSIGN_OR_RETURN(ConnRef c, conn());
  VOX_ASSIGN_OR_RETURN(Rows r, c.Query("SELECT " VOX_ENVELOPE_COLUMNS
                                        " FROM raw_envelopes WHERE chat_id = ? AND " VOX_HISTORY
                                        " ORDER BY ts, rowid",
                                        {chatID}));
  return CollectEnvelopes(r);
}

// Read through idx_raw_envelopes_own, which holds the rows this node
// wrote and nothing it received: a node that only received reads nothing.
Result<std::vector<storage::RawEnvelope>> Store::NewestOwnEnvelopes(const std::string& chatID,
                                                                   int limit) {
  if (limit <= 0) return kErrPageWithoutLimit;
  VOX_ASSIGN_OR_RETURN(ConnRef c, conn());
  VOX_ASSIGN_OR_RETURN(Rows r, c.Query("SELECT " VOX_ENVELOPE_COLUMNS
                                        " FROM raw_envelopes WHERE chat_id = ? AND " VOX_OWN
                                        " AND " VOX_HISTORY " ORDER BY ts DESC, rowid DESC LIMIT ?",
                                        {chatID, limit}));
  VOX_ASSIGN_OR_RETURN(auto out, CollectEnvelopes(r));
  std::reverse(out.begin(), out.end());
  return out;
}

// ---- History days (history_days, kept by the log's triggers)

Result<std::vector<storage::HistoryDay>> Store::HistoryDays(const std::string& chatID) {
  VOX_ASSIGN_OR_RETURN(ConnRef c, conn());
  VOX_ASSIGN_OR_RETURN(
      Rows r, c.Query("SELECT d.day, d.gen, COALESCE(s.gen, 0), COALESCE(s.summary, '') "
                      "FROM history_days d LEFT JOIN history_day_summaries s "
                      "ON s.chat_id = d.chat_id AND s.day = d.day "
                      "WHERE d.chat_id = ? ORDER BY d.day",
                      {chatID}));
  std::vector<storage::HistoryDay> out;
  while (true) {
    VOX_ASSIGN_OR_RETURN(bool more, r.Next());
    if (!more) return out;
    out.push_back(storage::HistoryDay{r.Int(0), r.Int(1), r.Int(2), r.Text(3)});
  }
}

Error Store::KeepHistoryDaySummary(const std::string& chatID, int64_t day, int64_t gen,
                                   const std::string& summary) {
  if (inBatch_ || joined()) return kErrOtherConnectionInBatch;
  return inTransaction([&](Conn& c) -> Error {
    if (summary.empty()) {
      // A day left without history goes, unless it changed meanwhile; its
      // summary goes with it, so that a day begun again under its first
      // gen never meets a summary of the old one.
      VOX_RETURN_IF_ERROR(
          c.Exec("DELETE FROM history_days WHERE chat_id = ? AND day = ? AND gen = ?",
                 {chatID, day, gen})
              .error());
      return c
          .Exec("DELETE FROM history_day_summaries WHERE chat_id = ?1 AND day = ?2 AND NOT EXISTS "
                "(SELECT 1 FROM history_days WHERE chat_id = ?1 AND day = ?2)",
                {chatID, day})
          .error();
    }
    return c
        .Exec("INSERT INTO history_day_summaries (chat_id, day, gen, summary) "
              "SELECT ?1, ?2, ?3, ?4 WHERE EXISTS "
              "(SELECT 1 FROM history_days WHERE chat_id = ?1 AND day = ?2 AND gen >= ?3) "
              "ON CONFLICT(chat_id, day) DO UPDATE SET gen = excluded.gen, "
              "summary = excluded.summary WHERE excluded.gen > gen",
              {chatID, day, gen, summary})
        .error();
  });
}

namespace {

constexpr int64_t kDayMicros = 86400LL * 1000000;

// The µs bounds [from, to) of a day, clamped to the range of times.
std::pair<int64_t, int64_t> dayBounds(int64_t day) {
  int64_t from = 0, to = 0;
  if (__builtin_mul_overflow(day, kDayMicros, &from)) {
    from = day < 0 ? INT64_MIN : INT64_MAX;
  }
  if (__builtin_add_overflow(from, kDayMicros, &to)) to = INT64_MAX;
  return {from, to};
}

}  // namespace

Result<std::vector<storage::RawEnvelope>> Store::HistoryOfDay(const std::string& chatID,
                                                              int64_t day, bool texts) {
  const auto [from, to] = dayBounds(day);
  VOX_ASSIGN_OR_RETURN(ConnRef c, conn());
  // Without texts the rows are read for their ids, times and types only.
  VOX_ASSIGN_OR_RETURN(
      Rows r,
      c.Query(texts ? "SELECT " VOX_ENVELOPE_COLUMNS
                      " FROM raw_envelopes WHERE chat_id = ? AND ts >= ? AND ts < ? AND " VOX_HISTORY
                      " AND COALESCE(event_type, '') <> '' ORDER BY ts, rowid"
                    : "SELECT envelope_id, chat_id, ts, '', COALESCE(origin, ''), "
                      "COALESCE(event_type, ''), COALESCE(sender, '')"
                      " FROM raw_envelopes WHERE chat_id = ? AND ts >= ? AND ts < ? AND " VOX_HISTORY
                      " AND COALESCE(event_type, '') <> '' ORDER BY ts, rowid",
              {chatID, from, to}));
  return CollectEnvelopes(r);
}

Result<std::vector<storage::RawEnvelope>> Store::HistoryFrom(const std::string& chatID,
                                                             int64_t fromTS, int limit) {
  if (limit <= 0) return kErrPageWithoutLimit;
  VOX_ASSIGN_OR_RETURN(ConnRef c, conn());
  VOX_ASSIGN_OR_RETURN(Rows r, c.Query("SELECT " VOX_ENVELOPE_COLUMNS
                                        " FROM raw_envelopes WHERE chat_id = ? AND ts >= ? AND " VOX_HISTORY
                                        " AND COALESCE(event_type, '') <> '' ORDER BY ts, rowid LIMIT ?",
                                        {chatID, fromTS, limit}));
  return CollectEnvelopes(r);
}

Result<std::vector<storage::RawEnvelope>> Store::ListRawEnvelopesOfTypes(
    const std::string& chatID, const storage::StringList& types) {
  if (types.empty()) return kErrTypesWithoutTypes;
  VOX_ASSIGN_OR_RETURN(ConnRef c, conn());
  VOX_ASSIGN_OR_RETURN(Rows r, c.Query("SELECT " VOX_ENVELOPE_COLUMNS
                                        " FROM raw_envelopes WHERE chat_id = ? AND " VOX_HISTORY
                                        " AND " VOX_TYPE_IN " ORDER BY ts, rowid",
                                        {chatID, jsonMarshalStrings(types)}));
  return CollectEnvelopes(r);
}

Result<std::map<std::string, int64_t>> Store::NewestTimesOfTypesBy(
    const std::string& chatID, const std::string& sender, const storage::StringList& types) {
  if (types.empty()) return kErrTypesWithoutTypes;
  storage::StringList indexed, others;
  for (const auto& t : types) (t == "J" || t == "L" ? indexed : others).push_back(t);
  VOX_ASSIGN_OR_RETURN(ConnRef c, conn());
  std::map<std::string, int64_t> out;
  auto collect = [&](const char* sql, const storage::StringList& list) -> Error {
    if (list.empty()) return {};
    VOX_ASSIGN_OR_RETURN(Rows r, c.Query(sql, {chatID, sender, jsonMarshalStrings(list)}));
    while (true) {
      VOX_ASSIGN_OR_RETURN(bool more, r.Next());
      if (!more) return {};
      out[r.Text(0)] = r.Int(1);
    }
  };
  // The literal list lets idx_raw_envelopes_sender, which holds these types
  // only, answer each MAX from the index alone (event_type is NOT NULL).
  VOX_RETURN_IF_ERROR(collect("SELECT event_type, MAX(ts) FROM raw_envelopes"
                              " WHERE chat_id = ? AND sender = ? AND " VOX_HISTORY
                              " AND event_type IN ('J', 'L')"
                              " AND event_type IN (SELECT value FROM json_each(?))"
                              " GROUP BY event_type",
                              indexed));
  VOX_RETURN_IF_ERROR(collect("SELECT event_type, MAX(ts) FROM raw_envelopes"
                              " WHERE chat_id = ? AND sender = ? AND " VOX_HISTORY
                              " AND event_type IN (SELECT value FROM json_each(?))"
                              " GROUP BY event_type",
                              others));
  return out;
}

Result<std::vector<storage::RawEnvelope>> Store::ListUndelivered(const std::string& chatID,
                                                                 const storage::StringList& types) {
  VOX_ASSIGN_OR_RETURN(ConnRef c, conn());
  if (types.empty()) {
    VOX_ASSIGN_OR_RETURN(Rows r, c.Query("SELECT " VOX_ENVELOPE_COLUMNS
                                          " FROM raw_envelopes WHERE chat_id = ? AND " VOX_HISTORY
                                          " AND delivered = 0 ORDER BY ts, rowid",
                                          {chatID}));
    return CollectEnvelopes(r);
  }
  VOX_ASSIGN_OR_RETURN(Rows r, c.Query("SELECT " VOX_ENVELOPE_COLUMNS
                                        " FROM raw_envelopes WHERE chat_id = ? AND " VOX_HISTORY
                                        " AND delivered = 0 AND " VOX_TYPE_IN " ORDER BY ts, rowid",
                                        {chatID, jsonMarshalStrings(types)}));
  return CollectEnvelopes(r);
}

Result<std::vector<storage::RawEnvelope>> Store::ListRawEnvelopesAfterSeq(int64_t seq, int limit) {
  VOX_ASSIGN_OR_RETURN(ConnRef c, conn());
  // LIMIT -1 is SQLite's "no limit".
  VOX_ASSIGN_OR_RETURN(Rows r, c.Query("SELECT rowid, " VOX_ENVELOPE_COLUMNS
                                        " FROM raw_envelopes WHERE rowid > ? AND " VOX_HISTORY
                                        " ORDER BY rowid LIMIT ?",
                                        {seq, limit > 0 ? int64_t{limit} : int64_t{-1}}));
  std::vector<storage::RawEnvelope> out;
  while (true) {
    VOX_ASSIGN_OR_RETURN(bool more, r.Next());
    if (!more) return out;
    storage::RawEnvelope e = ReadEnvelope(r, 1);
    e.Seq = r.Int(0);
    out.push_back(std::move(e));
  }
}

Result<storage::EnvelopePage> Store::ListRawEnvelopesBefore(const std::string& chatID,
                                                            const std::string& anchorID,
                                                            int limit) {
  if (limit <= 0) return kErrPageWithoutLimit;
  VOX_ASSIGN_OR_RETURN(ConnRef c, conn());
  storage::EnvelopePage page;
  if (anchorID.empty()) {
    VOX_ASSIGN_OR_RETURN(Rows r, c.Query("SELECT " VOX_ENVELOPE_COLUMNS
                                          " FROM raw_envelopes WHERE chat_id = ? AND " VOX_HISTORY
                                          " ORDER BY ts DESC, rowid DESC LIMIT ?",
                                          {chatID, limit}));
    VOX_ASSIGN_OR_RETURN(page.Envelopes, CollectEnvelopes(r));
    page.Found = true;
    return page;
  }
  int64_t anchorTS = 0;
  int64_t anchorSeq = 0;
  {
    VOX_ASSIGN_OR_RETURN(Rows r, c.QueryRow("SELECT ts, rowid FROM raw_envelopes "
                                             "WHERE envelope_id = ? AND chat_id = ? AND " VOX_HISTORY,
                                             {anchorID, chatID}));
    if (!r.found()) return page;
    anchorTS = r.Int(0);
    anchorSeq = r.Int(1);
  }
  // A row value keeps the page a range of the chat index; spelt with OR,
  // every page walked down from the chat's newest row to its anchor.
  VOX_ASSIGN_OR_RETURN(Rows r, c.Query("SELECT " VOX_ENVELOPE_COLUMNS
                                        " FROM raw_envelopes WHERE chat_id = ? AND " VOX_HISTORY
                                        " AND (ts, rowid) < (?, ?)"
                                        " ORDER BY ts DESC, rowid DESC LIMIT ?",
                                        {chatID, anchorTS, anchorSeq, limit}));
  VOX_ASSIGN_OR_RETURN(page.Envelopes, CollectEnvelopes(r));
  page.Found = true;
  return page;
}

Result<int64_t> Store::CountRawEnvelopes(const std::string& chatID) {
  VOX_ASSIGN_OR_RETURN(ConnRef c, conn());
  VOX_ASSIGN_OR_RETURN(
      Rows r, c.QueryRow("SELECT COUNT(*) FROM raw_envelopes WHERE chat_id = ? AND " VOX_HISTORY,
                          {chatID}));
  return r.Int(0);
}

// The chat's history newer than since, of the given types (all
// when none), not written by exceptSender (nobody excluded when empty).
Result<int64_t> Store::CountRawEnvelopesSince(const std::string& chatID, int64_t since,
                                              const storage::StringList& types,
                                              const std::string& exceptSender) {
  VOX_ASSIGN_OR_RETURN(ConnRef c, conn());
  VOX_ASSIGN_OR_RETURN(
      Rows r, c.QueryRow("SELECT COUNT(*) FROM raw_envelopes WHERE chat_id = ? AND " VOX_HISTORY
                          " AND ts > ? AND (? = 0 OR " VOX_TYPE_IN
                          ") AND (? = '' OR COALESCE(sender, '') <> ?)",
                          {chatID, since, types.empty() ? 0 : 1, jsonMarshalStrings(types),
                           exceptSender, exceptSender}));
  return r.Int(0);
}

// No caller: the newest log sequence number, 0 for an empty log.
Result<int64_t> Store::LatestSeq() {
  VOX_ASSIGN_OR_RETURN(ConnRef c, conn());
  VOX_ASSIGN_OR_RETURN(Rows r, c.QueryRow("SELECT COALESCE(MAX(rowid), 0) FROM raw_envelopes"));
  return r.Int(0);
}

// Rows not read yet (type still empty) are left out: until the envelope
// opens, nothing but the sender's claim says what it is. The triggers of
// the log keep the mark as rows are written; a chat never logged has none.
Result<storage::LogMark> Store::ChatLogMark(const std::string& chatID) {
  VOX_ASSIGN_OR_RETURN(ConnRef c, conn());
  VOX_ASSIGN_OR_RETURN(
      Rows r, c.QueryRow("SELECT history, history_ts FROM chat_marks WHERE chat_id = ?", {chatID}));
  if (!r.found()) return storage::LogMark{};
  return storage::LogMark{r.Int(0), r.Int(1)};
}

Result<std::vector<storage::MembershipEnvelope>> Store::MembershipEnvelopes(
    const std::string& chatID) {
  VOX_ASSIGN_OR_RETURN(ConnRef c, conn());
  VOX_ASSIGN_OR_RETURN(
      Rows r, c.Query("SELECT COALESCE(event_type, ''), envelope FROM raw_envelopes "
                       "WHERE chat_id = ? AND " VOX_HISTORY
                       " AND event_type IN ('G', 'J', 'L', 'R', 'I', 'K', 'AC', 'CM')"
                       " ORDER BY ts, rowid",
                       {chatID}));
  std::vector<storage::MembershipEnvelope> out;
  while (true) {
    VOX_ASSIGN_OR_RETURN(bool more, r.Next());
    if (!more) return out;
    out.push_back({r.Text(0), r.Text(1)});
  }
}

// ---- Quarantine rows

Error Store::HoldEnvelope(const storage::QuarantineEntry& entry) {
  storage::Time receivedAt = entry.ReceivedAt;
  if (storage::IsZero(receivedAt)) receivedAt = std::chrono::system_clock::now();
  int64_t tried = storage::IsZero(entry.LastTriedAt) ? 0 : storage::UnixMilli(entry.LastTriedAt);
  VOX_ASSIGN_OR_RETURN(ConnRef c, conn());
  // A repeat in the chat only takes the new reason, and type and sender
  // when it knows them: the first arrival and the attempts made stay.
  // Another chat's entry under the id is a row of its own.
  return c
      ->Exec("INSERT INTO quarantine (" VOX_QUARANTINE_COLUMNS
             ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
             "ON CONFLICT(chat_id, envelope_id) DO UPDATE SET reason = excluded.reason, "
             "event_type = COALESCE(NULLIF(excluded.event_type, ''), event_type), "
             "sender_did = COALESCE(NULLIF(excluded.sender_did, ''), sender_did)",
             {entry.EnvelopeID, entry.ChatID, entry.TS, entry.JSON, entry.EventType,
              entry.SenderDID, entry.Reason, storage::UnixMilli(receivedAt), entry.Attempts, tried})
      .error();
}

Result<std::vector<storage::QuarantineEntry>> Store::ListQuarantine(const std::string& chatID) {
  VOX_ASSIGN_OR_RETURN(ConnRef c, conn());
  VOX_ASSIGN_OR_RETURN(Rows r, c.Query("SELECT " VOX_QUARANTINE_COLUMNS
                                        " FROM quarantine WHERE chat_id = ? ORDER BY ts, rowid",
                                        {chatID}));
  return CollectQuarantine(r);
}

Result<storage::StringList> Store::QuarantineChats() {
  VOX_ASSIGN_OR_RETURN(ConnRef c, conn());
  VOX_ASSIGN_OR_RETURN(Rows r, c.Query("SELECT DISTINCT chat_id FROM quarantine"));
  storage::StringList out;
  while (true) {
    VOX_ASSIGN_OR_RETURN(bool more, r.Next());
    if (!more) return out;
    out.push_back(r.Text(0));
  }
}

// The sender filter of CountQuarantine and OldestQuarantine: an empty chat
// takes every entry whatever the sender; a chat takes its entries, from the
// sender only when one is named.
#define VOX_QUARANTINE_FILTER "(?1 = '' OR (chat_id = ?1 AND (?2 = '' OR sender_did = ?2)))"

Result<int64_t> Store::CountQuarantine(const std::string& chatID, const std::string& senderDID) {
  VOX_ASSIGN_OR_RETURN(ConnRef c, conn());
  VOX_ASSIGN_OR_RETURN(Rows r, c.QueryRow("SELECT COUNT(*) FROM quarantine WHERE " VOX_QUARANTINE_FILTER,
                                           {chatID, senderDID}));
  return r.Int(0);
}

Result<std::vector<storage::QuarantineEntry>> Store::OldestQuarantine(const std::string& chatID,
                                                                      const std::string& senderDID,
                                                                      int limit) {
  if (limit < 1) return std::vector<storage::QuarantineEntry>();
  VOX_ASSIGN_OR_RETURN(ConnRef c, conn());
  VOX_ASSIGN_OR_RETURN(Rows r, c.Query("SELECT " VOX_QUARANTINE_COLUMNS
                                        " FROM quarantine WHERE " VOX_QUARANTINE_FILTER
                                        " ORDER BY received_at, envelope_id LIMIT ?3",
                                        {chatID, senderDID, limit}));
  return CollectQuarantine(r);
}

Result<bool> Store::DropQuarantine(const std::string& chatID, const std::string& envelopeID) {
  VOX_ASSIGN_OR_RETURN(ConnRef c, conn());
  VOX_ASSIGN_OR_RETURN(int64_t n, c->Exec("DELETE FROM quarantine WHERE chat_id = ? AND envelope_id = ?",
                                          {chatID, envelopeID}));
  return n > 0;
}

Error Store::NoteQuarantineAttempt(const std::string& chatID, const std::string& envelopeID,
                                   storage::Time at) {
  VOX_ASSIGN_OR_RETURN(ConnRef c, conn());
  return c
      ->Exec("UPDATE quarantine SET attempts = attempts + 1, last_tried_at = ? "
             "WHERE chat_id = ? AND envelope_id = ?",
             {storage::UnixMilli(at), chatID, envelopeID})
      .error();
}

}  // namespace vox::sqlitestore
