// The chat class an invite announced, kept as "invite:class-hint:" + chat
// until the chat's own genesis is applied: joining and the first sends use
// it meanwhile, and the recorded class wins once there is one.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "engine/pipeline/settings.h"
#include "invite/link.h"
#include "storage/store.h"

namespace vox::engine {

class Node;

std::string classHintKey(const std::string& chat);

// Stores form.encryption.invite; none stores nothing.
Error rememberClassHint(storage::ConfigStore& cfg, const std::string& chat,
                        const std::optional<invite::ClassHint>& hint);
// None once the class is known, or when no valid hint is stored.
std::optional<invite::ClassHint> storedClassHintFrom(cfgSource& cfg, bool classKnown,
                                                     const std::string& chat);
// The recorded class as a hint; none until the class is known.
std::optional<invite::ClassHint> classHintOf(Node& n, const std::string& chat);

}  // namespace vox::engine
