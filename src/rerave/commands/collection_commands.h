// The collection commands: "collection.declare" publishes a declaration,
// "collection.write" writes one state record through the node's write
// window.
#pragma once

#include <optional>
#include <string>

#include "base/json.h"
#include "collections/collections.h"
#include "rerave/commands/command_table.h"

namespace vox::rerave {

// The body of a "collection.write" frame: its pointer and state, or the
// refusal text (empty on success). Neither pointer nor state removes the
// key's value.
struct collectionBodyRead {
  std::optional<collections::Pointer> pointer;
  std::optional<json::Value> state;
  std::string refusal;
};
collectionBodyRead collectionBody(const json::Value& frame);

void collectionDeclare(const commandCall& c);
void collectionWrite(const commandCall& c);

}  // namespace vox::rerave
