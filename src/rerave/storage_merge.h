// Older account storage chats, merged into the current one once each.
//
// An account that moved its storage chat (an import naming another one, a
// chat adopted from restored data) keeps the older ":sync:" chats joined.
// Their own records that are newer than the current chat's are copied over
// by the account state, once per chat: the mark "storage:merged:<chat>" is
// written only after a merge succeeded, so a failed or unreadable chat is
// tried again at the next opening.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "engine/core/node.h"
#include "rerave/server_parts.h"
#include "seal/seal_key.h"
#include "storage/store.h"

namespace vox::rerave {

// The configuration key that names the account storage chat.
inline constexpr char kStorageChatKey[] = "storage:chat";
// The mark of an older storage chat already merged, followed by its id.
inline constexpr char kStorageMergedPrefix[] = "storage:merged:";

// Whether a chat id names an account storage chat.
bool isStorageChat(std::string_view chat);
// Whether the node holds the key of the chat's pool (the home pool's slug
// counts as held).
bool ownsPoolOfStore(storage::ConfigStore& store, const seal::Key& key, const std::string& homeSlug,
                     std::string_view chat);
// Whether the store holds a meta key of the chat.
bool chatKeyedIn(storage::Store& store, const std::string& chat);

// The background task of an opened node: merges every readable older
// storage chat into the current one, oldest joined first, and checks stop
// between chats. Does nothing without a store, an account state or a current
// storage chat.
void mergeLegacyStorages(const Context& stop, engine::Node& node, const storageMerge& with);

}  // namespace vox::rerave
