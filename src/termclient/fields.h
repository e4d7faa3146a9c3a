// Members of view objects read leniently: a missing member, or one of
// another type, counts as empty (false for switches).
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"

namespace vox::termclient {

inline std::string textOf(const json::Value* obj, std::string_view key) {
  if (obj == nullptr || !obj->IsObject()) return "";
  const json::Value* v = obj->Find(key);
  return v != nullptr && v->IsString() ? v->str() : std::string();
}
inline std::string textOf(const json::Value& obj, std::string_view key) {
  return textOf(&obj, key);
}
inline bool trueOf(const json::Value& obj, std::string_view key) {
  if (!obj.IsObject()) return false;
  const json::Value* v = obj.Find(key);
  return v != nullptr && v->IsBool() && v->AsBool().value_or(false);
}
// The member when it is an object, else nullptr.
inline const json::Value* objectOf(const json::Value& obj, std::string_view key) {
  if (!obj.IsObject()) return nullptr;
  const json::Value* v = obj.Find(key);
  return v != nullptr && v->IsObject() ? v : nullptr;
}
inline const json::Value* listOf(const json::Value& obj, std::string_view key) {
  if (!obj.IsObject()) return nullptr;
  const json::Value* v = obj.Find(key);
  return v != nullptr && v->IsArray() ? v : nullptr;
}

}  // namespace vox::termclient
