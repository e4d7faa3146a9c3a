// Reading a chat's past names for the chat list, and the one-time start-up
// backfill that fills them in for chats logged before names were recorded
// as they were applied (chat_names.h).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "engine/pipeline/decoder.h"
#include "engine/pipeline/settings.h"
#include "engine/ports/ports.h"
#include "engine/readmodels/chat_names.h"
#include "engine/readmodels/periods.h"
#include "storage/store.h"

namespace vox::engine {

// "1" once the backfill has completed; it never runs again after.
inline constexpr std::string_view kPastNamesFilledKey = "names-index:filled";

// Newest first, equal times by name; every entry equal to the current title
// is left out.
std::vector<std::string> pastNamesFrom(cfgSource& cfg, const std::string& chat,
                                       const std::string& currentTitle);

// The names the backfill takes from decoded "G" and "CM" events: only the
// creator's, with a positive "cat"; a "CM" only when it is a plain rename
// (no class field, no key proof) by a member at its time. Oldest first.
std::vector<chatName> acceptedChatNames(const std::vector<Event>& events,
                                        const std::string& creator, const Periods& periods);

// One backfill pass over every chat, stopping early (without the done
// mark) when ctx ends or a read or write fails; never fails the caller.
// Answers whether it completed and recorded names: only then are readers
// told; names of a stopped pass show at the next notice.
bool fillPastNamesOnce(const Context& ctx, storage::Store& st, Decoder& dec);

class Node;
// The backfill as a node task: one pass, then a node-wide notice when it
// recorded names.
std::unique_ptr<Worker> pastNamesBackfill(Node& n);

}  // namespace vox::engine
