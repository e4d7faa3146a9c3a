/*
 * Turns the text of a search into a Query in two steps. splitPieces cuts the text at spaces and
 * quotes and notes each piece's dash, quotes and star; Parse then folds each piece into tokens and
 * puts it in Include or Exclude. The position moves by whole decoded characters, except past the
 * one-byte marks.
 */
#include "search/query.h"

#include "search/internal.h"

namespace vox::search {
namespace internal {
namespace {

struct Reader {
  std::string_view s;
  size_t i = 0;
  bool done() const { return i >= s.size(); }
  DecodedRune peek(size_t at) const { return DecodeRune(s, at); }
};

}  // namespace

// Decodes from the front, because a space can take several bytes, as U+3000 does.
bool endsWithSpace(std::string_view s) {
  char32_t last = 0;
  for (size_t i = 0; i < s.size();) {
    const DecodedRune d = DecodeRune(s, i);
    last = d.rune;
    i += d.width;
  }
  return !s.empty() && isSpace(last);
}

std::vector<rawPiece> splitPieces(std::string_view query) {
  std::vector<rawPiece> out;
  Reader r{query};
  while (true) {
    while (!r.done()) {
      const DecodedRune d = r.peek(r.i);
      if (!isSpace(d.rune)) break;
      r.i += d.width;
    }
    if (r.done()) break;
    rawPiece p;
    // A dash negates only when something other than a space follows: "- кот" leaves a lone "-"
    // piece, while "--кот" loses one dash and keeps "-кот" as its text.
    if (query[r.i] == '-' && r.i + 1 < query.size() && !isSpace(r.peek(r.i + 1).rune)) {
      p.negated = true;
      ++r.i;
    }
    if (query[r.i] == '"') {
      p.quoted = true;
      const size_t from = r.i + 1;
      const size_t close = query.find('"', from);
      const size_t to = close == std::string_view::npos ? query.size() : close;
      p.text = std::string(query.substr(from, to - from));
      r.i = close == std::string_view::npos ? query.size() : close + 1;
    } else {
      const size_t from = r.i;
      while (!r.done()) {
        const DecodedRune d = r.peek(r.i);
        // A quote ends the word but is not consumed, so ab"cd ef"gh gives three pieces.
        if (isSpace(d.rune) || d.rune == '"') break;
        r.i += d.width;
      }
      std::string_view text = query.substr(from, r.i - from);
      if (text.ends_with('*')) {
        text.remove_suffix(1);
        p.explicitPrefix = true;
      }
      p.text = std::string(text);
    }
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace internal

Query Parse(std::string_view text, bool prefixLast) {
  Query q;
  q.Raw = std::string(text);
  const std::vector<internal::rawPiece> pieces = internal::splitPieces(text);
  const bool implicitPrefix = prefixLast && !text.empty() && !internal::endsWithSpace(text);
  for (size_t k = 0; k < pieces.size(); ++k) {
    const internal::rawPiece& p = pieces[k];
    Clause c;
    c.Tokens = Tokenize(p.text);
    // Keeps Tokens non-empty. A dropped piece still counts as the last one below, so "рыжий -"
    // gives "рыжий" no implicit prefix.
    if (c.Tokens.empty()) continue;
    c.Raw = p.text;
    if (p.negated) {
      c.Prefix = p.explicitPrefix;
      q.Exclude.push_back(std::move(c));
    } else {
      c.Prefix = p.explicitPrefix || (implicitPrefix && k + 1 == pieces.size() && !p.quoted);
      q.Include.push_back(std::move(c));
    }
  }
  return q;
}

}  // namespace vox::search
