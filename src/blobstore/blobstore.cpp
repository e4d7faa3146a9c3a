#include "blobstore/blobstore.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>
#include <vector>

#include "base/atomic_file.h"
#include "base/staged_file.h"
#include "base/encoding.h"
#include "base/log.h"
#include "crypto/crypto.h"
#include "sqlitestore/sqlite.h"

namespace vox::blobstore {

const Error kErrMissing = Error::New("blobstore: куска нет");
const Error kErrHashMismatch = Error::New("blobstore: хеш не сходится");

namespace {

using sqlitestore::Conn;
using sqlitestore::Rows;

constexpr size_t kLookupBatch = 500;

constexpr char kSchema[] =
    "CREATE TABLE IF NOT EXISTS blobs ("
    " hash TEXT PRIMARY KEY,"
    " size INTEGER NOT NULL,"
    " created_at INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS blob_chats ("
    " hash TEXT NOT NULL,"
    " chat_id TEXT NOT NULL,"
    " PRIMARY KEY (hash, chat_id));"
    "CREATE TABLE IF NOT EXISTS chat_classes ("
    " chat_id TEXT PRIMARY KEY,"
    " class INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS idx_blob_chats_chat ON blob_chats(chat_id);";

// The error of a chunk file's write, sync, rename or directory sync, in the
// store's words for its step.
Error StepError(const Error& err) {
  const auto* failed = As<AtomicWriteError>(err);
  switch (failed ? failed->step : AtomicWriteStep::kWrite) {
    case AtomicWriteStep::kCreate: return Errorf("blobstore: временный файл: %w", err);
    case AtomicWriteStep::kWrite: return Errorf("blobstore: запись куска: %w", err);
    case AtomicWriteStep::kSync: return Errorf("blobstore: сброс на диск: %w", err);
    case AtomicWriteStep::kClose: return Errorf("blobstore: закрытие: %w", err);
    case AtomicWriteStep::kRename: return Errorf("blobstore: переименование: %w", err);
    case AtomicWriteStep::kSyncDir: return Errorf("blobstore: сброс каталога: %w", err);
  }
  return err;
}

// Creates dir (0700) and its missing parents below root, which must exist,
// adding the parent of each directory it makes to unsynced: a chunk synced
// into a directory whose own entry is lost would be lost with it.
Error makeDirs(const std::string& root, const std::string& dir, std::set<std::string>& unsynced) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return {};
  std::vector<std::string> missing;
  for (std::filesystem::path p(dir); p.string().size() > root.size(); p = p.parent_path()) {
    if (::stat(p.c_str(), &st) == 0) break;
    missing.push_back(p.string());
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      return PathError("mkdir", *it, errno);
    }
    unsynced.insert(std::filesystem::path(*it).parent_path().string());
  }
  return {};
}

Error syncDirs(const std::set<std::string>& dirs) {
  for (const std::string& dir : dirs) VOX_RETURN_IF_ERROR(SyncDir(dir));
  return {};
}

int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

namespace {

// The fields of one line of /proc/self/mountinfo that tell how it commits:
// "id parent major:minor root mountpoint options [optional...] - fstype
// source superoptions". Paths escape blanks as \040.
struct mountLine {
  std::string point, fstype, options, device;  // device: "major:minor"
};

std::string unescapeMount(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3') {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::optional<mountLine> parseMountLine(std::string_view line) {
  std::vector<std::string_view> f;
  size_t at = 0;
  while (at < line.size()) {
    size_t end = line.find(' ', at);
    if (end == std::string_view::npos) end = line.size();
    if (end > at) f.push_back(line.substr(at, end - at));
    at = end + 1;
  }
  size_t dash = 6;
  while (dash < f.size() && f[dash] != "-") ++dash;
  if (f.size() < 6 || dash + 1 >= f.size()) return std::nullopt;
  mountLine m;
  m.device = std::string(f[2]);
  m.point = unescapeMount(f[4]);
  m.fstype = std::string(f[dash + 1]);
  m.options = std::string(f[5]) + "," + (dash + 3 < f.size() ? std::string(f[dash + 3]) : "");
  return m;
}

bool under(const std::string& path, const std::string& point) {
  if (point == "/") return true;
  return path == point || (path.starts_with(point) && path[point.size()] == '/');
}

}  // namespace

