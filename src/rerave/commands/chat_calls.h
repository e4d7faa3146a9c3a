// The engine calls of the chat, member, invite, message and switch
// commands, one seam for all of them so that the commands' argument checks
// and reply codes can be tested against a fake. Each default calls the
// engine where it offers the operation; where it does not yet, the default
// answers errChatCallNotBuilt without changing anything, and the command
// that meets it answers as a command that is not built yet.
//
// Any thread; no call takes a lock of the facade.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "engine/chats/join.h"
#include "engine/files/declared.h"
#include "engine/chatkeys/export.h"
#include "engine/chats/create.h"
#include "engine/readmodels/reactions.h"
#include "invite/link.h"

namespace vox::engine {
class Node;
}

namespace vox::rerave {

// "rerave: этот вызов узла ещё не собран"
extern const Error errChatCallNotBuilt;

// What the reaction and receipt calls refuse with, found by identity: the
// engine's own refusals.
inline const Error& errPromisesUnknown = engine::ErrChatFeaturesUnknown;
inline const Error& errNoReactions = engine::ErrReactionsOff;
inline const Error& errNoReceipts = engine::ErrReceiptsOff;
inline const Error& errReceiptsNotShared = engine::ErrReceiptsNotShared;

// A chat's retention as the engine records it.
struct chatRetention {
  bool Forever = false;
  int64_t Days = 0;
  int64_t HorizonDays = 0;
};

class chatCalls {
 public:
  virtual ~chatCalls() = default;

  // ---- Chats ----
  virtual Result<std::string> createChat(engine::Node& n, const engine::chatSpec& want);
  // The chat's title as listed, "" when it is not listed.
  virtual std::string chatTitle(engine::Node& n, const std::string& chat);
  // The chat's recorded form, "" when none is recorded.
  virtual std::string chatForm(engine::Node& n, const std::string& chat);
  virtual Result<std::string> joinByInvite(engine::Node& n, const std::string& link);
  // A password link the command opened already, joined without deriving
  // the password key again.
  virtual Result<std::string> joinOpenedInvite(engine::Node& n, invite::Parsed opened);
  // The entry of chat that the message of fromChat declares.
  virtual Result<engine::DeclaredEntry> declaredEntry(engine::Node& n, const std::string& fromChat,
                                                      const std::string& message,
                                                      const std::string& chat);
  virtual Error joinInviteData(engine::Node& n, const engine::InviteData& data);
  virtual Error leave(engine::Node& n, const std::string& chat);
  // Refusals carry an engine::ReturnRefusal.
  virtual Error returnTo(engine::Node& n, const std::string& chat);
  // Refuses a chat still joined with engine::ErrChatNotLeft in the chain.
  virtual Error purgeChat(engine::Node& n, const std::string& chat);
  // The stored participation ("member", "gone"...).
  virtual std::string participation(engine::Node& n, const std::string& chat);
  // Drops the chat from the account's chat roster.
  virtual Error dropChatMembership(engine::Node& n, const std::string& chat);
  virtual Error setBlocked(engine::Node& n, const std::string& chat, bool on);
  virtual Error setPersonBlocked(engine::Node& n, const std::string& did, bool on);
  virtual Error setMute(engine::Node& n, const std::string& chat, int64_t untilMS);
  virtual Error setPinned(engine::Node& n, const std::string& chat, bool pinned);
  // Marks the chat read up to pos (µs); answers the effective read mark.
  virtual Result<int64_t> markRead(engine::Node& n, const std::string& chat, int64_t pos);
  // Records the rule, schedules a sweep soon, answers the rule as recorded.
  virtual Result<chatRetention> setRetention(engine::Node& n, const std::string& chat,
                                             const chatRetention& rule);
  virtual Error updateChatMeta(engine::Node& n, const std::string& chat,
                               const std::optional<std::string>& title,
                               const std::optional<std::string>& avatar);
  virtual Error updateChatPicture(engine::Node& n, const std::string& chat,
                                  const std::string& pictureFile);
  // Switches the invite mode; answers the mode as now recorded.
  virtual Result<std::string> setInviteMode(engine::Node& n, const std::string& chat,
                                            const std::string& mode);
  // Rotates; answers the current meta key's version (0 when unreadable).
  virtual Result<int64_t> rotateChatKey(engine::Node& n, const std::string& chat,
                                        const std::string& reason);

  // ---- Members and invites ----
  virtual Error grantSeat(engine::Node& n, const std::string& chat, const std::string& did,
                          const std::string& name, const std::string& role);
  virtual Error removeMember(engine::Node& n, const std::string& chat, const std::string& did);
  virtual Result<std::string> createInvite(engine::Node& n, const std::string& chat,
                                           const std::string& base,
                                           const engine::KeySharingGrant& grant);
  virtual Result<std::string> createPasswordInvite(engine::Node& n, const std::string& chat,
                                                   const std::string& base,
                                                   const std::string& password,
                                                   const engine::KeySharingGrant& grant);
  virtual Result<std::string> createPersonalInvite(engine::Node& n, const std::string& chat,
                                                   const std::string& invitee,
                                                   const std::string& name,
                                                   const std::string& base,
                                                   const engine::KeySharingGrant& grant);

  // ---- Messages ----
  virtual Result<std::string> send(engine::Node& n, const std::string& chat,
                                   const std::string& text, const std::string& replyTo,
                                   const std::string& format, const std::string& quote);
  virtual Error editMessage(engine::Node& n, const std::string& chat, const std::string& message,
                            const std::string& text, const std::string& format);
  virtual Error deleteMessage(engine::Node& n, const std::string& chat,
                              const std::string& message);
  virtual Result<std::string> forwardMessage(engine::Node& n, const std::string& chat,
                                             const std::string& message, const std::string& to);
  virtual Error react(engine::Node& n, const std::string& chat, const std::string& message,
                      const std::string& emoji);
  virtual Error unreact(engine::Node& n, const std::string& chat, const std::string& message,
                        const std::string& emoji);
  virtual Error sendReceipts(engine::Node& n, const std::string& chat,
                             const std::vector<std::string>& ids);
  virtual Error announceActivity(engine::Node& n, const std::string& chat,
                                 const std::string& kind, bool on);
  virtual Error requestHistory(engine::Node& n, const std::string& chat);
  // Fills up to limit timeline rows below the logged envelope before;
  // answers how many were filled.
  virtual Result<int64_t> materializeBefore(engine::Node& n, const std::string& chat,
                                            const std::string& before, int64_t limit);

  // ---- Node-wide switches ----
  virtual Error setSyncEnabled(engine::Node& n, bool on);
  virtual Error setBackgroundMode(engine::Node& n, const std::string& mode);
};

}  // namespace vox::rerave
