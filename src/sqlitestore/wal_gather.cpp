#include "sqlitestore/wal_gather.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <string>

#include "base/log.h"

namespace vox::sqlitestore {

namespace {

// Frame header layout: page number, then the database size in pages, which
// only a transaction's commit frame carries.
constexpr int kFrameHeader = 24;

struct GatherVfs {
  sqlite3_vfs vfs;  // first: SQLite hands this pointer back
  sqlite3_vfs* base;
};

sqlite3_vfs* baseOf(sqlite3_vfs* v) { return reinterpret_cast<GatherVfs*>(v)->base; }

struct WalFile;

// A database file: the base VFS's file, watched for the release of the
// log's write lock.
struct DbFile {
  sqlite3_file base;  // first: SQLite's pointer is ours
  WalFile* wal;       // the log file of the same connection, once opened
};

// A log file and the frames it holds back. Plain data: it lives in the
// memory SQLite gives xOpen.
struct WalFile {
  sqlite3_file base;
  DbFile* db;           // null: the log writes straight through
  char* data;           // malloc'ed; held bytes [start, start + len)
  size_t len, cap;
  sqlite3_int64 start;
  sqlite3_int64 commitPage;  // where the held commit frame's page goes, or -1
  bool through;              // the transaction's commit frame is written
};

// The base VFS's file sits after ours, aligned as SQLite aligns its own.
constexpr size_t kHead = (std::max(sizeof(DbFile), sizeof(WalFile)) + 15) & ~size_t{15};

sqlite3_file* real(sqlite3_file* f) {
  return reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(f) + kHead);
}
WalFile* walOf(sqlite3_file* f) { return reinterpret_cast<WalFile*>(f); }
DbFile* dbOf(sqlite3_file* f) { return reinterpret_cast<DbFile*>(f); }

void walForget(WalFile* w) {
  w->len = 0;
  w->commitPage = -1;
}

// Writes the held bytes out as one write; they are let go either way, a
// failed write being the caller's error.
int walFlush(WalFile* w) {
  if (w->len == 0) return SQLITE_OK;
  sqlite3_file* r = real(&w->base);
  int rc = r->pMethods->xWrite(r, w->data, static_cast<int>(w->len), w->start);
  walForget(w);
  return rc;
}

bool walHold(WalFile* w, const void* p, size_t n, sqlite3_int64 off) {
  if (w->len + n > w->cap) {
    size_t cap = std::max(w->len + n, std::min(kWalGatherBytes, std::max<size_t>(w->cap * 2, 64 << 10)));
    char* grown = static_cast<char*>(std::realloc(w->data, cap));
    if (grown == nullptr) return false;
    w->data = grown;
    w->cap = cap;
  }
  if (w->len == 0) w->start = off;
  std::memcpy(w->data + w->len, p, n);
  w->len += n;
  return true;
}

bool isCommitHeader(const void* p, int n) {
  if (n != kFrameHeader) return false;
  const auto* b = static_cast<const unsigned char*>(p);
  return (b[4] | b[5] | b[6] | b[7]) != 0;
}

// ---- Methods that forward as they are

int fwdRead(sqlite3_file* f, void* p, int n, sqlite3_int64 off) {
  sqlite3_file* r = real(f);
  return r->pMethods->xRead(r, p, n, off);
}
int fwdWrite(sqlite3_file* f, const void* p, int n, sqlite3_int64 off) {
  sqlite3_file* r = real(f);
  return r->pMethods->xWrite(r, p, n, off);
}
int fwdTruncate(sqlite3_file* f, sqlite3_int64 size) {
  sqlite3_file* r = real(f);
  return r->pMethods->xTruncate(r, size);
}
int fwdSync(sqlite3_file* f, int flags) {
  sqlite3_file* r = real(f);
  return r->pMethods->xSync(r, flags);
}
int fwdFileSize(sqlite3_file* f, sqlite3_int64* size) {
  sqlite3_file* r = real(f);
  return r->pMethods->xFileSize(r, size);
}
int fwdLock(sqlite3_file* f, int lock) {
  sqlite3_file* r = real(f);
  return r->pMethods->xLock(r, lock);
}
int fwdUnlock(sqlite3_file* f, int lock) {
  sqlite3_file* r = real(f);
  return r->pMethods->xUnlock(r, lock);
}
int fwdCheckReservedLock(sqlite3_file* f, int* out) {
  sqlite3_file* r = real(f);
  return r->pMethods->xCheckReservedLock(r, out);
}
int fwdFileControl(sqlite3_file* f, int op, void* arg) {
  sqlite3_file* r = real(f);
  return r->pMethods->xFileControl(r, op, arg);
}
int fwdSectorSize(sqlite3_file* f) {
  sqlite3_file* r = real(f);
  return r->pMethods->xSectorSize(r);
}
int fwdDeviceCharacteristics(sqlite3_file* f) {
  sqlite3_file* r = real(f);
  return r->pMethods->xDeviceCharacteristics(r);
}
int fwdShmMap(sqlite3_file* f, int region, int size, int extend, void volatile** pp) {
  sqlite3_file* r = real(f);
  if (r->pMethods->iVersion < 2 || r->pMethods->xShmMap == nullptr) return SQLITE_IOERR_SHMMAP;
  return r->pMethods->xShmMap(r, region, size, extend, pp);
}
int fwdShmLock(sqlite3_file* f, int off, int n, int flags) {
  sqlite3_file* r = real(f);
  if (r->pMethods->iVersion < 2 || r->pMethods->xShmLock == nullptr) return SQLITE_IOERR_SHMLOCK;
  return r->pMethods->xShmLock(r, off, n, flags);
}
void fwdShmBarrier(sqlite3_file* f) {
  sqlite3_file* r = real(f);
  if (r->pMethods->iVersion >= 2 && r->pMethods->xShmBarrier != nullptr) r->pMethods->xShmBarrier(r);
}
int fwdShmUnmap(sqlite3_file* f, int deleteFlag) {
  sqlite3_file* r = real(f);
  if (r->pMethods->iVersion < 2 || r->pMethods->xShmUnmap == nullptr) return SQLITE_OK;
  return r->pMethods->xShmUnmap(r, deleteFlag);
}
int fwdFetch(sqlite3_file* f, sqlite3_int64 off, int n, void** pp) {
  *pp = nullptr;
  sqlite3_file* r = real(f);
  if (r->pMethods->iVersion < 3 || r->pMethods->xFetch == nullptr) return SQLITE_OK;
  return r->pMethods->xFetch(r, off, n, pp);
}
int fwdUnfetch(sqlite3_file* f, sqlite3_int64 off, void* p) {
  sqlite3_file* r = real(f);
  if (r->pMethods->iVersion < 3 || r->pMethods->xUnfetch == nullptr) return SQLITE_OK;
  return r->pMethods->xUnfetch(r, off, p);
}

// ---- Log file methods: everything but an appending write writes the held
// frames out first.

int walClose(sqlite3_file* f) {
  WalFile* w = walOf(f);
  // Anything still held belongs to a transaction that did not commit.
  if (w->db != nullptr) w->db->wal = nullptr;
  std::free(w->data);
  sqlite3_file* r = real(f);
  return r->pMethods->xClose(r);
}

int walWrite(sqlite3_file* f, const void* p, int n, sqlite3_int64 off) {
  WalFile* w = walOf(f);
  const bool completes = w->commitPage >= 0 && off == w->commitPage;
  const bool appends = w->len > 0 && off == w->start + static_cast<sqlite3_int64>(w->len);
  if (w->len > 0 && (!appends || w->len + static_cast<size_t>(n) > kWalGatherBytes)) {
    if (int rc = walFlush(w)) return rc;
  }
  if (w->db == nullptr || w->through || static_cast<size_t>(n) > kWalGatherBytes ||
      !walHold(w, p, static_cast<size_t>(n), off)) {
    // Written as it comes, after anything held (a commit frame's header
    // whose page found no room).
    if (int rc = walFlush(w)) return rc;
    if (completes) w->through = true;
    return fwdWrite(f, p, n, off);
  }
  if (completes) {
    // The commit frame is whole: out with the transaction, and the commit
    // fails if the write does.
    w->through = true;
    return walFlush(w);
  }
  if (isCommitHeader(p, n)) w->commitPage = off + n;
  return SQLITE_OK;
}

int walRead(sqlite3_file* f, void* p, int n, sqlite3_int64 off) {
  if (int rc = walFlush(walOf(f))) return rc;
  return fwdRead(f, p, n, off);
}
int walTruncate(sqlite3_file* f, sqlite3_int64 size) {
  if (int rc = walFlush(walOf(f))) return rc;
  return fwdTruncate(f, size);
}
int walSync(sqlite3_file* f, int flags) {
  if (int rc = walFlush(walOf(f))) return rc;
  return fwdSync(f, flags);
}
int walFileSize(sqlite3_file* f, sqlite3_int64* size) {
  if (int rc = walFlush(walOf(f))) return rc;
  return fwdFileSize(f, size);
}
int walFileControl(sqlite3_file* f, int op, void* arg) {
  if (int rc = walFlush(walOf(f))) return rc;
  return fwdFileControl(f, op, arg);
}
int walFetch(sqlite3_file* f, sqlite3_int64 off, int n, void** pp) {
  *pp = nullptr;
  if (int rc = walFlush(walOf(f))) return rc;
  return fwdFetch(f, off, n, pp);
}

// ---- Database file methods

int dbClose(sqlite3_file* f) {
  DbFile* d = dbOf(f);
  if (d->wal != nullptr) d->wal->db = nullptr;
  sqlite3_file* r = real(f);
  return r->pMethods->xClose(r);
}
int dbShmLock(sqlite3_file* f, int off, int n, int flags) {
  DbFile* d = dbOf(f);
  // Slot 0 of the log's locks is its write lock. Given up, the connection's
  // transaction is over: a commit wrote its frames at its commit frame, so
  // what is still held never committed.
  if (off == 0 && flags == (SQLITE_SHM_UNLOCK | SQLITE_SHM_EXCLUSIVE) && d->wal != nullptr) {
    walForget(d->wal);
    d->wal->through = false;
  }
  return fwdShmLock(f, off, n, flags);
}

const sqlite3_io_methods kWalMethods = {
    3,           walClose,       walRead,          walWrite,
    walTruncate, walSync,        walFileSize,      fwdLock,
    fwdUnlock,   fwdCheckReservedLock, walFileControl, fwdSectorSize,
    fwdDeviceCharacteristics, fwdShmMap, fwdShmLock, fwdShmBarrier,
    fwdShmUnmap, walFetch,       fwdUnfetch,
};

const sqlite3_io_methods kDbMethods = {
    3,           dbClose,        fwdRead,          fwdWrite,
    fwdTruncate, fwdSync,        fwdFileSize,      fwdLock,
    fwdUnlock,   fwdCheckReservedLock, fwdFileControl, fwdSectorSize,
    fwdDeviceCharacteristics, fwdShmMap, dbShmLock, fwdShmBarrier,
    fwdShmUnmap, fwdFetch,       fwdUnfetch,
};

// ---- VFS methods

int vfsOpen(sqlite3_vfs* v, const char* name, sqlite3_file* f, int flags, int* outFlags) {
  sqlite3_vfs* base = baseOf(v);
  const bool db = (flags & SQLITE_OPEN_MAIN_DB) != 0;
  const bool wal = (flags & SQLITE_OPEN_WAL) != 0;
  // Every other file is the base VFS's own, in the memory given.
  if (!db && !wal) return base->xOpen(base, name, f, flags, outFlags);
  f->pMethods = nullptr;
  sqlite3_file* r = real(f);
  r->pMethods = nullptr;
  int rc = base->xOpen(base, name, r, flags, outFlags);
  if (rc != SQLITE_OK) {
    if (r->pMethods != nullptr) r->pMethods->xClose(r);
    return rc;
  }
  if (r->pMethods->iVersion < 3) {
    // Not the kind of file this VFS is written against: it refuses rather
    // than answer for methods the file lacks.
    r->pMethods->xClose(r);
    return SQLITE_CANTOPEN;
  }
  if (db) {
    new (f) DbFile{{&kDbMethods}, nullptr};
    return SQLITE_OK;
  }
  auto* w = new (f) WalFile{{&kWalMethods}, nullptr, nullptr, 0, 0, 0, -1, false};
  sqlite3_file* dbFile = sqlite3_database_file_object(name);
  if (dbFile != nullptr && dbFile->pMethods == &kDbMethods) {
    w->db = dbOf(dbFile);
    w->db->wal = w;
  }
  return SQLITE_OK;
}

int vfsDelete(sqlite3_vfs* v, const char* name, int syncDir) {
  return baseOf(v)->xDelete(baseOf(v), name, syncDir);
}
int vfsAccess(sqlite3_vfs* v, const char* name, int flags, int* out) {
  return baseOf(v)->xAccess(baseOf(v), name, flags, out);
}
int vfsFullPathname(sqlite3_vfs* v, const char* name, int n, char* out) {
  return baseOf(v)->xFullPathname(baseOf(v), name, n, out);
}
void* vfsDlOpen(sqlite3_vfs* v, const char* name) { return baseOf(v)->xDlOpen(baseOf(v), name); }
void vfsDlError(sqlite3_vfs* v, int n, char* out) { baseOf(v)->xDlError(baseOf(v), n, out); }
void (*vfsDlSym(sqlite3_vfs* v, void* h, const char* sym))(void) {
  return baseOf(v)->xDlSym(baseOf(v), h, sym);
}
void vfsDlClose(sqlite3_vfs* v, void* h) { baseOf(v)->xDlClose(baseOf(v), h); }
int vfsRandomness(sqlite3_vfs* v, int n, char* out) {
  return baseOf(v)->xRandomness(baseOf(v), n, out);
}
int vfsSleep(sqlite3_vfs* v, int us) { return baseOf(v)->xSleep(baseOf(v), us); }
int vfsCurrentTime(sqlite3_vfs* v, double* out) {
  return baseOf(v)->xCurrentTime(baseOf(v), out);
}
int vfsGetLastError(sqlite3_vfs* v, int n, char* out) {
  sqlite3_vfs* b = baseOf(v);
  return b->xGetLastError != nullptr ? b->xGetLastError(b, n, out) : 0;
}
int vfsCurrentTimeInt64(sqlite3_vfs* v, sqlite3_int64* out) {
  sqlite3_vfs* b = baseOf(v);
  if (b->iVersion >= 2 && b->xCurrentTimeInt64 != nullptr) return b->xCurrentTimeInt64(b, out);
  double day = 0;
  int rc = b->xCurrentTime(b, &day);
  *out = static_cast<sqlite3_int64>(day * 86400000.0);
  return rc;
}

// The registered VFSes; SQLite keeps pointers to them for good.
std::mutex gRegisterMu;
std::deque<GatherVfs> gRegistered;

}  // namespace

