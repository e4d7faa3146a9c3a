// The spread of a benchmark's interleaved rounds and the flags that size
// them, shared by the bench programs that time rounds themselves.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <vector>

namespace vox::bench {

struct summary {
  double median, low, high;
};

// Takes the rounds by value: sorting them must not reorder the caller's.
inline summary summarise(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return summary{v[v.size() / 2], v.front(), v.back()};
}

// One "-name N" flag; N must be a whole number from 1 to 10,000,000.
struct intFlag {
  const char* name;
  int* value;
};

// Reads the flags, and "-v" when verbose is given; on anything else prints
// "usage: <program> <usage>" and fails.
inline bool parseFlags(int argc, char** argv, std::initializer_list<intFlag> flags, bool* verbose,
                       const char* usage) {
  for (int i = 1; i < argc; ++i) {
    bool ok = false;
    if (verbose != nullptr && std::strcmp(argv[i], "-v") == 0) {
      *verbose = true;
      ok = true;
    }
    for (const intFlag& f : flags) {
      if (ok || std::strcmp(argv[i], f.name) != 0 || i + 1 >= argc) continue;
      char* end = nullptr;
      const long v = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || v <= 0 || v > 10'000'000) break;
      *f.value = static_cast<int>(v);
      ok = true;
    }
    if (!ok) {
      std::fprintf(stderr, "usage: %s %s\n", argv[0], usage);
      return false;
    }
  }
  return true;
}

}  // namespace vox::bench
