// Chat titles: the title shown for a chat, which for a direct chat is the
// other party's name, and the start-up repair that gives every chat without
// a stored title the name its genesis event recorded.
#pragma once

#include <string>

#include "base/context.h"
#include "engine/pipeline/decoder.h"
#include "engine/pipeline/settings.h"
#include "storage/store.h"

namespace vox::engine {

// "chat:title:" + chat.
std::string chatTitleKey(const std::string& chat);

// The display name on the member's seat record in the chat; "" when either
// argument is empty, no seat names the member or the read fails.
std::string participantNameFrom(storage::IntroductionStore& seats, const std::string& chat,
                                const std::string& did);

// The other party of a direct chat as self sees it: the genesis target,
// else the creator, whichever is set and is not self; "" when neither is.
std::string directPeer(const std::string& self, const std::string& genesisTarget,
                       const std::string& creator);

// The title shown for the chat: for a direct chat the other party's name
// when the chat has one, else the stored title, possibly "". Every read
// failure reads as missing. cfg may be a batch source over many chats.
std::string displayTitleFrom(cfgSource& cfg, storage::IntroductionStore& seats,
                             const std::string& self, const std::string& chat);

// The "cn" of the first logged genesis of the chat that decodes and names
// one; "" when none does or the log cannot be read.
std::string genesisChatName(storage::Store& store, Decoder& dec, const std::string& chat);

// One pass over every chat, stopping when ctx ends. A stored title is never
// changed.
void repairChatTitles(const Context& ctx, storage::Store& store, Decoder& dec);

}  // namespace vox::engine