BatchCommit BatchCommitOf(const std::string& dir, std::string_view mountinfo,
                          const JournalProbe& journaled) {
  std::optional<mountLine> best;
  size_t at = 0;
  while (at < mountinfo.size()) {
    size_t end = mountinfo.find('\n', at);
    if (end == std::string_view::npos) end = mountinfo.size();
    // A later line over the same point is a mount on top: it wins.
    if (auto m = parseMountLine(mountinfo.substr(at, end - at));
        m && under(dir, m->point) && (!best || m->point.size() >= best->point.size())) {
      best = std::move(m);
    }
    at = end + 1;
  }
  if (!best || (best->fstype != "ext4" && best->fstype != "ext3")) {
    return BatchCommit::kSyncFilesystem;
  }
  const std::string opts = "," + best->options + ",";
  if (opts.find(",data=writeback,") != std::string::npos ||
      opts.find(",data=journal,") != std::string::npos) {
    // Writeback orders nothing; a data journal is ordered, but rare enough
    // that it takes the road that needs no reasoning.
    return BatchCommit::kSyncFilesystem;
  }
  // The table names neither the default "data=ordered" nor a missing
  // journal: an ext4 made without one reads the same. Only a journal the
  // kernel shows running makes the one-directory sync enough.
  if (!journaled || !journaled(best->device)) return BatchCommit::kSyncFilesystem;
  return BatchCommit::kOrderedJournal;
}

bool JournalRunsOn(std::string_view majorMinor) {
  // The kernel's name of the device ("sda1", "dm-0") is the one its ext4
  // and jbd2 entries carry.
  std::error_code ec;
  const std::filesystem::path link =
      std::filesystem::read_symlink("/sys/dev/block/" + std::string(majorMinor), ec);
  if (ec) return false;
  const std::string dev = link.filename().string();
  if (dev.empty() || dev == "." || dev == "..") return false;
  if (auto task = ReadFile("/sys/fs/ext4/" + dev + "/journal_task"); task.ok()) {
    std::string t = *task;
    while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.pop_back();
    // "<none>" when the file system has no journal.
    if (!t.empty() && t.front() != '<') return true;
  }
  for (const auto& e : std::filesystem::directory_iterator("/proc/fs/jbd2", ec)) {
    if (e.path().filename().string().starts_with(dev + "-")) return true;
  }
  return false;
}

BatchCommit BatchCommitAt(const std::string& dir) {
  std::error_code ec;
  const std::string real = std::filesystem::canonical(dir, ec).string();
  if (ec) return BatchCommit::kSyncFilesystem;
  std::string text;
  if (auto r = ReadFile("/proc/self/mountinfo"); r.ok()) text = std::move(*r);
  return BatchCommitOf(real, text, JournalRunsOn);
}

std::string_view BatchCommitName(BatchCommit c) {
  return c == BatchCommit::kOrderedJournal ? "ordered-journal" : "syncfs";
}

