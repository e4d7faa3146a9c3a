// Character classes and folding, on ICU's Unicode data. ICU stays inside
// this file: the rest of search sees only code points and UTF-8.
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/uscript.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <memory>

#include "search/internal.h"

namespace vox::search::internal {
namespace {

constexpr char32_t kMaxRune = 0x10FFFF;

// When ICU reports an error the result is USCRIPT_INVALID_CODE, which equals none of the scripts
// tested below, so isCJK and isLatin simply answer false.
UScriptCode scriptOf(char32_t c) {
  UErrorCode st = U_ZERO_ERROR;
  UScriptCode s = uscript_getScript(static_cast<UChar32>(c), &st);
  return U_SUCCESS(st) ? s : USCRIPT_INVALID_CODE;
}

bool hasCategory(char32_t c, uint32_t mask) { return (U_GET_GC_MASK(static_cast<UChar32>(c)) & mask) != 0; }

// Takes the ICU getter to call, so one check serves NFD, NFC and NFKC alike. The instance belongs
// to ICU: callers keep the reference and must not delete it.
const icu::Normalizer2& normalizer(const icu::Normalizer2* (*get)(UErrorCode&)) {
  UErrorCode st = U_ZERO_ERROR;
  const icu::Normalizer2* n = get(st);
  // The normalizers come with ICU's built-in data; without them nothing in
  // search can work.
  if (U_FAILURE(st) || n == nullptr) std::abort();
  return *n;
}

icu::UnicodeString toICU(std::u32string_view s) {
  icu::UnicodeString out;
  for (char32_t c : s) out.append(static_cast<UChar32>(c));
  return out;
}

// ICU strings are UTF-16. char32At joins a surrogate pair and U16_LENGTH steps over both of its
// units, so U+1F44D is read once and advances i by 2.
std::u32string fromICU(const icu::UnicodeString& s) {
  std::u32string out;
  for (int32_t i = 0; i < s.length();) {
    const UChar32 c = s.char32At(i);
    out.push_back(static_cast<char32_t>(c));
    i += U16_LENGTH(c);
  }
  return out;
}

std::u32string normalize(const icu::Normalizer2& n, std::u32string_view s) {
  UErrorCode st = U_ZERO_ERROR;
  icu::UnicodeString out = n.normalize(toICU(s), st);
  // On an ICU error the text passes through unnormalized instead of being lost.
  if (U_FAILURE(st)) return std::u32string(s);
  return fromICU(out);
}

}  // namespace

bool isSpace(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D:
    case 0x20: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000: case 0xFEFF:
      return true;
    default:
      // The range starts at U+2001, so U+2000 is not a query space, and neither is U+200B just
      // past its end.
      return c >= 0x2001 && c <= 0x200A;
  }
}

bool isWordChar(char32_t c) { return hasCategory(c, U_GC_L_MASK | U_GC_N_MASK | U_GC_M_MASK); }

bool isMark(char32_t c) { return hasCategory(c, U_GC_M_MASK); }

bool isCJK(char32_t c) {
  switch (scriptOf(c)) {
    case USCRIPT_HAN:
    case USCRIPT_HIRAGANA:
    case USCRIPT_KATAKANA:
    case USCRIPT_HANGUL:
      return true;
    default:
      return false;
  }
}

bool isLatin(char32_t c) { return scriptOf(c) == USCRIPT_LATIN; }

// Extended_Pictographic reserves whole blocks ahead of assignment; of those,
// only emoji and still unassigned code points count, which leaves out the
// regional indicators, skin tones and keycap bases.
bool isPictographic(char32_t c) {
  const auto u = static_cast<UChar32>(c);
  return u_hasBinaryProperty(u, UCHAR_EXTENDED_PICTOGRAPHIC) &&
         (u_hasBinaryProperty(u, UCHAR_EMOJI) || u_charType(u) == U_UNASSIGNED);
}

bool isEmojiGlue(char32_t c) { return c == 0x200D || c == 0xFE0F || (c >= 0x1F3FB && c <= 0x1F3FF); }

// The order of the tests decides. U+FE0F is itself a mark and would be kWord if isWordChar came
// first; Han, kana and Hangul letters would likewise join words instead of standing alone.
CharClass classOf(char32_t c) {
  if (isEmojiGlue(c)) return CharClass::kGlue;
  if (isCJK(c) || isPictographic(c)) return CharClass::kSingle;
  if (isWordChar(c)) return CharClass::kWord;
  return CharClass::kOther;
}

std::vector<std::pair<char32_t, char32_t>> pictographicRanges() {
  std::vector<std::pair<char32_t, char32_t>> out;
  // Tests every code point on each call, with no caching. Going upward lets a hit either extend
  // the last range or open a new one, which keeps the ranges ascending and disjoint.
  for (char32_t c = 0; c <= kMaxRune; ++c) {
    if (!isPictographic(c)) continue;
    if (!out.empty() && out.back().second + 1 == c) {
      out.back().second = c;
    } else {
      out.emplace_back(c, c);
    }
  }
  return out;
}

