// The tokenizer of message search. The term index, the query reader and the
// matcher all form words through it, so a word stored for a message, a word
// typed in a query and a word tested in a candidate text always agree.
//
// Text is UTF-8; an ill-formed byte sequence reads as U+FFFD (which is never
// part of a word). Folding makes case, compatibility forms, accents on Latin
// letters and the letter "ё" irrelevant. Han, kana and Hangul characters and
// pictographs are words of one character each; emoji joiners, presentation
// selectors and skin tones end a word and are dropped.
//
// Everything here is stateless and may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace vox::search {

// A token keeps at most this many folded characters; its span still covers
// the whole word.
inline constexpr size_t kMaxTokenRunes = 64;
// A text's token set holds at most this many distinct tokens.
inline constexpr size_t kMaxTerms = 512;

struct Span {
  std::string Token;  // folded, at most kMaxTokenRunes characters
  size_t Start = 0;   // byte offset of the token's first source character
  size_t End = 0;     // byte offset just past its last source character
  bool operator==(const Span&) const = default;
};

// Every token of text, in order.
std::vector<std::string> Tokenize(std::string_view text);
// Every token of text, in order, with its source bytes.
std::vector<Span> TokenizeSpans(std::string_view text);

// Calls visit(token, start, end) for each token in order until it answers
// false. The token view is valid only during the call.
class TokenVisitor {
 public:
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, TokenVisitor> &&
             std::is_invocable_r_v<bool, F&, std::string_view, size_t, size_t>)
  TokenVisitor(F&& f)  // NOLINT: borrows the callable, like a function reference
      : obj_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* o, std::string_view t, size_t s, size_t e) -> bool {
          return (*static_cast<std::remove_reference_t<F>*>(o))(t, s, e);
        }) {}
  bool operator()(std::string_view t, size_t s, size_t e) const { return call_(obj_, t, s, e); }

 private:
  void* obj_;
  bool (*call_)(void*, std::string_view, size_t, size_t);
};
void ScanTokens(std::string_view text, TokenVisitor visit);

// The distinct tokens of a text in text order, at most kMaxTerms (tokens
// after the last one that fits are left out). Lookups are by whole token or
// by a byte prefix of some token.
class TermSet {
 public:
  const std::vector<std::string>& Tokens() const { return tokens_; }
  size_t size() const { return tokens_.size(); }
  bool empty() const { return tokens_.empty(); }
  bool Contains(std::string_view token) const;
  // Whether some token begins with prefix, byte for byte.
  bool HasPrefix(std::string_view prefix) const;

 private:
  friend TermSet Terms(std::string_view text);
  bool add(std::string_view token);
  size_t lowerBound(std::string_view token) const;

  std::vector<std::string> tokens_;  // text order
  std::vector<uint16_t> sorted_;     // indexes into tokens_, in byte order
};

TermSet Terms(std::string_view text);

}  // namespace vox::search
