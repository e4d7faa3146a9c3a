// Batches of chunks stored through the stack the node opens (SQL store,
// composite chunk store, sealed layer), in interleaved rounds: the batch made
// durable by the sync of one directory (what an ordered ext3/ext4 journal
// allows) against syncfs of the store's filesystem (every other
// filesystem). The directory sync is the baseline; the ratio is syncfs time
// over it. Run it with its directory on the filesystem to be measured:
//   vox_blob_batch_bench [-rounds N] [-batches N] [-chunks N] [-kib N] [-v] [DIR]
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/rounds.h"
#include "blobstore/blobstore.h"
#include "crypto/crypto.h"
#include "seal/seal_key.h"
#include "storage/blob_batch.h"
#include "store/stack/node_stack.h"

namespace {

using namespace vox;
using Clock = std::chrono::steady_clock;

double cpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

// Stores `batches` batches of fresh chunks; the wall and CPU seconds taken.
std::pair<double, double> storeBatches(store::NodeStack& st, blobstore::BatchCommit road,
                                       int batches, int chunks, int kib, int& serial) {
  st.composite->blobs()->TEST_SetCommit(road);
  std::vector<std::vector<storage::BlobChunk>> all(static_cast<size_t>(batches));
  for (auto& batch : all) {
    for (int i = 0; i < chunks; ++i) {
      storage::BlobChunk c;
      c.Data.assign(static_cast<size_t>(kib) * 1024, static_cast<char>('a' + serial % 26));
      const std::string mark = std::to_string(serial++);
      c.Data.replace(0, mark.size(), mark);
      c.ID = crypto::SHA256Hex(c.Data);
      c.Verified = true;
      batch.push_back(std::move(c));
    }
  }
  const double cpu0 = cpuSeconds();
  const auto t0 = Clock::now();
  for (const auto& batch : all) {
    size_t stored = 0;
    if (Error err = storage::SaveBlobChunks(*st.top(), batch, stored); err || stored != batch.size()) {
      std::fprintf(stderr, "store failed: %s\n", err.text().c_str());
      std::exit(1);
    }
  }
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  return {wall, cpuSeconds() - cpu0};
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 9, batches = 20, chunks = 16, kib = 256;
  bool verbose = false;
  std::string base = std::filesystem::temp_directory_path().string();
  if (argc > 1 && argv[argc - 1][0] != '-' &&
      (argc < 3 || argv[argc - 2][0] != '-' || std::string(argv[argc - 2]) == "-v")) {
    base = argv[--argc];
  }
  if (!bench::parseFlags(argc, argv,
                         {{"-rounds", &rounds}, {"-batches", &batches}, {"-chunks", &chunks},
                          {"-kib", &kib}},
                         &verbose, "[-rounds N] [-batches N] [-chunks N] [-kib N] [-v] [DIR]")) {
    return 2;
  }
  const std::string dir = base + "/vox-blob-batch-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  auto key = seal::NewKey();
  auto opened = store::OpenNodeStack(dir, key.value());
  if (!opened.ok()) {
    std::fprintf(stderr, "open: %s\n", opened.error().text().c_str());
    return 1;
  }
  store::NodeStack& st = **opened;
  std::printf("directory %s: the store takes the %s road\n", dir.c_str(),
              std::string(blobstore::BatchCommitName(st.composite->blobs()->commit())).c_str());
  std::vector<double> dirSync, syncfs, ratio;
  int serial = 0;
  for (int r = 0; r < rounds; ++r) {
    // Alternate which goes first, so neither always meets a cold cache.
    const bool first = r % 2 == 0;
    auto a = storeBatches(st, first ? blobstore::BatchCommit::kOrderedJournal
                                    : blobstore::BatchCommit::kSyncFilesystem,
                          batches, chunks, kib, serial);
    auto b = storeBatches(st, first ? blobstore::BatchCommit::kSyncFilesystem
                                    : blobstore::BatchCommit::kOrderedJournal,
                          batches, chunks, kib, serial);
    const auto& d = first ? a : b;
    const auto& s = first ? b : a;
    dirSync.push_back(d.first);
    syncfs.push_back(s.first);
    ratio.push_back(s.first / d.first);
    if (verbose) {
      std::printf("round %d: directory sync %.3fs (cpu %.2f), syncfs %.3fs (cpu %.2f)\n", r, d.first,
                  d.second / d.first, s.first, s.second / s.first);
    }
  }
  st.Close();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  const auto sd = bench::summarise(dirSync), ss = bench::summarise(syncfs), sr = bench::summarise(ratio);
  const double mib = static_cast<double>(batches) * chunks * kib / 1024.0;
  std::printf("%d rounds of %d batches of %d × %d KiB (%.0f MiB)\n", rounds, batches, chunks, kib, mib);
  std::printf("directory sync: median %.3fs [%.3f–%.3f]\n", sd.median, sd.low, sd.high);
  std::printf("syncfs:         median %.3fs [%.3f–%.3f]\n", ss.median, ss.low, ss.high);
  std::printf("syncfs / directory sync: median %.2f [%.2f–%.2f]\n", sr.median, sr.low, sr.high);
  return 0;
}