bool ValidChunkID(std::string_view id) {
  if (id.size() != 64) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string ChunkPath(const std::string& blobsDir, std::string_view name) {
  std::string safe(name);
  for (char& c : safe) {
    if (c == '/' || c == '\\' || c == '.') c = '_';
  }
  if (safe.size() < 4) return blobsDir + "/__/" + safe;
  return blobsDir + "/" + safe.substr(0, 2) + "/" + safe.substr(2, 2) + "/" + safe;
}

Store::Store(std::string dir, std::unique_ptr<sqlitestore::Conn> db)
    : dir_(std::move(dir)), blobsDir_(dir_ + "/blobs"), db_(std::move(db)) {}

Store::~Store() = default;

Result<std::shared_ptr<Store>> Store::Open(const std::string& dir) {
  if (Error err = MakeDirs(dir, 0700)) return Errorf("blobstore: каталог: %w", err);
  std::set<std::string> made;
  if (Error err = makeDirs(dir, dir + "/blobs", made); err || (err = syncDirs(made))) {
    return Errorf("blobstore: каталог: %w", err);
  }
  const std::string indexPath = dir + "/index.db";
  auto conn = Conn::Open(indexPath, false);
  if (!conn.ok()) return Errorf("blobstore: индекс: %w", conn.error());
  // The index names the chats that hold each chunk: no one else reads it.
  if (::chmod(indexPath.c_str(), 0600) != 0) {
    return Errorf("blobstore: индекс: %w", PathError("chmod", indexPath, errno));
  }
  // A chunk's rows commit with one sync of the write-ahead log, instead of
  // the journal's, the file's and the folder's syncs of every statement.
  if (Error err = (*conn)->ExecScript("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL")) {
    return Errorf("blobstore: индекс: %w", err);
  }
  if (Error err = (*conn)->SetBusyTimeout(5000)) return Errorf("blobstore: индекс: %w", err);
  if (Error err = (*conn)->ExecScript(kSchema)) return Errorf("blobstore: схема: %w", err);
  int64_t used = 0;
  {
    auto sum = (*conn)->QueryRow("SELECT COALESCE(SUM(size), 0) FROM blobs");
    if (!sum.ok()) return Errorf("blobstore: подсчёт занятого: %w", sum.error());
    used = sum->Int(0);
  }
  std::shared_ptr<Store> s(new Store(dir, std::move(conn).value()));
  s->used_ = used;
  s->commit_ = BatchCommitAt(dir);
  log::Info("blobstore: партия кусков надёжна после",
            {{"шаг", BatchCommitName(s->commit_)}, {"dir", dir}});
  if (Error err = s->reclaimLeftovers()) return Errorf("blobstore: уборка: %w", err);
  return s;
}

// What a crash leaves under the chunk directory: temporary files of writes
// cut short, and chunk files whose index row never came (their Put never
// answered, so nothing refers to them). Files of other names stay.
Error Store::reclaimLeftovers() {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::vector<std::string> temps, chunks;
  for (auto it = fs::recursive_directory_iterator(blobsDir_, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    const std::string name = it->path().filename().string();
    if (name.starts_with(".tmp-")) {
      temps.push_back(it->path().string());
    } else if (ValidChunkID(name) && it->path().string() == PathOf(name)) {
      chunks.push_back(name);
    }
  }
  if (ec) return PathError("walk", blobsDir_, ec.value());
  for (const std::string& path : temps) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return PathError("unlink", path, errno);
  }
  std::lock_guard lock(dbMu_);
  for (const std::string& id : chunks) {
    auto row = db_->QueryRow("SELECT 1 FROM blobs WHERE hash = ?", {id});
    if (!row.ok()) return row.error();
    if (row->found()) continue;
    const std::string path = PathOf(id);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return PathError("unlink", path, errno);
  }
  return {};
}

Error Store::Close() {
  std::lock_guard lock(dbMu_);
  db_.reset();
  return {};
}

void Store::addUsed(int64_t delta) {
  std::lock_guard lock(usedMu_);
  used_ += delta;
  if (used_ < 0) used_ = 0;
}

Store::placingMark::placingMark(Store& s, std::vector<std::string> ids)
    : store_(s), ids_(std::move(ids)) {
  if (ids_.empty()) return;
  std::lock_guard lock(store_.placingMu_);
  for (const std::string& id : ids_) store_.placing_.insert(id);
}

Store::placingMark::~placingMark() {
  if (ids_.empty()) return;
  std::lock_guard lock(store_.placingMu_);
  for (const std::string& id : ids_) {
    if (auto it = store_.placing_.find(id); it != store_.placing_.end()) store_.placing_.erase(it);
  }
}

bool Store::placingNow(const std::string& id) {
  std::lock_guard lock(placingMu_);
  return placing_.count(id) > 0;
}

int64_t Store::UsedBytes() {
  std::lock_guard lock(usedMu_);
  return used_;
}

namespace {
const Error kErrClosed = Error::New("blobstore: индекс закрыт");
}

Error Store::Put(const std::string& id, std::string_view bytes, const std::string& chat) {
  size_t stored = 0;
  const ChunkView one{id, bytes};
  return put(std::span(&one, 1), chat, stored);
}

Error Store::PutAll(const std::vector<storage::BlobChunk>& chunks, const std::string& chat,
                    size_t& stored) {
  std::vector<ChunkView> views;
  views.reserve(chunks.size());
  for (const storage::BlobChunk& c : chunks) views.push_back({c.ID, c.Data, c.Verified});
  return put(views, chat, stored);
}

// A batch goes to disk in passes: every new chunk file is written under a
// temporary name and its bytes are sent to the device (all files at once,
// then waited for), then renamed into place, then one sync of a directory
// commits them, and only then do the rows of all commit in one
// transaction. A sync costs a flush of the device's cache, so the batch
// pays one, not one per file and directory: on a filesystem whose journal
// commits in order (ext4's does), the one commit carries the blocks, sizes
// and names of every file written before it. Where a power cut still takes
// an indexed chunk, the hash of every read finds it broken, removes it and
// it is fetched again; a crash of the process loses nothing written.
// A crash before the rows commit leaves temporary files and unindexed
// chunk files, which opening removes. Until its row commits, a placed
// chunk is not counted as held.
// A failure before the renames ends the batch at the chunk it hit: the
// chunks before it are still stored. A failure after them stores none.
Error Store::put(std::span<const ChunkView> chunks, const std::string& chat, size_t& stored) {
  stored = 0;
  Error cut;  // why the batch ends before its last chunk
  size_t n = chunks.size();
  std::vector<indexRow> rows;
  rows.reserve(n);
  std::vector<StagedFile> files;
  std::vector<size_t> chunkOfFile;
  std::set<std::string> made;  // directories made: their entries commit with the files
  std::set<std::string_view> seen;
  for (size_t i = 0; i < n; ++i) {
    const ChunkView& c = chunks[i];
    const std::string got = c.verified ? std::string(c.id) : crypto::SHA256Hex(c.bytes);
    if (got != c.id) {
      cut = Join(Sprintf("blobstore: хеш не сходится: заявлен %s, получен %s", c.id, got),
                 {kErrHashMismatch});
      n = i;
      break;
    }
    indexRow row{std::string(c.id), static_cast<int64_t>(c.bytes.size()), true};
    // A chunk named twice in one batch is written once.
    if (seen.insert(c.id).second) {
      const std::string path = PathOf(c.id);
      const std::string parent = std::filesystem::path(path).parent_path().string();
      if (Error err = makeDirs(blobsDir_, parent, made)) {
        cut = Errorf("blobstore: каталог куска: %w", err);
        n = i;
        break;
      }
      struct stat st {};
      row.existed = ::stat(path.c_str(), &st) == 0;
      if (!row.existed) {
        if (errno != ENOENT) {
          cut = Errorf("blobstore: проверка куска: %w", PathError("stat", path, errno));
          n = i;
          break;
        }
        auto file = StagedFile::Write(path, c.bytes, 0600);
        if (!file.ok()) {
          cut = StepError(file.error());
          n = i;
          break;
        }
        files.push_back(std::move(file).value());
        chunkOfFile.push_back(i);
      }
    }
    rows.push_back(std::move(row));
  }
  // Files past the cut go with their temporary names.
  auto cutAt = [&](size_t file, Error err) {
    cut = StepError(err);
    n = chunkOfFile[file];
    files.erase(files.begin() + static_cast<std::ptrdiff_t>(file), files.end());
    rows.resize(n);
  };
  for (StagedFile& f : files) f.StartWriteback();
  for (size_t k = 0; k < files.size(); ++k) {
    if (Error err = files[k].WaitWriteback()) cutAt(k, err);
  }
  // Chunks in place whose rows have not committed: not held yet.
  std::vector<std::string> inFlight;
  inFlight.reserve(files.size());
  for (size_t k = 0; k < files.size(); ++k) inFlight.emplace_back(chunks[chunkOfFile[k]].id);
  const placingMark mark(*this, std::move(inFlight));
  size_t placed = 0;
  while (placed < files.size()) {
    if (Error err = files[placed].Place()) {
      cutAt(placed, err);
    } else {
      ++placed;
    }
  }
  auto unplace = [&] {
    for (size_t k = 0; k < placed; ++k) ::unlink(files[k].path().c_str());
  };
  if (placed > 0) {
    const std::string last = std::filesystem::path(files[placed - 1].path()).parent_path();
    if (Error err = commitBatch(last)) {
      unplace();
      return err;
    }
  }
  if (rows.empty()) return cut;
  // The rows commit together. A file without its row was left by a crash
  // between the rename and the insert: it gets its row now, or it could
  // never be counted or removed.
  int64_t added = 0;
  Error err;
  {
    std::lock_guard lock(dbMu_);
    err = db_ ? indexChunks(rows, NowUnix(), chat, added)
              : Errorf("blobstore: запись в индекс: %w", kErrClosed);
  }
  if (err) {
    unplace();
    return err;
  }
  addUsed(added);
  stored = n;
  return cut;
}

Error Store::commitBatch(const std::string& placedDir) {
  switch (commit_) {
    case BatchCommit::kOrderedJournal:
      // One journal commit carries the names, sizes and new directories of
      // the whole batch; the data went before it.
      if (Error err = SyncDir(placedDir)) return Errorf("blobstore: сброс каталога: %w", err);
      return {};
    case BatchCommit::kSyncFilesystem: {
      const int fd = ::open(blobsDir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) {
        return Errorf("blobstore: сброс файловой системы: %w", PathError("open", blobsDir_, errno));
      }
      const int rc = ::syncfs(fd);
      const int e = errno;
      ::close(fd);
      if (rc != 0) {
        return Errorf("blobstore: сброс файловой системы: %w", PathError("syncfs", blobsDir_, e));
      }
      return {};
    }
  }
  return {};
}

Error Store::indexChunks(const std::vector<indexRow>& rows, int64_t now, const std::string& chat,
                         int64_t& added) {
  sqlitestore::Tx tx(*db_);
  if (Error err = tx.Begin()) return Errorf("blobstore: запись в индекс: %w", err);
  int64_t sum = 0;
  for (const indexRow& r : rows) {
    auto n = db_->Exec(r.existed ? "INSERT INTO blobs (hash, size, created_at) VALUES (?, ?, ?) "
                                   "ON CONFLICT(hash) DO NOTHING"
                                 : "INSERT OR REPLACE INTO blobs (hash, size, created_at) "
                                   "VALUES (?, ?, ?)",
                       {r.id, r.size, now});
    if (!n.ok()) return Errorf("blobstore: запись в индекс: %w", n.error());
    if (!chat.empty()) {
      auto linked = db_->Exec("INSERT OR IGNORE INTO blob_chats (hash, chat_id) VALUES (?, ?)",
                              {r.id, chat});
      if (!linked.ok()) return Errorf("blobstore: привязка к чату: %w", linked.error());
    }
    if (!r.existed || *n > 0) sum += r.size;
  }
  if (Error err = tx.Commit()) return Errorf("blobstore: запись в индекс: %w", err);
  added = sum;
  return {};
}

Error Store::Link(const std::string& id, const std::string& chat) {
  if (chat.empty()) return {};
  std::lock_guard lock(dbMu_);
  Error err = db_ ? db_->Exec("INSERT OR IGNORE INTO blob_chats (hash, chat_id) VALUES (?, ?)",
                              {id, chat})
                        .error()
                  : kErrClosed;
  if (err) return Errorf("blobstore: связь куска с чатом: %w", err);
  return {};
}

Error Store::LinkAll(const std::vector<std::string>& ids, const std::string& chat) {
  if (chat.empty() || ids.empty()) return {};
  std::lock_guard lock(dbMu_);
  if (!db_) return Errorf("blobstore: связь куска с чатом: %w", kErrClosed);
  if (Error err = db_->Exec("BEGIN").error()) {
    return Errorf("blobstore: связь куска с чатом: %w", err);
  }
  for (const std::string& id : ids) {
    // A name that is no chunk id can never be held: nothing to count.
    if (!ValidChunkID(id)) continue;
    Error err =
        db_->Exec("INSERT OR IGNORE INTO blob_chats (hash, chat_id) VALUES (?, ?)", {id, chat})
            .error();
    if (err) {
      db_->Exec("ROLLBACK").error().Ignore();
      return Errorf("blobstore: связь куска с чатом: %w", err);
    }
  }
  if (Error err = db_->Exec("COMMIT").error()) {
    db_->Exec("ROLLBACK").error().Ignore();
    return Errorf("blobstore: связь куска с чатом: %w", err);
  }
  return {};
}

Error Store::UnlinkChat(const std::string& chat) {
  std::lock_guard lock(dbMu_);
  Error err = db_ ? db_->Exec("DELETE FROM blob_chats WHERE chat_id = ?", {chat}).error()
                  : kErrClosed;
  if (err) return Errorf("blobstore: отвязка чата: %w", err);
  return {};
}

Result<int64_t> Store::IndexVersion() {
  std::lock_guard lock(dbMu_);
  if (!db_) return Errorf("blobstore: версия индекса: %w", kErrClosed);
  auto r = db_->QueryRow("PRAGMA user_version");
  if (!r.ok()) return Errorf("blobstore: версия индекса: %w", r.error());
  return r->found() ? r->Int(0) : int64_t{0};
}

Error Store::SetIndexVersion(int64_t v) {
  std::lock_guard lock(dbMu_);
  if (!db_) return Errorf("blobstore: версия индекса: %w", kErrClosed);
  // A pragma takes no parameters; v is our own number.
  if (Error err = db_->Exec("PRAGMA user_version = " + std::to_string(v)).error()) {
    return Errorf("blobstore: версия индекса: %w", err);
  }
  return {};
}

Result<std::string> Store::Get(const std::string& id) {
  // A name that is no chunk id can never have been stored.
  if (!ValidChunkID(id)) return kErrMissing;
  auto data = ReadFile(PathOf(id));
  if (!data.ok()) {
    if (Is(data.error(), kErrNotExist)) return kErrMissing;
    return Errorf("blobstore: чтение куска: %w", data.error());
  }
  // A chunk is named by its hash: a file torn or damaged on disk is found
  // here and removed with its rows, so that it counts as missing and is
  // fetched again instead of being served or opened broken.
  if (crypto::SHA256Hex(*data) != id) {
    log::Warn("blobstore: кусок повреждён, убран", {{"hash", id.substr(0, 12)}});
    if (Error err = Delete(id); err && !err.SameAs(kErrMissing)) {
      return Errorf("blobstore: уборка повреждённого куска: %w", err);
    }
    return kErrMissing;
  }
  return data;
}

bool Store::Has(const std::string& id) {
  if (!ValidChunkID(id)) return false;
  struct stat st {};
  return ::stat(PathOf(id).c_str(), &st) == 0 && !placingNow(id);
}

Error Store::Delete(const std::string& id) {
  if (!ValidChunkID(id)) return kErrMissing;
  int64_t size = 0;
  {
    std::lock_guard lock(dbMu_);
    if (!db_) return Errorf("blobstore: размер куска: %w", kErrClosed);
    auto r = db_->QueryRow("SELECT size FROM blobs WHERE hash = ?", {id});
    if (!r.ok()) return Errorf("blobstore: размер куска: %w", r.error());
    if (!r->found()) {
      // A file without a row (one a read found broken, say) goes too, or
      // it would be counted as held forever; one whose row is about to
      // commit stays.
      if (!placingNow(id)) ::unlink(PathOf(id).c_str());
      return kErrMissing;
    }
    size = r->Int(0);
  }
  const std::string path = PathOf(id);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return Errorf("blobstore: удаление куска: %w", PathError("remove", path, errno));
  }
  {
    std::lock_guard lock(dbMu_);
    if (!db_) return Errorf("blobstore: очистка индекса: %w", kErrClosed);
    if (Error err = db_->Exec("DELETE FROM blobs WHERE hash = ?", {id}).error()) {
      return Errorf("blobstore: очистка индекса: %w", err);
    }
    if (Error err = db_->Exec("DELETE FROM blob_chats WHERE hash = ?", {id}).error()) {
      return Errorf("blobstore: очистка привязок: %w", err);
    }
  }
  addUsed(-size);
  return {};
}

