// A thin RAII layer over the SQLite C API: connections with a statement cache,
// prepared statements with positional "?" arguments, row cursors,
// transactions, and a pool of connections to one database file.
//
// Only "?" arguments carry outside text into a statement; statement texts are
// constants of the code.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "sqlitestore/read_cache.h"

struct sqlite3;
struct sqlite3_stmt;
struct sqlite3_value;

namespace vox::sqlitestore {

// An error reported by SQLite, with its (extended) result code. A full
// database (SQLITE_FULL) also carries kErrNoSpace as its cause.
class SqliteError : public ErrorNode {
 public:
  SqliteError(int code, std::string text, std::vector<Error> causes = {})
      : ErrorNode(std::move(text), std::move(causes)), code_(code) {}
  int code() const { return code_; }
  int primary() const { return code_ & 0xff; }

 private:
  int code_;
};

// The SQLite result code of err (or of a cause), 0 when it has none.
int SqliteCode(const Error& err);
// Whether err is SQLite's busy or locked error.
bool IsBusy(const Error& err);

// Refusal of a write that would go to another connection of the database
// while the calling thread's own batch holds the write lock: it could only
// wait for itself until the busy timeout.
extern const Error kErrOtherConnectionInBatch;

// Bytes bound as a BLOB (plain strings bind as TEXT).
struct Blob {
  std::string data;
};

// One positional statement argument.
class Arg {
 public:
  Arg(std::nullptr_t) {}
  Arg(bool b) : v_(int64_t{b ? 1 : 0}) {}
  Arg(int i) : v_(int64_t{i}) {}
  Arg(long i) : v_(int64_t{i}) {}
  Arg(long long i) : v_(static_cast<int64_t>(i)) {}
  Arg(double d) : v_(d) {}
  Arg(const char* s) : v_(std::string(s)) {}
  Arg(std::string s) : v_(std::move(s)) {}
  Arg(std::string_view s) : v_(std::string(s)) {}
  Arg(Blob b) : v_(std::move(b)) {}
  // A text bound where it lies, not copied: only for a statement run in the
  // same full expression as the text's owner (an envelope, a row payload),
  // whose text outlives the call.
  static Arg Borrowed(std::string_view s) {
    Arg a(nullptr);
    a.v_ = s;
    return a;
  }

  using Value = std::variant<std::monostate, int64_t, double, std::string, Blob, std::string_view>;
  const Value& value() const { return v_; }

 private:
  Value v_;
};
using Args = std::vector<Arg>;

// A NULL argument for an empty text, else the text.
inline Arg NullIfEmpty(const std::string& s) { return s.empty() ? Arg(nullptr) : Arg(s); }

// "?, ?, ?" with n placeholders (none for 0).
std::string Placeholders(size_t n);

class Conn;
class WalCheckpointer;

// A prepared statement borrowed from a connection's cache (or made for one
// use when the cached one is busy). Reset and unbound when released.
class Stmt {
 public:
  Stmt() = default;
  Stmt(Stmt&& o) noexcept;
  Stmt& operator=(Stmt&& o) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  // borrowed: the texts and blobs are read in place, so args must outlive
  // every step until the statement is unbound (Exec's own use); else
  // SQLite keeps a copy.
  Error Bind(const Args& args, bool borrowed = false);
  // True when a row is ready, false when done.
  Result<bool> Step();
  // Runs to completion; answers the number of changed rows.
  Result<int64_t> Exec(const Args& args);

  bool IsNull(int col) const;
  int64_t Int(int col) const;
  double Double(int col) const;
  std::string Text(int col) const;
  std::string Bytes(int col) const;

  sqlite3_stmt* raw() const { return stmt_; }

 private:
  friend class Conn;
  // slot: the cache entry's in-use flag, null for a one-use statement.
  // checkpoint: whether stmt is an explicit checkpoint of the log on a
  // watched connection.
  Stmt(Conn* conn, sqlite3_stmt* stmt, bool* slot, bool checkpoint);
  void Release();

  Conn* conn_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  bool* slot_ = nullptr;
  bool checkpoint_ = false;  // an explicit checkpoint of the log
};

// One row's values copied out of its statement, read back as the
// statement's own columns read (an integer asked for as text, say): every
// conversion is SQLite's, made while the row was at hand. Texts and blobs
// lie one after another in one buffer.
class RowCopy {
 public:
  RowCopy() = default;
  // The row stmt stands on.
  explicit RowCopy(sqlite3_stmt* stmt);

