// Building the invites the node issues: a plain link (the chat's current
// keys in the link's query), a password link (the same sealed under a
// password), a personal link (the content key sealed to one person's cold
// key, the person announced to the chat by an "I" first), the parts of a
// direct request, and a received link's description.
//
// Links carry secrets (keys, tokens): none of them, nor any part of one,
// may reach a log line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "base/error.h"
#include "engine/chatkeys/export.h"
#include "invite/link.h"
#include "invite/password.h"

namespace vox::engine {

class Node;

// The parts of one invite, gathered once and then encoded as a link or
// sealed. Keys are exported texts; "none" for an open channel.
struct inviteParts {
  std::string ChatID;
  std::string MetaKey;      // "metaKey"
  std::string ContentKey;   // "key"; empty in a personal invite
  std::string PersonalKey;  // "pkey": the content key sealed to the invitee
  std::string PersonalFor;  // "pf"
  std::string InviteToken;  // "it"
  std::string CreatedBy;    // "by"
  std::string InviterHot;   // "ipk"
  std::string ChatName;     // "name"
  std::string PoolSlug;     // "pool"
  std::string PoolKey;      // "poolKey"
  std::string ClassHint;    // "cl"
  int64_t InvitedAtKey = 0;  // "ik", Unix µs

  // What a password link seals; createdAt is RFC 3339 UTC to the second.
  invite::SealedInvite sealed(const std::string& createdAt) const;
};

// The genesis and the creator's join as envelope JSON texts.
struct InviteBootstrap {
  std::string G;
  std::string J;
};

// The parts of a direct request.
struct directInvite {
  std::string ChatID;
  std::string ChatName;
  std::string MetaKey;     // exported
  std::string ContentKey;  // exported
  std::string InviteToken;
  std::optional<InviteBootstrap> Bootstrap;
};

Result<std::string> CreateInvite(Node& n, const std::string& chat, const std::string& base,
                                 const KeySharingGrant& grant);
// iterations: the password key derivation cost; only tests pass anything
// but the default.
Result<std::string> CreatePasswordInvite(Node& n, const std::string& chat, const std::string& base,
                                         const std::string& password, const KeySharingGrant& grant,
                                         uint32_t iterations = invite::kPasswordIterations);
Result<std::string> CreatePersonalInvite(Node& n, const std::string& chat,
                                         const std::string& invitee, const std::string& name,
                                         const std::string& base, const KeySharingGrant& grant);
Result<std::string> inviteLink(Node& n, const std::string& chat, const std::string& base,
                               const std::string& invitee, const KeySharingGrant& grant);
// inviteParts of the chat, for the invitee when one is named.
Result<inviteParts> invitePartsOf(Node& n, const std::string& chat, const std::string& invitee,
                                  const KeySharingGrant& grant);
// base "/invite/" chat "?" the query, its keys in byte order.
std::string inviteURLOf(const std::string& base, const inviteParts& parts);
// (slug, key): the slug is the chat id up to its first ":"; the key only
// when the attached transport knows that pool.
std::optional<std::pair<std::string, std::string>> poolCredsOf(Node& n, const std::string& chat);

// "приглашение: класс чата ещё не известен — история с объявлением чата не
// доехала, повторите позже"
extern const Error ErrInviteClassUnknown;
// "приглашение: в закрытый чат открытая и парольная ссылка не выпускаются —
// только личная"
extern const Error ErrInviteClosedChat;

// An open or password link needs a chat whose invite mode is known and open.
Error requireOpenInviteMode(Node& n, const std::string& chat);
Error canSealPersonal(Node& n, const std::string& chat);
// Publishes the invitee's "I" unless the invitee holds an active seat.
Error announceInvitee(Node& n, const std::string& chat, const std::string& invitee,
                      const std::string& name);
// In a group, the own active seat must carry "mbr:invite".
Error requireInviteRight(Node& n, const std::string& chat);

Result<directInvite> InviteParts(Node& n, const std::string& chat, const KeySharingGrant& grant);
// None on any failure.
std::optional<InviteBootstrap> inviteBootstrap(Node& n, const std::string& chat);
Result<std::optional<InviteBootstrap>> collectBootstrap(Node& n, const std::string& chat);

// As seen by did (the own DID when empty).
Result<invite::Description> DescribeInvite(Node& n, const std::string& link,
                                           const std::string& password, const std::string& did);

}  // namespace vox::engine
