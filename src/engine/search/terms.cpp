/*
 * Derives the strings the term index stores and the strings a query looks up. Both sides build a
 * tagged term with the same helpers and pass it through the same kind of fingerprint, so a match
 * is plain string equality. Changing a tag or a prefix length on one side alone would make lookups
 * miss.
 */
#include "engine/search/terms.h"

#include <unordered_set>

#include "search/tokenize.h"

namespace vox::engine {

namespace {

// Byte length of the first n characters of a folded token (valid UTF-8), or
// npos when the token is shorter.
size_t prefixBytes(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t k = 0; k < n; ++k) {
    if (i >= s.size()) return std::string_view::npos;
    const auto b = static_cast<unsigned char>(s[i]);
    // The lead byte gives the character's length: each letter of "по" starts with 0xD0, so two
    // characters end at byte 4.
    i += b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  }
  return i <= s.size() ? i : std::string_view::npos;
}

std::string term(std::string_view kind, std::string_view body) {
  std::string t;
  t.reserve(kind.size() + body.size());
  t.append(kind);
  t.append(body);
  return t;
}

}  // namespace

std::vector<std::string> searchWordsOf(std::string_view text) {
  if (text.empty()) return {};
  return search::Terms(text).Tokens();
}

std::vector<std::string> termsOfWords(const std::vector<std::string>& words,
                                      const termFingerprint& fp) {
  std::vector<std::string> out;
  out.reserve(words.size() * 4);
  std::unordered_set<std::string> seen;
  auto add = [&](std::string t) {
    // Repeats are caught on the plain term, before it is fingerprinted.
    if (seen.insert(t).second) out.push_back(fp(std::move(t)));
  };
  for (const std::string& w : words) {
    add(term("w:", w));
    for (size_t n : kTermPrefixLengths) {
      const size_t len = prefixBytes(w, n);
      // The lengths ascend, so once one is out of reach the longer ones are too.
      if (len == std::string_view::npos) break;
      add(term("p:", std::string_view(w).substr(0, len)));
    }
  }
  return out;
}

std::string termOfQueryWord(std::string_view word, const termFingerprint& fp) {
  return fp(term("w:", word));
}

std::optional<std::string> termOfQueryPrefix(std::string_view word, const termFingerprint& fp) {
  size_t best = std::string_view::npos;
  for (size_t n : kTermPrefixLengths) {
    const size_t len = prefixBytes(word, n);
    if (len == std::string_view::npos) break;
    best = len;
  }
  if (best == std::string_view::npos) return std::nullopt;
  return fp(term("p:", word.substr(0, best)));
}

}  // namespace vox::engine
