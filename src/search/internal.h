// Inner workings of the search text rules, shared by the files of this
// component and its tests. Not for use outside search/.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/utf8.h"
#include "search/match.h"
#include "search/query.h"
#include "search/tokenize.h"

namespace vox::search::internal {

// ---- Character classes -----------------------------------------------------

// What the scanner does with a folded character.
enum class CharClass : uint8_t {
  kOther,         // ends the current token
  kWord,          // letters, numbers and marks: part of a token
  kSingle,        // Han, kana, Hangul, pictographs: a token of its own
  kGlue,          // joiners, presentation selector, skin tones: end a token, dropped
};

bool isSpace(char32_t c);  // the query's spaces
bool isWordChar(char32_t c);
bool isCJK(char32_t c);
bool isPictographic(char32_t c);
bool isEmojiGlue(char32_t c);
bool isMark(char32_t c);
bool isLatin(char32_t c);  // of the Latin script
CharClass classOf(char32_t c);

// The pictographic set as closed ranges, ascending.
std::vector<std::pair<char32_t, char32_t>> pictographicRanges();

// ---- Folding ---------------------------------------------------------------

// The fold of one character, computed with the Unicode data each time.
std::u32string foldChar(char32_t c);
std::u32string foldLatinMarks(std::u32string_view s);

// One character of a fold, ready to append to a token.
struct FoldedChar {
  char32_t cp;
  CharClass cls;
  bool latin;
  uint8_t len;     // bytes of utf8
  char utf8[4];
};

// The cached fold of a source character.
struct Fold {
  const FoldedChar* chars = nullptr;
  uint8_t count = 0;
  bool mark = false;  // the source character is a mark (category M)
};

// Cached per code point: built once per block of 256 code points and shared
// by every thread without locks.
const Fold& foldOf(char32_t c);

// ---- Scanning --------------------------------------------------------------

struct AsciiFold {
  char lower;
  bool word;
  bool latin;
};
inline constexpr std::array<AsciiFold, 128> kAsciiFold = [] {
  std::array<AsciiFold, 128> t{};
  for (int c = 0; c < 128; ++c) {
    const bool upper = c >= 'A' && c <= 'Z';
    const bool letter = upper || (c >= 'a' && c <= 'z');
    t[static_cast<size_t>(c)] = {static_cast<char>(upper ? c - 'A' + 'a' : c), letter || (c >= '0' && c <= '9'),
                                 letter};
  }
  return t;
}();

// The scanner's token buffer: the first kMaxTokenRunes folded characters of
// the current word, and the facts about the whole word the rules look at.
class TokenBuffer {
 public:
  bool empty() const { return runes_ == 0; }
  bool lastRuneIsLatin() const { return lastLatin_; }
  void append(const char* bytes, size_t len, bool latin) {
    if (runes_ < kMaxTokenRunes) buf_.append(bytes, len);
    ++runes_;
    lastLatin_ = latin;
  }
  void append1(char b, bool latin) {
    if (runes_ < kMaxTokenRunes) buf_.push_back(b);
    ++runes_;
    lastLatin_ = latin;
  }
  std::string_view text() const { return buf_; }
  void clear() {
    buf_.clear();
    runes_ = 0;
    lastLatin_ = false;
  }

 private:
  std::string buf_;
  size_t runes_ = 0;
  bool lastLatin_ = false;
};

// Calls visit(token, start, end) for each token until it answers false.
template <class Visit>
void scanTokens(std::string_view text, Visit&& visit) {
  TokenBuffer buf;
  size_t start = 0, end = 0;
  bool stopped = false;
  auto emit = [&] {
    if (buf.empty()) return;
    if (!visit(buf.text(), start, end)) stopped = true;
    buf.clear();
  };
  const size_t n = text.size();
  size_t i = 0;
  while (i < n && !stopped) {
    const auto b = static_cast<uint8_t>(text[i]);
    if (b < 0x80) {
      const AsciiFold& a = kAsciiFold[b];
      if (a.word) {
        if (buf.empty()) start = i;
        buf.append1(a.lower, a.latin);
        end = i + 1;
      } else {
        emit();
      }
      ++i;
      continue;
    }
    const DecodedRune d = DecodeRune(text, i);
    const size_t e = i + d.width;
    const Fold& f = foldOf(d.rune);
    if (f.mark && !buf.empty() && buf.lastRuneIsLatin()) {
      // A combining accent typed after a Latin letter.
      end = e;
      i = e;
      continue;
    }
    for (uint8_t k = 0; k < f.count && !stopped; ++k) {
      const FoldedChar& c = f.chars[k];
      switch (c.cls) {
        case CharClass::kWord:
          if (buf.empty()) start = i;
          buf.append(c.utf8, c.len, c.latin);
          end = e;
          break;
        case CharClass::kSingle:
          emit();
          if (!stopped && !visit(std::string_view(c.utf8, c.len), i, e)) stopped = true;
          break;
        case CharClass::kGlue:
        case CharClass::kOther:
          emit();
          break;
      }
    }
    i = e;
  }
  if (!stopped) emit();
}

// ---- Query -----------------------------------------------------------------

struct rawPiece {
  std::string text;
  bool negated = false;
  bool quoted = false;
  bool explicitPrefix = false;
  bool operator==(const rawPiece&) const = default;
};
std::vector<rawPiece> splitPieces(std::string_view query);
bool endsWithSpace(std::string_view s);

// ---- Matching and highlighting ----------------------------------------------

bool termPresent(const TermSet& terms, std::string_view token, bool prefix);
bool clauseMatchesText(std::string_view text, const TermSet& terms, const Clause& c);
bool clauseInText(std::string_view text, const Clause& c);
// Byte ranges of every occurrence of the clause, overlapping ones included.
std::vector<Range> clauseRanges(const std::vector<Span>& spans, const Clause& c);
std::vector<Range> mergeRanges(std::vector<Range> ranges);
std::vector<Range> matchRanges(std::string_view text, const Query& q);

// Byte offset of every character start of a text, then the text's size.
std::vector<size_t> runeStarts(std::string_view text);
// Character index of a byte offset that starts a character (or ends the text).
size_t runeIndex(const std::vector<size_t>& starts, size_t byteOffset);
std::vector<Range> toRuneRanges(const std::vector<size_t>& starts, const std::vector<Range>& byteRanges);
// Character indexes of U+0020: the last at or before at, the first at or after
// at; npos when there is none.
size_t lastSpaceBefore(std::string_view text, const std::vector<size_t>& starts, size_t at);
size_t firstSpaceFrom(std::string_view text, const std::vector<size_t>& starts, size_t at);

}  // namespace vox::search::internal
