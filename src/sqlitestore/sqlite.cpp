#include "sqlitestore/sqlite.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include "base/atomic_file.h"
#include "sqlitestore/checkpoint.h"
#include "sqlitestore/wal_gather.h"

namespace vox::sqlitestore {

const Error kErrOtherConnectionInBatch =
    Error::New("sqlitestore: запись мимо открытой партии ждала бы саму партию");

int SqliteCode(const Error& err) {
  const auto* e = As<SqliteError>(err);
  return e ? e->code() : 0;
}

bool IsBusy(const Error& err) {
  int code = SqliteCode(err) & 0xff;
  return code == SQLITE_BUSY || code == SQLITE_LOCKED;
}

std::string Placeholders(size_t n) {
  std::string out;
  out.reserve(n * 3);
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out += ", ";
    out += '?';
  }
  return out;
}

namespace {

// The size up to which a statement journal stays in memory, per open
// statement: a statement that changes more pages than this spills to disk.
constexpr int kStatementJournalSpillBytes = 8 << 20;

Error MakeError(int code, std::string text) {
  if ((code & 0xff) == SQLITE_FULL) {
    return Error::Make<SqliteError>(code, std::move(text), std::vector<Error>{kErrNoSpace});
  }
  return Error::Make<SqliteError>(code, std::move(text));
}

// The batches the calling thread holds: one connection per group.
struct HeldBatch {
  const void* group;
  const Conn* conn;
  Conn* joined;  // conn when every operation of the thread joins it, else null
};
thread_local std::vector<HeldBatch> tl_batches;

}  // namespace

// ---- Stmt ----------------------------------------------------------------

namespace {

// Whether sql is "PRAGMA [schema.]wal_checkpoint...", in any case.
bool IsCheckpointStatement(std::string_view sql) {
  size_t i = sql.find_first_not_of(" \t\r\n");
  if (i == std::string_view::npos || sql.size() - i < 6) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  std::string head;
  for (; i < sql.size() && head.size() < 64 && sql[i] != '(' && sql[i] != ';'; ++i) {
    if (sql[i] != ' ' && sql[i] != '\t' && sql[i] != '\r' && sql[i] != '\n') head += lower(sql[i]);
  }
  return head.starts_with("pragma") && head.ends_with("wal_checkpoint");
}

}  // namespace

Stmt::Stmt(Conn* conn, sqlite3_stmt* stmt, bool* slot, bool checkpoint)
    : conn_(conn), stmt_(stmt), slot_(slot), checkpoint_(checkpoint) {}

Stmt::Stmt(Stmt&& o) noexcept
    : conn_(o.conn_), stmt_(o.stmt_), slot_(o.slot_), checkpoint_(o.checkpoint_) {
  o.stmt_ = nullptr;
  o.conn_ = nullptr;
  o.slot_ = nullptr;
}

Stmt& Stmt::operator=(Stmt&& o) noexcept {
  if (this != &o) {
    Release();
    conn_ = o.conn_;
    stmt_ = o.stmt_;
    slot_ = o.slot_;
    checkpoint_ = o.checkpoint_;
    o.stmt_ = nullptr;
    o.conn_ = nullptr;
    o.slot_ = nullptr;
  }
  return *this;
}

Stmt::~Stmt() { Release(); }

void Stmt::Release() {
  if (stmt_ == nullptr) return;
  if (slot_ != nullptr) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    *slot_ = false;
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
  conn_ = nullptr;
  slot_ = nullptr;
}

