// A group's or channel's past names: every name it carried with the time it
// was set, kept as one JSON list per chat under "chat:names:" + chat. The
// membership projection adds to it as it applies a genesis or a rename.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "storage/store.h"

namespace vox::engine {

struct chatName {
  std::string Name;  // "n"
  int64_t At = 0;    // "at": the "cat" of the event that set it, Unix ms
  bool operator==(const chatName&) const = default;
};

std::string chatNamesKey(const std::string& chat);

// Adds the names (an exact name already listed has its time raised when the
// given one is later); writes only when something changed. One lock for
// all chats of the process serialises every read-modify-write, since the
// pipeline and the start-up backfill may write the same chat at once.
Error recordChatNames(storage::ConfigStore* cfg, const std::string& chat,
                      const std::vector<chatName>& names);

// Keeps only the listed names, each at most as late as the time given
// for it; writes only when something changed.
Error keepChatNames(storage::ConfigStore* cfg, const std::string& chat,
                    const std::map<std::string, int64_t>& names);

// Empty text gives no names; a text that is no list of names is logged and
// gives none.
std::vector<chatName> decodeChatNames(std::string_view text);

}  // namespace vox::engine
