/*
 * Decides whether a text satisfies a query, and finds and counts the places where it does.
 * MatchesText asks the term set first and scans the text only for clauses of two or more tokens.
 * Score and matchRanges instead tokenize the whole text once and slide each included clause over
 * the spans. Both the scan and the spans compare through tokenFits, so they agree on what a prefix
 * matches.
 */
#include "search/match.h"

#include <algorithm>

#include "search/internal.h"

namespace vox::search {
namespace internal {
namespace {

// Whether a text's token stands for the clause's token at position k.
bool tokenFits(std::string_view have, const Clause& c, size_t k) {
  const std::string& want = c.Tokens[k];
  // Only the last token may match as a prefix: with Prefix set, the tokens "рыжий", "кот" accept
  // "рыжий котёнок" but not "рыжийх кот".
  if (c.Prefix && k + 1 == c.Tokens.size()) return have.starts_with(want);
  return have == want;
}

}  // namespace

bool termPresent(const TermSet& terms, std::string_view token, bool prefix) {
  return prefix ? terms.HasPrefix(token) : terms.Contains(token);
}

bool clauseInText(std::string_view text, const Clause& c) {
  const size_t n = c.Tokens.size();
  if (n == 0) return false;
  std::vector<std::string> ring(n);  // the last n tokens seen, oldest at head
  size_t seen = 0, head = 0;
  bool found = false;
  scanTokens(text, [&](std::string_view t, size_t, size_t) {
    if (seen < n) {
      ring[seen++].assign(t);
    } else {
      // The new token replaces the oldest, and head moves to the next oldest. With n = 2 and
      // tokens a, b, c the ring holds c, b with head 1, so reading from head gives b, c.
      ring[head].assign(t);
      head = (head + 1) % n;
    }
    // In this callback true asks for the next token and false ends the scan.
    if (seen < n) return true;
    for (size_t k = 0; k < n; ++k) {
      if (!tokenFits(ring[(head + k) % n], c, k)) return true;
    }
    found = true;
    return false;
  });
  return found;
}

bool clauseMatchesText(std::string_view text, const TermSet& terms, const Clause& c) {
  // A clause without tokens matches nothing, so as an exclusion it rejects nothing.
  if (c.Tokens.empty()) return false;
  for (size_t k = 0; k < c.Tokens.size(); ++k) {
    if (!termPresent(terms, c.Tokens[k], c.Prefix && k + 1 == c.Tokens.size())) return false;
  }
  // The set says nothing of order, and holds only the first kMaxTerms
  // distinct tokens; the scan covers the whole text.
  return c.Tokens.size() < 2 || clauseInText(text, c);
}

std::vector<Range> clauseRanges(const std::vector<Span>& spans, const Clause& c) {
  std::vector<Range> out;
  const size_t n = c.Tokens.size();
  if (n == 0) return out;
  // Written as k + n because spans.size() - n would wrap around when the text has fewer tokens
  // than the clause.
  for (size_t k = 0; k + n <= spans.size(); ++k) {
    bool all = true;
    for (size_t j = 0; j < n && all; ++j) all = tokenFits(spans[k + j].Token, c, j);
    if (all) out.push_back(Range{spans[k].Start, spans[k + n - 1].End});
  }
  return out;
}

std::vector<Range> mergeRanges(std::vector<Range> ranges) {
  std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) {
    return a.Start != b.Start ? a.Start < b.Start : a.End < b.End;
  });
  std::vector<Range> out;
  for (const Range& r : ranges) {
    // End is exclusive and the test is strict, so touching ranges join: {0, 2} and {2, 3} give {0,
    // 3}.
    if (out.empty() || r.Start > out.back().End) {
      out.push_back(r);
    } else {
      // The maximum matters when a range lies inside the previous one, which must not shrink.
      out.back().End = std::max(out.back().End, r.End);
    }
  }
  return out;
}

std::vector<Range> matchRanges(std::string_view text, const Query& q) {
  const std::vector<Span> spans = TokenizeSpans(text);
  std::vector<Range> all;
  for (const Clause& c : q.Include) {
    std::vector<Range> r = clauseRanges(spans, c);
    all.insert(all.end(), r.begin(), r.end());
  }
  return mergeRanges(std::move(all));
}

}  // namespace internal

bool MatchesText(std::string_view text, const TermSet& terms, const Query& query) {
  if (query.Empty()) return false;
  for (const Clause& c : query.Include) {
    if (!internal::clauseMatchesText(text, terms, c)) return false;
  }
  for (const Clause& c : query.Exclude) {
    if (internal::clauseMatchesText(text, terms, c)) return false;
  }
  return true;
}

int Score(std::string_view text, const Query& query) {
  if (query.Include.empty()) return 0;
  const std::vector<Span> spans = TokenizeSpans(text);
  int score = 0;
  for (const Clause& c : query.Include) {
    const int weight = c.Tokens.size() >= 2 ? 3 : 1;
    // Counts occurrences before any merging: "a a a" holds the phrase "a a" twice and scores 6.
    score += weight * static_cast<int>(internal::clauseRanges(spans, c).size());
  }
  return score;
}

}  // namespace vox::search
