// The chat list view ("chats"): one row per chat the node takes part in or
// left and may still come back to, in the list's order.
#pragma once

#include <string>

#include "base/json.h"
#include "engine/chatlist/chatlist.h"
#include "engine/fill/retention.h"

namespace vox::engine {
class Node;
}

namespace vox::rerave {

class Server;

// One row. storageChat is the account storage chat's id ("" without one);
// exchange is why file exchange is blocked for the chat's pool ("" when not).
json::Value chatRow(const engine::ChatInfo& c, const engine::retentionRule& retention,
                    const std::string& storageChat, const std::string& exchange);

Result<json::Value> chatsState(Server& srv, engine::Node& node);

}  // namespace vox::rerave
