/*
 * Answers MIME types from declared types, file names, ISO brands and leading image bytes, and
 * picks the charset name out of a MIME string. Types and extensions are folded to lower case
 * before they are compared, because the tables hold lower-case keys and are matched exactly. The
 * name functions build on each other: MIMEOfName asks MediaMIMEOf, which asks AudioMIMEOf, so
 * audio extensions are tried before video ones and the remaining table comes last. An empty text
 * means no answer and passes the question to the next step.
 */
#include "file/mime.h"

#include <array>
#include <utility>

#include "base/utf8.h"

namespace vox::file {
namespace {

using Row = std::pair<std::string_view, std::string_view>;

// The size must follow the rows: one row too many does not compile, and one too few leaves an
// empty pair at the end.
constexpr std::array<Row, 17> kAudioExt{{
    {"mp3", "audio/mpeg"},   {"m4a", "audio/mp4"},      {"m4b", "audio/mp4"},
    {"aac", "audio/aac"},    {"ogg", "audio/ogg"},      {"oga", "audio/ogg"},
    {"opus", "audio/ogg"},   {"wav", "audio/wav"},      {"flac", "audio/flac"},
    {"ape", "audio/x-ape"},  {"wv", "audio/x-wavpack"}, {"wma", "audio/x-ms-wma"},
    {"aiff", "audio/aiff"},  {"aif", "audio/aiff"},     {"mid", "audio/midi"},
    {"midi", "audio/midi"},  {"amr", "audio/amr"},
}};

constexpr std::array<Row, 9> kVideoExt{{
    {"mp4", "video/mp4"},
    {"m4v", "video/mp4"},
    {"webm", "video/webm"},
    {"mkv", "video/x-matroska"},
    {"3gp", "video/3gpp"},
    {"avi", "video/x-msvideo"},
    {"mov", "video/quicktime"},
    {"wmv", "video/x-ms-wmv"},
    {"ts", "video/mp2t"},
}};

constexpr std::array<Row, 28> kOtherExt{{
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"png", "image/png"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"heic", "image/heic"},
    {"heif", "image/heif"},
    {"avif", "image/avif"},
    {"bmp", "image/bmp"},
    {"tiff", "image/tiff"},
    {"tif", "image/tiff"},
    {"svg", "image/svg+xml"},
    {"dng", "image/x-adobe-dng"},
    {"pdf", "application/pdf"},
    {"txt", "text/plain"},
    {"md", "text/markdown"},
    {"csv", "text/csv"},
    {"json", "application/json"},
    {"xml", "application/xml"},
    {"zip", "application/zip"},
    {"gz", "application/gzip"},
    {"apk", "application/vnd.android.package-archive"},
    {"doc", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
}};

// Holds only types that the "text/" prefix and the "+xml" and "+json" suffixes in
// MIMEImpliesCharset do not catch; "application/json" has no plus sign, so it must stand here.
constexpr std::array<std::string_view, 9> kTextImplying{
    "application/json",     "application/xml",  "application/javascript",
    "application/ecmascript", "application/x-subrip", "application/sql",
    "application/x-sh",     "application/yaml", "application/x-yaml",
};

// A linear scan with exact comparison. The returned view points into a string literal of the
// table, so it stays valid after the call.
template <size_t N>
std::string_view Lookup(const std::array<Row, N>& table, std::string_view ext) {
  for (const auto& [k, v] : table) {
    if (k == ext) return v;
  }
  return {};
}

// Folds ASCII letters only and ignores the locale, so the bytes of a multi-byte UTF-8 character
// pass unchanged.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
// The length test has to come first: for a shorter text the unsigned subtraction would wrap and
// substr would throw.
bool EndsWith(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// The media extension: after the last dot (the first character allowed,
// the last not), trimmed and lower-cased; empty when there is none.
std::string MediaExt(std::string_view name) {
  const size_t dot = name.rfind('.');
  // In "x." the dot is at 1 and the size is 2, so 1 + 1 >= 2 gives no extension.
  if (dot == std::string_view::npos || dot + 1 >= name.size()) return {};
  return Lower(TrimSpace(name.substr(dot + 1)));
}

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == ':' || c == '+' || c == '-';
}
bool IsPatternSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The pattern ";\s*charset\s*=\s*"?([A-Za-z0-9_.:+-]+)"?" matched case-
// insensitively at one position; the captured name or empty.
std::string_view MatchCharsetAt(std::string_view s, size_t i) {
  // Reads s[i] unchecked, so i must lie inside s; the loop in CharsetFromMIME sees to that.
  if (s[i] != ';') return {};
  ++i;
  while (i < s.size() && IsPatternSpace(s[i])) ++i;
  static constexpr std::string_view kWord = "charset";
  // i is at most s.size() here, so the subtraction cannot wrap.
  if (s.size() - i < kWord.size() || Lower(s.substr(i, kWord.size())) != kWord) return {};
  i += kWord.size();
  while (i < s.size() && IsPatternSpace(s[i])) ++i;
  if (i >= s.size() || s[i] != '=') return {};
  ++i;
  while (i < s.size() && IsPatternSpace(s[i])) ++i;
  // The closing quote needs no step of its own, since it is not a name character and ends the scan
  // below.
  if (i < s.size() && s[i] == '"') ++i;
  const size_t start = i;
  while (i < s.size() && IsNameChar(s[i])) ++i;
  return s.substr(start, i - start);
}

}  // namespace

std::string baseMIME(std::string_view mime) {
  // Without a semicolon find gives npos, and substr then takes the whole text.
  return Lower(TrimSpace(mime.substr(0, mime.find(';'))));
}

CharsetParam CharsetFromMIME(std::string_view mime) {
  // Trying every position skips other parameters: in "text/html;x=y;charset=utf-8" the semicolon
  // at 9 fails on the word and the one at 13 matches. A charset with an empty name does not end
  // the search.
  for (size_t i = 0; i < mime.size(); ++i) {
    std::string_view name = MatchCharsetAt(mime, i);
    if (!name.empty()) return {Lower(name), true};
  }
  return {};
}

NormalizedMIME NormalizeMIME(std::string_view mime) {
  // Only a wholly blank text stops here; "; charset=utf-8" goes on and gives an empty base with a
  // charset.
  if (TrimSpace(mime).empty()) return {};
  return {baseMIME(mime), CharsetFromMIME(mime).charset};
}

bool MIMEImpliesCharset(std::string_view mime) {
  const std::string base = baseMIME(mime);
  if (base.empty()) return false;
  if (StartsWith(base, "text/") || EndsWith(base, "+xml") || EndsWith(base, "+json")) return true;
  for (std::string_view t : kTextImplying) {
    if (t == base) return true;
  }
  return false;
}

std::string AudioMIMEOf(std::string_view declared, std::string_view name) {
  std::string base = baseMIME(declared);
  if (StartsWith(base, "audio/")) return base;
  if (std::string ext = MediaExt(name); !ext.empty()) {
    if (auto m = Lookup(kAudioExt, ext); !m.empty()) return std::string(m);
  }
  // The result need not be audio, so a caller that wants audio must test the prefix, as
  // MediaMIMEOf does.
  return base;
}

std::string MediaMIMEOf(std::string_view declared, std::string_view name) {
  std::string a = AudioMIMEOf(declared, name);
  // AudioMIMEOf may also hand back a declared type such as "video/mp4" or
  // "application/octet-stream"; that one still has to go through the video steps.
  if (StartsWith(a, "audio/")) return a;
  std::string base = baseMIME(declared);
  if (StartsWith(base, "video/")) return base;
  if (std::string ext = MediaExt(name); !ext.empty()) {
    if (auto m = Lookup(kVideoExt, ext); !m.empty()) return std::string(m);
  }
  return base;
}

std::string MIMEOfName(std::string_view name) {
  if (std::string m = MediaMIMEOf("", name); !m.empty()) return m;
  const size_t dot = name.rfind('.');
  // Stricter than MediaExt: a dot at position 0 starts no extension and blanks are not trimmed, so
  // ".pdf" gives nothing although ".mp3" was answered above.
  if (dot == std::string_view::npos || dot < 1 || dot + 1 >= name.size()) return {};
  return std::string(Lookup(kOtherExt, Lower(name.substr(dot + 1))));
}

std::string isoBrandMIME(std::string_view brand) {
  // Brands are four characters padded with blanks, so "qt  " and "M4A " must be trimmed before the
  // comparisons. Case still counts: "m4a" falls through to "video/mp4".
  const std::string_view b = TrimSpace(brand);
  if (b == "qt") return "video/quicktime";
  if (b == "M4A" || b == "M4B" || b == "M4P") return "audio/mp4";
  if (b == "avif" || b == "avis") return "image/avif";
  for (std::string_view h : {"heic", "heix", "hevc", "hevx", "heim", "heis", "mif1", "msf1"}) {
    if (b == h) return "image/heic";
  }
  // A prefix is enough because the fourth character varies, as in "3gp5".
  if (StartsWith(brand, "3gp") || StartsWith(brand, "3g2")) return "video/3gpp";
  return "video/mp4";
}

std::string sniffImage(std::string_view data) {
  // Both sides are char, so the high bytes compare equal whether char is signed or not; the int
  // 0xFF would not match where it is signed.
  if (data.size() >= 2 && data[0] == '\xFF' && data[1] == '\xD8') return "image/jpeg";
  if (data.size() >= 2 && data[0] == '\x89' && data[1] == '\x50') return "image/png";
  return {};
}

std::string SniffImageMIME(std::string_view data) { return sniffImage(data); }

}  // namespace vox::file
