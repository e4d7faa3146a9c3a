// Runs a fuzz target without libFuzzer: every file named on the command line
// (a folder stands for the files in it; a missing folder for none) goes once
// through LLVMFuzzerTestOneInput. With -seeds, the target first writes its
// seeds into a fresh temporary folder, and they run too. A target that
// finds a fault aborts, so the run fails.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace fs = std::filesystem;

namespace {

std::vector<fs::path> filesOf(const fs::path& p) {
  std::vector<fs::path> out;
  std::error_code ec;
  if (fs::is_directory(p, ec)) {
    for (const auto& e : fs::directory_iterator(p)) {
      if (e.is_regular_file()) out.push_back(e.path());
    }
  } else if (fs::exists(p, ec)) {
    out.push_back(p);
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool readFile(const fs::path& p, std::string* bytes) {
  std::ifstream f(p, std::ios::binary);
  if (!f) {
    std::fprintf(stderr, "cannot read %s\n", p.c_str());
    return false;
  }
  bytes->assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  return true;
}

void runBytes(const std::string& bytes) {
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<fs::path> inputs;
  fs::path seeds;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "-seeds") {
      std::string tmpl = (fs::temp_directory_path() / "vox-fuzz-seeds-XXXXXX").string();
      if (!mkdtemp(tmpl.data())) {
        std::perror("mkdtemp");
        return 2;
      }
      seeds = tmpl;
      setenv("VOX_FUZZ_SEEDS", tmpl.c_str(), 1);
    } else {
      inputs.emplace_back(argv[i]);
    }
  }
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  bool ok = true;
  size_t count = 0;
  // The seeds are read and their folder removed before any runs: an input
  // that finds a fault aborts the program.
  std::vector<std::string> seeded;
  if (!seeds.empty()) {
    for (const fs::path& p : filesOf(seeds)) {
      std::string bytes;
      ok = readFile(p, &bytes) && ok;
      seeded.push_back(std::move(bytes));
    }
    std::error_code ec;
    fs::remove_all(seeds, ec);
  }
  for (const std::string& bytes : seeded) {
    runBytes(bytes);
    ++count;
  }
  for (const fs::path& in : inputs) {
    for (const fs::path& p : filesOf(in)) {
      std::string bytes;
      if (!readFile(p, &bytes)) {
        ok = false;
        continue;
      }
      runBytes(bytes);
      ++count;
    }
  }
  std::printf("%zu inputs\n", count);
  return ok ? 0 : 1;
}
