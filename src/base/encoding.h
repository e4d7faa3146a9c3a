// Base64 (standard and URL alphabets, padded and raw) and hexadecimal text
// forms of byte strings. Decoding is strict: padded forms need correct
// padding, raw forms refuse '=', any byte outside the alphabet is an error.
// CR and LF are skipped wherever they appear, so wrapped text decodes.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vox {

std::string Base64StdEncode(std::string_view bytes);     // standard alphabet, '=' padding
std::string Base64RawStdEncode(std::string_view bytes);  // standard alphabet, no padding
std::string Base64URLEncode(std::string_view bytes);     // URL alphabet, padding
std::string Base64RawURLEncode(std::string_view bytes);  // URL alphabet, no padding

// Errors read "illegal base64 data at input byte N".
Result<std::string> Base64StdDecode(std::string_view text);
Result<std::string> Base64RawStdDecode(std::string_view text);
Result<std::string> Base64URLDecode(std::string_view text);
Result<std::string> Base64RawURLDecode(std::string_view text);

std::string HexEncode(std::string_view bytes);  // lower case
// Accepts either case. Errors: "encoding/hex: invalid byte: U+0067 'g'",
// "encoding/hex: odd length hex string".
Result<std::string> HexDecode(std::string_view text);

}  // namespace vox
