/*
 * Carries out the chat, member, invite, message and switch operations by forwarding each to the
 * engine, as a node method, an account method or a free engine function. Errors come back
 * unchanged, because the command handlers look for particular engine errors in them to choose a
 * reply code. A few methods do more than forward: they clamp 64-bit counts to int, or make a
 * change and then read back what the engine now holds. The object has no fields, so the node
 * passed to a call is what that call works on.
 */
#include "rerave/commands/chat_calls.h"

#include <algorithm>
#include <limits>

#include "engine/account/account_state.h"
#include "engine/chats/invites.h"
#include "engine/chats/join.h"
#include "engine/chats/seats.h"
#include "engine/core/node.h"
#include "engine/membership/invite_mode.h"
#include "engine/participation/participation.h"
#include "engine/participation/returning.h"
#include "engine/rotation/key_rotate.h"
#include "engine/safety/blocking.h"

namespace vox::rerave {

// answerFailure looks for this error with Is and then answers through notBuiltYet, ignoring the
// code the command chose. A default that cannot do its work has to return this error, alone or in
// the chain, to get that reply.
const Error errChatCallNotBuilt = Error::New("rerave: этот вызов узла ещё не собран");

Result<std::string> chatCalls::createChat(engine::Node& n, const engine::chatSpec& want) {
  return engine::CreateChatAs(n, want);
}

std::string chatCalls::chatTitle(engine::Node& n, const std::string& chat) {
  // The chat list's title: the invite's name is recorded at the join, while
  // the genesis that names the chat may come with history sync later.
  return n.displayTitle(chat);
}

std::string chatCalls::chatForm(engine::Node& n, const std::string& chat) {
  return n.ChatForm(chat);
}

Result<std::string> chatCalls::joinByInvite(engine::Node& n, const std::string& link) {
  return engine::JoinByInvite(n, link);
}

// Only looks the entry up and joins nothing. joinDeclared takes the pool and keys from the result
// and passes them on to joinInviteData.
Result<engine::DeclaredEntry> chatCalls::declaredEntry(engine::Node& n,
                                                      const std::string& fromChat,
                                                      const std::string& message,
                                                      const std::string& chat) {
  return engine::DeclaredEntryOf(n, fromChat, message, chat);
}

Error chatCalls::joinInviteData(engine::Node& n, const engine::InviteData& data) {
  return engine::JoinByInviteData(n, data);
}

// Takes the opened link by value and moves it on, so a caller that moves its own in must finish
// reading it first. chatJoin adopts the pool before this call for that reason.
Result<std::string> chatCalls::joinOpenedInvite(engine::Node& n, invite::Parsed opened) {
  return engine::JoinByOpenedInvite(n, std::move(opened));
}

// Success does not mean that the leave has been applied already. blockAdd allows for this by
// tolerating ErrChatNotLeft from the purge that follows.
Error chatCalls::leave(engine::Node& n, const std::string& chat) { return engine::Leave(n, chat); }

Error chatCalls::returnTo(engine::Node& n, const std::string& chat) {
  return engine::Return(n, chat);
}

// The error must keep engine::ErrChatNotLeft findable: chatPurge turns it into not_left, and
// blockAdd lets it pass.
Error chatCalls::purgeChat(engine::Node& n, const std::string& chat) {
  return engine::PurgeChat(n, chat);
}

// blockAdd compares the answer with "member" to decide whether a leave is needed before the purge.
std::string chatCalls::participation(engine::Node& n, const std::string& chat) {
  return n.Participation(chat);
}

// Changes the account's roster only. Leaving the chat and purging it are separate calls, which
// blockAdd makes before this one.
Error chatCalls::dropChatMembership(engine::Node& n, const std::string& chat) {
  return n.account().DropChatMembership(chat);
}

Error chatCalls::setBlocked(engine::Node& n, const std::string& chat, bool on) {
  return engine::SetBlocked(n, chat, on);
}

Error chatCalls::setPersonBlocked(engine::Node& n, const std::string& did, bool on) {
  return engine::SetPersonBlocked(n, did, on);
}

Error chatCalls::setMute(engine::Node& n, const std::string& chat, int64_t untilMS) {
  return engine::SetMute(n, chat, untilMS);
}

Error chatCalls::setPinned(engine::Node& n, const std::string& chat, bool pinned) {
  return n.account().SetPinned(chat, pinned);
}

// Two steps: the mark is set, then read back, so the caller learns the mark in force even where it
// differs from pos. When setting it fails, nothing is read and that error is returned.
Result<int64_t> chatCalls::markRead(engine::Node& n, const std::string& chat, int64_t pos) {
  VOX_RETURN_IF_ERROR(n.MarkRead(chat, pos));
  return n.ChatReadAt(chat);
}

namespace {
// A count the engine takes as an int; larger ones mean "as many as there are".
int clampToInt(int64_t v) {
  // Clamping before the cast keeps the value within int: 5000000000 becomes 2147483647 and -5
  // becomes 0, where a bare cast could turn a large count into an unrelated number.
  return static_cast<int>(std::clamp<int64_t>(v, 0, std::numeric_limits<int>::max()));
}
}  // namespace

// Days and HorizonDays are 64-bit here but int in the engine, so both are clamped on the way in.
// The caller gets the rule read back from the node, not a copy of its own argument.
Result<chatRetention> chatCalls::setRetention(engine::Node& n, const std::string& chat,
                                              const chatRetention& rule) {
  VOX_RETURN_IF_ERROR(n.SetChatRetention(chat, rule.Forever, clampToInt(rule.Days),
                                         clampToInt(rule.HorizonDays)));
  // Comes after the rule is recorded and is skipped when recording fails, so a refused rule
  // schedules no sweep.
  n.retention().SweepChatRetentionSoon(chat);
  const engine::retentionRule now = n.ChatRetention(chat);
  return chatRetention{.Forever = now.forever, .Days = now.days, .HorizonDays = now.horizon};
}

// An absent optional and an empty string are different requests: none means the frame did not
// carry the key, while an empty string is a value to pass on.
Error chatCalls::updateChatMeta(engine::Node& n, const std::string& chat,
                                const std::optional<std::string>& title,
                                const std::optional<std::string>& avatar) {
  return n.UpdateChatMeta(chat, title, avatar);
}

Error chatCalls::updateChatPicture(engine::Node& n, const std::string& chat,
                                   const std::string& pictureFile) {
  return n.UpdateChatPicture(chat, pictureFile);
}

Result<std::string> chatCalls::setInviteMode(engine::Node& n, const std::string& chat,
                                             const std::string& mode) {
  // The mode is read back from the node's store after the switch, so the reply shows what is
  // recorded and not what was asked.
  VOX_RETURN_IF_ERROR(engine::SetInviteMode(n, chat, mode));
  return engine::InviteMode(n.store(), chat);
}

Result<int64_t> chatCalls::rotateChatKey(engine::Node& n, const std::string& chat,
                                         const std::string& reason) {
  VOX_RETURN_IF_ERROR(engine::RotateChatKey(n, chat, reason));
  // The rotation has already succeeded here, so a version that cannot be read becomes 0 and not an
  // error, which would make the finished rotation look failed.
  return engine::CurrentKeyVersion(n, chat).value_or(0);
}

Error chatCalls::grantSeat(engine::Node& n, const std::string& chat, const std::string& did,
                           const std::string& name, const std::string& role) {
  return engine::GrantSeat(n, chat, did, name, role);
}

Error chatCalls::removeMember(engine::Node& n, const std::string& chat, const std::string& did) {
  return engine::RemoveMember(n, chat, did);
}

// The three invite creators take the same base and grant and differ in what closes the link:
// nothing more here, a password, or a named invitee. inviteCreate picks one of them from the
// frame.
Result<std::string> chatCalls::createInvite(engine::Node& n, const std::string& chat,
                                            const std::string& base,
                                            const engine::KeySharingGrant& grant) {
  return engine::CreateInvite(n, chat, base, grant);
}

Result<std::string> chatCalls::createPasswordInvite(engine::Node& n, const std::string& chat,
                                                    const std::string& base,
                                                    const std::string& password,
                                                    const engine::KeySharingGrant& grant) {
  return engine::CreatePasswordInvite(n, chat, base, password, grant);
}

Result<std::string> chatCalls::createPersonalInvite(engine::Node& n, const std::string& chat,
                                                    const std::string& invitee,
                                                    const std::string& name,
                                                    const std::string& base,
                                                    const engine::KeySharingGrant& grant) {
  return engine::CreatePersonalInvite(n, chat, invitee, name, base, grant);
}

// Empty replyTo, format and quote make a plain message. The string returned on success is the id
// of the new message.
Result<std::string> chatCalls::send(engine::Node& n, const std::string& chat,
                                    const std::string& text, const std::string& replyTo,
                                    const std::string& format, const std::string& quote) {
  return n.SendWith(chat, text, replyTo, format, quote);
}

Error chatCalls::editMessage(engine::Node& n, const std::string& chat, const std::string& message,
                             const std::string& text, const std::string& format) {
  return n.EditMessage(chat, message, text, format);
}

Error chatCalls::deleteMessage(engine::Node& n, const std::string& chat,
                               const std::string& message) {
  return n.DeleteMessage(chat, message);
}

Result<std::string> chatCalls::forwardMessage(engine::Node& n, const std::string& chat,
                                              const std::string& message, const std::string& to) {
  return n.ForwardMessage(chat, message, to);
}

Error chatCalls::react(engine::Node& n, const std::string& chat, const std::string& message,
                       const std::string& emoji) {
  return n.React(chat, message, emoji);
}

Error chatCalls::unreact(engine::Node& n, const std::string& chat, const std::string& message,
                         const std::string& emoji) {
  return n.Unreact(chat, message, emoji);
}

Error chatCalls::sendReceipts(engine::Node& n, const std::string& chat,
                              const std::vector<std::string>& messages) {
  return n.SendReceipts(chat, messages);
}

Error chatCalls::announceActivity(engine::Node& n, const std::string& chat,
                                  const std::string& kind, bool on) {
  return n.AnnounceActivity(chat, kind, on);
}

Error chatCalls::requestHistory(engine::Node& n, const std::string& chat) {
  return n.RequestHistory(chat);
}

// The limit is clamped like the retention counts, so a negative one asks for 0 rows and a huge one
// for as many as an int can name.
Result<int64_t> chatCalls::materializeBefore(engine::Node& n, const std::string& chat,
                                             const std::string& before, int64_t limit) {
  // The engine returns a row count and an error together; the error is tested first, so a count
  // that came with a failure is not reported.
  auto [rows, err] = n.MaterializeBefore(chat, before, clampToInt(limit));
  if (err) return err;
  return int64_t{rows};
}

Error chatCalls::setSyncEnabled(engine::Node& n, bool on) { return n.SetSyncEnabled(on); }

Error chatCalls::setBackgroundMode(engine::Node& n, const std::string& mode) {
  return n.SetBackgroundMode(mode);
}

}  // namespace vox::rerave