Error Stmt::Bind(const Args& args, bool borrowed) {
  const sqlite3_destructor_type keep = borrowed ? SQLITE_STATIC : SQLITE_TRANSIENT;
  int want = sqlite3_bind_parameter_count(stmt_);
  if (static_cast<int>(args.size()) != want) {
    return MakeError(SQLITE_RANGE, Sprintf("sqlitestore: %d аргументов на %d мест", args.size(), want));
  }
  for (int i = 0; i < want; ++i) {
    const Arg::Value& v = args[i].value();
    int rc = SQLITE_OK;
    if (std::holds_alternative<std::monostate>(v)) {
      rc = sqlite3_bind_null(stmt_, i + 1);
    } else if (auto* n = std::get_if<int64_t>(&v)) {
      rc = sqlite3_bind_int64(stmt_, i + 1, *n);
    } else if (auto* d = std::get_if<double>(&v)) {
      rc = sqlite3_bind_double(stmt_, i + 1, *d);
    } else if (auto* s = std::get_if<std::string>(&v)) {
      rc = sqlite3_bind_text64(stmt_, i + 1, s->data(), s->size(), keep, SQLITE_UTF8);
    } else if (auto* t = std::get_if<std::string_view>(&v)) {
      rc = sqlite3_bind_text64(stmt_, i + 1, t->data() == nullptr ? "" : t->data(), t->size(),
                               keep, SQLITE_UTF8);
    } else if (auto* b = std::get_if<Blob>(&v)) {
      // A zero-length blob still binds as a blob, not as NULL.
      rc = sqlite3_bind_blob64(stmt_, i + 1, b->data.empty() ? "" : b->data.data(),
                               b->data.size(), keep);
    }
    if (rc != SQLITE_OK) return conn_->LastError(rc);
  }
  return {};
}

Result<bool> Stmt::Step() {
  if (!sqlite3_stmt_readonly(stmt_)) {
    VOX_RETURN_IF_ERROR(conn_->CheckWriteAllowed());
  }
  std::unique_lock<std::mutex> holdOff;
  if (checkpoint_) holdOff = conn_->checkpointer()->HoldOff();
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  Error err = conn_->LastError(rc);
  sqlite3_reset(stmt_);
  return err;
}

Result<int64_t> Stmt::Exec(const Args& args) {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  // The texts are read where they lie (a received envelope's text and its
  // row's payload are the largest values the single writer binds), and
  // unbound before args go.
  struct unbind {
    sqlite3_stmt* s;
    ~unbind() {
      sqlite3_reset(s);
      sqlite3_clear_bindings(s);
    }
  } done{stmt_};
  VOX_RETURN_IF_ERROR(Bind(args, true));
  while (true) {
    VOX_ASSIGN_OR_RETURN(bool row, Step());
    if (!row) break;
  }
  return sqlite3_changes64(conn_->raw());
}

bool Stmt::IsNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
int64_t Stmt::Int(int col) const { return sqlite3_column_int64(stmt_, col); }
double Stmt::Double(int col) const { return sqlite3_column_double(stmt_, col); }

