// Turning sealing on over a database written in clear. SealExisting alone
// leaves timeline payloads, chat-list rows, pending sends, collection states,
// collection record ranks and search terms
// readable until they happen to be written again, and SQLite keeps old row
// images in free pages and in the write-ahead log. This run seals those rows
// in place, turns the terms into fingerprints and then rewrites the file, so
// nothing readable stays behind.
//
// A run that stops midway (an error, a crash) leaves rows in clear, so it is
// marked in the configuration table before its first write and the mark goes
// only once the file is rewritten; Wrap finishes a marked run. Sealing a
// value is safe to repeat (a sealed value is left alone), fingerprinting a
// term is not: all terms turn in one transaction that also records, in the
// mark, that they did.
#include <utility>

#include "base/format.h"
#include "seal/sealed_store.h"
#include "sqlitestore/store.h"

namespace vox::seal {

namespace {

using sqlitestore::Args;
using sqlitestore::Conn;
using sqlitestore::Tx;

// Rows read and rewritten per transaction, so that a large timeline neither
// sits in memory at once nor holds the write lock for long.
constexpr int kConvertPage = 500;

// One table's sealed columns: which to seal and how a row is read and
// rewritten. Every rewrite compares the old values, so that a row written
// anew meanwhile (sealed already) is left as it is.
struct Table {
  const char* select;   // rowid, key columns..., sealed columns...; "rowid > ?" and LIMIT ?
  const char* update;   // SET sealed columns WHERE key columns AND old sealed columns
  int keys;             // number of key columns
  int sealed;           // number of sealed columns
  bool emptyStaysLast;  // the last sealed column stays empty when empty
  const char* what;     // for errors
};

constexpr Table kTables[] = {
    {"SELECT rowid, chat_id, event_id, payload FROM timeline_events WHERE rowid > ? "
     "ORDER BY rowid LIMIT ?",
     "UPDATE timeline_events SET payload = ? WHERE chat_id = ? AND event_id = ? AND payload = ?", 2,
     1, false, "строки ленты"},
    {"SELECT rowid, chat_id, last_text, last_author, last_item FROM chat_state WHERE rowid > ? "
     "ORDER BY rowid LIMIT ?",
     "UPDATE chat_state SET last_text = ?, last_author = ?, last_item = ? WHERE chat_id = ? "
     "AND last_text = ? AND last_author = ? AND last_item = ?",
     1, 3, true, "строки списка"},
    {"SELECT rowid, id, text, payload FROM pending_sends WHERE rowid > ? ORDER BY rowid LIMIT ?",
     "UPDATE pending_sends SET text = ?, payload = ? WHERE id = ? AND text = ? AND payload = ?", 1,
     2, false, "отложенные отправки"},
    {"SELECT rowid, chat_id, owner, name, vkey, state FROM collection_values WHERE rowid > ? "
     "ORDER BY rowid LIMIT ?",
     "UPDATE collection_values SET state = ? WHERE chat_id = ? AND owner = ? AND name = ? AND "
     "vkey = ? AND state = ?",
     4, 1, true, "значения коллекций"},
    // Only ranks proper: the marker of none and the empty rank of older
    // rows stay as they are (and so are never read here).
    {"SELECT rowid, chat_id, id, vrank FROM collection_records WHERE rowid > ? "
     "AND vrank NOT IN ('', '-') ORDER BY rowid LIMIT ?",
     "UPDATE collection_records SET vrank = ? WHERE chat_id = ? AND id = ? AND vrank = ?", 2, 1,
     false, "ранги записей коллекций"},
};

struct Row {
  std::vector<std::string> keys;
  std::vector<std::string> values;
};

bool needsSeal(const Table& t, const Row& r) {
  for (int i = 0; i < t.sealed; ++i) {
    const std::string& v = r.values[i];
    if (t.emptyStaysLast && i == t.sealed - 1 && v.empty()) continue;
    if (!IsSealed(v)) return true;
  }
  return false;
}

Error sealTable(Conn& c, const Key& key, const Table& t, int64_t& converted) {
  int64_t after = 0;
  while (true) {
    std::vector<Row> page;
    {
      auto rows = c.Query(t.select, {after, kConvertPage});
      if (!rows.ok()) return Errorf("seal: чтение: %s: %w", t.what, rows.error());
      while (true) {
        auto more = rows->Next();
        if (!more.ok()) return Errorf("seal: чтение: %s: %w", t.what, more.error());
        if (!*more) break;
        after = rows->Int(0);
        Row r;
        for (int i = 0; i < t.keys; ++i) r.keys.push_back(rows->Text(1 + i));
        for (int i = 0; i < t.sealed; ++i) r.values.push_back(rows->Text(1 + t.keys + i));
        page.push_back(std::move(r));
      }
    }
    if (page.empty()) return {};
    Tx tx(c);
    if (Error err = tx.Begin()) return Errorf("seal: запись: %s: %w", t.what, err);
    int64_t done = 0;
    for (const Row& r : page) {
      if (!needsSeal(t, r)) continue;
      Args args;
      for (int i = 0; i < t.sealed; ++i) {
        const std::string& v = r.values[i];
        if (IsSealed(v) || (t.emptyStaysLast && i == t.sealed - 1 && v.empty())) {
          args.emplace_back(v);
          continue;
        }
        auto sealed = key.Seal(v);
        if (!sealed.ok()) return Errorf("seal: %s %s: %w", t.what, r.keys.back(), sealed.error());
        args.emplace_back(std::move(sealed).value());
      }
      for (const auto& k : r.keys) args.emplace_back(k);
      for (const auto& v : r.values) args.emplace_back(v);
      auto n = c.Exec(t.update, args);
      if (!n.ok()) return Errorf("seal: запись: %s %s: %w", t.what, r.keys.back(), n.error());
      done += *n;
    }
    if (Error err = tx.Commit()) return Errorf("seal: запись: %s: %w", t.what, err);
    converted += done;
  }
}

// Every search term written in clear becomes its fingerprint, and the mark
// says so, in one transaction: a repeat must not fingerprint a fingerprint.
Error fingerprintTerms(Conn& c, const Key& key, int64_t& converted) {
  Tx tx(c);
  if (Error err = tx.Begin()) return Errorf("seal: запись: слова поиска: %w", err);
  int64_t after = 0;
  int64_t done = 0;
  while (true) {
    std::vector<std::pair<int64_t, std::string>> page;
    {
      auto rows = c.Query(
          "SELECT rowid, term FROM timeline_terms WHERE rowid > ? ORDER BY rowid LIMIT ?",
          {after, kConvertPage});
      if (!rows.ok()) return Errorf("seal: чтение: слова поиска: %w", rows.error());
      while (true) {
        auto more = rows->Next();
        if (!more.ok()) return Errorf("seal: чтение: слова поиска: %w", more.error());
        if (!*more) break;
        after = rows->Int(0);
        page.emplace_back(after, rows->Text(1));
      }
    }
    if (page.empty()) break;
    for (const auto& [rowid, term] : page) {
      // The same fingerprint already there for that line and event is the
      // same row: the clear one gives way.
      auto n = c.Exec("UPDATE OR REPLACE timeline_terms SET term = ? WHERE rowid = ?",
                      {TermFingerprint(key, term), rowid});
      if (!n.ok()) return Errorf("seal: запись: слова поиска: %w", n.error());
      done += *n;
    }
  }
  auto mark = c.Exec(
      "INSERT INTO config (key, value) VALUES (?, ?) "
      "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
      {std::string(kConversionMark), std::string(kConversionTermsDone)});
  if (!mark.ok()) return Errorf("seal: отметка запечатывания: %w", mark.error());
  if (Error err = tx.Commit()) return Errorf("seal: запись: слова поиска: %w", err);
  converted += done;
  return {};
}

}  // namespace

Error Store::sealRowsWrittenBefore(bool termsDone, int64_t& converted) {
  auto* sql = storage::Port<sqlitestore::Store>(inner_);
  auto lease = sql->db().Acquire();
  if (!lease.ok()) return Errorf("seal: база узла: %w", lease.error());
  Conn& c = **lease;
  for (const Table& t : kTables) VOX_RETURN_IF_ERROR(sealTable(c, key_, t, converted));
  if (!termsDone) VOX_RETURN_IF_ERROR(fingerprintTerms(c, key_, converted));

  // Old row images survive in the log, and in free pages and freed cells of
  // the file unless SQLite was built to clear them: rebuild the file, then
  // move the log into it and cut the log to nothing.
  if (auto r = c.Exec("VACUUM"); !r.ok()) return Errorf("seal: сжатие базы: %w", r.error());
  auto cp = c.QueryRow("PRAGMA wal_checkpoint(TRUNCATE)");
  if (!cp.ok()) return Errorf("seal: сброс журнала базы: %w", cp.error());
  if (cp->found() && cp->Int(0) != 0) {
    return Errorf("seal: сброс журнала базы: база занята");
  }
  return {};
}

Result<bool> Store::ConversionPending() {
  auto mark = inner_->GetConfig(std::string(kConversionMark));
  if (!mark.ok()) return Errorf("seal: отметка запечатывания: %w", mark.error());
  const std::string stage = mark->value_or("");
  return stage == kConversionPending || stage == kConversionTermsDone;
}

Error Store::SealWrittenBefore(int64_t& converted) {
  static const Error kNoDatabase = Error::New("seal: под печатью нет базы узла");
  converted = 0;
  if (storage::Port<sqlitestore::Store>(inner_) == nullptr) return kNoDatabase;
  const std::string markKey(kConversionMark);
  auto mark = inner_->GetConfig(markKey);
  if (!mark.ok()) return Errorf("seal: отметка запечатывания: %w", mark.error());
  const std::string stage = mark->value_or("");
  if (stage != kConversionPending && stage != kConversionTermsDone) {
    // A repeat after a finished run has its terms turned already.
    const std::string_view begun =
        stage == kConversionDone ? kConversionTermsDone : kConversionPending;
    if (Error err = inner_->SetConfig(markKey, std::string(begun))) {
      return Errorf("seal: отметка запечатывания: %w", err);
    }
  }
  VOX_ASSIGN_OR_RETURN(auto chats, inner_->ListChats());
  int64_t keys = 0;
  Error err = SealExisting(chats, keys);
  converted += keys;
  if (err) return err;
  const bool termsDone = stage == kConversionTermsDone || stage == kConversionDone;
  VOX_RETURN_IF_ERROR(sealRowsWrittenBefore(termsDone, converted));
  // Only now is nothing left in clear; the mark's own write touches the
  // configuration page alone.
  if (Error err = inner_->SetConfig(markKey, std::string(kConversionDone))) {
    return Errorf("seal: отметка запечатывания: %w", err);
  }
  return {};
}

}  // namespace vox::seal
