// The agent's reading of the node's JSON values.
#pragma once

#include <string>

#include "base/json.h"

namespace vox::agent {

// The text of a string value; "" for anything else or none.
inline std::string textOf(const json::Value* v) {
  return v != nullptr && v->IsString() ? v->str() : std::string();
}

}  // namespace vox::agent