std::string Stmt::Text(int col) const {
  const unsigned char* p = sqlite3_column_text(stmt_, col);
  int n = sqlite3_column_bytes(stmt_, col);
  if (p == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
}

std::string Stmt::Bytes(int col) const {
  const void* p = sqlite3_column_blob(stmt_, col);
  int n = sqlite3_column_bytes(stmt_, col);
  if (p == nullptr) return {};
  return std::string(static_cast<const char*>(p), static_cast<size_t>(n));
}

// ---- RowCopy -------------------------------------------------------------

namespace {

// Whether SQLite could read a number other than zero from the text: after
// its blanks, a digit, a sign or a point. Any other text (an id, a DID, a
// JSON text) reads as zero, and is spared SQLite's two conversions.
bool MayReadAsNumber(const char* p, size_t n) {
  size_t i = 0;
  while (i < n && (p[i] == ' ' || (p[i] >= '\t' && p[i] <= '\r'))) ++i;
  if (i == n) return false;
  const char ch = p[i];
  return (ch >= '0' && ch <= '9') || ch == '+' || ch == '-' || ch == '.';
}

}  // namespace

RowCopy::RowCopy(sqlite3_stmt* stmt) {
  const int count = sqlite3_data_count(stmt);
  cells_.resize(static_cast<size_t>(count));
  size_t total = 0;
  for (int col = 0; col < count; ++col) {
    cell& c = cells_[static_cast<size_t>(col)];
    c.type = sqlite3_column_type(stmt, col);
    switch (c.type) {
      case SQLITE_NULL:
        continue;
      case SQLITE_INTEGER:
        // As text it is its decimal form (Text), as a double the cast.
        c.i = sqlite3_column_int64(stmt, col);
        c.d = static_cast<double>(c.i);
        continue;
      case SQLITE_FLOAT:
        c.d = sqlite3_column_double(stmt, col);
        c.i = sqlite3_column_int64(stmt, col);
        c.from = reinterpret_cast<const char*>(sqlite3_column_text(stmt, col));
        break;
      case SQLITE_TEXT:
        c.from = reinterpret_cast<const char*>(sqlite3_column_text(stmt, col));
        break;
      default:
        c.from = static_cast<const char*>(sqlite3_column_blob(stmt, col));
        break;
    }
    c.n = static_cast<size_t>(sqlite3_column_bytes(stmt, col));
    if (c.from == nullptr) c.n = 0;
    if (c.type != SQLITE_FLOAT && MayReadAsNumber(c.from, c.n)) {
      c.i = sqlite3_column_int64(stmt, col);
      c.d = sqlite3_column_double(stmt, col);
    }
    total += c.n;
  }
  bytes_.reserve(total);
  for (cell& c : cells_) {
    if (c.from == nullptr) continue;
    c.at = bytes_.size();
    bytes_.append(c.from, c.n);
    c.from = nullptr;
  }
}

const RowCopy::cell& RowCopy::at(int col) const {
  // A column past the row reads as NULL, as the statement's own do.
  static const cell none;
  if (col < 0 || static_cast<size_t>(col) >= cells_.size()) return none;
  return cells_[static_cast<size_t>(col)];
}

bool RowCopy::IsNull(int col) const {
  const int t = at(col).type;
  return t == 0 || t == SQLITE_NULL;
}

int64_t RowCopy::Int(int col) const { return at(col).i; }
double RowCopy::Double(int col) const { return at(col).d; }

std::string RowCopy::Text(int col) const {
  const cell& c = at(col);
  if (c.type == SQLITE_INTEGER) return std::to_string(c.i);
  return bytes_.substr(c.at, c.n);
}

// ---- Rows ----------------------------------------------------------------

Result<bool> Rows::Next() {
  if (copied_) return false;
  return stmt_.Step();
}

// ---- Conn ----------------------------------------------------------------

Result<std::unique_ptr<Conn>> Conn::Open(const std::string& name, bool uri) {
  static std::once_flag configured;
  std::call_once(configured, [] {
    // SQLite's memory statistics take a process-wide mutex on every
    // allocation; nothing here reads them. Refused (and harmless) when
    // SQLite was started before.
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    // A statement inside a wider transaction keeps the pages it changes in
    // a statement journal, so that it alone can be undone. Past 64 KiB
    // (SQLite's default) that journal moves to a temporary file for good,
    // and from then on every statement of the connection writes each page
    // it touches there too: a batch of received envelopes wrote nine pages
    // to temporary files for every page it committed. Only a statement that
    // rewrites thousands of pages needs the disk.
    sqlite3_config(SQLITE_CONFIG_STMTJRNL_SPILL, kStatementJournalSpillBytes);
  });
  sqlite3* db = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  if (uri) flags |= SQLITE_OPEN_URI;
  int rc = sqlite3_open_v2(name.c_str(), &db, flags, WalGatherVfs());
  if (rc != SQLITE_OK) {
    Error err = db ? MakeError(sqlite3_extended_errcode(db), sqlite3_errmsg(db))
                   : MakeError(rc, sqlite3_errstr(rc));
    sqlite3_close_v2(db);
    return err;
  }
  sqlite3_extended_result_codes(db, 1);
  std::unique_ptr<Conn> conn(new Conn(db));
  // Every connection: marks pending at a commit not made through Tx turn it
  // into a rollback, and a rollback drops them.
  sqlite3_commit_hook(db, &Conn::onCommitHook, conn.get());
  sqlite3_rollback_hook(db, &Conn::onRollbackHook, conn.get());
  return conn;
}

Conn::~Conn() {
  for (auto& [sql, c] : cache_) sqlite3_finalize(c.stmt);
  cache_.clear();
  sqlite3_close_v2(db_);
}

void Conn::WatchTables(ReadCache* cache, bool logged) {
  readCache_ = cache;
  logged_ = logged;
  sqlite3_update_hook(db_, &Conn::onRowChange, this);
  sqlite3_commit_hook(db_, &Conn::onCommitHook, this);
  sqlite3_rollback_hook(db_, &Conn::onRollbackHook, this);
  // In place of the checkpointer's own hook, which it calls on.
  if (logged) sqlite3_wal_hook(db_, &Conn::onLogCommit, this);
}

void Conn::onRowChange(void* self, int, const char*, const char* table, long long) {
  if (auto t = WatchedTable(table)) static_cast<Conn*>(self)->changed_ |= bit(*t);
}

void Conn::endChanges() {
  if (readCache_ == nullptr) return;
  for (size_t i = 0; i < kWatchedTables; ++i) {
    const auto t = static_cast<Watched>(i);
    if (changed(t)) readCache_->Moved(t);
  }
  changed_ = 0;
}

int Conn::onCommitHook(void* self) {
  auto* c = static_cast<Conn*>(self);
  // Marks left uncounted, or the insert triggers left standing aside,
  // would be wrong for good: such a commit fails.
  if (c->deferring_ || !c->marks_.empty()) return 1;
  // Called before the commit is done. With a log, another connection may
  // still read the old rows until the log's hook says the commit is seen;
  // without one the pool holds a single connection, so nobody reads
  // meanwhile.
  if (!c->logged_) c->endChanges();
  return 0;
}

void Conn::onRollbackHook(void* self) {
  auto* c = static_cast<Conn*>(self);
  c->marks_.clear();
  c->deferring_ = false;
  c->endChanges();
}

namespace {

bool mentions(std::string_view sql, std::string_view word) {
  return sql.find(word) != std::string_view::npos;
}

// Whether a statement writes the log or the timeline by other means than
// the store's counted inserts, which begin with kCountedInsert.
bool writesCountedTables(std::string_view sql) {
  while (!sql.empty() && (sql.front() == ' ' || sql.front() == '\n')) sql.remove_prefix(1);
  if (sql.starts_with(kCountedInsert)) return false;
  for (std::string_view verb : {"UPDATE ", "DELETE FROM ", "INSERT ", "REPLACE "}) {
    if (!sql.starts_with(verb)) continue;
    const std::string_view head = sql.substr(0, sql.find('('));
    return mentions(head, "raw_envelopes") || mentions(head, "timeline_events");
  }
  return false;
}

}  // namespace

Error Conn::settleMarksFor(std::string_view sql) {
  // The counted inserts themselves leave the marks pending; a statement
  // that reads the marks or the days, or writes the counted tables by other
  // means (whose triggers keep the marks, or would stand aside), sees them
  // counted first.
  if (mentions(sql, "chat_marks") || mentions(sql, "history_days") || writesCountedTables(sql)) {
    return FlushMarks();
  }
  return {};
}

Error Conn::DeferMarks() {
  if (deferring_) return {};
  VOX_RETURN_IF_ERROR(Exec("INSERT OR IGNORE INTO marks_deferred (one) VALUES (1)").error());
  deferring_ = true;
  return {};
}

Error Conn::FlushMarks() {
  if (!deferring_ && marks_.empty()) return {};
  PendingMarks m = std::move(marks_);
  marks_.clear();
  if (deferring_) {
    deferring_ = false;
    VOX_RETURN_IF_ERROR(Exec("DELETE FROM marks_deferred").error());
  }
  for (const auto& [chat, d] : m.chats) {
    VOX_RETURN_IF_ERROR(
        Exec("INSERT INTO chat_marks (chat_id, envelopes, last_ts, history, history_ts, "
             "timeline_rows) VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(chat_id) DO UPDATE SET "
             "envelopes = envelopes + excluded.envelopes, "
             "last_ts = CASE WHEN excluded.envelopes > 0 THEN MAX(last_ts, excluded.last_ts) "
             "ELSE last_ts END, "
             "history = history + excluded.history, "
             "history_ts = CASE WHEN excluded.history > 0 THEN MAX(history_ts, excluded.history_ts) "
             "ELSE history_ts END, "
             "timeline_rows = timeline_rows + excluded.timeline_rows",
             {chat, d.envelopes, d.lastTS, d.history, d.historyTS, d.timelineRows})
            .error());
  }
  for (const auto& [chat, day] : m.days) {
    VOX_RETURN_IF_ERROR(Exec("INSERT INTO history_days (chat_id, day) VALUES (?, ?) "
                             "ON CONFLICT(chat_id, day) DO UPDATE SET gen = gen + 1",
                             {chat, day})
                            .error());
  }
  return {};
}

int Conn::onLogCommit(void* self, sqlite3* db, const char* name, int frames) {
  auto* c = static_cast<Conn*>(self);
  c->endChanges();
  if (c->checkpointer_ == nullptr) return SQLITE_OK;
  return WalCheckpointer::onCommit(c->checkpointer_, db, name, frames);
}

Error Conn::LastError(int rc) const {
  int code = sqlite3_extended_errcode(db_);
  if (code == SQLITE_OK) code = rc;
  const char* msg = sqlite3_errmsg(db_);
  if (msg == nullptr || sqlite3_errcode(db_) == SQLITE_OK) msg = sqlite3_errstr(rc);
  return MakeError(code, msg);
}

Error Conn::CheckWriteAllowed() const {
  if (group_ == nullptr) return {};
  for (const HeldBatch& b : tl_batches) {
    if (b.group == group_ && b.conn != this) return kErrOtherConnectionInBatch;
  }
  return {};
}

Error Conn::ExecScript(const std::string& sql) {
  if (deferring_ || !marks_.empty()) VOX_RETURN_IF_ERROR(settleMarksFor(sql));
  std::unique_lock<std::mutex> holdOff;
  if (checkpointer_ != nullptr && IsCheckpointStatement(sql)) holdOff = checkpointer_->HoldOff();
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg);
  if (rc == SQLITE_OK) return {};
  std::string text = msg ? msg : sqlite3_errstr(rc);
  sqlite3_free(msg);
  int code = sqlite3_extended_errcode(db_);
  return MakeError(code == SQLITE_OK ? rc : code, std::move(text));
}

