// The spread of a benchmark's interleaved rounds, shared by the bench
// programs that time rounds themselves.
#pragma once

#include <algorithm>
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

}  // namespace vox::bench