Error RegisterWalGatherVfs(const char* name, const char* baseName) {
  sqlite3_vfs* base = sqlite3_vfs_find(baseName);
  if (base == nullptr) return Error::New("sqlitestore: нет VFS под журналом");
  std::lock_guard g(gRegisterMu);
  if (sqlite3_vfs_find(name) != nullptr) return {};
  GatherVfs& gv = gRegistered.emplace_back();
  gv.base = base;
  sqlite3_vfs& v = gv.vfs;
  v.iVersion = 2;
  v.szOsFile = static_cast<int>(kHead) + base->szOsFile;
  v.mxPathname = base->mxPathname;
  v.zName = name;
  v.xOpen = vfsOpen;
  v.xDelete = vfsDelete;
  v.xAccess = vfsAccess;
  v.xFullPathname = vfsFullPathname;
  v.xDlOpen = vfsDlOpen;
  v.xDlError = vfsDlError;
  v.xDlSym = vfsDlSym;
  v.xDlClose = vfsDlClose;
  v.xRandomness = vfsRandomness;
  v.xSleep = vfsSleep;
  v.xCurrentTime = vfsCurrentTime;
  v.xGetLastError = vfsGetLastError;
  v.xCurrentTimeInt64 = vfsCurrentTimeInt64;
  if (int rc = sqlite3_vfs_register(&v, 0); rc != SQLITE_OK) {
    gRegistered.pop_back();
    return Errorf("sqlitestore: VFS журнала не зарегистрирована: %s", sqlite3_errstr(rc));
  }
  return {};
}

const char* WalGatherVfs() {
  static const char* const name = []() -> const char* {
    sqlite3_initialize();
    sqlite3_vfs* def = sqlite3_vfs_find(nullptr);
    if (def == nullptr) return nullptr;
    static const std::string baseName = def->zName;
    if (Error err = RegisterWalGatherVfs("vox-wal-gather", baseName.c_str())) {
      // The default VFS still serves, one write per frame part.
      log::Warn("sqlitestore: журнал пишется без сборки кадров", {{"error", err.text()}});
      return nullptr;
    }
    return "vox-wal-gather";
  }();
  return name;
}

}  // namespace vox::sqlitestore
