// Media types and text charsets of files. Every MIME answered here is lower
// case and carries no parameters; an empty answer means "not known", and
// the caller keeps what it had. Nothing fails: input of no recognised kind
// gives an empty type or text. The tables are constant; any thread.
#pragma once

#include <string>
#include <string_view>

namespace vox::file {

// The part before the first ";", trimmed of white space and lower-cased.
std::string baseMIME(std::string_view mime);

struct NormalizedMIME {
  std::string base;     // empty when the input is blank
  std::string charset;  // lower case; empty when none is named
};
NormalizedMIME NormalizeMIME(std::string_view mime);

struct CharsetParam {
  std::string charset;
  bool found = false;
};
// The first "; charset=NAME" parameter anywhere in the text (any case,
// white space and double quotes allowed around the name).
CharsetParam CharsetFromMIME(std::string_view mime);

// Whether text of this type has a charset: "text/*", "+xml", "+json" and a
// few application types that are text.
bool MIMEImpliesCharset(std::string_view mime);

// A declared audio type wins, then the name's audio extension, then the
// declared type as it stands.
std::string AudioMIMEOf(std::string_view declared, std::string_view name);
// Declared audio, audio extension, declared video, video extension, then
// the declared type as it stands.
std::string MediaMIMEOf(std::string_view declared, std::string_view name);
// The type that a file name's extension gives, or empty.
std::string MIMEOfName(std::string_view name);
// The type that a file's first bytes give (at most 512 are looked at), or
// empty for plain text, unknown data and an empty head.
std::string MIMEOfBytes(std::string_view head);
// The type that an ISO media file's major brand gives ("video/mp4" for
// every brand not listed).
std::string isoBrandMIME(std::string_view brand);
// "image/jpeg" or "image/png" by the first two bytes, else empty.
std::string SniffImageMIME(std::string_view data);
std::string sniffImage(std::string_view data);

struct DetectedCharset {
  std::string name;   // "utf-16le", "utf-16be", "utf-8", "windows-1251" or "iso-8859-1"
  bool sure = false;  // from a byte-order mark or valid UTF-8
  bool ok = false;    // false only for an empty sample
};
DetectedCharset DetectCharset(std::string_view sample);

// The bytes decoded in the named charset, else in the detected one. The
// "utf-8" decoder passes bytes through unchecked; every other gives valid
// UTF-8.
std::string DecodeText(std::string_view data, std::string_view charset);

struct DecodedText {
  std::string text;
  bool ok = false;  // false for an unsupported name or a failed decoder
};
DecodedText decodeNamed(std::string_view data, std::string_view charset);
// Pairs of bytes as UTF-16 units; an odd last byte is ignored and unpaired
// surrogates become U+FFFD.
std::string decodeUTF16(std::string_view data, bool bigEndian);
// Each byte as the code point of its value.
std::string decodeLatin1(std::string_view data);
std::string_view stripBOM(std::string_view data);
bool looksCyrillic(std::string_view data);

}  // namespace vox::file
