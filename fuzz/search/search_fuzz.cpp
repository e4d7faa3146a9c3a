// Tokenizing, query reading, matching and snippets on arbitrary bytes: spans
// lie inside the text, tokens are folded words of bounded length, snippet
// ranges are ascending, disjoint and inside the snippet's text, and a text
// that matches a query shows and scores every included clause.
//
// Input: one byte of flags (bit 0: prefix-last), then the query, a 0x1E
// byte, and the text. Without a separator the same bytes serve as both.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.h"
#include "search/match.h"
#include "search/query.h"
#include "search/tokenize.h"

using namespace vox::search;

namespace {

// The length is passed to the format because a string_view need not end in a zero byte. Aborting
// is what makes the fuzzer keep the input.
[[noreturn]] void Die(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// Serves tokens of texts and of queries alike. The limit counts runes, so a token of multi-byte
// letters may be longer than that in bytes.
void CheckToken(std::string_view token, std::string_view text) {
  if (token.empty()) Die("empty token", text);
  if (!vox::ValidUTF8(token)) Die("token is not UTF-8", token);
  if (vox::RuneCount(token) > kMaxTokenRunes) Die("token too long", token);
}

void CheckTokens(std::string_view text) {
  const std::vector<Span> spans = TokenizeSpans(text);
  const std::vector<std::string> tokens = Tokenize(text);
  if (tokens.size() != spans.size()) Die("Tokenize and TokenizeSpans disagree", text);
  size_t lastStart = 0;
  for (size_t i = 0; i < spans.size(); ++i) {
    const Span& s = spans[i];
    CheckToken(s.Token, text);
    if (s.Token != tokens[i]) Die("Tokenize and TokenizeSpans disagree", text);
    if (s.Start >= s.End || s.End > text.size()) Die("span outside the text", text);
    // Only a start that goes backwards is wrong: starts 0, 0, 3 pass and 0, 3, 2 fail. Spans may
    // share a start or overlap.
    if (s.Start < lastStart) Die("spans out of order", text);
    lastStart = s.Start;
  }
  // The set is capped at kMaxTerms and may lack tokens of a long text, so it is checked against
  // its own tokens and not the list above.
  const TermSet terms = Terms(text);
  if (terms.size() > kMaxTerms) Die("too many terms", text);
  for (const std::string& t : terms.Tokens()) {
    if (!terms.Contains(t) || !terms.HasPrefix(t)) Die("term set lost a token", t);
  }
}

void CheckQuery(const Query& q) {
  for (const auto* list : {&q.Include, &q.Exclude}) {
    for (const Clause& c : *list) {
      if (c.Tokens.empty()) Die("clause without tokens", q.Raw);
      for (const std::string& t : c.Tokens) CheckToken(t, q.Raw);
      // The clause is looked up in q.Raw, the query's own copy of its text, and not in the bytes
      // handed to Parse.
      if (q.Raw.find(c.Raw) == std::string::npos) Die("clause text not in the query", q.Raw);
    }
  }
}

// Ranges count runes while the text sizes compared here are bytes, so the two must not be mixed.
void CheckSnippet(std::string_view text, const Query& q, bool matches) {
  const Snippet s = BuildSnippet(text, q);
  if (text.find(s.Text) == std::string_view::npos) Die("snippet text not in the text", text);
  const size_t runes = vox::RuneCount(s.Text);
  if (vox::RuneCount(text) <= kSnippetRunes && (s.Text != text || s.ClippedStart || s.ClippedEnd)) {
    Die("short text was cut", text);
  }
  // The snippet is a piece of the text, so fewer bytes means something was cut, and at least one
  // flag must say so.
  if ((s.ClippedStart || s.ClippedEnd) != (s.Text.size() < text.size())) Die("clip flags disagree", text);
  size_t end = 0;
  for (size_t i = 0; i < s.Ranges.size(); ++i) {
    const Range& r = s.Ranges[i];
    if (r.Start >= r.End || r.End > runes) Die("range outside the snippet", text);
    // Neighbouring ranges need a gap: 0-3 then 4-5 passes, 0-3 then 3-5 fails as it should be one
    // range. The first is exempt, since it may start at 0.
    if (i > 0 && r.Start <= end) Die("ranges overlap or touch", text);
    end = r.End;
  }
  if (matches && s.Ranges.empty()) Die("a match shows no range", text);
}

void Check(std::string_view query, std::string_view text, bool prefixLast) {
  CheckTokens(text);
  const Query q = Parse(query, prefixLast);
  CheckQuery(q);
  const bool matches = MatchesText(text, Terms(text), q);
  if (matches && q.Empty()) Die("empty query matched", query);
  const int score = Score(text, q);
  // Each included clause is worth at least one point, so a match on three clauses scores 3 or
  // more.
  if (matches && score < static_cast<int>(q.Include.size())) Die("a match scored below its clauses", query);
  CheckSnippet(text, q, matches);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool prefixLast = (data[0] & 1) != 0;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  // Only the first separator splits; later ones stay in the text. An input of the flag byte alone
  // checks an empty query against an empty text.
  const size_t sep = rest.find('\x1e');
  if (sep == std::string_view::npos) {
    Check(rest, rest, prefixLast);
  } else {
    Check(rest.substr(0, sep), rest.substr(sep + 1), prefixLast);
  }
  return 0;
}
