#include "sqlitestore/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <mutex>

#include "base/atomic_file.h"

namespace vox::sqlitestore {

const Error kErrNestedBatch = Error::New("sqlitestore: вложенная партия");
const Error kErrDurableInBatch = Error::New("sqlitestore: запись со сбросом на диск внутри партии");
const Error kErrNotImplemented = Error::New("sqlitestore: not implemented");

struct Store::Shared {
  mutable std::mutex mu;
  std::shared_ptr<storage::PlaceSource> places;
  storage::FileKeyReader* fileKeys = nullptr;
  std::shared_ptr<storage::PlaceChunkCipher> cipher;
};

namespace {

// The file a data source names: a plain path, or the path of a "file:" URI;
// empty for an in-memory database.
std::string dataSourceFile(const std::string& ds) {
  if (IsMemoryDataSource(ds)) return {};
  std::string path = ds.substr(0, ds.find('?'));
  if (path.starts_with("file://")) {
    path = path.substr(7);
  } else if (path.starts_with("file:")) {
    path = path.substr(5);
  }
  // Percent escapes of a URI are rare in our paths; such a path is left to
  // SQLite as it is.
  if (path.find('%') != std::string::npos) return {};
  return path;
}

// The database holds the node's chats: readable by its owner only. SQLite
// gives its log and shared-memory files the database file's mode.
Error restrictMode(const std::string& path) {
  if (path.empty()) return {};
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  // SQLite names what keeps the file from opening.
  if (fd < 0) return {};
  const int rc = ::fchmod(fd, 0600);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return PathError("chmod", path, err);
  return {};
}

}  // namespace

Result<std::shared_ptr<DB>> Open(const std::string& dataSource) {
  if (Error err = restrictMode(dataSourceFile(dataSource))) {
    return Errorf("sqlitestore: открытие %s: %w", dataSource, err);
  }
  auto pool = Pool::Open(dataSource);
  if (!pool.ok()) return Errorf("sqlitestore: открытие %s: %w", dataSource, pool.error());
  return std::move(pool).value();
}

Store::Store(std::shared_ptr<DB> db, Conn* tx, std::shared_ptr<Shared> shared)
    : db_(std::move(db)), tx_(tx), inBatch_(tx != nullptr), shared_(std::move(shared)) {}

Store::~Store() = default;

Result<std::unique_ptr<Store>> Store::New(std::shared_ptr<DB> db) {
  if (!db) return Error::New("sqlitestore: базы нет");
  std::unique_ptr<Store> s(new Store(std::move(db), nullptr, std::make_shared<Shared>()));
  VOX_RETURN_IF_ERROR(s->migrate());
  return s;
}

void Store::SetPlaceSource(std::shared_ptr<storage::PlaceSource> places) {
  std::lock_guard<std::mutex> g(shared_->mu);
  shared_->places = std::move(places);
}

std::shared_ptr<storage::PlaceSource> Store::placeSource() const {
  std::lock_guard<std::mutex> g(shared_->mu);
  return shared_->places;
}

void Store::SetFileKeyReader(storage::FileKeyReader* reader) {
  std::lock_guard<std::mutex> g(shared_->mu);
  shared_->fileKeys = reader;
}

void Store::ClearFileKeyReader(storage::FileKeyReader* reader) {
  std::lock_guard<std::mutex> g(shared_->mu);
  if (shared_->fileKeys == reader) shared_->fileKeys = nullptr;
}

storage::FileKeyReader* Store::fileKeyReader() const {
  std::lock_guard<std::mutex> g(shared_->mu);
  return shared_->fileKeys;
}

void Store::SetChunkCipher(std::shared_ptr<storage::PlaceChunkCipher> cipher) {
  std::lock_guard<std::mutex> g(shared_->mu);
  shared_->cipher = std::move(cipher);
}

std::shared_ptr<storage::PlaceChunkCipher> Store::chunkCipher() const {
  std::lock_guard<std::mutex> g(shared_->mu);
  return shared_->cipher;
}

bool Store::joined() const { return BatchScope::JoinedIn(db_.get()) != nullptr; }

Result<ConnRef> Store::conn() {
  if (tx_ != nullptr) return ConnRef(tx_);
  if (Conn* joined = BatchScope::JoinedIn(db_.get())) return ConnRef(joined);
  VOX_ASSIGN_OR_RETURN(Lease lease, db_->Acquire());
  return ConnRef(std::move(lease));
}

ReadCache* Store::cacheFor(Watched t) const {
  ReadCache* cache = db_->readCache();
  if (cache == nullptr) return nullptr;
  const Conn* c = tx_ != nullptr ? tx_ : BatchScope::JoinedIn(db_.get());
  if (c != nullptr && c->changed(t)) return nullptr;
  return cache;
}

std::optional<uint64_t> Store::CollectionStateStamp() {
  ReadCache* cache = db_->readCache();
  if (cache == nullptr || tx_ != nullptr || inBatch_ || joined()) return std::nullopt;
  // Each generation only grows: the sum moves whenever one of them does.
  uint64_t stamp = 0;
  for (Watched t : {Watched::kCollectionRecords, Watched::kCollectionDeclarations,
                    Watched::kIntroductions, Watched::kMembershipEvents}) {
    stamp += cache->Stamp(t);
  }
  return stamp;
}

std::optional<uint64_t> Store::CollectionDeclarationsStamp() {
  ReadCache* cache = db_->readCache();
  if (cache == nullptr || tx_ != nullptr || inBatch_ || joined()) return std::nullopt;
  return cache->Stamp(Watched::kCollectionDeclarations);
}

Result<ConnRef> Store::dbConn() {
  VOX_ASSIGN_OR_RETURN(Lease lease, db_->Acquire());
  return ConnRef(std::move(lease));
}

Result<ConnRef> Store::dbWriteConn() {
  if (inBatch_ || joined()) return kErrOtherConnectionInBatch;
  return dbConn();
}

Error Store::inTransaction(const std::function<Error(Conn&)>& body) {
  auto lease = db_->AcquireForBatch();
  if (!lease.ok()) return Errorf("sqlitestore: партия: %w", lease.error());
  Conn& c = **lease;
  Tx tx(c);
  if (Error err = tx.Begin()) return Errorf("sqlitestore: партия: %w", err);

  Error fnErr;
  try {
    fnErr = body(c);
  } catch (const std::exception& e) {
    fnErr = Errorf("sqlitestore: партия оборвана исключением: %s", e.what());
  } catch (...) {
    fnErr = Error::New("sqlitestore: партия оборвана исключением");
  }
  if (fnErr) {
    if (Error rb = tx.Rollback()) return Errorf("%w (откат: %v)", fnErr, rb);
    return fnErr;
  }
  if (Error err = tx.Commit()) return Errorf("sqlitestore: партия не зафиксирована: %w", err);
  db_->NoteBatchCommitted(c);
  return {};
}

Error Store::withMarks(Conn& c, const std::function<Error()>& body) {
  if (c.InTransaction()) return body();
  Tx tx(c);
  VOX_RETURN_IF_ERROR(tx.Begin());
  VOX_RETURN_IF_ERROR(body());
  return tx.Commit();
}

Error Store::RunBatch(const std::function<Error(storage::Store&)>& fn) {
  if (inBatch_ || joined()) return kErrNestedBatch;
  return inTransaction([&](Conn& c) {
    // While the batch holds the write lock, writes of this thread through
    // other connections are refused at once instead of waiting for it.
    BatchScope scope(c);
    Store batch(db_, &c, shared_);
    return fn(batch);
  });
}

Error Store::RunInOneTransaction(const std::function<Error()>& fn) {
  // Inside a batch or another step of this thread, fn runs as it stands:
  // its operations go where they would go without the step.
  if (inBatch_ || BatchScope::HeldInGroup(db_.get())) return fn();
  return inTransaction([&](Conn& c) {
    BatchScope scope(c, BatchScope::joinAll{});
    return fn();
  });
}

Error Store::durableExec(std::string_view sql, const Args& args) {
  if (inBatch_ || joined()) return kErrDurableInBatch;
  auto lease = db_->Acquire();
  if (!lease.ok()) return Errorf("sqlitestore: соединение со сбросом на диск: %w", lease.error());
  Conn& c = **lease;
  if (Error err = c.ExecScript("PRAGMA synchronous=FULL")) {
    if (c.ExecScript("PRAGMA synchronous=NORMAL")) c.MarkBroken();
    return Errorf("sqlitestore: сброс на диск не объявлен: %w", err);
  }
  Error err = c.Exec(sql, args).error();
  // Never hand FULL on to the next operation: a connection that cannot be
  // set back is closed by the pool instead of reused.
  if (c.ExecScript("PRAGMA synchronous=NORMAL")) c.MarkBroken();
  return err;
}

}  // namespace vox::sqlitestore
