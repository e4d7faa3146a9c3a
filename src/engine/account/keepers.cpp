/*
 * Finds the keepers among the storage chat's members, pairs each with its chat of two, and invites
 * a keeper into another chat by a link sent there. InviteKeeper takes both the membership check
 * and the destination chat from Keepers, which gets the chats from chatsOfTwo. Seats and link
 * parts come from the chats code.
 */
#include "engine/account/keepers.h"

#include <algorithm>

#include "engine/chats/invites.h"
#include "engine/chats/seats.h"
#include "engine/core/node.h"

namespace vox::engine {

const Error ErrNotKeeper = Error::New("хранитель: такого хранителя у учётки нет");
const Error ErrNoManagementChat =
    Error::New("хранитель: чата управления нет — ссылку отправить некуда");

Result<std::vector<Keeper>> Keepers(Node& n) {
  const std::string storage = n.storageChat();
  if (storage.empty()) return std::vector<Keeper>{};
  auto members = n.Members(storage);
  if (!members.ok()) return Errorf("хранители: состав служебного чата: %w", members.error());
  std::vector<Keeper> out;
  for (const Member& m : *members) {
    if (m.Status != "active" || m.ID == n.DID()) continue;
    out.push_back(Keeper{.ID = m.ID, .Name = m.Name, .Chat = {}});
  }
  // Stops before chatsOfTwo, which would read the member list of nearly every chat.
  if (out.empty()) return out;
  // The storage chat is left out because, with a single keeper, it also has just two active
  // members and would pass for their management chat.
  VOX_ASSIGN_OR_RETURN(auto twos, chatsOfTwo(n, storage));
  for (Keeper& k : out) {
    if (auto it = twos.find(k.ID); it != twos.end()) k.Chat = it->second;
  }
  std::sort(out.begin(), out.end(), [](const Keeper& a, const Keeper& b) { return a.ID < b.ID; });
  return out;
}

Result<std::unordered_map<std::string, std::string>> chatsOfTwo(Node& n,
                                                                const std::string& leftOut) {
  auto listed = n.Chats();
  if (!listed.ok()) return Errorf("хранители: список чатов: %w", listed.error());
  std::vector<std::string> ids;
  ids.reserve(listed->size());
  for (const ChatInfo& c : *listed) {
    if (c.ID != leftOut) ids.push_back(c.ID);
  }
  // Sorted so that the first match kept below is the smallest id: if "b" and "a" are both shared
  // with one keeper, "a" is stored and "b" ignored.
  std::sort(ids.begin(), ids.end());
  std::unordered_map<std::string, std::string> out;
  for (const std::string& chat : ids) {
    auto members = n.Members(chat);
    if (!members.ok()) return Errorf("хранители: состав чата %s: %w", chat, members.error());
    // Only active members count, so a chat of three where one has left is still a chat of two.
    int active = 0;
    bool self = false;
    std::string other;
    for (const Member& m : *members) {
      if (m.Status != "active") continue;
      ++active;
      if (m.ID == n.DID()) {
        self = true;
      } else {
        other = m.ID;
      }
    }
    // Two active members without the node among them give active 2 but self false, and the chat is
    // passed over.
    if (active == 2 && self && !other.empty() && !out.contains(other)) out[other] = chat;
  }
  return out;
}

Result<std::string> keeperInviteLink(Node& n, const std::string& chat, const std::string& base,
                                     const std::string& purpose, bool confirmed) {
  VOX_ASSIGN_OR_RETURN(inviteParts parts,
                       invitePartsOf(n, chat, "", KeySharingGrant{purpose, confirmed}));
  // A keeper listens to the chat's traffic, never reads its messages.
  if (parts.ContentKey != "none") parts.ContentKey.clear();
  return inviteURLOf(base, parts);
}

Error InviteKeeper(Node& n, const std::string& chat, const std::string& keeper,
                   const std::string& base, const std::string& purpose, bool confirmed) {
  if (chat.empty()) return Error::New("хранитель: не назван чат");
  VOX_ASSIGN_OR_RETURN(std::vector<Keeper> keepers, Keepers(n));
  auto it = std::find_if(keepers.begin(), keepers.end(),
                         [&](const Keeper& k) { return k.ID == keeper; });
  if (it == keepers.end()) return ErrNotKeeper;
  auto seat = n.store()->GetIntroduction(chat, keeper);
  if (!seat.ok()) return Errorf("хранитель: место в чате: %w", seat.error());
  // Tested before the management chat is, so a seated keeper without one is still a success. A
  // stored but inactive seat goes on and is granted again.
  if (seat->has_value() && (*seat)->IsActive) return {};
  if (it->Chat.empty()) return ErrNoManagementChat;
  VOX_ASSIGN_OR_RETURN(std::string link, keeperInviteLink(n, chat, base, purpose, confirmed));
  VOX_RETURN_IF_ERROR(GrantSeat(n, chat, keeper, it->Name, "member"));
  if (auto sent = n.SendWith(it->Chat, link, "", "", ""); !sent.ok()) {
    return Errorf("хранитель: ссылка в чат управления не ушла: %w", sent.error());
  }
  return {};
}

}  // namespace vox::engine
