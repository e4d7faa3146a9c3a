// The terms of the search index: which words of an item are kept, and the
// terms a word or a query word becomes. Under a store that keeps nothing
// readable on disk every term is replaced by its keyed fingerprint before it
// is stored or looked up.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/store.h"

namespace vox::engine {

// The version of the term rules the stored indexes were made with.
inline constexpr std::string_view kSearchTermsVersionKey = "engine:search-terms-version";
inline constexpr std::string_view kSearchTermsVersion = "1";

// The beginnings of a word kept as prefix terms, in characters.
inline constexpr size_t kTermPrefixLengths[] = {2, 3, 4};

// Replaces terms with the fingerprints of the store stack's fingerprinter,
// or keeps them when the stack has none.
class termFingerprint {
 public:
  termFingerprint() = default;
  explicit termFingerprint(storage::Store* stack)
      : fp_(stack == nullptr ? nullptr : storage::Port<storage::TermFingerprinter>(stack)) {}
  std::string operator()(std::string term) const {
    return fp_ == nullptr ? term : fp_->TermFingerprint(term);
  }
  bool hides() const { return fp_ != nullptr; }

 private:
  const storage::TermFingerprinter* fp_ = nullptr;
};

// The distinct tokens of a searchable text in text order, at most the
// first 512 distinct ones; none for an empty text.
std::vector<std::string> searchWordsOf(std::string_view text);

// For each word its "w:" term, then its "p:" terms of 2, 3 and 4
// characters as far as the word reaches; no term twice.
std::vector<std::string> termsOfWords(const std::vector<std::string>& words,
                                      const termFingerprint& fp);
// The "w:" term of a query word.
std::string termOfQueryWord(std::string_view word, const termFingerprint& fp);
// The "p:" term of the longest kept prefix the word reaches; none for a
// word of one character.
std::optional<std::string> termOfQueryPrefix(std::string_view word, const termFingerprint& fp);

}  // namespace vox::engine
