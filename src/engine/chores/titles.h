// The start-up repair of chat titles: every chat without a stored title gets
// the name its genesis event recorded.
#pragma once

#include <string>

#include "base/context.h"
#include "engine/pipeline/decoder.h"
#include "storage/store.h"

namespace vox::engine {

// "chat:title:" + chat.
std::string chatTitleKey(const std::string& chat);

// The "cn" of the first logged genesis of the chat that decodes and names
// one; "" when none does or the log cannot be read.
std::string genesisChatName(storage::Store& store, Decoder& dec, const std::string& chat);

// One pass over every chat, stopping when ctx ends. A stored title is never
// changed.
void repairChatTitles(const Context& ctx, storage::Store& store, Decoder& dec);

}  // namespace vox::engine