  bool IsNull(int col) const;
  int64_t Int(int col) const;
  double Double(int col) const;
  std::string Text(int col) const;
  std::string Bytes(int col) const { return Text(col); }

 private:
  struct cell {
    int type = 0;  // SQLite's fundamental type; 0 past the row
    int64_t i = 0;
    double d = 0;
    const char* from = nullptr;  // the statement's bytes, while copying
    size_t at = 0, n = 0;        // the bytes in bytes_
  };
  const cell& at(int col) const;
  std::vector<cell> cells_;
  std::string bytes_;
};

// A cursor over the rows of a query. QueryRow gives one already moved to its
// first row: found() tells whether there was one. A cursor may hold what
// keeps its connection leased (see ConnRef), so that the connection never
// goes back to the pool with the cursor's statement live.
//
// QueryRow's row is a copy and its statement is done at once: an open
// statement keeps a read transaction open, and a connection that writes
// while its own read is open cannot wait for another writer (SQLite
// refuses it as busy at once, since waiting could deadlock). Its cursor
// has no further rows.
class Rows {
 public:
  explicit Rows(Stmt stmt) : stmt_(std::move(stmt)) {}
  // Keeps owner alive as long as the cursor; the statement is reset before
  // the owner is let go.
  void Hold(std::shared_ptr<const void> owner) { owner_ = std::move(owner); }
  Rows(Rows&&) noexcept = default;
  Rows& operator=(Rows&& o) noexcept {
    if (this != &o) {
      stmt_ = std::move(o.stmt_);
      owner_ = std::move(o.owner_);
      row_ = std::move(o.row_);
      copied_ = o.copied_;
      found_ = o.found_;
    }
    return *this;
  }
  Result<bool> Next();
  bool found() const { return found_; }

  bool IsNull(int col) const { return copied_ ? row_.IsNull(col) : stmt_.IsNull(col); }
  int64_t Int(int col) const { return copied_ ? row_.Int(col) : stmt_.Int(col); }
  double Double(int col) const { return copied_ ? row_.Double(col) : stmt_.Double(col); }
  std::string Text(int col) const { return copied_ ? row_.Text(col) : stmt_.Text(col); }
  std::string Bytes(int col) const { return copied_ ? row_.Bytes(col) : stmt_.Bytes(col); }

 private:
  friend class Conn;
  // Declared first, so it outlives the statement when the cursor goes.
  std::shared_ptr<const void> owner_;
  Stmt stmt_;
  RowCopy row_;
  bool copied_ = false;  // QueryRow's: row_ holds the row, stmt_ is done
  bool found_ = false;
};

// The chat marks a transaction's inserts into the envelope log and the
// timeline leave to be counted once per chat (and history day) when it
// commits, where per-row triggers counted each row as it went in: the
// count of envelopes and its newest time, the history count and its
// newest time, the timeline rows, and the history days whose change count
// moves. Kept on the connection; flushed before any statement that reads
// the marks or changes those tables otherwise, and before COMMIT; dropped
// when the transaction rolls back.
struct PendingMarks {
  struct chat {
    int64_t envelopes = 0, lastTS = 0, history = 0, historyTS = 0, timelineRows = 0;
  };
  std::map<std::string, chat, std::less<>> chats;
  std::set<std::pair<std::string, int64_t>> days;
  bool empty() const { return chats.empty() && days.empty(); }
  void clear() {
    chats.clear();
    days.clear();
  }
};

// The opening of the store's counted inserts (PendingMarks): any other
// write of the log or the timeline flushes the pending marks first.
inline constexpr std::string_view kCountedInsert = "/* counted */ INSERT INTO ";

// One database connection with a cache of prepared statements. Not for
// concurrent use: the pool hands it to one operation at a time.
class Conn {
 public:
  // Opens the database named by name; uri allows the "file:" form with
  // query parameters.
  static Result<std::unique_ptr<Conn>> Open(const std::string& name, bool uri);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Runs one or more statements without arguments (schema scripts, pragmas).
  // Statements before a failing one stay done.
  Error ExecScript(const std::string& sql);
  // Prepares (or takes from the cache) one statement.
  Result<Stmt> Prepare(std::string_view sql);
  // Runs one statement; answers the number of rows it changed.
  Result<int64_t> Exec(std::string_view sql, const Args& args = {});
  Result<Rows> Query(std::string_view sql, const Args& args = {});
  Result<Rows> QueryRow(std::string_view sql, const Args& args = {});

  Error SetBusyTimeout(int ms);
  bool InTransaction() const;
  int64_t Changes() const;
  int64_t LastInsertRowID() const;

