// A chat's invite mode: switching it publishes an access change ("AC"),
// whose application changes the stored mode; reading gives the stored one.
#pragma once

#include <string>

#include "base/error.h"
#include "storage/store.h"

namespace vox::engine {

class Node;

// mode must be "open" or "closed"; the publishing error, if any.
Error SetInviteMode(Node& node, const std::string& chat, const std::string& mode);
// The stored mode; "" when none is stored or it cannot be read.
std::string InviteMode(storage::ConfigStore* cfg, const std::string& chat);

}  // namespace vox::engine
