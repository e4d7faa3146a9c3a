/*
 * Folds case by one table of runs and compares or rewrites UTF-8 text with it. SimpleFold answers
 * for one code point; EqualFold and FoldText walk their text, take ASCII without decoding, and
 * treat an invalid byte as a unit of its own that is never folded.
 */
#include "base/casefold.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "base/utf8.h"

namespace vox {
namespace {

// Code points first, first + stride, ..., last fold to themselves plus delta.
struct FoldRun {
  // With first 0x100, stride 2 and delta 1, 0x102 folds to 0x103 while 0x103 lies between the
  // steps and stays. The runs must be sorted by first for the binary search in SimpleFold.
  uint32_t first, last;
  int32_t delta;
  uint32_t stride;
};

constexpr FoldRun kFoldRuns[] = {
#include "casefold_table.inc"
};

char32_t asciiFold(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

}  // namespace

char32_t SimpleFold(char32_t r) {
  if (r < 0x80) return asciiFold(static_cast<unsigned char>(r));
  // The last run that starts at or before r.
  auto it = std::upper_bound(std::begin(kFoldRuns), std::end(kFoldRuns), r,
                             [](char32_t v, const FoldRun& run) { return v < run.first; });
  if (it == std::begin(kFoldRuns)) return r;
  const FoldRun& run = *std::prev(it);
  if (r > run.last || (r - run.first) % run.stride != 0) return r;
  // The delta may be negative, so the sum is made in a signed type.
  return static_cast<char32_t>(static_cast<int64_t>(r) + run.delta);
}

bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const auto ca = static_cast<unsigned char>(a[i]);
    const auto cb = static_cast<unsigned char>(b[j]);
    // The OR is below 0x80 only when both bytes are ASCII.
    if ((ca | cb) < 0x80) {
      if (ca != cb && asciiFold(ca) != asciiFold(cb)) return false;
      ++i;
      ++j;
      continue;
    }
    const DecodedRune da = DecodeRune(a, i);
    const DecodedRune db = DecodeRune(b, j);
    // If either side is invalid, the raw bytes must match and both sides move by one byte.
    if (!da.valid || !db.valid) {
      if (ca != cb) return false;
      ++i;
      ++j;
      continue;
    }
    if (da.rune != db.rune && SimpleFold(da.rune) != SimpleFold(db.rune)) return false;
    i += da.width;
    j += db.width;
  }
  // Both must be used up, or a prefix would count as equal.
  return i == a.size() && j == b.size();
}

std::string FoldText(std::string_view s) {
  std::string out;
  // Just a first guess: folding can change the length, as the three-byte Kelvin sign becomes "k".
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(asciiFold(c)));
      ++i;
      continue;
    }
    const DecodedRune d = DecodeRune(s, i);
    if (!d.valid) {
      out.push_back(s[i]);
      ++i;
      continue;
    }
    AppendRune(&out, SimpleFold(d.rune));
    i += d.width;
  }
  return out;
}

}  // namespace vox