Result<Usage> Store::Usage() {
  blobstore::Usage u;
  std::lock_guard lock(dbMu_);
  if (!db_) return Errorf("blobstore: итог занятого: %w", kErrClosed);
  {
    auto r = db_->QueryRow("SELECT COUNT(*), COALESCE(SUM(size), 0) FROM blobs");
    if (!r.ok()) return Errorf("blobstore: итог занятого: %w", r.error());
    u.Chunks = r->Int(0);
    u.TotalBytes = r->Int(1);
  }
  {
    auto r = db_->QueryRow(
        "SELECT COALESCE(SUM(size), 0) FROM blobs WHERE hash IN "
        "(SELECT hash FROM blob_chats GROUP BY hash HAVING COUNT(*) >= 2)");
    if (!r.ok()) return Errorf("blobstore: общая часть: %w", r.error());
    u.SharedBytes = r->Int(0);
  }
  auto rows = db_->Query(
      "SELECT l.chat_id, SUM(b.size), "
      "SUM(CASE WHEN n.links >= 2 THEN b.size ELSE 0 END) "
      "FROM blob_chats l "
      "JOIN blobs b ON b.hash = l.hash "
      "JOIN (SELECT hash, COUNT(*) AS links FROM blob_chats GROUP BY hash) n ON n.hash = l.hash "
      "GROUP BY l.chat_id "
      "ORDER BY 2 DESC, l.chat_id ASC");
  if (!rows.ok()) return Errorf("blobstore: разрез по чатам: %w", rows.error());
  while (true) {
    auto more = rows->Next();
    if (!more.ok()) return Errorf("blobstore: разрез по чатам: %w", more.error());
    if (!*more) break;
    u.Chats.push_back(ChatUsage{rows->Text(0), rows->Int(1), rows->Int(2)});
  }
  return u;
}

