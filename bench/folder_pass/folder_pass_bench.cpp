// A pass of one folder link (chat to folder, then folder to chat) over an
// unchanged folder of 10,000 files in 100 sub-folders, every file already
// seen, against a bare recursive lstat walk of the same tree. The link's
// seen marks live in a real SQL store; the chat side is in memory and
// counts every file it is asked to hash, which must stay 0.
//
// vox_folder_pass_bench [rounds]   (at least 5, default 7)
#include <dirent.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "foldersync/runner.h"
#include "rounds.h"
#include "sqlitestore/testing_fixture.h"

namespace {

using namespace vox;
namespace fs = std::filesystem;

constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 100;

class quietChat final : public foldersync::Chat,
                        public foldersync::ChatFolder,
                        public foldersync::Receiver {
 public:
  Result<std::map<std::string, std::string>> ChatFileHashes(const std::string&) override {
    return hashes;
  }
  Result<std::string> HashAt(const std::string&) override {
    ++reads;
    return std::string("unexpected");
  }
  Result<std::string> Send(const std::string&, const std::string&, const std::string&,
                           const std::string&, bool) override {
    ++reads;
    return std::string("f_unexpected");
  }
  Result<std::map<std::string, std::string>> FolderPaths(const std::string&) override {
    return view;
  }
  Error PlacePath(const std::string&, const foldersync::Placed&) override { return {}; }
  Error RemovePath(const std::string&, const std::string&) override { return {}; }
  Result<std::vector<foldersync::ChatFile>> ChatFiles(const std::string&) override { return files; }
  Error FetchTo(const std::string&, const foldersync::ChatFile&, int, const std::string&) override {
    ++reads;
    return Error::New("unexpected");
  }

  std::map<std::string, std::string> hashes, view;
  std::vector<foldersync::ChatFile> files;
  int64_t reads = 0;
};

// The least work that sees the same files: every entry of every folder
// looked up without following links.
int64_t bareWalk(const std::string& dir) {
  int64_t n = 0;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return 0;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string p = dir + "/" + e->d_name;
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      n += bareWalk(p);
    } else if (S_ISREG(st.st_mode)) {
      ++n;
    }
  }
  ::closedir(d);
  return n;
}

double msSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(5, std::atoi(argv[1])) : 7;
  sqlitestore::testing::TempDir tmp;
  const std::string root = tmp.File("linked");
  sqlitestore::testing::TempStore sql;
  storage::FolderLinkStore* links = &sql.store();
  quietChat chat;

  storage::FolderLink link;
  link.ID = "fl_0000000000000001";
  link.ChatID = "c";
  link.Path = root;
  link.Enabled = true;
  link.Direction = "both";
  link.ServeMode = "copy";

  // The tree, every file sent once: its entry mark, its place in the view,
  // and its content among the chat's files.
  for (int d = 0; d < kFolders; ++d) {
    const std::string sub = "d" + std::to_string(d);
    fs::create_directories(root + "/" + sub);
    for (int f = 0; f < kFilesPerFolder; ++f) {
      const std::string name = sub + "/f" + std::to_string(f) + ".txt";
      const std::string body = "file " + name;
      std::ofstream(root + "/" + name, std::ios::binary) << body;
      struct stat st {};
      ::lstat((root + "/" + name).c_str(), &st);
      const int64_t mt =
          static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
      const std::string hash = crypto::SHA256Hex(body);
      const std::string id = "f_" + std::to_string(1000000000000000 + d * kFilesPerFolder + f);
      if (Error err = links->MarkFolderSeen(link.ID, foldersync::entryKey(name, st.st_size, mt), hash)) {
        std::fprintf(stderr, "mark: %s\n", err.text().c_str());
        return 1;
      }
      chat.hashes[hash] = id;
      chat.view[name] = id;
      chat.files.push_back(foldersync::ChatFile{id, name, static_cast<int64_t>(body.size()), hash,
                                                "text/plain", 1});
    }
  }

  foldersync::Runner runner(*links, chat, [] { return int64_t{1'800'000'000'000}; });
  std::vector<double> pass, walk, ratio;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    const int64_t seen = bareWalk(root);
    walk.push_back(msSince(t0));

    t0 = std::chrono::steady_clock::now();
    foldersync::Totals down, up;
    Error err = runner.Run(link, &down, &up);
    pass.push_back(msSince(t0));
    if (err || seen != kFolders * kFilesPerFolder || down.Downloaded + up.Uploaded + up.Placed != 0) {
      std::fprintf(stderr, "round %d: %s (walked %lld)\n", r, err.text().c_str(),
                   static_cast<long long>(seen));
      return 1;
    }
    ratio.push_back(pass.back() / walk.back());
  }
  const auto p = bench::summarise(pass), w = bench::summarise(walk), q = bench::summarise(ratio);
  std::printf("folder pass, %d files in %d folders, %d interleaved rounds\n",
              kFolders * kFilesPerFolder, kFolders, rounds);
  std::printf("  bare lstat walk: median %.2f ms (%.2f .. %.2f)\n", w.median, w.low, w.high);
  std::printf("  link pass:       median %.2f ms (%.2f .. %.2f)\n", p.median, p.low, p.high);
  std::printf("  ratio pass/walk: median %.2f (%.2f .. %.2f); files read: %lld\n", q.median,
              q.low, q.high, static_cast<long long>(chat.reads));
  return chat.reads == 0 ? 0 : 1;
}
