/*
 * Offers the internal token scanner in several forms: lists of tokens, tokens with spans, a
 * visitor, and a set of distinct terms. TermSet keeps tokens in text order and a second list of
 * indexes in byte order, so lookups are binary searches and the strings never move to be sorted.
 */
#include "search/tokenize.h"

#include <algorithm>

#include "search/internal.h"

namespace vox::search {

std::vector<std::string> Tokenize(std::string_view text) {
  std::vector<std::string> out;
  internal::scanTokens(text, [&](std::string_view t, size_t, size_t) {
    out.emplace_back(t);
    return true;
  });
  return out;
}

std::vector<Span> TokenizeSpans(std::string_view text) {
  std::vector<Span> out;
  internal::scanTokens(text, [&](std::string_view t, size_t start, size_t end) {
    out.push_back(Span{std::string(t), start, end});
    return true;
  });
  return out;
}

void ScanTokens(std::string_view text, TokenVisitor visit) { internal::scanTokens(text, visit); }

size_t TermSet::lowerBound(std::string_view token) const {
  auto it = std::lower_bound(sorted_.begin(), sorted_.end(), token,
                             [&](uint16_t i, std::string_view t) { return std::string_view(tokens_[i]) < t; });
  return static_cast<size_t>(it - sorted_.begin());
}

// The new index is the size of tokens_ before the append, so the insert into sorted_ must come
// first. Indexes fit uint16_t because Terms stops at kMaxTerms.
bool TermSet::add(std::string_view token) {
  const size_t at = lowerBound(token);
  if (at < sorted_.size() && tokens_[sorted_[at]] == token) return false;
  sorted_.insert(sorted_.begin() + static_cast<std::ptrdiff_t>(at), static_cast<uint16_t>(tokens_.size()));
  tokens_.emplace_back(token);
  return true;
}

bool TermSet::Contains(std::string_view token) const {
  const size_t at = lowerBound(token);
  return at < sorted_.size() && tokens_[sorted_[at]] == token;
}

bool TermSet::HasPrefix(std::string_view prefix) const {
  // Tokens that begin with prefix sort right at or after it.
  const size_t at = lowerBound(prefix);
  // An empty prefix lands at 0 and matches any set that is not empty.
  return at < sorted_.size() && std::string_view(tokens_[sorted_[at]]).starts_with(prefix);
}

TermSet Terms(std::string_view text) {
  TermSet set;
  // Words take a few bytes each: one allocation per list for most texts.
  const size_t guess = std::min(kMaxTerms, text.size() / 4 + 1);
  set.tokens_.reserve(guess);
  set.sorted_.reserve(guess);
  internal::scanTokens(text, [&](std::string_view t, size_t, size_t) {
    set.add(t);
    // Repeated tokens do not grow the set; the scan ends once the 512th distinct one is in.
    return set.size() < kMaxTerms;
  });
  return set;
}

}  // namespace vox::search
