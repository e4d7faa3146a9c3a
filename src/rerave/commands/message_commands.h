// The commands that write into chats: messages, reactions, receipts,
// activity signs, history asks and timeline filling.
#pragma once

#include "rerave/commands/command_table.h"

namespace vox::rerave {

// "format: md | adoc | html" for a format outside the three, else "".
std::string formatRefusal(const std::string& format);

void sendMessage(const commandCall& c);
void messageEdit(const commandCall& c);
void messageDelete(const commandCall& c);
void messageForward(const commandCall& c);
void reactionAdd(const commandCall& c);
void reactionRemove(const commandCall& c);
void receiptSend(const commandCall& c);
void activityAnnounce(const commandCall& c);
void historyFetch(const commandCall& c);
void timelineMaterialize(const commandCall& c);

}  // namespace vox::rerave
