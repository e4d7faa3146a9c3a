// Reading command arguments and frame keys, leniently: a string of another
// JSON type reads as empty, a number as 0, a flag as false; nothing is
// trimmed or case-folded. Strict readers tell a missing key from one of the
// wrong type, so a command can answer each with its own message.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"

namespace vox::rerave {

// A JSON number truncated toward zero to 64 bits, clamped at the ends of the
// range (a double beyond it must not be converted as it stands); 0 for a
// missing value or one that is not a number. Serves every number the facade
// truncates: tags, integer arguments, watch keys.
int64_t truncInt64(const json::Value* v);

int64_t frameTag(const json::Value& frame);
std::string strArg(const json::Value& frame, std::string_view key);
double numArg(const json::Value& frame, std::string_view key);
int64_t intArg(const json::Value& frame, std::string_view key);
bool flagArg(const json::Value& frame, std::string_view key);
// The member when it is an object, else none.
const json::Value* objArg(const json::Value& frame, std::string_view key);
// The non-empty strings of a list member, other items skipped.
std::vector<std::string> strListField(const json::Value& frame, std::string_view key);

// What a strict reader found.
enum class strictRead { ok, missing, wrongType };
strictRead strictFlag(const json::Value& frame, std::string_view key, bool* out);
strictRead strictInt(const json::Value& frame, std::string_view key, int64_t* out);

}  // namespace vox::rerave