Result<Stmt> Conn::Prepare(std::string_view sql) {
  auto it = cache_.find(sql);
  if (it != cache_.end() && !it->second.inUse) {
    it->second.inUse = true;
    it->second.used = ++lastUse_;
    return Stmt(this, it->second.stmt, &it->second.inUse,
                checkpointer_ != nullptr && it->second.checkpoint);
  }
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                              it == cache_.end() ? SQLITE_PREPARE_PERSISTENT : 0, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    Error err = LastError(rc);
    sqlite3_finalize(stmt);
    return err;
  }
  if (stmt == nullptr) return MakeError(SQLITE_MISUSE, "sqlitestore: пустая инструкция");
  const bool checkpoint = IsCheckpointStatement(sqlite3_sql(stmt));
  const bool watched = checkpointer_ != nullptr && checkpoint;
  if (it == cache_.end()) {
    const int64_t bytes = sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_MEMUSED, 0);
    auto [pos, inserted] =
        cache_.emplace(std::string(sql), Cached{stmt, true, bytes, ++lastUse_, checkpoint});
    cacheBytes_ += bytes;
    trimCache();
    return Stmt(this, stmt, &pos->second.inUse, watched);
  }
  // The cached one is in use further up the stack: this one is for one use.
  return Stmt(this, stmt, nullptr, watched);
}

