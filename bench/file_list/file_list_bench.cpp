// The file list of one chat (the file port's Files, which the facade calls
// on every draw of a timeline and of the "files" view) against bare reads of
// the same data, in interleaved rounds:
//
//   rows:  the chat's file rows read straight from SQLite with one prepared
//          statement (every column a record has), nothing decoded.
//   rows+stat: the rows as above, plus the chunk ids cut out of each row's
//          list and one stat() of each chunk's blob file: the least work
//          that gives the list's answer (which chunks are held).
//   Files: the node's own file port over the node's own store stack
//          (the composite store under the sealed layer; records
//          decoded, one chunk question per record, the transfer's
//          download, holders and stall looked up per record, the
//          automatic-download verdict).
//
// The chat holds -files records (5,000 by default) of 4 chunks each, every
// chunk held as a blob file. Each figure is the median of the rounds with
// the lowest and highest; the ratios are taken per round.
//
//   vox_file_list_bench [-files N] [-rounds R] [-v]
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "bench/rounds.h"
#include "crypto/crypto.h"
#include "engine/files/testing_files.h"

namespace vox::bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kChunksPerFile = 4;
constexpr const char* kChat = "p:bench:files";

struct options {
  int files = 5000;
  int rounds = 7;
  bool verbose = false;
};

bool parse(int argc, char** argv, options& o) {
  return parseFlags(argc, argv, {{"-files", &o.files}, {"-rounds", &o.rounds}}, &o.verbose,
                    "[-files N] [-rounds R] [-v]");
}

[[noreturn]] void die(const char* what, const Error& err) {
  std::fprintf(stderr, "%s: %s\n", what, err.text().c_str());
  std::exit(1);
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Every column the store reads for a file record.
constexpr const char* kRowsSQL =
    "SELECT file_id, chat_id, COALESCE(message_id, ''), name, mime, size, ek, iv, hash, chunks, "
    "chunk_size, downloaded, ts, COALESCE(announced_ts, 0), COALESCE(width, 0), "
    "COALESCE(height, 0), COALESCE(duration, 0), COALESCE(waveform, ''), "
    "COALESCE(thumb_id, ''), COALESCE(performer, ''), COALESCE(title, ''), "
    "COALESCE(role, ''), COALESCE(cover_of, ''), COALESCE(cover_id, ''), COALESCE(info, ''), "
    "COALESCE(sender_did, ''), COALESCE(deleted, 0), COALESCE(deleted_at, 0) "
    "FROM files WHERE chat_id = ? ORDER BY ts ASC";

class bareReader {
 public:
  bareReader(const std::string& path, const blobstore::Store& blobs) : blobs_(blobs) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v3(db_, kRowsSQL, -1, SQLITE_PREPARE_PERSISTENT, &st_, nullptr) !=
            SQLITE_OK) {
      std::fprintf(stderr, "bare: %s\n", sqlite3_errmsg(db_));
      std::exit(1);
    }
  }
  ~bareReader() {
    sqlite3_finalize(st_);
    sqlite3_close(db_);
  }

  // The rows; with stat, also how many chunks are held. Answers the rows
  // and the held chunks seen.
  std::pair<int64_t, int64_t> read(bool stat) {
    sqlite3_reset(st_);
    sqlite3_bind_text(st_, 1, kChat, -1, SQLITE_STATIC);
    int64_t rows = 0, held = 0, touched = 0;
    while (sqlite3_step(st_) == SQLITE_ROW) {
      ++rows;
      const int cols = sqlite3_column_count(st_);
      for (int c = 0; c < cols; ++c) touched += sqlite3_column_bytes(st_, c);
      if (!stat) continue;
      // The list is a JSON array of hex ids: the ids lie between quotes.
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, 9));
      const int n = sqlite3_column_bytes(st_, 9);
      for (int i = 0; i < n; ++i) {
        if (p[i] != '"') continue;
        int j = i + 1;
        while (j < n && p[j] != '"') ++j;
        struct stat sb {};
        if (::stat(blobs_.PathOf(std::string_view(p + i + 1, j - i - 1)).c_str(), &sb) == 0) ++held;
        i = j;
      }
    }
    if (touched == 0) std::fputc(' ', stderr);
    return {rows, held};
  }

 private:
  const blobstore::Store& blobs_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* st_ = nullptr;
};