Result<std::map<std::string, int64_t>> Store::columnByHash(const std::vector<std::string>& ids,
                                                           std::string_view column,
                                                           std::string_view label) {
  std::map<std::string, int64_t> out;
  if (ids.empty()) return out;
  std::lock_guard lock(dbMu_);
  if (!db_) return Errorf("blobstore: %s: %w", label, kErrClosed);
  for (size_t start = 0; start < ids.size(); start += kLookupBatch) {
    const size_t n = std::min(kLookupBatch, ids.size() - start);
    sqlitestore::Args args(ids.begin() + static_cast<ptrdiff_t>(start),
                           ids.begin() + static_cast<ptrdiff_t>(start + n));
    // column is one of two constants of this file, never outside text.
    const std::string sql = "SELECT hash, " + std::string(column) +
                            " FROM blobs WHERE hash IN (" + sqlitestore::Placeholders(n) + ")";
    auto rows = db_->Query(sql, args);
    if (!rows.ok()) return Errorf("blobstore: %s: %w", label, rows.error());
    while (true) {
      auto more = rows->Next();
      if (!more.ok()) return Errorf("blobstore: %s: %w", label, more.error());
      if (!*more) break;
      out[rows->Text(0)] = rows->Int(1);
    }
  }
  return out;
}

Result<std::map<std::string, int64_t>> Store::SizesByHash(const std::vector<std::string>& ids) {
  return columnByHash(ids, "size", "размеры кусков");
}

Result<std::map<std::string, int64_t>> Store::StoredAtByHash(const std::vector<std::string>& ids) {
  VOX_ASSIGN_OR_RETURN(auto secs, columnByHash(ids, "created_at", "время появления кусков"));
  for (auto& [id, v] : secs) v *= 1000;
  return secs;
}

Result<int64_t> Store::FreeBytes() {
  if (dir_.find('\0') != std::string::npos) {
    return Errorf("blobstore: путь хранилища: %w",
                  Error::New(Sprintf("invalid path %q", dir_)));
  }
  struct statvfs vfs {};
  if (::statvfs(dir_.c_str(), &vfs) != 0) {
    return Errorf("blobstore: свободное место: %w", PathError("statvfs", dir_, errno));
  }
  return static_cast<int64_t>(vfs.f_bavail) * static_cast<int64_t>(vfs.f_frsize);
}

}  // namespace vox::blobstore
