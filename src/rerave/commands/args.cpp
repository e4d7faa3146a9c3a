/*
 * Reads command arguments out of a JSON frame without failing on bad input. The lenient readers
 * turn a missing or wrongly typed member into an empty, zero, false or null result, while the
 * strict ones tell those two cases apart. A frame that is not an object counts as having no
 * members, and integers go through truncInt64, so they are cut and saturated alike.
 */
#include "rerave/commands/args.h"

#include <cmath>
#include <limits>

namespace vox::rerave {

// Cuts toward zero: 2.9 gives 2 and -2.9 gives -2, while 1e30 gives the largest int64_t.
int64_t truncInt64(const json::Value* v) {
  if (v == nullptr || !v->IsNumber()) return 0;
  // Tried before the double, which has 53 bits of precision and would turn 2^53 + 1 into 2^53.
  if (auto exact = v->AsInt64()) return *exact;
  auto d = v->AsDouble();
  if (!d || std::isnan(*d)) return 0;
  // 2^63 is exactly representable; anything at or beyond it saturates.
  constexpr double kTop = 9223372036854775808.0;
  // Both limits must be checked before the cast, as converting a double outside the range of
  // int64_t is undefined.
  if (*d >= kTop) return std::numeric_limits<int64_t>::max();
  if (*d <= -kTop) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(std::trunc(*d));
}

int64_t frameTag(const json::Value& frame) { return intArg(frame, "tag"); }

std::string strArg(const json::Value& frame, std::string_view key) {
  const json::Value* v = frame.IsObject() ? frame.Find(key) : nullptr;
  return v != nullptr && v->IsString() ? v->str() : std::string();
}

double numArg(const json::Value& frame, std::string_view key) {
  const json::Value* v = frame.IsObject() ? frame.Find(key) : nullptr;
  if (v == nullptr || !v->IsNumber()) return 0;
  return v->AsDouble().value_or(0);
}

int64_t intArg(const json::Value& frame, std::string_view key) {
  return truncInt64(frame.IsObject() ? frame.Find(key) : nullptr);
}

bool flagArg(const json::Value& frame, std::string_view key) {
  const json::Value* v = frame.IsObject() ? frame.Find(key) : nullptr;
  return v != nullptr && v->IsBool() && *v->AsBool();
}

const json::Value* objArg(const json::Value& frame, std::string_view key) {
  const json::Value* v = frame.IsObject() ? frame.Find(key) : nullptr;
  return v != nullptr && v->IsObject() ? v : nullptr;
}

std::vector<std::string> strListField(const json::Value& frame, std::string_view key) {
  std::vector<std::string> out;
  const json::Value* v = frame.IsObject() ? frame.Find(key) : nullptr;
  if (v == nullptr || !v->IsArray()) return out;
  for (const json::Value& item : v->array()) {
    // Other types and empty strings are dropped silently: ["a", 5, ""] gives one element.
    if (item.IsString() && !item.str().empty()) out.push_back(item.str());
  }
  return out;
}

// Writes *out only when it returns ok, so a default set by the caller survives the other results.
strictRead strictFlag(const json::Value& frame, std::string_view key, bool* out) {
  const json::Value* v = frame.IsObject() ? frame.Find(key) : nullptr;
  if (v == nullptr) return strictRead::missing;
  if (!v->IsBool()) return strictRead::wrongType;
  *out = *v->AsBool();
  return strictRead::ok;
}

// Strict about the type, not about wholeness: 2.7 is accepted and stored as 2.
strictRead strictInt(const json::Value& frame, std::string_view key, int64_t* out) {
  const json::Value* v = frame.IsObject() ? frame.Find(key) : nullptr;
  if (v == nullptr) return strictRead::missing;
  if (!v->IsNumber()) return strictRead::wrongType;
  *out = truncInt64(v);
  return strictRead::ok;
}

}  // namespace vox::rerave
