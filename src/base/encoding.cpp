#include "base/encoding.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace vox {
namespace {

constexpr char kStdAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURLAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr uint8_t kInvalid = 0xFF;

using DecodeMap = std::array<uint8_t, 256>;

constexpr DecodeMap MakeDecodeMap(const char* alphabet) {
  DecodeMap m{};
  for (auto& v : m) v = kInvalid;
  for (int i = 0; i < 64; ++i) m[static_cast<uint8_t>(alphabet[i])] = static_cast<uint8_t>(i);
  return m;
}

constexpr DecodeMap kStdDecode = MakeDecodeMap(kStdAlphabet);
constexpr DecodeMap kURLDecode = MakeDecodeMap(kURLAlphabet);

// A symbol's six bits already at their place in a quantum's 24, one table
// per place, and a bit above them for anything that is no symbol: a
// quantum is four lookups joined by OR and one test, for the megabytes of
// a chunk frame.
constexpr uint32_t kNotSymbol = 0x01000000;

struct PlacedMap {
  std::array<std::array<uint32_t, 256>, 4> at;
};

constexpr PlacedMap MakePlacedMap(const DecodeMap& dmap) {
  PlacedMap m{};
  for (size_t c = 0; c < 256; ++c) {
    for (int p = 0; p < 4; ++p) {
      m.at[p][c] = dmap[c] == kInvalid ? kNotSymbol : uint32_t{dmap[c]} << (18 - 6 * p);
    }
  }
  return m;
}

constexpr PlacedMap kStdPlaced = MakePlacedMap(kStdDecode);
constexpr PlacedMap kURLPlaced = MakePlacedMap(kURLDecode);

inline uint32_t Quantum(const PlacedMap& m, const uint8_t* s) {
  return m.at[0][s[0]] | m.at[1][s[1]] | m.at[2][s[2]] | m.at[3][s[3]];
}

// The two characters of every 12 bits, first character in the low byte:
// half the lookups of one character per 6 bits, for the megabytes of a
// chunk frame.
using PairMap = std::array<uint16_t, 4096>;

constexpr PairMap MakePairMap(const char* alphabet) {
  PairMap m{};
  for (size_t i = 0; i < m.size(); ++i) {
    m[i] = static_cast<uint16_t>(static_cast<uint8_t>(alphabet[i >> 6]) |
                                 static_cast<uint8_t>(alphabet[i & 0x3F]) << 8);
  }
  return m;
}

constexpr PairMap kStdPairs = MakePairMap(kStdAlphabet);
constexpr PairMap kURLPairs = MakePairMap(kURLAlphabet);

inline void PutPair(char* d, uint16_t pair) {
  d[0] = static_cast<char>(pair & 0xFF);
  d[1] = static_cast<char>(pair >> 8);
}

std::string Encode(std::string_view src, const char* alphabet, const PairMap& pairs, bool pad) {
  std::string out;
  const size_t n = src.size();
  out.reserve(pad ? (n + 2) / 3 * 4 : (n * 8 + 5) / 6);
  auto* s = reinterpret_cast<const uint8_t*>(src.data());
  // Whole quanta go through a block on the stack and are appended, so a
  // text of megabytes is written once instead of zero-filled first.
  char block[16 * 1024];
  size_t i = 0;
  while (i + 3 <= n) {
    char* d = block;
    const size_t end = i + std::min((n - i) / 3, sizeof block / 4) * 3;
    // Two quanta from one load of eight bytes, while eight remain.
    for (; i + 6 <= end && i + 8 <= n; i += 6) {
      uint64_t w;
      std::memcpy(&w, s + i, sizeof w);
      w = __builtin_bswap64(w);
      PutPair(d, pairs[w >> 52 & 0xFFF]);
      PutPair(d + 2, pairs[w >> 40 & 0xFFF]);
      PutPair(d + 4, pairs[w >> 28 & 0xFFF]);
      PutPair(d + 6, pairs[w >> 16 & 0xFFF]);
      d += 8;
    }
    for (; i < end; i += 3) {
      const uint32_t v = uint32_t{s[i]} << 16 | uint32_t{s[i + 1]} << 8 | s[i + 2];
      PutPair(d, pairs[v >> 12]);
      PutPair(d + 2, pairs[v & 0xFFF]);
      d += 4;
    }
    out.append(block, static_cast<size_t>(d - block));
  }
  const size_t rem = n - i;
  if (rem == 0) return out;
  char* const tail = block;
  char* d = tail;
  uint32_t v = uint32_t{s[i]} << 16;
  if (rem == 2) v |= uint32_t{s[i + 1]} << 8;
  *d++ = alphabet[v >> 18 & 0x3F];
  *d++ = alphabet[v >> 12 & 0x3F];
  if (rem == 2) {
    *d++ = alphabet[v >> 6 & 0x3F];
    if (pad) *d++ = '=';
  } else if (pad) {
    *d++ = '=';
    *d++ = '=';
  }
  out.append(tail, static_cast<size_t>(d - tail));
  return out;
}

Error CorruptInput(size_t pos) {
  return Errorf("illegal base64 data at input byte %d", static_cast<int64_t>(pos));
}

inline bool IsNewline(char c) { return c == '\n' || c == '\r'; }

// Decodes one quantum of up to four symbols starting at *si, skipping line
// breaks, handling padding and the end of input. Appends the bytes to out.
Error DecodeQuantum(std::string_view src, size_t* si, const DecodeMap& dmap, bool padded,
                    char* out, size_t* written) {
  const size_t n = src.size();
  size_t i = *si;
  uint8_t dbuf[4] = {0, 0, 0, 0};
  int dlen = 4;
  Error trailing;
  for (int j = 0; j < 4;) {
    if (i == n) {
      if (j == 0) {
        *si = i;
        *written = 0;
        return {};
      }
      if (j == 1 || padded) return CorruptInput(i - j);
      dlen = j;
      break;
    }
    const char in = src[i++];
    const uint8_t v = dmap[static_cast<uint8_t>(in)];
    if (v != kInvalid) {
      dbuf[j++] = v;
      continue;
    }
    if (IsNewline(in)) continue;
    if (!padded || in != '=') return CorruptInput(i - 1);
    // Padding: only after two or three symbols, and "==" after two.
    if (j < 2) return CorruptInput(i - 1);
    if (j == 2) {
      while (i < n && IsNewline(src[i])) ++i;
      if (i == n) return CorruptInput(n);
      if (src[i] != '=') return CorruptInput(i - 1);
      ++i;
    }
    while (i < n && IsNewline(src[i])) ++i;
    if (i < n) return CorruptInput(i);  // data after the padding
    dlen = j;
    break;
  }
  const uint32_t val = uint32_t{dbuf[0]} << 18 | uint32_t{dbuf[1]} << 12 |
                       uint32_t{dbuf[2]} << 6 | dbuf[3];
  out[0] = static_cast<char>(val >> 16);
  if (dlen >= 3) out[1] = static_cast<char>(val >> 8);
  if (dlen == 4) out[2] = static_cast<char>(val);
  *written = static_cast<size_t>(dlen - 1);
  *si = i;
  return {};
}

Result<std::string> Decode(std::string_view src, const DecodeMap& dmap, const PlacedMap& placed,
                           bool padded) {
  std::string out;
  out.reserve(src.size() / 4 * 3 + 3);
  // As in Encode: bytes go through a block on the stack, so a chunk of
  // megabytes is written once instead of zero-filled first.
  char block[16 * 1024];
  size_t w = 0;
  const size_t n = src.size();
  auto* s = reinterpret_cast<const uint8_t*>(src.data());
  size_t si = 0;
  while (si < n) {
    // Fast path over whole quanta of plain symbols: two at a time, their
    // six bytes written with one store of eight (the two past them are
    // written over next or never counted).
    while (si + 8 <= n && w + 8 <= sizeof block) {
      const uint32_t hi = Quantum(placed, s + si);
      const uint32_t lo = Quantum(placed, s + si + 4);
      if ((hi | lo) & kNotSymbol) break;
      const uint64_t v = __builtin_bswap64((uint64_t{hi} << 24 | lo) << 16);
      std::memcpy(block + w, &v, sizeof v);
      w += 6;
      si += 8;
    }
    while (si + 4 <= n && w + 3 <= sizeof block) {
      const uint32_t v = Quantum(placed, s + si);
      if (v & kNotSymbol) break;
      block[w] = static_cast<char>(v >> 16);
      block[w + 1] = static_cast<char>(v >> 8);
      block[w + 2] = static_cast<char>(v);
      w += 3;
      si += 4;
    }
    if (w + 3 > sizeof block) {
      out.append(block, w);
      w = 0;
      continue;
    }
    if (si == n) break;
    size_t got = 0;
    Error err = DecodeQuantum(src, &si, dmap, padded, block + w, &got);
    if (err) return err;
    w += got;
  }
  out.append(block, w);
  return out;
}

constexpr DecodeMap MakeHexMap() {
  DecodeMap m{};
  for (auto& v : m) v = kInvalid;
  for (int i = 0; i < 10; ++i) m['0' + i] = static_cast<uint8_t>(i);
  for (int i = 0; i < 6; ++i) {
    m['a' + i] = static_cast<uint8_t>(10 + i);
    m['A' + i] = static_cast<uint8_t>(10 + i);
  }
  return m;
}

constexpr DecodeMap kHexDecode = MakeHexMap();

Error InvalidHexByte(uint8_t b) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(b));
  std::string text = std::string("encoding/hex: invalid byte: ") + buf;
  const bool printable = (b >= 0x20 && b < 0x7F) || (b > 0xA0 && b != 0xAD);
  if (printable) {
    text += " '";
    if (b < 0x80) {
      text.push_back(static_cast<char>(b));
    } else {
      text.push_back(static_cast<char>(0xC0 | (b >> 6)));
      text.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
    text += "'";
  }
  return Error::New(std::move(text));
}

}  // namespace

