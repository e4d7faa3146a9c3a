// Collection rows: declarations, accepted state records and current values.
// Times (ts) are Unix microseconds. Rows are stored as they are given; the
// sealed store above does not seal them.
#include <algorithm>
#include <set>
#include <tuple>

#include "sqlitestore/store.h"

namespace vox::sqlitestore {

using storage::CollectionDeclaration;
using storage::CollectionRecord;
using storage::CollectionValue;

namespace {

// The order is fixed by scanRecord, which reads by position. A column added or moved here must be
// changed there, in kHeadCols and in the set-aside queries that spell out their own list.
constexpr std::string_view kRecordCols =
    "chat_id, id, owner, name, rkey, chunk, ts, author, envelope, vrank";

// The same columns with an empty envelope, for reads that never serve it.
constexpr std::string_view kHeadCols =
    "chat_id, id, owner, name, rkey, chunk, ts, author, '', vrank";

// Expects exactly the ten columns of kRecordCols in that order, 5 and 6 being the integers chunk
// and ts. Queries that lack a value select '' in its place to keep the positions.
CollectionRecord scanRecord(const Rows& r) {
  return {r.Text(0), r.Text(1), r.Text(2), r.Text(3), r.Text(4),
          r.Int(5),  r.Int(6),  r.Text(7), r.Text(8), r.Text(9)};
}

// Runs one record query and appends its rows; the query's failure is
// wrapped, a failing walk comes back as SQLite reports it.
Error appendRecords(Conn& c, std::string_view sql, const Args& args,
                    std::vector<CollectionRecord>& out) {
  // Rows are added to whatever out already holds, which lets callers gather several queries into
  // one list. If the walk fails midway, the rows read before it stay in out, so callers return the
  // error and drop the list.
  auto rows = c.Query(sql, args);
  if (!rows.ok()) return Errorf("sqlitestore: записи коллекции: %w", rows.error());
  for (;;) {
    VOX_ASSIGN_OR_RETURN(bool more, rows->Next());
    if (!more) return {};
    out.push_back(scanRecord(*rows));
  }
}

// The records of collection_records matching where (with its arguments),
// by time stamp, then id, in the columns given.
Result<std::vector<CollectionRecord>> recordsWhere(Store& s, std::string_view cols,
                                                   std::string_view where, const Args& args) {
  // The where text is pasted into the statement, so it must be fixed text with placeholders;
  // values from callers go through args only. Ordering by id after ts gives records of the same
  // microsecond a stable order.
  std::vector<CollectionRecord> out;
  auto c = s.conn();
  if (!c.ok()) return Errorf("sqlitestore: записи коллекции: %w", c.error());
  VOX_RETURN_IF_ERROR(appendRecords(**c,
                                    "SELECT " + std::string(cols) +
                                        " FROM collection_records WHERE " + std::string(where) +
                                        " ORDER BY ts, id",
                                    args, out));
  return out;
}

}  // namespace

// Storing an id the chat already has succeeds without changing anything, even if the new
// declaration text differs. The caller gets no sign of which of the two happened.
Error Store::PutCollectionDeclaration(const CollectionDeclaration& d) {
  auto c = conn();
  if (!c.ok()) return Errorf("sqlitestore: объявление коллекции: %w", c.error());
  // The first declaration of an id stays.
  auto r = (*c)->Exec(
      "INSERT INTO collection_declarations (id, chat_id, owner, name, declaration) "
      "VALUES (?, ?, ?, ?, ?) ON CONFLICT(chat_id, id) DO NOTHING",
      {d.ID, d.ChatID, d.Owner, d.Name, d.Declaration});
  if (!r.ok()) return Errorf("sqlitestore: объявление коллекции: %w", r.error());
  return {};
}

// An empty list returns before a connection is asked for. An id with no row is no error, and a
// failure stops the loop without undoing the ids deleted before it.
Error Store::DeleteCollectionDeclarations(const std::string& chatID,
                                          const storage::StringList& ids) {
  if (ids.empty()) return {};
  auto c = conn();
  if (!c.ok()) return Errorf("sqlitestore: снятие объявлений коллекций: %w", c.error());
  for (const auto& id : ids) {
    auto r = (*c)->Exec("DELETE FROM collection_declarations WHERE chat_id = ? AND id = ?",
                        {chatID, id});
    if (!r.ok()) return Errorf("sqlitestore: снятие объявлений коллекций: %w", r.error());
  }
  return {};
}

// Rows come back ordered by id, not by when they were stored. The braces fill
// CollectionDeclaration by position, so the selected columns must follow the order of its fields.
Result<std::vector<CollectionDeclaration>> Store::CollectionDeclarations(
    const std::string& chatID) {
  std::vector<CollectionDeclaration> out;
  auto c = conn();
  if (!c.ok()) return Errorf("sqlitestore: объявления коллекций: %w", c.error());
  auto rows = c->Query(
      "SELECT chat_id, id, owner, name, declaration FROM collection_declarations "
      "WHERE chat_id = ? ORDER BY id",
      {chatID});
  if (!rows.ok()) return Errorf("sqlitestore: объявления коллекций: %w", rows.error());
  for (;;) {
    VOX_ASSIGN_OR_RETURN(bool more, rows->Next());
    if (!more) return out;
    out.push_back({rows->Text(0), rows->Text(1), rows->Text(2), rows->Text(3), rows->Text(4)});
  }
}

Error Store::PutCollectionRecord(const CollectionRecord& rec) {
  auto c = conn();
  if (!c.ok()) return Errorf("sqlitestore: запись коллекции: %w", c.error());
  // A rewrite moves the record between partitions (or out of waiting): only
  // chunk, envelope and rank change, the rest stays as first stored. A row of the
  // id that names another collection, key, author or time is never written
  // over: ids are chosen by senders.
  auto r = (*c)->Exec(
      "INSERT INTO collection_records (chat_id, id, owner, name, rkey, chunk, ts, author, envelope, "
      "vrank) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT(chat_id, id) DO UPDATE SET chunk = excluded.chunk, envelope = excluded.envelope, "
      "vrank = excluded.vrank "
      "WHERE owner = excluded.owner AND name = excluded.name AND rkey = excluded.rkey "
      "AND author = excluded.author AND ts = excluded.ts",
      {rec.ChatID, rec.ID, rec.Owner, rec.Name, rec.Key, rec.Chunk, rec.TS, rec.Author,
       rec.Envelope, rec.Rank});
  if (!r.ok()) return Errorf("sqlitestore: запись коллекции: %w", r.error());
  // When the id exists but one of the five compared columns differs, the update's WHERE is false
  // and no row changes. That zero count is the only sign of the clash. For example, id r1 stored
  // under key "a" and sent again under key "b" ends here, while r1 sent again unchanged still
  // counts as one row and succeeds.
  if (*r == 0) {
    return Errorf("sqlitestore: запись коллекции %s уже хранится с другим ключом", rec.ID);
  }
  return {};
}

// Removes the rows for good, with no copy kept; SetAsideCollectionRecords is the way to take
// records out of the collection and still be able to read them.
Error Store::DeleteCollectionRecords(const std::string& chatID, const storage::StringList& ids) {
  if (ids.empty()) return {};
  auto c = conn();
  if (!c.ok()) return Errorf("sqlitestore: удаление записи коллекции: %w", c.error());
  for (const auto& id : ids) {
    auto r = (*c)->Exec("DELETE FROM collection_records WHERE chat_id = ? AND id = ?",
                        {chatID, id});
    if (!r.ok()) return Errorf("sqlitestore: удаление записи коллекции: %w", r.error());
  }
  return {};
}

// There is no filter on chunk, so records still waiting (chunk -1) are in the result along with
// the placed ones, envelopes included.
Result<std::vector<CollectionRecord>> Store::CollectionRecords(const std::string& chatID,
                                                               const std::string& owner,
                                                               const std::string& name) {
  return recordsWhere(*this, kRecordCols, "chat_id = ? AND owner = ? AND name = ?",
                      {chatID, owner, name});
}

// Mixes the records of all the chat's collections in one list by time; owner and name in each
// record tell them apart.
Result<std::vector<CollectionRecord>> Store::ChatCollectionRecords(const std::string& chatID) {
  return recordsWhere(*this, kRecordCols, "chat_id = ?", {chatID});
}

Result<std::vector<CollectionRecord>> Store::CollectionRecordsByIDs(const std::string& chatID,
                                                                    const storage::StringList& ids) {
  std::vector<CollectionRecord> out;
  if (ids.empty()) return out;
  auto c = conn();
  if (!c.ok()) return Errorf("sqlitestore: записи коллекции: %w", c.error());
  // One lookup per id keeps the caller's order, repeats included.
  const std::string sql = std::string("SELECT ") + std::string(kRecordCols) +
                          " FROM collection_records WHERE chat_id = ? AND id = ?";
  // An id with no row adds nothing, so the result can be shorter than ids and must be matched by
  // ID, not by position: {"x", "none", "x"} gives two entries, both x.
  for (const auto& id : ids) {
    VOX_RETURN_IF_ERROR(appendRecords(**c, sql, {chatID, id}, out));
  }
  return out;
}

// Replaces the current value of the key without comparing times: a value with an older ts
// overwrites a newer one. Which record wins has to be settled before the call.
Error Store::PutCollectionValue(const CollectionValue& v) {
  auto c = conn();
  if (!c.ok()) return Errorf("sqlitestore: значение коллекции: %w", c.error());
  auto r = (*c)->Exec(
      "INSERT INTO collection_values (chat_id, owner, name, vkey, pointer, state, ts, author, "
      "record_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT(chat_id, owner, name, vkey) DO UPDATE SET pointer = excluded.pointer, "
      "state = excluded.state, ts = excluded.ts, author = excluded.author, "
      "record_id = excluded.record_id",
      {v.ChatID, v.Owner, v.Name, v.Key, v.Pointer, v.State, v.TS, v.Author, v.RecordID});
  if (!r.ok()) return Errorf("sqlitestore: значение коллекции: %w", r.error());
  return {};
}

// Succeeds as well when the key has no value. The records behind the value are in another table
// and stay.
Error Store::DeleteCollectionValue(const std::string& chatID, const std::string& owner,
                                   const std::string& name, const std::string& key) {
  auto c = conn();
  if (!c.ok()) return Errorf("sqlitestore: снятие значения коллекции: %w", c.error());
  auto r = (*c)->Exec(
      "DELETE FROM collection_values WHERE chat_id = ? AND owner = ? AND name = ? AND vkey = ?",
      {chatID, owner, name, key});
  if (!r.ok()) return Errorf("sqlitestore: снятие значения коллекции: %w", r.error());
  return {};
}

// A collection without values gives an empty list, not an error. Values are ordered by vkey.
Result<std::vector<CollectionValue>> Store::CollectionValues(const std::string& chatID,
                                                             const std::string& owner,
                                                             const std::string& name) {
  std::vector<CollectionValue> out;
  auto c = conn();
  if (!c.ok()) return Errorf("sqlitestore: значения коллекции: %w", c.error());
  auto rows = c->Query(
      "SELECT chat_id, owner, name, vkey, pointer, state, ts, author, record_id "
      "FROM collection_values WHERE chat_id = ? AND owner = ? AND name = ? ORDER BY vkey",
      {chatID, owner, name});
  if (!rows.ok()) return Errorf("sqlitestore: значения коллекции: %w", rows.error());
  for (;;) {
    VOX_ASSIGN_OR_RETURN(bool more, rows->Next());
    if (!more) return out;
    out.push_back({rows->Text(0), rows->Text(1), rows->Text(2), rows->Text(3), rows->Text(4),
                   rows->Text(5), rows->Int(6), rows->Text(7), rows->Text(8)});
  }
}

// The cut is strict: with ts 100, a value of time 99 goes and one of time 100 stays. Records are
// not touched; DeleteCollectionSetAside-style cuts on the other table have their own method.
Error Store::DeleteCollectionValuesBefore(const std::string& chatID, const std::string& owner,
                                          const std::string& name, int64_t ts) {
  auto c = conn();
  if (!c.ok()) return Errorf("sqlitestore: отсечка значений коллекции: %w", c.error());
  auto r = (*c)->Exec(
      "DELETE FROM collection_values WHERE chat_id = ? AND owner = ? AND name = ? AND ts < ?",
      {chatID, owner, name, ts});
  if (!r.ok()) return Errorf("sqlitestore: отсечка значений коллекции: %w", r.error());
  return {};
}

// Gives heads: Envelope is empty though the stored one may not be. Such a record must not go back
// through PutCollectionRecord, which would write the empty envelope over the stored one. Waiting
// records of the key are included.
Result<std::vector<CollectionRecord>> Store::CollectionKeyRecords(const std::string& chatID,
                                                                  const std::string& owner,
                                                                  const std::string& name,
                                                                  const std::string& key) {
  return recordsWhere(*this, kHeadCols, "chat_id = ? AND owner = ? AND name = ? AND rkey = ?",
                      {chatID, owner, name, key});
}

// Passing -1 as chunk gives the collection's waiting records, the same mark
// TrimWaitingCollectionRecords selects by. Envelopes are empty here as well.
Result<std::vector<CollectionRecord>> Store::CollectionChunkRecords(const std::string& chatID,
                                                                    const std::string& owner,
                                                                    const std::string& name,
                                                                    int64_t chunk) {
  return recordsWhere(*this, kHeadCols, "chat_id = ? AND owner = ? AND name = ? AND chunk = ?",
                      {chatID, owner, name, chunk});
}

// The rows and order of ChatCollectionRecords, without loading envelopes.
Result<std::vector<CollectionRecord>> Store::ChatCollectionRecordHeads(const std::string& chatID) {
  return recordsWhere(*this, kHeadCols, "chat_id = ?", {chatID});
}

// Has three outcomes: an error when the query fails, an empty optional when the key has no value,
// and the value itself. Callers must check the result before looking into the optional.
Result<std::optional<CollectionValue>> Store::GetCollectionValue(const std::string& chatID,
                                                                 const std::string& owner,
                                                                 const std::string& name,
                                                                 const std::string& key) {
  auto c = conn();
  if (!c.ok()) return Errorf("sqlitestore: значение коллекции: %w", c.error());
  auto row = c->QueryRow(
      "SELECT chat_id, owner, name, vkey, pointer, state, ts, author, record_id "
      "FROM collection_values WHERE chat_id = ? AND owner = ? AND name = ? AND vkey = ?",
      {chatID, owner, name, key});
  if (!row.ok()) return Errorf("sqlitestore: значение коллекции: %w", row.error());
  if (!row->found()) return std::optional<CollectionValue>();
  return std::optional<CollectionValue>(CollectionValue{
      row->Text(0), row->Text(1), row->Text(2), row->Text(3), row->Text(4), row->Text(5),
      row->Int(6), row->Text(7), row->Text(8)});
}

Result<std::pair<int64_t, std::string>> Store::CollectionDeclarationsMark(
    const std::string& chatID) {
  auto c = conn();
  if (!c.ok()) return Errorf("sqlitestore: объявления коллекций: %w", c.error());
  // An aggregate without GROUP BY gives one row even when nothing matches, so no check for a found
  // row is needed. MAX over no rows is NULL, which COALESCE turns into empty text: a chat without
  // declarations yields (0, "").
  auto row = c->QueryRow(
      "SELECT COUNT(*), COALESCE(MAX(id), '') FROM collection_declarations WHERE chat_id = ?",
      {chatID});
  if (!row.ok()) return Errorf("sqlitestore: объявления коллекций: %w", row.error());
  return std::make_pair(row->Int(0), row->Text(1));
}

// Moves records out of collection_records into collection_set_aside, then trims each key touched
// to its newest keepPerKey rows there. The result counts only the rows trimmed away, not those
// moved. A failure returns at once, and nothing here undoes the ids already moved.
Result<int64_t> Store::SetAsideCollectionRecords(const std::string& chatID,
                                                 const storage::StringList& ids,
                                                 int64_t keepPerKey) {
  if (ids.empty()) return int64_t{0};
  auto c = conn();
  if (!c.ok()) return Errorf("sqlitestore: записи коллекции в сторону: %w", c.error());
  // Gathers the keys of the moved records without repeats, so a key with many moved records is
  // trimmed once, after all of them have arrived.
  std::set<std::tuple<std::string, std::string, std::string>> keys;
  for (const auto& id : ids) {
    auto row = c->QueryRow(
        "SELECT owner, name, rkey FROM collection_records WHERE chat_id = ? AND id = ?",
        {chatID, id});
    if (!row.ok()) return Errorf("sqlitestore: записи коллекции в сторону: %w", row.error());
    // An id with no live record is passed over, and its key is not trimmed on its account. This
    // also makes a repeated id in the list harmless: the second time its row is already gone.
    if (!row->found()) continue;
    keys.emplace(row->Text(0), row->Text(1), row->Text(2));
    // An id kept aside before is the same record when it names the same
    // collection, key, author and time (taken back into its chunk and
    // superseded again), and is updated; under another, it is somebody
    // else's (ids are chosen by senders): the row kept stays, this one
    // goes.
    auto moved = (*c)->Exec(
        "INSERT INTO collection_set_aside "
        "(chat_id, id, owner, name, rkey, chunk, ts, author, envelope) "
        "SELECT chat_id, id, owner, name, rkey, chunk, ts, author, envelope "
        "FROM collection_records WHERE chat_id = ? AND id = ? AND true "
        "ON CONFLICT(chat_id, id) DO UPDATE SET chunk = excluded.chunk, "
        "envelope = excluded.envelope "
        "WHERE owner = excluded.owner AND name = excluded.name AND rkey = excluded.rkey "
        "AND author = excluded.author AND ts = excluded.ts",
        {chatID, id});
    if (!moved.ok()) return Errorf("sqlitestore: записи коллекции в сторону: %w", moved.error());
    // Comes after the copy, which reads this very row. It runs whether or not the copy changed
    // anything, so a record whose id is held aside by a different one leaves the live table too.
    auto gone = (*c)->Exec("DELETE FROM collection_records WHERE chat_id = ? AND id = ?",
                           {chatID, id});
    if (!gone.ok()) return Errorf("sqlitestore: записи коллекции в сторону: %w", gone.error());
  }
  int64_t trimmed = 0;
  // Keeps the newest rows by ts, then id. With keepPerKey 2 and times 10, 20 and 30 under one key,
  // the row of time 10 goes and trimmed grows by 1. The limit is raised to at least 0 because
  // SQLite takes a negative LIMIT as no limit, which would keep every row instead of none.
  for (const auto& [owner, name, key] : keys) {
    auto r = (*c)->Exec(
        "DELETE FROM collection_set_aside WHERE chat_id = ?1 AND owner = ?2 AND name = ?3 "
        "AND rkey = ?4 AND id NOT IN (SELECT id FROM collection_set_aside WHERE chat_id = ?1 "
        "AND owner = ?2 AND name = ?3 AND rkey = ?4 ORDER BY ts DESC, id DESC LIMIT ?5)",
        {chatID, owner, name, key, std::max<int64_t>(keepPerKey, 0)});
    if (!r.ok()) return Errorf("sqlitestore: записи коллекции в сторону: %w", r.error());
    trimmed += static_cast<int64_t>(*r);
  }
  return trimmed;
}

// Envelopes are returned, but Rank is always empty, since the move aside does not copy vrank. A
// record put back with PutCollectionRecord needs its rank set again first, or an empty one is
// stored.
Result<std::vector<CollectionRecord>> Store::SetAsideCollectionKeyRecords(
    const std::string& chatID, const std::string& owner, const std::string& name,
    const std::string& key) {
  std::vector<CollectionRecord> out;
  auto c = conn();
  if (!c.ok()) return Errorf("sqlitestore: записи коллекции в стороне: %w", c.error());
  VOX_RETURN_IF_ERROR(appendRecords(
      **c,
      "SELECT chat_id, id, owner, name, rkey, chunk, ts, author, envelope, '' "
      "FROM collection_set_aside WHERE chat_id = ? AND owner = ? AND name = ? AND rkey = ? "
      "ORDER BY ts, id",
      {chatID, owner, name, key}, out));
  return out;
}

Result<std::vector<CollectionRecord>> Store::SetAsideCollectionRecordsByIDs(
    const std::string& chatID, const storage::StringList& ids) {
  std::vector<CollectionRecord> out;
  if (ids.empty()) return out;
  auto c = conn();
  if (!c.ok()) return Errorf("sqlitestore: записи коллекции в стороне: %w", c.error());
  // Works like CollectionRecordsByIDs in order, repeats and skipped ids, but both Envelope and
  // Rank come back empty; SetAsideCollectionKeyRecords is the read that serves the envelopes.
  for (const auto& id : ids) {
    VOX_RETURN_IF_ERROR(appendRecords(
        **c,
        "SELECT chat_id, id, owner, name, rkey, chunk, ts, author, '', '' "
        "FROM collection_set_aside WHERE chat_id = ? AND id = ?",
        {chatID, id}, out));
  }
  return out;
}

// Touches only the rows set aside: a live record with the same id stays in collection_records.
Error Store::DeleteSetAsideCollectionRecords(const std::string& chatID,
                                             const storage::StringList& ids) {
  if (ids.empty()) return {};
  auto c = conn();
  if (!c.ok()) return Errorf("sqlitestore: записи коллекции в стороне: %w", c.error());
  for (const auto& id : ids) {
    auto r = (*c)->Exec("DELETE FROM collection_set_aside WHERE chat_id = ? AND id = ?",
                        {chatID, id});
    if (!r.ok()) return Errorf("sqlitestore: записи коллекции в стороне: %w", r.error());
  }
  return {};
}

// Recomputes the chunk of every set-aside record of one collection from its time stamp; chunkOf
// receives ts in Unix microseconds. Only chunk changes. If an update fails, the rows before it
// already have their new chunk.
Error Store::RechunkSetAsideCollectionRecords(const std::string& chatID,
                                              const std::string& owner, const std::string& name,
                                              const std::function<int64_t(int64_t)>& chunkOf) {
  auto c = conn();
  if (!c.ok()) return Errorf("sqlitestore: записи коллекции в стороне: %w", c.error());
  std::vector<std::pair<std::string, int64_t>> rows;
  {
    // The ids are read in full, and the query ends with this block, before the first update.
    // Updating rows of a table while a SELECT still walks it leaves open in SQLite whether a
    // changed row turns up again.
    auto q = (*c)->Query(
        "SELECT id, ts FROM collection_set_aside WHERE chat_id = ? AND owner = ? AND name = ?",
        {chatID, owner, name});
    if (!q.ok()) return Errorf("sqlitestore: записи коллекции в стороне: %w", q.error());
    for (;;) {
      VOX_ASSIGN_OR_RETURN(bool more, q->Next());
      if (!more) break;
      rows.emplace_back(q->Text(0), q->Int(1));
    }
  }
  for (const auto& [id, ts] : rows) {
    auto r = (*c)->Exec("UPDATE collection_set_aside SET chunk = ? WHERE chat_id = ? AND id = ?",
                        {chunkOf(ts), chatID, id});
    if (!r.ok()) return Errorf("sqlitestore: записи коллекции в стороне: %w", r.error());
  }
  return {};
}

// The same strict cut by time as DeleteCollectionValuesBefore, applied to the records set aside; a
// record of exactly ts stays.
Error Store::DeleteSetAsideCollectionRecordsBefore(const std::string& chatID,
                                                   const std::string& owner,
                                                   const std::string& name, int64_t ts) {
  auto c = conn();
  if (!c.ok()) return Errorf("sqlitestore: записи коллекции в стороне: %w", c.error());
  auto r = (*c)->Exec(
      "DELETE FROM collection_set_aside WHERE chat_id = ? AND owner = ? AND name = ? AND ts < ?",
      {chatID, owner, name, ts});
  if (!r.ok()) return Errorf("sqlitestore: записи коллекции в стороне: %w", r.error());
  return {};
}

// Bounds how many envelope bytes one author can have waiting in a chat, over all collections
// together. Returns the number of rows deleted and the bytes still held. Nothing is deleted until
// the total passes bound; then it is cut down to at most keep, so a keep below bound leaves room
// before the next cut.
Result<std::pair<int64_t, int64_t>> Store::TrimWaitingCollectionRecords(
    const std::string& chatID, const std::string& author, int64_t bound, int64_t keep) {
  auto c = conn();
  if (!c.ok()) return Errorf("sqlitestore: ожидающие записи коллекции: %w", c.error());
  auto bytes = [&]() -> Result<int64_t> {
    // The cast makes LENGTH count bytes; on text it would count characters, and Cyrillic would
    // weigh half of what it takes in UTF-8. The delete below must measure the same way, or the two
    // sums would disagree.
    auto row = c->QueryRow(
        "SELECT COALESCE(SUM(LENGTH(CAST(envelope AS BLOB))), 0) FROM collection_records "
        "WHERE chat_id = ? AND author = ? AND chunk = -1",
        {chatID, author});
    if (!row.ok()) return Errorf("sqlitestore: ожидающие записи коллекции: %w", row.error());
    return row->Int(0);
  };
  VOX_ASSIGN_OR_RETURN(int64_t held, bytes());
  // A total exactly at bound is still allowed.
  if (held <= bound) return std::make_pair(int64_t{0}, held);
  // The waiting index walks the author's rows newest first, summing as it
  // goes; the rows past keep bytes go.
  auto r = (*c)->Exec(
      "DELETE FROM collection_records WHERE chat_id = ?1 AND chunk = -1 AND author = ?2 AND id IN "
      "(SELECT id FROM (SELECT id, SUM(LENGTH(CAST(envelope AS BLOB))) OVER "
      "(ORDER BY ts DESC, id DESC ROWS UNBOUNDED PRECEDING) AS held FROM collection_records "
      "WHERE chat_id = ?1 AND author = ?2 AND chunk = -1) WHERE held > ?3)",
      {chatID, author, keep});
  if (!r.ok()) return Errorf("sqlitestore: ожидающие записи коллекции: %w", r.error());
  // Measured again after the delete, because the rows that remain may add up to less than keep.
  VOX_ASSIGN_OR_RETURN(int64_t left, bytes());
  return std::make_pair(static_cast<int64_t>(*r), left);
}

}  // namespace vox::sqlitestore
