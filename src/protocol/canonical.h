// The canonical text of a JSON value that signatures cover, and the plain
// writer of the envelope halves. The signer holds typed values (integers,
// records) and the verifier holds what it decoded (doubles, maps); both
// must arrive at the same bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace vox::protocol {

// Keys ordered like a JavaScript engine orders own properties (array-index
// keys first by number, then the rest by bytes); no whitespace; strings
// escape only the quote, the backslash and control characters (keys also
// escape <, > and &); U+2028/U+2029 raw; integers in plain decimal and
// doubles in the shortest form; a number kept as text is written as that
// text. Invalid UTF-8 is written as raw U+FFFD, the way it reads back.
Result<std::string> Canonicalize(const json::Value& v);

// Canonicalize of the metadata map without its "sig" member (the map itself
// is not changed).
Result<std::string> CanonicalizeForSigning(const json::Value& metadata);

// Compact text with HTML escaping off, map keys sorted by bytes and U+2028/
// U+2029 escaped: the bytes of the envelope halves.
Result<std::string> MarshalJSONNoHTMLEscape(const json::Value& v);

// Whether key is an array index ("0", "1", ... below 4294967295, no leading
// zero); *index receives its number.
bool arrayIndex(std::string_view key, uint32_t* index);

// The "less" rule of the canonical key order.
bool sortLikeJS(std::string_view a, std::string_view b);

}  // namespace vox::protocol
