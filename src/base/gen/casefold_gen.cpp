// Writes the simple case folding of every code point, as ICU knows it, as a
// C++ table of runs for base/casefold.cpp. Run at build time, so base itself
// never links ICU and the table always matches the ICU the tests check it
// against.
#include <unicode/uchar.h>

#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

struct Run {
  uint32_t first, last;
  int32_t delta;
  uint32_t stride;  // 1: every code point of the run; 2: every other one
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT\n", argv[0]);
    return 2;
  }
  std::vector<Run> runs;
  for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
    const UChar32 f = u_foldCase(c, U_FOLD_CASE_DEFAULT);
    if (f == c) continue;
    const auto cp = static_cast<uint32_t>(c);
    const int32_t delta = f - c;
    if (!runs.empty()) {
      Run& r = runs.back();
      const bool sameDelta = r.delta == delta;
      if (sameDelta && r.first == r.last && (cp - r.last == 1 || cp - r.last == 2)) {
        r.stride = cp - r.last;
        r.last = cp;
        continue;
      }
      if (sameDelta && r.first != r.last && cp - r.last == r.stride) {
        r.last = cp;
        continue;
      }
    }
    runs.push_back(Run{cp, cp, delta, 1});
  }
  FILE* out = std::fopen(argv[1], "w");
  if (out == nullptr) {
    std::perror(argv[1]);
    return 1;
  }
  std::fprintf(out, "// Generated from ICU %s by casefold_gen; do not edit.\n", U_ICU_VERSION);
  for (const Run& r : runs) {
    std::fprintf(out, "{0x%X, 0x%X, %d, %u},\n", r.first, r.last, r.delta, r.stride);
  }
  if (std::fclose(out) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  return 0;
}