  // A connection marked broken is closed instead of reused.
  void MarkBroken() { broken_ = true; }
  bool broken() const { return broken_; }

  // Connections of one pool share a group; batches are tracked per group.
  const void* group() const { return group_; }
  void set_group(const void* g) { group_ = g; }

  // The task that checkpoints this connection's log in the background; an
  // explicit checkpoint on the connection ("PRAGMA wal_checkpoint") holds
  // it off instead of being refused as busy by one of its passes.
  WalCheckpointer* checkpointer() const { return checkpointer_; }
  void set_checkpointer(WalCheckpointer* c) { checkpointer_ = c; }

  // Reports this connection's changes of the watched tables to cache
  // (read_cache.h). logged: the database keeps a write-ahead log, whose
  // commit hook tells when a commit can be seen by other connections.
  // Set once, when the pool opens the connection, after its checkpointer.
  void WatchTables(ReadCache* cache, bool logged);
  // Whether the transaction open on this connection changed t.
  bool changed(Watched t) const { return (changed_ & bit(t)) != 0; }

  sqlite3* raw() const { return db_; }
  Error LastError(int rc) const;

  // The marks the open transaction's inserts left (see PendingMarks). A
  // writer calls DeferMarks inside a transaction before an insert it
  // counts itself: the insert triggers then stand aside until the flush.
  PendingMarks& pendingMarks() { return marks_; }
  Error DeferMarks();
  // Writes the pending marks now (inside the open transaction) and lets
  // the insert triggers count again.
  Error FlushMarks();
  // The transaction is rolled back: its marks and its deferral go with it.
  void DropMarks() {
    marks_.clear();
    deferring_ = false;
  }

  // Refuses a write while the calling thread holds a batch on another
  // connection of this connection's group.
  Error CheckWriteAllowed() const;

 private:
  friend class Stmt;
  explicit Conn(sqlite3* db) : db_(db) {}

  static unsigned bit(Watched t) { return 1u << static_cast<unsigned>(t); }
  static void onRowChange(void* self, int op, const char* db, const char* table, long long rowid);
  static int onCommitHook(void* self);
  static void onRollbackHook(void* self);
  static int onLogCommit(void* self, sqlite3* db, const char* name, int frames);
  // The open transaction ended: its tables move once more.
  void endChanges();

  // Flushes the pending marks before a statement that reads them or
  // changes the counted tables by other means than the counted inserts.
  Error settleMarksFor(std::string_view sql);

  sqlite3* db_ = nullptr;
  PendingMarks marks_;
  bool deferring_ = false;  // the open transaction holds the row of marks_deferred
  bool broken_ = false;
  const void* group_ = nullptr;
  WalCheckpointer* checkpointer_ = nullptr;
  ReadCache* readCache_ = nullptr;
  bool logged_ = false;
  unsigned changed_ = 0;  // bits of the watched tables the open transaction changed
  struct Cached {
    sqlite3_stmt* stmt = nullptr;
    bool inUse = false;
    int64_t bytes = 0;   // SQLite's heap for the statement when cached
    uint64_t used = 0;   // lastUse_ at its last borrowing
    bool checkpoint = false;  // an explicit checkpoint; looked at once, not per borrowing
  };
  // Drops the least recently used idle statements while the cache is over
  // its bounds.
  void trimCache();
  std::map<std::string, Cached, std::less<>> cache_;
  int64_t cacheBytes_ = 0;
  uint64_t lastUse_ = 0;

 public:
  // The cache's bounds: statement texts built for lists of ids vary with
  // the list's length, and each would otherwise stay for the connection's
  // life.
  static constexpr size_t kMaxCachedStatements = 256;
  static constexpr int64_t kMaxCachedBytes = 4 << 20;
  size_t cachedStatements() const { return cache_.size(); }
  int64_t cachedBytes() const { return cacheBytes_; }
};

// Marks, for the lifetime of the object, that the calling thread holds a
// batch (an open write transaction) on conn; writes of this thread on other
// connections of the same group are then refused at once.
class BatchScope {
 public:
  explicit BatchScope(const Conn& conn);
  // The same, and conn becomes the connection of every operation of the
  // calling thread on its group (JoinedIn) until the scope ends.
  struct joinAll {};
  BatchScope(Conn& conn, joinAll);
  ~BatchScope();
  BatchScope(const BatchScope&) = delete;
  BatchScope& operator=(const BatchScope&) = delete;

  // Whether the calling thread holds a batch in group.
  static bool HeldInGroup(const void* group);
  // The connection the calling thread's operations on group join; null
  // when none.
  static Conn* JoinedIn(const void* group);