void Conn::trimCache() {
  while (cache_.size() > kMaxCachedStatements || cacheBytes_ > kMaxCachedBytes) {
    // Statements borrowed now stay (their borrowers hold the slot).
    auto oldest = cache_.end();
    for (auto it = cache_.begin(); it != cache_.end(); ++it) {
      if (it->second.inUse) continue;
      if (oldest == cache_.end() || it->second.used < oldest->second.used) oldest = it;
    }
    if (oldest == cache_.end()) return;
    sqlite3_finalize(oldest->second.stmt);
    cacheBytes_ -= oldest->second.bytes;
    cache_.erase(oldest);
  }
}

Result<int64_t> Conn::Exec(std::string_view sql, const Args& args) {
  if (deferring_ || !marks_.empty()) VOX_RETURN_IF_ERROR(settleMarksFor(sql));
  VOX_ASSIGN_OR_RETURN(Stmt st, Prepare(sql));
  return st.Exec(args);
}

Result<Rows> Conn::Query(std::string_view sql, const Args& args) {
  if (deferring_ || !marks_.empty()) VOX_RETURN_IF_ERROR(settleMarksFor(sql));
  VOX_ASSIGN_OR_RETURN(Stmt st, Prepare(sql));
  VOX_RETURN_IF_ERROR(st.Bind(args));
  return Rows(std::move(st));
}