// NFD splits letters from their marks, the loop drops the marks that follow a Latin letter, and
// NFC joins up the rest. É becomes E plus U+0301 and keeps only E; й becomes и plus U+0306, keeps
// both and is composed again.
std::u32string foldLatinMarks(std::u32string_view s) {
  static const icu::Normalizer2& nfd = normalizer(&icu::Normalizer2::getNFDInstance);
  static const icu::Normalizer2& nfc = normalizer(&icu::Normalizer2::getNFCInstance);
  std::u32string kept;
  bool afterLatin = false;  // inside the marks that follow a Latin letter
  for (char32_t c : normalize(nfd, s)) {
    if (isMark(c)) {
      if (!afterLatin) kept.push_back(c);
      // afterLatin is left as it is, so a run of marks is treated alike: ḉ loses both cedilla and
      // acute.
      continue;
    }
    afterLatin = hasCategory(c, U_GC_L_MASK) && isLatin(c);
    kept.push_back(c);
  }
  std::u32string out = normalize(nfc, kept);
  // Must follow NFC, since in decomposed form ё is two code points and would not compare equal.
  // Only the small letter is replaced, so foldChar lowers case before it calls this.
  for (char32_t& c : out) {
    if (c == U'ё') c = U'е';
  }
  return out;
}

// NFKC comes first so that case and marks are handled on plain letters: ǅ becomes D and ž, then d
// and ž, then "dz". The result can be longer than one character, as ½ gives three.
std::u32string foldChar(char32_t c) {
  static const icu::Normalizer2& nfkc = normalizer(&icu::Normalizer2::getNFKCInstance);
  std::u32string s = normalize(nfkc, std::u32string_view(&c, 1));
  for (char32_t& x : s) x = static_cast<char32_t>(u_tolower(static_cast<UChar32>(x)));
  return foldLatinMarks(s);
}

// ---- The fold cache ---------------------------------------------------------

namespace {

constexpr size_t kBlockBits = 8;
constexpr size_t kBlockSize = size_t{1} << kBlockBits;
// 0x110000 >> 8 is 4352 blocks, which covers every code point up to kMaxRune.
constexpr size_t kBlocks = (size_t{kMaxRune} + 1) >> kBlockBits;

// Each Fold points into chars of the same block, so a block must not be copied, nor its chars
// changed, once it is built.
struct Block {
  std::array<Fold, kBlockSize> folds;
  std::vector<FoldedChar> chars;
};

// Class and script are those of the folded character, not of the source. utf8 has no terminator;
// len gives its bytes.
FoldedChar folded(char32_t c) {
  FoldedChar f{};
  f.cp = c;
  f.cls = classOf(c);
  f.latin = isLatin(c);
  std::string bytes;
  AppendRune(&bytes, c);
  f.len = static_cast<uint8_t>(bytes.size());
  std::memcpy(f.utf8, bytes.data(), bytes.size());
  return f;
}

std::unique_ptr<Block> buildBlock(size_t index) {
  auto b = std::make_unique<Block>();
  const char32_t first = static_cast<char32_t>(index << kBlockBits);
  // Offsets are noted first because push_back may move the pool, which would leave pointers taken
  // earlier dangling.
  std::array<std::pair<size_t, size_t>, kBlockSize> where{};  // offset, count
  for (size_t k = 0; k < kBlockSize; ++k) {
    const char32_t c = first + static_cast<char32_t>(k);
    const std::u32string f = foldChar(c);
    where[k] = {b->chars.size(), f.size()};
    for (char32_t x : f) b->chars.push_back(folded(x));
    b->folds[k].mark = isMark(c);
  }
  // The pool is complete: pointers into it stay put from here on.
  for (size_t k = 0; k < kBlockSize; ++k) {
    b->folds[k].chars = b->chars.data() + where[k].first;
    b->folds[k].count = static_cast<uint8_t>(where[k].second);
  }
  return b;
}

// Static storage starts as null, meaning not built. A slot changes once, from null to a block, so
// references handed out by foldOf stay valid.
std::atomic<Block*> gBlocks[kBlocks];

}  // namespace

const Fold& foldOf(char32_t c) {
  // A larger value would index past gBlocks: 0x110000 >> 8 is already kBlocks.
  if (c > kMaxRune) c = kRuneError;
  const size_t index = c >> kBlockBits;
  // Acquire pairs with the release in the exchange below, so a thread that sees the pointer also
  // sees the finished block.
  Block* b = gBlocks[index].load(std::memory_order_acquire);
  if (b == nullptr) {
    std::unique_ptr<Block> fresh = buildBlock(index);
    Block* expected = nullptr;
    // On failure the exchange stores the winner's pointer in expected, and fresh frees the losing
    // copy at the end of the scope.
    if (gBlocks[index].compare_exchange_strong(expected, fresh.get(), std::memory_order_acq_rel)) {
      b = fresh.release();  // kept for the life of the process
    } else {
      b = expected;  // another thread was first; its block is the same
    }
  }
  // The low 8 bits pick the slot: U+0416 is slot 0x16 of block 4.
  return b->folds[c & (kBlockSize - 1)];
}

}  // namespace vox::search::internal
