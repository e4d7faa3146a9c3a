// Token-level reading of JSON for documents that must keep what the value
// tree does not: every member of an object in order with repeated keys kept,
// and each value as the text it was written in. The texts are checked as
// strictly as Parse checks them; spans point into the caller's text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vox::json {

// One member of an object: the decoded key and the raw text of its value.
struct RawPair {
  std::string key;
  std::string_view raw;
};

// The members of the object that text holds (white space around allowed), in
// order, repeated keys each a member of their own. Errors read
// "json: <reason> at offset N"; a text that is not an object is an error.
Result<std::vector<RawPair>> RawObject(std::string_view text, int max_depth = 1000);
// The elements of the array that text holds, as raw texts in order.
Result<std::vector<std::string_view>> RawArray(std::string_view text, int max_depth = 1000);
// Whether text is exactly one valid JSON value (white space around allowed).
bool ValidRaw(std::string_view text, int max_depth = 1000);

// Appends the valid JSON text raw without white space between tokens.
// Escapes stay as written; invalid UTF-8 inside strings becomes a raw
// U+FFFD, and U+2028 and U+2029 are written as escapes, so the output is
// valid UTF-8 that any JSON reader accepts. HTML characters stay as they are.
void AppendCompact(std::string_view raw, std::string* out);

// The decoded text of a raw JSON string (invalid UTF-8 and lone surrogate
// escapes become U+FFFD); false when raw is not a string.
bool DecodeRawString(std::string_view raw, std::string* out);

}  // namespace vox::json