Result<Rows> Conn::QueryRow(std::string_view sql, const Args& args) {
  VOX_ASSIGN_OR_RETURN(Rows rows, Query(sql, args));
  VOX_ASSIGN_OR_RETURN(bool found, rows.Next());
  rows.found_ = found;
  if (found) {
    rows.row_ = RowCopy(rows.stmt_.raw());
    // A write (RETURNING, a checkpoint) runs to its end here, as it would
    // have when its cursor went; a read is only reset.
    if (!sqlite3_stmt_readonly(rows.stmt_.raw())) {
      while (true) {
        VOX_ASSIGN_OR_RETURN(bool more, rows.stmt_.Step());
        if (!more) break;
      }
    }
  }
  rows.stmt_ = Stmt();
  rows.copied_ = true;
  return rows;
}

Error Conn::SetBusyTimeout(int ms) {
  int rc = sqlite3_busy_timeout(db_, ms);
  return rc == SQLITE_OK ? Error() : LastError(rc);
}

bool Conn::InTransaction() const { return sqlite3_get_autocommit(db_) == 0; }
int64_t Conn::Changes() const { return sqlite3_changes64(db_); }
int64_t Conn::LastInsertRowID() const { return sqlite3_last_insert_rowid(db_); }

// ---- BatchScope ----------------------------------------------------------

BatchScope::BatchScope(const Conn& conn) : conn_(&conn) {
  tl_batches.push_back(HeldBatch{conn.group(), conn_, nullptr});
}

BatchScope::BatchScope(Conn& conn, joinAll) : conn_(&conn) {
  tl_batches.push_back(HeldBatch{conn.group(), conn_, &conn});
}

BatchScope::~BatchScope() {
  for (auto it = tl_batches.rbegin(); it != tl_batches.rend(); ++it) {
    if (it->conn == conn_) {
      tl_batches.erase(std::next(it).base());
      return;
    }
  }
}

bool BatchScope::HeldInGroup(const void* group) {
  if (group == nullptr) return false;
  return std::any_of(tl_batches.begin(), tl_batches.end(),
                     [group](const HeldBatch& b) { return b.group == group; });
}

Conn* BatchScope::JoinedIn(const void* group) {
  if (group == nullptr) return nullptr;
  for (const HeldBatch& b : tl_batches) {
    if (b.group == group && b.joined != nullptr) return b.joined;
  }
  return nullptr;
}

// ---- Tx ------------------------------------------------------------------

Tx::~Tx() {
  if (active_) Rollback().Ignore();
}

Error Tx::Begin() {
  VOX_RETURN_IF_ERROR(conn_.CheckWriteAllowed());
  // Prepared once per connection, as COMMIT: one of each per envelope on
  // the receiving path.
  VOX_RETURN_IF_ERROR(conn_.Exec("BEGIN IMMEDIATE").error());
  active_ = true;
  return {};
}

Error Tx::Commit() {
  Error err = conn_.FlushMarks();
  if (err) {
    // The flush failed: nothing of the transaction may stand.
    Rollback().Ignore();
    return err;
  }
  err = conn_.Exec("COMMIT").error();
  if (err) {
    // A commit that failed may leave the transaction open (busy readers);
    // it is abandoned, never left behind on a pooled connection.
    if (conn_.InTransaction()) Rollback().Ignore();
    active_ = false;
    return err;
  }
  active_ = false;
  return {};
}

