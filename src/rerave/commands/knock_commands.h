// Knocks and the keeper requests: "knock.send", "knock.accept",
// "knock.decline" and "buddy.request", through the knock side of the
// node's safety port (engine::knocksOf), where a node whose port has none
// answers as a command not built; and "keeper.invite", through the
// account's keepers (engine/account/keepers.h).
#pragma once

#include <utility>

#include "base/json.h"
#include "knock/contents.h"
#include "rerave/commands/command_table.h"

namespace vox::rerave {

void knockSend(const commandCall& c);
void knockAccept(const commandCall& c);
void knockDecline(const commandCall& c);
void buddyRequest(const commandCall& c);
void keeperInvite(const commandCall& c);

// A participant card argument: it counts (true) only when v is an object
// that reads as a card with a non-empty "did"; otherwise an empty card and
// false.
std::pair<knock::ParticipantCard, bool> cardField(const json::Value& v);

}  // namespace vox::rerave
