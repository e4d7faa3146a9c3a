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

bool runFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  if (!f) {
    std::fprintf(stderr, "cannot read %s\n", p.c_str());
    return false;
  }
  std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  return true;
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
  std::vector<fs::path> files;
  if (!seeds.empty()) files = filesOf(seeds);
  for (const fs::path& p : inputs) {
    for (fs::path& f : filesOf(p)) files.push_back(std::move(f));
  }
  bool ok = true;
  for (const fs::path& p : files) ok = runFile(p) && ok;
  if (!seeds.empty()) fs::remove_all(seeds);
  std::printf("%zu inputs\n", files.size());
  return ok ? 0 : 1;
}
