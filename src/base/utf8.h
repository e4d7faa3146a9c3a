// UTF-8 helpers. An ill-formed stretch reads as one U+FFFD per maximal
// subpart (the longest prefix of a well-formed sequence, else one byte), so
// RuneCount, CutRunes and RepairUTF8 agree on what a "character" is.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vox {

inline constexpr char32_t kRuneError = 0xFFFD;

struct DecodedRune {
  char32_t rune;  // kRuneError when invalid
  size_t width;   // bytes taken, at least 1 (0 only at the end of the text)
  bool valid;
};

// Decodes the code point starting at s[i].
DecodedRune DecodeRune(std::string_view s, size_t i = 0);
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