std::string Base64StdEncode(std::string_view bytes) {
  return Encode(bytes, kStdAlphabet, kStdPairs, true);
}
std::string Base64RawStdEncode(std::string_view bytes) {
  return Encode(bytes, kStdAlphabet, kStdPairs, false);
}
std::string Base64URLEncode(std::string_view bytes) {
  return Encode(bytes, kURLAlphabet, kURLPairs, true);
}
std::string Base64RawURLEncode(std::string_view bytes) {
  return Encode(bytes, kURLAlphabet, kURLPairs, false);
}

Result<std::string> Base64StdDecode(std::string_view text) {
  return Decode(text, kStdDecode, kStdPlaced, true);
}
Result<std::string> Base64RawStdDecode(std::string_view text) {
  return Decode(text, kStdDecode, kStdPlaced, false);
}
Result<std::string> Base64URLDecode(std::string_view text) {
  return Decode(text, kURLDecode, kURLPlaced, true);
}
Result<std::string> Base64RawURLDecode(std::string_view text) {
  return Decode(text, kURLDecode, kURLPlaced, false);
}

std::string HexEncode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  char* d = out.data();
  for (unsigned char c : bytes) {
    *d++ = kDigits[c >> 4];
    *d++ = kDigits[c & 0x0F];
  }
  return out;
}

Result<std::string> HexDecode(std::string_view text) {
  std::string out(text.size() / 2, '\0');
  auto* s = reinterpret_cast<const uint8_t*>(text.data());
  size_t j = 1;
  for (; j < text.size(); j += 2) {
    const uint8_t a = kHexDecode[s[j - 1]], b = kHexDecode[s[j]];
    if (a == kInvalid) return InvalidHexByte(s[j - 1]);
    if (b == kInvalid) return InvalidHexByte(s[j]);
    out[j / 2] = static_cast<char>(a << 4 | b);
  }
  if (text.size() % 2 == 1) {
    // A bad byte is reported before the odd length.
    if (kHexDecode[s[j - 1]] == kInvalid) return InvalidHexByte(s[j - 1]);
    return Error::New("encoding/hex: odd length hex string");
  }
  return out;
}

}  // namespace vox