 private:
  const Conn* conn_;
};

// An immediate transaction on one connection; rolled back when destroyed
// before Commit.
class Tx {
 public:
  explicit Tx(Conn& conn) : conn_(conn) {}
  ~Tx();
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;

  Error Begin();  // BEGIN IMMEDIATE: takes the write lock at once
  Error Commit();
  Error Rollback();
  bool active() const { return active_; }

 private:
  Conn& conn_;
  bool active_ = false;
};

class Pool;

// A connection taken from a pool; goes back (or is closed) when destroyed.
class Lease {
 public:
  Lease() = default;
  Lease(Pool* pool, std::unique_ptr<Conn> conn) : pool_(pool), conn_(std::move(conn)) {}
  Lease(Lease&&) noexcept = default;
  Lease& operator=(Lease&& o) noexcept;
  ~Lease();

  Conn* operator->() const { return conn_.get(); }
  Conn& operator*() const { return *conn_; }
  Conn* get() const { return conn_.get(); }

 private:
  void Release();
  Pool* pool_ = nullptr;
  std::unique_ptr<Conn> conn_;
};

// The settings every connection of a pool gets when it opens.
struct PoolSettings {
  int busyTimeoutMs = 5000;
  bool wal = true;
  std::string synchronous = "NORMAL";
  // Checkpoints of a file database's write-ahead log (see WalCheckpointer):
  // a background pass past checkpointFrames pages in the log and at every
  // commit past walLimitFrames (32 MiB of 4 KiB pages), a restart of the log
  // past four times that.
  int checkpointFrames = 1000;
  int walLimitFrames = 8192;
};

// A pool of connections to one database. Every operation takes its own
// connection; an in-memory database gets exactly one, so that every operation
// sees the same data, and a file database at most kMaxFileConnections (an
// operation past them waits for one, up to the busy timeout). A file
// database in WAL mode has its log checkpointed by a task of the pool
// (WalCheckpointer), on a connection of its own outside that count.
class Pool {
 public:
  static constexpr size_t kMaxFileConnections = 16;

  static Result<std::shared_ptr<Pool>> Open(const std::string& dataSource,
                                            PoolSettings settings = {});
  ~Pool();

  Result<Lease> Acquire();
  // Acquire for a batch: the connection whose batch committed last when it
  // is idle. A commit by another connection makes a connection drop its
  // whole page cache at its next read; batches that keep to one connection
  // find their pages still cached, and plain reads take the others.
  Result<Lease> AcquireForBatch();
  // The batch of conn committed.
  void NoteBatchCommitted(const Conn& conn);
  // Stops the checkpoint task after one last checkpoint and closes the idle
  // connections; connections still leased close when they come back.
  void Close();

  const std::string& dataSource() const { return dataSource_; }
  size_t maxOpen() const { return maxOpen_; }
  // Connections open now (leased and idle).
  size_t openCount();
  // The log's checkpoint task; null for a database without a log.
  WalCheckpointer* checkpointer() const { return checkpointer_.get(); }
  // The answers of small reads kept between operations (read_cache.h); null
  // for a file database without a log, whose commits no hook reports once
  // they can be seen.
  ReadCache* readCache() const { return readCacheOff_.load() ? nullptr : readCache_.get(); }

 private:
  friend class Lease;
  Pool(std::string dataSource, std::string name, bool uri, size_t maxOpen, PoolSettings s);
  // A connection with the pool's settings, and one that also belongs to
  // the pool (its group, its commits reported to the checkpoint task).
  Result<std::unique_ptr<Conn>> openConn();
  Result<std::unique_ptr<Conn>> NewConn();
  void Put(std::unique_ptr<Conn> conn);
  Result<Lease> acquire(bool forBatch);

  const std::string dataSource_;
  const std::string name_;
  const bool uri_;
  const size_t maxOpen_;
  const PoolSettings settings_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Conn>> idle_;
  // The connection whose batch committed last; only compared, never
  // followed (it may be gone).
  const Conn* batchConn_ = nullptr;
  size_t open_ = 0;
  bool closed_ = false;
  // Outlive every connection of the pool: their commits call into them.
  std::unique_ptr<ReadCache> readCache_;
  std::atomic<bool> readCacheOff_{false};
  std::unique_ptr<WalCheckpointer> checkpointer_;
};

// Whether a data source names an in-memory database: exactly ":memory:",
// beginning with "file::memory:", or holding "mode=memory".
bool IsMemoryDataSource(std::string_view dataSource);

}  // namespace vox::sqlitestore
