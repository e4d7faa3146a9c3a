// Helpers shared by the parts of the JSON layer; not for other components.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/json.h"
#include "base/utf8.h"

namespace vox::json::internal {

// Length of the JSON number at the start of s (RFC 8259 grammar), or 0.
size_t ScanNumber(std::string_view s);

// Reads a whole JSON number text the way parsed numbers are held: a double,
// plus the exact integer when the text is a plain integer that fits 64 bits.
// False when the text is not a number or its value overflows a double.
bool ReadNumber(std::string_view text, Number* out);

// The length of the valid UTF-8 sequence at p (p < end, *p >= 0x80), or 0
// when p starts none. Two-byte sequences (Cyrillic, Latin, Greek) are
// checked here; longer ones by the one decoder.
inline size_t ValidSequence(const char* p, const char* end) {
  const auto c = static_cast<unsigned char>(*p);
  if (c >= 0xC2 && c <= 0xDF) {
    return end - p >= 2 && (static_cast<unsigned char>(p[1]) & 0xC0) == 0x80 ? 2 : 0;
  }
  const DecodedRune d = DecodeRune(std::string_view(p, static_cast<size_t>(end - p)));
  return d.valid ? d.width : 0;
}

// The end of the run of valid two-byte sequences at p: a word of Cyrillic
// or Greek is taken in one step rather than a letter at a time.
inline const char* SkipTwoByteRun(const char* p, const char* end) {
  while (end - p >= 2) {
    const auto c = static_cast<unsigned char>(p[0]);
    if (c < 0xC2 || c > 0xDF || (static_cast<unsigned char>(p[1]) & 0xC0) != 0x80) break;
    p += 2;
  }
  return p;
}

// Whether the valid sequence of n bytes at p is U+2028 or U+2029.
inline bool IsLineSeparator(const char* p, size_t n) {
  return n == 3 && p[0] == '\xE2' && p[1] == '\x80' && (p[2] == '\xA8' || p[2] == '\xA9');
}

// Bytes at which a scan over the inside of a string stops: the quote, the
// backslash, control characters and every non-ASCII byte; with html also
// <, > and &, which the default writer escapes.
struct StopTable {
  bool stop[256];
  constexpr explicit StopTable(bool html) : stop() {
    for (int c = 0; c < 256; ++c) {
      stop[c] = c < 0x20 || c == '"' || c == '\\' || c >= 0x80 ||
                (html && (c == '<' || c == '>' || c == '&'));
    }
  }
};
inline constexpr StopTable kStopPlain(false);
inline constexpr StopTable kStopHTML(true);

#if defined(__SSE2__)
inline __m128i Load16(const char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// One bit per stop byte of the 16 bytes in x.
template <bool kHtml>
inline unsigned StopBits(__m128i x) {
  // Signed: bytes >= 0x80 are negative and so below the space too.
  __m128i m = _mm_or_si128(_mm_cmpgt_epi8(_mm_set1_epi8(0x20), x),
                           _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('"')),
                                        _mm_cmpeq_epi8(x, _mm_set1_epi8('\\'))));
  if constexpr (kHtml) {
    // '<' (0x3C) and '>' (0x3E) are the two bytes that read '>' with bit 1 set.
    m = _mm_or_si128(
        m, _mm_or_si128(_mm_cmpeq_epi8(_mm_or_si128(x, _mm_set1_epi8(2)), _mm_set1_epi8('>')),
                        _mm_cmpeq_epi8(x, _mm_set1_epi8('&'))));
  }
  return static_cast<unsigned>(_mm_movemask_epi8(m));
}
#endif

// The first stop byte in [p, end), or end; bytes from floor on may be read.
// Long base64 halves make up most of a frame, so whole blocks are tested at
// once (16 bytes with SSE2, else 8 in a machine word); a last short block
// is tested as the 16 bytes that end at end, when they are all readable.
template <bool kHtml>
inline const char* SkipPlain(const char* p, const char* end, const char* floor) {
#if defined(__SSE2__)
  while (end - p >= 16) {
    const unsigned bits = StopBits<kHtml>(Load16(p));
    if (bits != 0) return p + __builtin_ctz(bits);
    p += 16;
  }
  if (p < end && end - floor >= 16) {
    const unsigned bits = StopBits<kHtml>(Load16(end - 16)) >> (16 - (end - p));
    return bits != 0 ? p + __builtin_ctz(bits) : end;
  }
#else
  (void)floor;
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  auto has_zero = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  while (end - p >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    uint64_t stop = (w & kHigh) |                        // >= 0x80
                    ((w - 0x20 * kOnes) & ~w & kHigh) |  // < 0x20
                    has_zero(w ^ ('"' * kOnes)) | has_zero(w ^ ('\\' * kOnes));
    if constexpr (kHtml) {
      stop |= has_zero(w ^ ('<' * kOnes)) | has_zero(w ^ ('>' * kOnes)) |
              has_zero(w ^ ('&' * kOnes));
    }
    if (stop != 0) break;
    p += 8;
  }
#endif
  const StopTable& table = kHtml ? kStopHTML : kStopPlain;
  while (p < end && !table.stop[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

// SkipPlain that also copies what it steps over to o, which has room for
// end - p bytes. Scanning and copying in one pass reads each byte once. A
// last short block is stored as the 16 bytes that end at end, which writes
// the bytes before p again with what they already hold.
template <bool kHtml>
inline const char* CopyPlain(const char* p, const char* end, char* o) {
#if defined(__SSE2__)
  const char* const from = p;
  while (end - p >= 16) {
    const __m128i x = Load16(p);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), x);
    const unsigned bits = StopBits<kHtml>(x);
    if (bits != 0) return p + __builtin_ctz(bits);
    p += 16;
    o += 16;
  }
  if (p < end && end - from >= 16) {
    const ptrdiff_t left = end - p;
    const __m128i x = Load16(end - 16);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o - (16 - left)), x);
    const unsigned bits = StopBits<kHtml>(x) >> (16 - left);
    return bits != 0 ? p + __builtin_ctz(bits) : end;
  }
  const StopTable& table = kHtml ? kStopHTML : kStopPlain;
  while (p < end && !table.stop[static_cast<unsigned char>(*p)]) *o++ = *p++;
  return p;
#else
  const char* stop = SkipPlain<kHtml>(p, end, p);
  if (stop != p) std::memcpy(o, p, static_cast<size_t>(stop - p));
  return stop;
#endif
}

}  // namespace vox::json::internal
