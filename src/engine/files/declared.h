// Declared pack entries: a sticker message may carry, under "sm" → "pi",
// the entry of the sticker pack's chat (its id, the pool that serves it
// and, when the sender holds them, its keys). A member who sees the
// message can join the pack chat from it without an invite.
#pragma once

#include <string>
#include <utility>

#include "base/error.h"
#include "base/json.h"

namespace vox::engine {

class Node;

struct DeclaredEntry {
  std::string ChatID;
  std::string Pool;
  std::string PoolKey;
  std::string MetaKey;  // JSON text; "" when absent
  std::string Key;      // JSON text; "" when absent
  bool operator==(const DeclaredEntry&) const = default;
};

// The entry for packChat that the message eventID of chat declares. Only a
// message the chat's timeline shows counts.
Result<DeclaredEntry> DeclaredEntryOf(Node& n, const std::string& chat, const std::string& eventID,
                                      const std::string& packChat);

// The entry in a message's content fields, and whether there is one.
std::pair<DeclaredEntry, bool> declaredEntryOf(const json::Value& fields,
                                               const std::string& packChat);

// A key value as text: a text as it is, any other value (a JWK object) as
// compact JSON, a missing or null value "".
std::string keyJSON(const json::Value* v);

}  // namespace vox::engine
