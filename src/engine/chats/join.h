// Joining by invite, the receiving side of invites.h: store the chat's keys
// and record, learn its class hint and name, apply the genesis and the
// creator's join an invite may carry, claim the seat with the own "J" where
// a seat can be claimed (groups and direct chats, with a token), and start
// fetching history. A channel is read without a seat until its author
// gives one; an open channel (no keys) has no seats at all.
//
// Material an invite brings never replaces stored material: a version that
// holds other material keeps it and the new one is stored beside it under
// its fingerprinted id; material already held under any version is not
// stored twice; a version more than a day ahead of our clock is refused
// before anything is stored.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "engine/chats/invites.h"
#include "invite/link.h"

namespace vox::engine {

class Node;

// "ссылка сделана ключом, от которого её автор отказался — нужна новая
// ссылка": the link's token verifies only under a hot key its inviter gave
// up before now, as this node knows, so no member would seat the joiner.
extern const Error ErrInviteKeyGivenUp;

// The text of ErrInviteKeyGivenUp when the node's own join into the chat
// seats it nowhere for that reason, as it learnt since joining: it holds
// no seat there (nor one it left or was removed from), and the token it
// joined by verifies only under a key its inviter gave up before the join.
// A fresh node cannot know of the give-up when it joins; this is what it
// learns once the chat's history shows the rotation.
std::optional<std::string> OwnJoinRefusal(Node& n, const std::string& chat);

// Invite data handed over by the knock path or a declared entry.
struct InviteData {
  std::string ChatID;
  std::string MetaKey;     // JSON text; empty: follow as an open channel
  std::string ContentKey;  // JSON text; may be empty
  std::string InviteToken;
  std::string InviterDID;
  std::string ChatName;
  // The chat's encryption mode as the invite names it ("basic" or
  // "enhanced"), kept on the chat record until its genesis says; empty
  // leaves the record's as it is.
  std::string EncryptionMode;
  std::optional<InviteBootstrap> Bootstrap;
  bool ReadOnly = false;  // no token is used and no seat claimed
};

Result<std::string> JoinByInvite(Node& n, const std::string& link);
Result<std::string> JoinByPasswordInvite(Node& n, const std::string& link,
                                         const std::string& password,
                                         uint32_t iterations = invite::kPasswordIterations);
// Joins by an invite the caller already opened (a password link opened
// once, not twice).
Result<std::string> JoinByOpenedInvite(Node& n, invite::Parsed opened);
Error JoinByInviteData(Node& n, const InviteData& data);
// Starts reading an open channel: no key, no seat, no "J".
Error FollowChannel(Node& n, const std::string& chat, const std::string& title);

// encryptionMode: recorded on the chat when not empty.
Result<std::string> joinParsed(Node& n, const invite::Parsed& p, bool useContentKey, bool readOnly,
                               const std::string& encryptionMode = "");
// Opens a personal invite's content key with the own cold key (tagged
// form) or hot key (untagged form); nothing without a personal key.
Error openPersonalInvite(Node& n, invite::Parsed& p);
// Problems are logged, never returned.
void ingestBootstrap(Node& n, const std::string& chat, const std::string& genesis,
                     const std::string& join);

}  // namespace vox::engine
