// The chats this device erased. An erased chat keeps no keys, so a later
// hot-key rotation cannot announce itself there: members who share no
// other chat with the person never learn the old key was given up, and
// whoever holds it may still take the person's former seat there. The
// rotation names these chats, so the person knows where the old key may
// still speak.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/error.h"
#include "storage/store.h"

namespace vox::engine {

class Node;

// "participation:erased": chat ids, one per line, oldest first, no repeats.
inline constexpr char kErasedChatsKey[] = "participation:erased";
// Past it the oldest is forgotten: each entry is a chat the person joined
// and that was erased since, and the list only serves the rotation's note.
inline constexpr size_t kMaxErasedChatsKept = 256;

// Notes the chat as erased (moving it to the newest end when noted
// before) and forgets what the node kept of its own seat there outside
// the chat's tables. Failures are logged: the chat is gone either way.
void NoteChatErased(Node& n, const std::string& chat);

// The chats noted as erased, oldest first.
std::vector<std::string> ErasedChats(storage::ConfigStore& cfg);

// The chats noted as erased that the node does not hold again: where a
// rotation sends no "K". Empty when the store cannot be read.
std::vector<std::string> ErasedChatsNotHeld(Node& n);

}  // namespace vox::engine
