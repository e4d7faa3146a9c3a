// Deciding whether a text matches a query, and showing a hit: the snippet
// with its highlighted stretches and the relevance score.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "search/query.h"
#include "search/tokenize.h"

namespace vox::search {

// terms must be Terms(text): the token set is tested first, the text is
// scanned again only for the order of a phrase.
bool MatchesText(std::string_view text, const TermSet& terms, const Query& query);

struct Range {
  size_t Start = 0;
  size_t End = 0;  // exclusive
  bool operator==(const Range&) const = default;
};

struct Snippet {
  std::string Text;           // the whole text, or a window of it
  std::vector<Range> Ranges;  // in characters of Text, ascending, disjoint
  bool ClippedStart = false;  // text was cut away before Text
  bool ClippedEnd = false;    // and after it
  bool operator==(const Snippet&) const = default;
};

// Texts up to kSnippetRunes characters are shown whole; longer ones through
// a window around the first match, moved to a nearby space where one is
// close. No ellipsis is added: the flags tell the reader.
inline constexpr size_t kSnippetRunes = 180;
Snippet BuildSnippet(std::string_view text, const Query& query);

// Occurrences of the included clauses: 1 per single word, 3 per phrase.
int Score(std::string_view text, const Query& query);

}  // namespace vox::search
