// The query language of message search.
//
// Pieces are separated by spaces. "-word" excludes a piece, "word*" takes its
// last word as a prefix, "some words" in double quotes is one piece (an
// unclosed quote runs to the end). A piece that folds into several tokens
// ("e-mail", a quoted phrase) must match as consecutive words. While a person
// is still typing, the last word can be taken as a prefix (prefixLast).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vox::search {

struct Clause {
  std::vector<std::string> Tokens;  // folded, in order, never empty
  bool Prefix = false;              // the last token matches any token it begins
  std::string Raw;                  // as written, without quotes, "-" or "*"
  bool operator==(const Clause&) const = default;
};

struct Query {
  std::vector<Clause> Include;  // a text must match all of them
  std::vector<Clause> Exclude;  // and none of these
  std::string Raw;              // the whole query text
  // A query with nothing to include matches nothing.
  bool Empty() const { return Include.empty(); }
};

Query Parse(std::string_view text, bool prefixLast);

}  // namespace vox::search
