// The chat, member and invite commands, and the pieces they share with the
// message and call commands.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/json.h"
#include "engine/chats/create.h"
#include "rerave/commands/chat_calls.h"
#include "rerave/commands/command_table.h"
#include "rerave/commands/invite_commands.h"

namespace vox::rerave {

// What a new chat is to be, read from the frame of "chat.create"; the message is
// empty on success and the refusal otherwise.
std::pair<engine::chatSpec, std::string> chatSpecFrom(const json::Value& frame,
                                                      const std::string& pool,
                                                      const std::string& title);

// The reply of "chat.retention": each key only when it is on.
json::Value retentionFrame(bool forever, int64_t days, int64_t horizonDays);


// Answers a failed engine call: as not built yet when the engine lacks the
// call, else with code and the error's own text.
void answerFailure(const commandCall& c, const Error& e, std::string_view code);

void chatCreate(const commandCall& c);
void chatJoin(const commandCall& c);
void chatLeave(const commandCall& c);
void chatReturn(const commandCall& c);
void chatPurge(const commandCall& c);
void blockAdd(const commandCall& c);
void blockRemove(const commandCall& c);
void chatMute(const commandCall& c);
void chatPin(const commandCall& c);
void chatRead(const commandCall& c);
void chatRetentionSet(const commandCall& c);
void chatMeta(const commandCall& c);
void chatAccess(const commandCall& c);
void chatKeyRotate(const commandCall& c);
void memberGrant(const commandCall& c);
void memberRemove(const commandCall& c);
void inviteCreate(const commandCall& c);

}  // namespace vox::rerave
