/*
 * Cuts a text down to a window around its first match and reports the matches inside it. Matches
 * come as byte ranges and are converted to rune indexes through a table of rune start offsets;
 * window sizes and edges are then reckoned in runes, and the same table turns the edges back into
 * bytes for the final cut.
 */
#include <algorithm>

#include "search/internal.h"
#include "search/match.h"

namespace vox::search {
namespace internal {
namespace {

// How far a window edge may move to rest on a space.
constexpr size_t kSpaceReach = 20;
// Context shown before the first match.
constexpr size_t kLeadRunes = 40;

bool spaceAt(std::string_view text, const std::vector<size_t>& starts, size_t rune) {
  return text[starts[rune]] == ' ';
}

}  // namespace

// The extra last entry is the text size, so rune k covers bytes starts[k] to starts[k + 1], and
// the rune count is size() - 1, zero for empty text.
std::vector<size_t> runeStarts(std::string_view text) {
  std::vector<size_t> out;
  out.reserve(text.size() + 1);
  for (size_t i = 0; i < text.size();) {
    out.push_back(i);
    const auto b = static_cast<uint8_t>(text[i]);
    i += b < 0x80 ? 1 : DecodeRune(text, i).width;
  }
  out.push_back(text.size());
  return out;
}

// With starts {0, 2, 4}, offset 2 gives rune 1; an offset inside a rune, such as 3, gives the next
// one, 2.
size_t runeIndex(const std::vector<size_t>& starts, size_t byteOffset) {
  return static_cast<size_t>(std::lower_bound(starts.begin(), starts.end(), byteOffset) - starts.begin());
}

std::vector<Range> toRuneRanges(const std::vector<size_t>& starts, const std::vector<Range>& byteRanges) {
  std::vector<Range> out;
  out.reserve(byteRanges.size());
  for (const Range& r : byteRanges) out.push_back(Range{runeIndex(starts, r.Start), runeIndex(starts, r.End)});
  return out;
}

size_t lastSpaceBefore(std::string_view text, const std::vector<size_t>& starts, size_t at) {
  const size_t runes = starts.size() - 1;
  if (runes == 0) return std::string_view::npos;
  // Tests at itself first; the decrement inside the condition lets the unsigned k reach 0 without
  // wrapping.
  for (size_t k = std::min(at, runes - 1) + 1; k-- > 0;) {
    if (spaceAt(text, starts, k)) return k;
  }
  return std::string_view::npos;
}

size_t firstSpaceFrom(std::string_view text, const std::vector<size_t>& starts, size_t at) {
  const size_t runes = starts.size() - 1;
  for (size_t k = at; k < runes; ++k) {
    if (spaceAt(text, starts, k)) return k;
  }
  return std::string_view::npos;
}

}  // namespace internal

Snippet BuildSnippet(std::string_view text, const Query& query) {
  using internal::runeStarts;
  const std::vector<Range> bytes = internal::matchRanges(text, query);
  const std::vector<size_t> starts = runeStarts(text);
  const size_t n = starts.size() - 1;
  Snippet s;
  if (n <= kSnippetRunes) {
    s.Text = std::string(text);
    s.Ranges = internal::toRuneRanges(starts, bytes);
    return s;
  }
  const std::vector<Range> runes = internal::toRuneRanges(starts, bytes);

  size_t from = 0;
  if (!runes.empty() && runes.front().Start > internal::kLeadRunes) from = runes.front().Start - internal::kLeadRunes;
  if (from > 0) {
    // With the first match at rune 100, from is 60; a space at 50 moves it to 51, while one at 40
    // is too far and leaves 60.
    const size_t sp = internal::lastSpaceBefore(text, starts, from);
    if (sp != std::string_view::npos && from - sp < internal::kSpaceReach) from = sp + 1;
  }
  size_t to = std::min(from + kSnippetRunes, n);
  if (to < n) {
    const size_t sp = internal::firstSpaceFrom(text, starts, to);
    if (sp != std::string_view::npos && sp - to < internal::kSpaceReach) to = sp;
  }
  // A first match that runs past the window stretches it, so that match is not dropped below.
  if (!runes.empty() && runes.front().End > to) to = std::min(runes.front().End, n);

  for (const Range& r : runes) {
    if (r.Start >= from && r.End <= to) s.Ranges.push_back(Range{r.Start - from, r.End - from});
  }
  s.Text = std::string(text.substr(starts[from], starts[to] - starts[from]));
  s.ClippedStart = from > 0;
  s.ClippedEnd = to < n;
  return s;
}

}  // namespace vox::search
