// "profile.name", "profile.lang" and "profile.image", and the pattern every profile setter
// follows: the identity file first, then the running engine.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "identity/identity.h"
#include "rerave/commands/command_table.h"

namespace vox::rerave {

// "негодное имя профиля"
extern const Error errBadProfileName;
// The longest profile name, in code points.
inline constexpr size_t kMaxProfileNameRunes = 64;

// The name as the engine keeps it: trimmed of Unicode white space, not
// empty, at most kMaxProfileNameRunes code points.
Result<std::string> checkProfileName(std::string_view name);

// One profile change. When unchanged, answers the own person at once and
// stores nothing. Otherwise, under the identity lock until the reply is
// written: a copy of the engine's identity gets edit and is saved sealed
// (a failure answers "internal" and leaves the engine alone), then engineSet
// tells the engine, whose failure answers engineCode with its text.
void applyProfile(const commandCall& c, bool unchanged,
                  const std::function<void(identity::Identity&)>& edit,
                  const std::function<Error()>& engineSet, std::string_view engineCode);

void profileName(const commandCall& c);
void profileLang(const commandCall& c);
// An empty image removes the picture unchecked; any other must pass
// engine::ValidateAvatarImage ("bad_image").
void profileImage(const commandCall& c);
// "profile.key.rotate": a new hot key, published in the node's chats and
// the account's "hotkeys".
void rotateHotKey(const commandCall& c);

}  // namespace vox::rerave