Error Tx::Rollback() {
  active_ = false;
  conn_.DropMarks();
  if (!conn_.InTransaction()) return {};
  Error err = conn_.ExecScript("ROLLBACK");
  if (err) conn_.MarkBroken();
  return err;
}

// ---- Pool ----------------------------------------------------------------

bool IsMemoryDataSource(std::string_view ds) {
  return ds == ":memory:" || ds.starts_with("file::memory:") ||
         ds.find("mode=memory") != std::string_view::npos;
}

namespace {

// The name to open and whether it is a URI. A plain path with a query part
// becomes a "file:" URI so that SQLite reads the query.
std::pair<std::string, bool> OpenName(const std::string& ds) {
  if (ds.starts_with("file:")) return {ds, true};
  size_t q = ds.find('?');
  if (q == std::string::npos) return {ds, false};
  std::string out = "file:";
  for (char c : std::string_view(ds).substr(0, q)) {
    if (c == '%' || c == '#' || c == '?') {
      out += Sprintf("%%%02X", static_cast<unsigned>(static_cast<unsigned char>(c)));
    } else {
      out += c;
    }
  }
  out += ds.substr(q);
  return {out, true};
}

}  // namespace

Result<std::shared_ptr<Pool>> Pool::Open(const std::string& dataSource, PoolSettings settings) {
  auto [name, uri] = OpenName(dataSource);
  size_t maxOpen = IsMemoryDataSource(dataSource) ? 1 : kMaxFileConnections;
  const bool checkpointed = settings.wal && !IsMemoryDataSource(dataSource);
  std::shared_ptr<Pool> pool(new Pool(dataSource, name, uri, maxOpen, std::move(settings)));
  if (checkpointed || IsMemoryDataSource(dataSource)) {
    pool->readCache_ = std::make_unique<ReadCache>();
  }
  if (checkpointed) {
    const PoolSettings& s = pool->settings_;
    if (s.checkpointFrames <= 0 || s.walLimitFrames < s.checkpointFrames) {
      return Error::New("sqlitestore: пороги контрольной точки журнала не по порядку");
    }
    VOX_ASSIGN_OR_RETURN(std::unique_ptr<Conn> own, pool->openConn());
    pool->checkpointer_ =
        std::make_unique<WalCheckpointer>(std::move(own), s.checkpointFrames, s.walLimitFrames);
  }
  // Open one connection now, so that a database that cannot be opened fails
  // here and not at its first use.
  VOX_ASSIGN_OR_RETURN(Lease first, pool->Acquire());
  return pool;
}

Pool::Pool(std::string dataSource, std::string name, bool uri, size_t maxOpen, PoolSettings s)
    : dataSource_(std::move(dataSource)), name_(std::move(name)), uri_(uri), maxOpen_(maxOpen),
      settings_(std::move(s)) {}

Pool::~Pool() { Close(); }

Result<std::unique_ptr<Conn>> Pool::openConn() {
  VOX_ASSIGN_OR_RETURN(std::unique_ptr<Conn> conn, Conn::Open(name_, uri_));
  // In this order: journal mode, busy timeout, synchronous mode; every
  // transaction then begins immediate (Tx::Begin).
  if (settings_.wal) VOX_RETURN_IF_ERROR(conn->ExecScript("PRAGMA journal_mode=WAL"));
  VOX_RETURN_IF_ERROR(conn->SetBusyTimeout(settings_.busyTimeoutMs));
  VOX_RETURN_IF_ERROR(conn->ExecScript("PRAGMA synchronous=" + settings_.synchronous));
  return conn;
}

Result<std::unique_ptr<Conn>> Pool::NewConn() {
  VOX_ASSIGN_OR_RETURN(std::unique_ptr<Conn> conn, openConn());
  conn->set_group(this);
  if (checkpointer_) checkpointer_->Watch(*conn);
  if (readCache_ && !readCacheOff_.load()) {
    // A file whose log could not be engaged commits without the log's
    // hook: nothing would say when a commit is seen, so nothing is kept.
    bool wal = checkpointer_ == nullptr;
    if (!wal) {
      auto mode = conn->QueryRow("PRAGMA journal_mode");
      wal = mode.ok() && mode->found() && mode->Text(0) == "wal";
    }
    if (wal) {
      conn->WatchTables(readCache_.get(), checkpointer_ != nullptr);
    } else {
      readCacheOff_.store(true);
    }
  }
  return conn;
}

