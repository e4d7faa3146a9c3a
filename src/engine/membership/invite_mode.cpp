/*
 * Publishes a chat's invite mode as an event without writing config itself, and reads the mode
 * back from config.
 */
#include "engine/membership/invite_mode.h"

#include "engine/core/node.h"
#include "engine/membership/membership.h"

namespace vox::engine {

Error SetInviteMode(Node& node, const std::string& chat, const std::string& mode) {
  // Exact match: "Open" or "" fails here, before anything is published.
  if (mode != "open" && mode != "closed") {
    return Errorf("node: неизвестный режим приглашений %q", mode);
  }
  json::Value fields = json::Value::MakeObject();
  fields.Set("im", mode);
  auto published = node.Publish(chat, "AC", fields);
  return published.ok() ? Error{} : published.error();
}

std::string InviteMode(storage::ConfigStore* cfg, const std::string& chat) {
  auto v = cfg->GetConfig(genesisInviteKey(chat));
  // The read error is dropped, so callers cannot tell it from an unset mode.
  if (!v.ok()) return "";
  return v->value_or("");
}

}  // namespace vox::engine