// One record of the chat with its chunks, every chunk held.
void fillOne(engine::testing::fileNode& n, int i) {
  const int64_t base = 1'700'000'000'000'000;  // µs
  storage::FileRecord rec;
  rec.FileID = "f_" + std::to_string(100000 + i);
  rec.ChatID = kChat;
  rec.Name = "photo-" + std::to_string(i) + ".jpg";
  rec.MIME = "image/jpeg";
  rec.ChunkSize = 262144;
  rec.Size = 3 * rec.ChunkSize + 1000;
  rec.EK = "ek";
  rec.IV = "iv";
  rec.Hash = "h" + std::to_string(i);
  rec.TS = base + int64_t{i} * 1000;
  rec.AnnouncedTS = rec.TS;
  rec.SenderDID = n.self.did();
  for (int c = 0; c < kChunksPerFile; ++c) {
    const std::string bytes = rec.FileID + "/" + std::to_string(c);
    const std::string id = crypto::SHA256Hex(bytes);
    if (Error e = n.store().SaveBlobChunk(id, bytes)) die("chunk", e);
    rec.Chunks.push_back(id);
  }
  rec.Downloaded = true;
  if (Error e = n.store().SaveFile(rec)) die("file", e);
}

// Each chunk file is written and synced on its own, so several threads
// fill the records at once.
void fill(engine::testing::fileNode& n, int files) {
  constexpr int kFillers = 8;
  std::vector<std::thread> fillers;
  for (int t = 0; t < kFillers; ++t) {
    fillers.emplace_back([&n, files, t] {
      for (int i = t; i < files; i += kFillers) fillOne(n, i);
    });
  }
  for (auto& f : fillers) f.join();
}

void print(const char* name, const std::vector<double>& v, const char* unit) {
  summary s = summarise(v);
  std::printf("%-24s %9.3f %s  (%.3f … %.3f)\n", name, s.median, unit, s.low, s.high);
}

int run(const options& o) {
  if (!o.verbose) log::SetLevel(log::Level::kError);
  // On the node's own stack: the sealed layer over the composite store.
  engine::testing::fileNode n("bench", false, true);
  n.files = nullptr;  // the node's own files port, as a running node has
  n.start();
  if (!n.node) die("node", Error::New("not started"));
  const auto filled = Clock::now();
  fill(n, o.files);
  std::printf("%d files of %d chunks in one chat (filled in %.1f s), %d rounds\n", o.files,
              kChunksPerFile, ms(Clock::now() - filled) / 1000, o.rounds);

  bareReader bare(n.sql.dbPath(), *n.chunks->blobs());
  engine::FilesPort& port = *n.node->ports().files;
  // One untimed pass of each warms the page cache and the statements.
  auto first = port.Files(kChat);
  if (!first.ok()) die("Files", first.error());
  int64_t have = 0;
  for (const auto& f : *first) have += f.ChunksHave;
  const auto [rows, held] = bare.read(true);
  if (static_cast<int64_t>(first->size()) != rows || have != held) {
    std::fprintf(stderr, "the answers differ: Files %zu records, %lld held; bare %lld, %lld\n",
                 first->size(), static_cast<long long>(have), static_cast<long long>(rows),
                 static_cast<long long>(held));
    return 1;
  }

  std::vector<double> tRows, tStat, tFiles, rRows, rStat;
  for (int r = 0; r < o.rounds; ++r) {
    auto t0 = Clock::now();
    (void)bare.read(false);
    const double a = ms(Clock::now() - t0);
    t0 = Clock::now();
    (void)bare.read(true);
    const double b = ms(Clock::now() - t0);
    t0 = Clock::now();
    auto list = port.Files(kChat);
    const double f = ms(Clock::now() - t0);
    if (!list.ok()) die("Files", list.error());
    tRows.push_back(a);
    tStat.push_back(b);
    tFiles.push_back(f);
    rRows.push_back(f / a);
    rStat.push_back(f / b);
  }
  print("rows (bare SQLite)", tRows, "ms");
  print("rows+stat (bare)", tStat, "ms");
  print("Files", tFiles, "ms");
  print("Files / rows", rRows, "× ");
  print("Files / rows+stat", rStat, "× ");
  return 0;
}

}  // namespace
}  // namespace vox::bench

int main(int argc, char** argv) {
  vox::bench::options o;
  if (!vox::bench::parse(argc, argv, o)) return 2;
  return vox::bench::run(o);
}