Result<Lease> Pool::Acquire() { return acquire(false); }

Result<Lease> Pool::AcquireForBatch() { return acquire(true); }

void Pool::NoteBatchCommitted(const Conn& conn) {
  std::lock_guard<std::mutex> g(mu_);
  batchConn_ = &conn;
}

Result<Lease> Pool::acquire(bool forBatch) {
  std::unique_lock<std::mutex> lk(mu_);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(settings_.busyTimeoutMs);
  while (true) {
    if (closed_) return Error::New("sqlitestore: база закрыта");
    if (!idle_.empty()) {
      // The most recently idle one (its cache is the likeliest to be
      // current), except that batches keep to the batch connection and
      // reads leave it to them while another is idle.
      size_t pick = idle_.size() - 1;
      for (size_t i = 0; i < idle_.size(); ++i) {
        if (idle_[i].get() != batchConn_) continue;
        if (forBatch) {
          pick = i;
        } else if (pick == i && i > 0) {
          pick = i - 1;
        }
        break;
      }
      std::unique_ptr<Conn> c = std::move(idle_[pick]);
      idle_.erase(idle_.begin() + static_cast<ptrdiff_t>(pick));
      return Lease(this, std::move(c));
    }
    if (open_ < maxOpen_) break;
    // Every connection is held; when this thread holds one in a batch, the
    // others may all be waiting for its write lock.
    if (BatchScope::HeldInGroup(this)) return kErrOtherConnectionInBatch;
    if (cv_.wait_until(lk, deadline) == std::cv_status::timeout && idle_.empty()) {
      return MakeError(SQLITE_BUSY, "sqlitestore: нет свободного соединения");
    }
  }
  ++open_;
  lk.unlock();
  auto conn = NewConn();
  if (!conn.ok()) {
    std::lock_guard<std::mutex> g(mu_);
    --open_;
    cv_.notify_one();
    return conn.take_error();
  }
  return Lease(this, std::move(conn).value());
}

void Pool::Put(std::unique_ptr<Conn> conn) {
  // A statement left stepping keeps a read transaction open, which would
  // hold the log from being checkpointed for as long as the connection
  // idles: reset it.
  for (sqlite3_stmt* st = sqlite3_next_stmt(conn->raw(), nullptr); st != nullptr;
       st = sqlite3_next_stmt(conn->raw(), st)) {
    if (sqlite3_stmt_busy(st)) sqlite3_reset(st);
  }
  // A connection left inside a transaction, or one that could not be reset
  // to its settings, is closed rather than handed to the next operation.
  if (!conn->broken() && conn->InTransaction()) {
    if (conn->ExecScript("ROLLBACK")) conn->MarkBroken();
  }
  std::unique_lock<std::mutex> lk(mu_);
  if (conn->broken() || closed_) {
    --open_;
    lk.unlock();
    conn.reset();
    cv_.notify_one();
    return;
  }
  idle_.push_back(std::move(conn));
  lk.unlock();
  cv_.notify_one();
}

void Pool::Close() {
  if (checkpointer_) checkpointer_->Stop();
  std::vector<std::unique_ptr<Conn>> idle;
  {
    std::lock_guard<std::mutex> g(mu_);
    closed_ = true;
    idle.swap(idle_);
    open_ -= idle.size();
  }
  cv_.notify_all();
}

size_t Pool::openCount() {
  std::lock_guard<std::mutex> g(mu_);
  return open_;
}

// ---- Lease ---------------------------------------------------------------

Lease& Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    Release();
    pool_ = o.pool_;
    conn_ = std::move(o.conn_);
    o.pool_ = nullptr;
  }
  return *this;
}

Lease::~Lease() { Release(); }

void Lease::Release() {
  if (conn_ && pool_) pool_->Put(std::move(conn_));
  conn_.reset();
  pool_ = nullptr;
}

}  // namespace vox::sqlitestore
