// Keepers: the active members of the account's storage chat other than the
// node itself, typically always-on nodes that listen for a sleeping phone.
// A keeper is managed through a chat of two (the node and that keeper, no
// one else active), where invite links for the person's chats are sent as
// plain messages.
//
// Nothing is cached: every call reads the member lists of the chats it
// looks at. No lock of its own; any thread.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.h"

namespace vox::engine {

class Node;

struct Keeper {
  std::string ID;    // the keeper's DID
  std::string Name;  // as the storage chat's member list shows it
  std::string Chat;  // the chat of two shared with it; "" when none
  bool operator==(const Keeper&) const = default;
};

// "хранитель: такого хранителя у учётки нет"; returned unwrapped.
extern const Error ErrNotKeeper;
// "хранитель: чата управления нет — ссылку отправить некуда"; returned
// unwrapped.
extern const Error ErrNoManagementChat;

// The account's keepers ordered by DID bytes; none without a storage chat.
// Chats of two are looked for only when there is a keeper.
Result<std::vector<Keeper>> Keepers(Node& n);

// DID → the smallest chat id (by bytes) whose only active members are the
// node and that DID, over the listed chats but leftOut. One unreadable
// member list ends the search with its error.
Result<std::unordered_map<std::string, std::string>> chatsOfTwo(Node& n,
                                                                const std::string& leftOut);

// Seats the keeper in the chat as "member" and sends it the chat's link in
// their chat of two. A keeper already seated is success with nothing sent.
// The link is built before the seat is granted, so a refused key export
// writes nothing; a seat granted stays when the message fails.
Error InviteKeeper(Node& n, const std::string& chat, const std::string& keeper,
                   const std::string& base, const std::string& purpose, bool confirmed);

// The chat's invite link without its content key (the "none" marker of a
// chat without encryption stays). Links carry keys: never log one.
Result<std::string> keeperInviteLink(Node& n, const std::string& chat, const std::string& base,
                                     const std::string& purpose, bool confirmed);

}  // namespace vox::engine
