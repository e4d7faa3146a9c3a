/*
 * Encodes code points as UTF-8 and walks byte strings one code point at a time to validate,
 * repair, count, cut and trim them. Bytes past ASCII are judged by DecodeRune alone, and its
 * width, at least 1 inside the text, keeps the loops moving. CutRunes and TrimSpace return views
 * into the caller's bytes, which must outlive the result.
 */
#include "base/utf8.h"

#include <cstdint>

namespace vox {

void AppendRune(std::string* out, char32_t r) {
  // Replaced before the length is chosen, so 0xD800 goes out as the three bytes EF BF BD.
  if ((r >= 0xD800 && r <= 0xDFFF) || r > 0x10FFFF) r = kRuneError;
  if (r < 0x80) {
    out->push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (r >> 6)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    // U+20AC, for example, splits into 2, 2 and 0x2C and becomes E2 82 AC.
    out->push_back(static_cast<char>(0xE0 | (r >> 12)));
    out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (r >> 18)));
    out->push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool ValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<uint8_t>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const DecodedRune d = DecodeRune(s, i);
    if (!d.valid) return false;
    i += d.width;
  }
  return true;
}

std::string RepairUTF8(std::string_view s) {
  if (ValidUTF8(s)) return std::string(s);
  std::string out;
  // A one-byte subpart grows to three bytes, so the spare 8 covers four of them before the string
  // must grow.
  out.reserve(s.size() + 8);
  size_t i = 0;
  while (i < s.size()) {
    const DecodedRune d = DecodeRune(s, i);
    // The flag decides, not the rune: a well-formed U+FFFD in the text also decodes to kRuneError.
    if (d.valid) {
      out.append(s.substr(i, d.width));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    i += d.width;
  }
  return out;
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    i += static_cast<uint8_t>(s[i]) < 0x80 ? 1 : DecodeRune(s, i).width;
  }
  return n;
}

std::string_view CutRunes(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t k = 0; k < n && i < s.size(); ++k) {
    i += static_cast<uint8_t>(s[i]) < 0x80 ? 1 : DecodeRune(s, i).width;
  }
  return s.substr(0, i);
}

bool IsSpace(char32_t r) {
  switch (r) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // The range stops just short of U+200B, the zero width space, which is not White_Space.
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    const DecodedRune d = DecodeRune(s, start);
    if (!d.valid || !IsSpace(d.rune)) break;
    start += d.width;
  }
  size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last sequence (at most three
    // continuation bytes) and see whether it is a whole space character.
    size_t j = end - 1;
    while (j > start && end - j < 4 && (static_cast<uint8_t>(s[j]) & 0xC0) == 0x80) --j;
    const DecodedRune d = DecodeRune(s.substr(0, end), j);
    // The width check keeps stray bytes: in "x \xA0" the step back lands on the space, whose width
    // ends before the last byte, so trimming stops instead of dropping both.
    if (!d.valid || j + d.width != end || !IsSpace(d.rune)) break;
    end = j;
  }
  return s.substr(start, end - start);
}

}  // namespace vox
