// Writes a held history into a fresh temporary directory and prints how
// long it took, its size and its term rows; the directory is removed
// afterwards unless -keep is given.
//
//   vox_held_history [-envelopes N=100000] [-threads N] [-keep]
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "../rounds.h"
#include "held_history.h"

// Exits with 2 when parseFlags turns the arguments down, 1 when a step before or during the write
// fails, and 0 once the figures are printed.
int main(int argc, char** argv) {
  using namespace vox;
  namespace fs = std::filesystem;
  bool keep = false;
  std::vector<char*> args;
  // Starts at 0 so that the program's name stays at the front of args. -keep takes no value, while
  // the table given to parseFlags pairs names with ints, so it is taken out first.
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "-keep") == 0) {
      keep = true;
      continue;
    }
    args.push_back(argv[i]);
  }
  int envelopes = 100'000, threads = 0;
  if (!bench::parseFlags(static_cast<int>(args.size()), args.data(),
                         {{"-envelopes", &envelopes}, {"-threads", &threads}}, nullptr,
                         "[-envelopes N] [-threads N] [-keep]")) {
    return 2;
  }
  std::string dir = (fs::temp_directory_path() / "vox-held-history-XXXXXX").string();
  // mkdtemp replaces the trailing X's in dir's own buffer, so from here on dir names the directory
  // that was made.
  if (mkdtemp(dir.data()) == nullptr) return 1;
  auto key = seal::NewKey();
  if (!key.ok()) return 1;
  bench::heldHistoryOptions o;
  o.envelopes = envelopes;
  o.threads = threads;
  o.progress = true;
  auto id = identity::Generate("held");
  if (!id.ok()) return 1;
  // The options hold a bare pointer, so id must stay alive until WriteHeldHistory has returned.
  o.settleAs = &*id;
  auto h = bench::WriteHeldHistory(dir, *key, o);
  int rc = 0;
  // A failed write falls through to the removal below, so its leftovers go too unless -keep was
  // given.
  if (!h.ok()) {
    std::fprintf(stderr, "%s\n", h.error().text().c_str());
    rc = 1;
  } else {
    int64_t bytes = 0;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      if (e.is_regular_file()) bytes += static_cast<int64_t>(e.file_size());
    }
    std::printf("%lld envelopes over %zu chats, %lld term rows, %.2f GB, written in %.1f s%s%s\n",
                static_cast<long long>(h->envelopes), h->chats.size(),
                static_cast<long long>(h->termRows), static_cast<double>(bytes) / 1e9, h->seconds,
                keep ? ", kept in " : "", keep ? dir.c_str() : "");
      std::printf(
        "  chats set up %.1f s, waiting for envelopes %.1f s, rows %.1f s, indexes %.1f s, "
        "opened once by the node %.1f s\n",
        h->setUp, h->building, h->writing, h->indexing, h->settling);
  }
  if (!keep) {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  return rc;
}
