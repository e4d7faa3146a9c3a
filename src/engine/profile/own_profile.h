// The node's own display name and language, and whether a chat's uploaded
// picture may stand in the chat list for its avatar. The name and the
// language live in the identity and reach the chats only through the
// node's own "J": changing either re-announces the node in every chat where
// it is a member and holds the meta key. Neither setter persists the
// identity; the facade writes the identity file before calling them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "engine/pipeline/settings.h"
#include "storage/records.h"
#include "storage/store.h"

namespace vox::engine {

class Node;

// "негодное имя профиля"
extern const Error ErrBadProfileName;
// "неверный тег языка"
extern const Error ErrBadLanguageTag;

inline constexpr size_t kMaxProfileName = 64;  // code points

// Trimmed of Unicode white space; setting the current value again publishes
// nothing. A failure to announce in some chats keeps the new value and
// names those chats, one per line.
Error SetName(Node& n, const std::string& name);
Error SetLanguage(Node& n, const std::string& tag);

// Re-announces the node in every chat where it is a member and holds the
// meta key; each failure is formatted by failure (chat id, cause) and the
// loop goes on. An error only when the chat list cannot be read.
Result<std::vector<Error>> announceInMemberChats(Node& n, const char* failure);
// One error whose text lists the failures one per line; none when empty.
Error joinFailures(std::vector<Error> failed);

inline constexpr int64_t kMaxChatPictureBytes = 2'097'152;
inline constexpr int64_t kMaxChatPictureVideoSeconds = 5;

// Why the file may not be the chat picture; "" when it may.
std::string chatPictureRefusal(const std::optional<storage::FileRecord>& rec);
// The chat's picture file when it may be shown; "" otherwise.
std::string chatPictureFileForRowFrom(cfgSource& cfg, storage::Store& files,
                                      const std::string& chat);
// Whether the picture, not the avatar, is shown: the newer edit wins.
bool chatPictureWinsFrom(cfgSource& cfg, const std::string& chat);
// Stamps "time|tie-break": a is older when its time is smaller, or equal
// with a tie-break that sorts first byte-wise; an unparsable time is never
// older.
bool appearanceOlder(const std::string& a, const std::string& b);

}  // namespace vox::engine
