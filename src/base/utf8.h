// UTF-8 helpers. An ill-formed stretch reads as one U+FFFD per maximal
// subpart (the longest prefix of a well-formed sequence, else one byte), so
// RuneCount, CutRunes and RepairUTF8 agree on what a "character" is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vox {

inline constexpr char32_t kRuneError = 0xFFFD;

struct DecodedRune {
  char32_t rune;  // kRuneError when invalid
  size_t width;   // bytes taken, at least 1 (0 only at the end of the text)
  bool valid;
};

namespace utf8_internal {
inline bool InRange(uint8_t b, uint8_t lo, uint8_t hi) { return b >= lo && b <= hi; }
}  // namespace utf8_internal

// Decodes the code point starting at s[i]. The one UTF-8 decoder of vox:
// overlong forms, surrogates and values past U+10FFFF are invalid.
inline DecodedRune DecodeRune(std::string_view s, size_t i = 0) {
  using utf8_internal::InRange;
  if (i >= s.size()) return {kRuneError, 0, false};
  const auto* p = reinterpret_cast<const uint8_t*>(s.data()) + i;
  const size_t left = s.size() - i;
  const uint8_t b0 = p[0];
  if (b0 < 0x80) return {b0, 1, true};
  size_t need;
  uint8_t lo = 0x80, hi = 0xBF;  // range of the second byte
  char32_t cp;
  if (InRange(b0, 0xC2, 0xDF)) {
    need = 2, cp = b0 & 0x1F;
  } else if (InRange(b0, 0xE0, 0xEF)) {
    need = 3, cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (InRange(b0, 0xF0, 0xF4)) {
    need = 4, cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // not past U+10FFFF
  } else {
    return {kRuneError, 1, false};
  }
  size_t k = 1;
  for (; k < need && k < left; ++k) {
    const uint8_t b = p[k];
    if (k == 1 ? !InRange(b, lo, hi) : !InRange(b, 0x80, 0xBF)) break;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (k < need) return {kRuneError, k, false};
  return {cp, need, true};
}
// Appends r as UTF-8; surrogates and values past U+10FFFF become U+FFFD.
void AppendRune(std::string* out, char32_t r);

bool ValidUTF8(std::string_view s);
// Replaces every maximal invalid subpart with U+FFFD; valid text is returned
// unchanged.
std::string RepairUTF8(std::string_view s);
// The number of code points (each invalid subpart counts as one).
size_t RuneCount(std::string_view s);
// The longest prefix of s holding at most n code points.
std::string_view CutRunes(std::string_view s, size_t n);

// The Unicode White_Space property.
bool IsSpace(char32_t r);
// s without leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);

}  // namespace vox
