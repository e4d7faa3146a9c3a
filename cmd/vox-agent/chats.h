// Naming a chat on the command line. Anyone allowed to rename a chat can
// give it any title, so the verbs that write into a chat take ids only and
// the verbs that only read accept an exact title with a warning naming the
// id. Every refusal says what the node has instead.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agentclient/link.h"
#include "base/error.h"
#include "base/json.h"

namespace vox::agent {

// Fixed causes callers test by identity.
extern const Error ErrChatNotNamed;      // "chat not named"
extern const Error ErrChatByName;        // "sending verb addressed a chat by name"
extern const Error ErrChatNameAmbiguous; // "chat name matches several chats"
extern const Error ErrNoSuchChat;        // "no such chat"
extern const Error ErrNoAddressingRule;  // "verb has no chat addressing rule"

struct chatRow {
  std::string ID;
  std::string Title;
  std::vector<std::string> PastNames;
};

// The rows of a "chats" view frame ({"view": n, "state": ...}).
Result<std::vector<chatRow>> chatRowsOf(const json::Value& frame);
// One fresh snapshot of the view "chats".
Result<std::vector<chatRow>> chatsOf(agentclient::client& link);

struct chatChoice {
  std::string id;
  std::string note;  // a warning for the person; empty when none
};

Result<chatChoice> chatFor(std::string_view verb, const std::vector<chatRow>& list,
                           std::string_view argument);
Result<std::string> sendChat(std::string_view verb, const std::vector<chatRow>& list,
                             std::string_view argument);
Result<std::string> resolveChat(const std::vector<chatRow>& list, std::string_view argument);

// The five chats nearest to the name by edit distance, ties by id.
std::vector<chatRow> closest(const std::vector<chatRow>& list, std::string_view name);
// Levenshtein distance over code points.
size_t editDistance(std::string_view a, std::string_view b);
// Lower case of the letters of the common alphabets (Latin, Greek, Cyrillic).
std::string lowerText(std::string_view s);

}  // namespace vox::agent
