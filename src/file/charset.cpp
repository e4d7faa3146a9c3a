// Charset detection and text decoding. ICU's converters give Windows-1251
// and stay in this file.
#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>

#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "file/mime.h"

namespace vox::file {
namespace {

// Lowers ASCII letters by hand, so the process locale has no say: "UTF-8" becomes "utf-8", the
// form decodeNamed compares with.
std::string LowerTrim(std::string_view s) {
  std::string out(TrimSpace(s));
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Bytes that a converter finds unmapped become U+FFFD, whatever substitute
// the converter carries itself.
void ReplacementCallback(const void*, UConverterToUnicodeArgs* args, const char*, int32_t,
                         UConverterCallbackReason reason, UErrorCode* err) {
  // ICU also calls this when the converter is reset, closed or cloned, and nothing is to be
  // written then.
  if (reason != UCNV_UNASSIGNED && reason != UCNV_ILLEGAL && reason != UCNV_IRREGULAR) return;
  // On entry err holds the conversion failure. It has to be cleared before the write, which does
  // nothing while err is a failure.
  static const UChar kReplacement[] = {0xFFFD};
  *err = U_ZERO_ERROR;
  ucnv_cbToUWriteUChars(args, kReplacement, 1, 0, err);
}

DecodedText DecodeCP1251(std::string_view data) {
  // ICU counts in int32_t and the buffer is one unit longer than the input, so 2147483646 bytes is
  // the most that fits.
  if (data.size() >= static_cast<size_t>(INT32_MAX)) return {};
  UErrorCode err = U_ZERO_ERROR;
  std::unique_ptr<UConverter, void (*)(UConverter*)> cnv(ucnv_open("windows-1251", &err),
                                                         ucnv_close);
  if (U_FAILURE(err) || !cnv) return {};
  ucnv_setToUCallBack(cnv.get(), ReplacementCallback, nullptr, nullptr, nullptr, &err);
  if (U_FAILURE(err)) return {};
  // A single-byte code page gives one UTF-16 unit per byte.
  std::vector<UChar> units(data.size() + 1);
  // The extra unit takes the closing NUL, which n does not count.
  const int32_t n = ucnv_toUChars(cnv.get(), units.data(), static_cast<int32_t>(units.size()),
                                  data.data(), static_cast<int32_t>(data.size()), &err);
  if (U_FAILURE(err) || n < 0) return {};
  DecodedText out;
  out.text.reserve(static_cast<size_t>(n) * 2);
  // A unit's index serves as a byte index only when the two counts match; otherwise the test for
  // 0x98 is skipped and data[k] is not read.
  const bool oneToOne = static_cast<size_t>(n) == data.size();
  for (int32_t i = 0; i < n; ++i) {
    const size_t k = static_cast<size_t>(i);
    // ICU hands the code page's one hole, 0x98, through as the control
    // U+0098; a text shows it as the replacement character instead.
    const bool hole = oneToOne && static_cast<unsigned char>(data[k]) == 0x98;
    AppendRune(&out.text, hole ? char32_t{kRuneError} : char32_t{units[k]});
  }
  out.ok = true;
  return out;
}

}  // namespace

std::string_view stripBOM(std::string_view data) {
  if (data.substr(0, 3) == "\xEF\xBB\xBF") data.remove_prefix(3);
  return data;
}

// Windows-1251 keeps the letters А to я at 0xC0 to 0xFF, so three such bytes in a row pass for
// part of a word. E4 E0 E2 gives true; the lone E9 that ends a Latin-1 "café" gives false.
bool looksCyrillic(std::string_view data) {
  int run = 0;
  for (char c : data) {
    if (static_cast<unsigned char>(c) >= 0xC0) {
      if (++run >= 3) return true;
    } else {
      run = 0;
    }
  }
  return false;
}

DetectedCharset DetectCharset(std::string_view s) {
  if (s.empty()) return {};
  if (s.substr(0, 2) == "\xFF\xFE") return {"utf-16le", true, true};
  if (s.substr(0, 2) == "\xFE\xFF") return {"utf-16be", true, true};
  if (s.substr(0, 3) == "\xEF\xBB\xBF") return {"utf-8", true, true};
  // Plain ASCII is valid UTF-8 too and stops here, so the two guesses below see only text with
  // bytes that are not UTF-8.
  if (ValidUTF8(s)) return {"utf-8", true, true};
  if (looksCyrillic(s)) return {"windows-1251", false, true};
  return {"iso-8859-1", false, true};
}

std::string decodeUTF16(std::string_view data, bool bigEndian) {
  std::string out;
  if (data.size() < 2) return out;
  // The division drops an odd last byte: five bytes give two units.
  const size_t units = data.size() / 2;
  out.reserve(units * 2);
  auto unit = [&](size_t i) -> char32_t {
    const auto a = static_cast<unsigned char>(data[2 * i]);
    const auto b = static_cast<unsigned char>(data[2 * i + 1]);
    return bigEndian ? (a << 8 | b) : (b << 8 | a);
  };
  for (size_t i = 0; i < units; ++i) {
    const char32_t u = unit(i);
    if (u >= 0xD800 && u < 0xDC00 && i + 1 < units) {
      const char32_t lo = unit(i + 1);
      if (lo >= 0xDC00 && lo < 0xE000) {
        // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600. The extra step of i then passes over
        // the low half, which would otherwise be decoded again by itself.
        AppendRune(&out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
        ++i;
        continue;
      }
    }
    AppendRune(&out, u);  // a lone surrogate comes out as U+FFFD
  }
  return out;
}

std::string decodeLatin1(std::string_view data) {
  std::string out;
  out.reserve(data.size());
  for (char c : data) AppendRune(&out, static_cast<unsigned char>(c));
  return out;
}

DecodedText decodeNamed(std::string_view data, std::string_view charset) {
  const std::string name = LowerTrim(charset);
  if (name == "utf8" || name == "utf-8") return {std::string(stripBOM(data)), true};
  if (name == "utf-16be") {
    if (data.substr(0, 2) == "\xFE\xFF") data.remove_prefix(2);
    return {decodeUTF16(data, true), true};
  }
  if (name == "utf-16le") {
    if (data.substr(0, 2) == "\xFF\xFE") data.remove_prefix(2);
    return {decodeUTF16(data, false), true};
  }
  if (name == "latin1" || name == "iso-8859-1") return {decodeLatin1(data), true};
  if (name == "cp1251" || name == "windows-1251") return DecodeCP1251(data);
  return {};
}

std::string DecodeText(std::string_view data, std::string_view charset) {
  if (data.empty()) return {};
  if (!charset.empty()) {
    // A charset that decodeNamed does not know, or cannot decode, is no error: the text falls
    // through to detection.
    if (auto d = decodeNamed(data, charset); d.ok) return std::move(d.text);
  }
  // Nothing checks ok here, so each name DetectCharset gives for non-empty input must be one that
  // decodeNamed accepts.
  return decodeNamed(data, DetectCharset(data).name).text;
}

}  // namespace vox::file
