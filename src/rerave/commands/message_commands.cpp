/*
 * Carries out the commands that act on a chat's messages: sending, editing, deleting, forwarding,
 * reacting, receipts, activity signs and asking for history. Each handler reads its arguments from
 * the frame, refuses incomplete ones before the engine is touched, calls the server's chat engine
 * once, and then sends one reply under the command's tag. Engine errors are mapped to reply codes
 * case by case, so a page can tell "try later" from "not allowed". The handlers dereference c.node
 * as it is, so they must run only where a node is present.
 */
#include "rerave/commands/message_commands.h"

#include "engine/chores/activity.h"
#include "engine/core/publish.h"
#include "engine/ports/ports.h"
#include "rerave/commands/args.h"
#include "rerave/commands/chat_commands.h"
#include "rerave/conn/conn_state.h"
#include "rerave/server.h"

namespace vox::rerave {

namespace {

chatCalls& chats(const commandCall& c) { return c.conn.server().chatEngine(); }

// Sending and forwarding pass the id the engine returned, while editing and deleting pass back the
// id from the frame.
void answerMessage(const commandCall& c, const std::string& id) {
  json::Value r = json::Value::MakeObject();
  r.Set("message", id);
  c.conn.ok(c.tag, std::move(r));
}

// An edit or deletion refused by the rights answers the denial's text.
void answerRightsFailure(const commandCall& c, const Error& e) {
  // An empty denial text means that the rights were not the reason, and the error goes on to the
  // general failure reply. A denial has to return here, or the command would be answered twice.
  if (std::string denial = engine::DenialOf(e); !denial.empty()) {
    return c.conn.err(c.tag, "denied", denial);
  }
  answerFailure(c, e, "bad_request");
}

// Adding and removing differ only in the engine call, so both share the checks, the error codes
// and the reply.
void reaction(const commandCall& c, bool add) {
  const std::string chat = strArg(c.frame, "chat");
  const std::string message = strArg(c.frame, "message");
  const std::string emoji = strArg(c.frame, "emoji");
  if (chat.empty() || message.empty() || emoji.empty()) {
    return c.conn.err(c.tag, "bad_request", "chat, message and emoji required");
  }
  Error e = add ? chats(c).react(*c.node, chat, message, emoji)
                : chats(c).unreact(*c.node, chat, message, emoji);
  if (e) {
    // Unknown promises may become known later, hence "not_ready"; a chat without reactions is a
    // refusal, "denied". Other errors count as the node's own failure.
    return answerFailure(c, e,
                         Is(e, errPromisesUnknown) ? "not_ready"
                         : Is(e, errNoReactions)   ? "denied"
                                                   : "internal");
  }
  json::Value r = json::Value::MakeObject();
  r.Set("message", message);
  r.Set("emoji", emoji);
  c.conn.ok(c.tag, std::move(r));
}

}  // namespace

std::string formatRefusal(const std::string& format) {
  // An empty format passes, so a frame may leave it out. The comparison is exact: "md" passes and
  // "MD" is refused.
  if (format.empty() || format == "md" || format == "adoc" || format == "html") return "";
  return "format: md | adoc | html";
}

void sendMessage(const commandCall& c) {
  const std::string chat = strArg(c.frame, "chat");
  const std::string text = strArg(c.frame, "text");
  // Only an empty text is refused here; one made of spaces goes on to the engine.
  if (chat.empty() || text.empty()) {
    return c.conn.err(c.tag, "bad_request", "chat and text required");
  }
  const std::string format = strArg(c.frame, "format");
  if (auto refusal = formatRefusal(format); !refusal.empty()) {
    return c.conn.err(c.tag, "bad_request", refusal);
  }
  const std::string replyTo = strArg(c.frame, "replyTo");
  // A quote travels only with the message it quotes.
  const std::string quote = replyTo.empty() ? std::string() : strArg(c.frame, "quote");
  auto id = chats(c).send(*c.node, chat, text, replyTo, format, quote);
  if (!id.ok()) {
    const Error& e = id.error();
    // A roster still pending is worth another try, and a chat that was left has its own code so
    // that a page can tell it from a fault.
    return answerFailure(c, e,
                         Is(e, engine::ErrRosterPending) ? "not_ready"
                         : Is(e, engine::ErrChatLeft)    ? "chat_left"
                                                         : "internal");
  }
  answerMessage(c, *id);
}

void messageEdit(const commandCall& c) {
  const std::string chat = strArg(c.frame, "chat");
  const std::string message = strArg(c.frame, "message");
  if (chat.empty() || message.empty()) {
    return c.conn.err(c.tag, "bad_request", "chat and message required");
  }
  const std::string format = strArg(c.frame, "format");
  if (auto refusal = formatRefusal(format); !refusal.empty()) {
    return c.conn.err(c.tag, "bad_request", refusal);
  }
  // The text is not checked beforehand, unlike in sendMessage: the engine reports an empty one as
  // ErrEmptyEdit. That case is answered first, with a hint that removing a message is a separate
  // command, and what remains goes through the rights check.
  if (Error e = chats(c).editMessage(*c.node, chat, message, strArg(c.frame, "text"), format)) {
    if (Is(e, engine::ErrEmptyEdit)) {
      return c.conn.err(c.tag, "bad_request",
                        "text required (пустой текст — это удаление, см. message.delete)");
    }
    return answerRightsFailure(c, e);
  }
  answerMessage(c, message);
}

void messageDelete(const commandCall& c) {
  const std::string chat = strArg(c.frame, "chat");
  const std::string message = strArg(c.frame, "message");
  if (chat.empty() || message.empty()) {
    return c.conn.err(c.tag, "bad_request", "chat and message required");
  }
  if (Error e = chats(c).deleteMessage(*c.node, chat, message)) return answerRightsFailure(c, e);
  answerMessage(c, message);
}

void messageForward(const commandCall& c) {
  const std::string chat = strArg(c.frame, "chat");
  const std::string message = strArg(c.frame, "message");
  const std::string to = strArg(c.frame, "to");
  if (chat.empty() || message.empty() || to.empty()) {
    return c.conn.err(c.tag, "bad_request", "chat, message and to required");
  }
  // The id returned here is what the reply carries, not the id of the message being forwarded.
  auto id = chats(c).forwardMessage(*c.node, chat, message, to);
  if (!id.ok()) return answerFailure(c, id.error(), "bad_request");
  answerMessage(c, *id);
}

void reactionAdd(const commandCall& c) { reaction(c, true); }
void reactionRemove(const commandCall& c) { reaction(c, false); }

void receiptSend(const commandCall& c) {
  const std::string chat = strArg(c.frame, "chat");
  if (chat.empty()) return c.conn.err(c.tag, "bad_request", "chat required");
  const std::vector<std::string> ids = strListField(c.frame, "messages");
  if (ids.empty()) {
    return c.conn.err(c.tag, "bad_request", "messages required (список прочитанных)");
  }
  if (Error e = chats(c).sendReceipts(*c.node, chat, ids)) {
    // Two different errors end in "denied": receipts that the chat does not have and receipts that
    // are not shared. The error itself still goes to answerFailure, so the code alone need not
    // tell them apart.
    return answerFailure(c, e,
                         Is(e, errPromisesUnknown)                             ? "not_ready"
                         : Is(e, errNoReceipts) || Is(e, errReceiptsNotShared) ? "denied"
                                                                               : "internal");
  }
  json::Value r = json::Value::MakeObject();
  // Counts the ids in the request, repeated ones included if the list holds them; it is not a
  // number reported by the engine.
  r.Set("messages", static_cast<int64_t>(ids.size()));
  c.conn.ok(c.tag, std::move(r));
}

void activityAnnounce(const commandCall& c) {
  const std::string chat = strArg(c.frame, "chat");
  const std::string kind = strArg(c.frame, "kind");
  if (chat.empty() || kind.empty()) {
    return c.conn.err(c.tag, "bad_request", "chat and kind required");
  }
  bool on = false;
  // A flag that is absent and one of the wrong type get separate messages, and neither falls back
  // to false. Reading a missing "on" as false would announce the end of an activity nobody asked
  // to end. Both cases return, so the code below runs only with a value that was really read.
  switch (strictFlag(c.frame, "on", &on)) {
    case strictRead::missing:
      return c.conn.err(c.tag, "bad_request", "on required (true/false)");
    case strictRead::wrongType:
      return c.conn.err(c.tag, "bad_request", "on: нужно true или false");
    case strictRead::ok:
      break;
  }
  if (Error e = chats(c).announceActivity(*c.node, chat, kind, on)) {
    return answerFailure(c, e, Is(e, engine::ErrActivityNotShared) ? "denied" : "internal");
  }
  json::Value r = json::Value::MakeObject();
  r.Set("kind", kind);
  r.Set("on", on);
  c.conn.ok(c.tag, std::move(r));
}

void historyFetch(const commandCall& c) {
  const std::string chat = strArg(c.frame, "chat");
  if (chat.empty()) return c.conn.err(c.tag, "bad_request", "chat required");
  if (Error e = chats(c).requestHistory(*c.node, chat)) return answerFailure(c, e, "bad_request");
  json::Value r = json::Value::MakeObject();
  // Confirms only that the request was made without an error; the reply carries no history.
  r.Set("asked", true);
  c.conn.ok(c.tag, std::move(r));
}

void timelineMaterialize(const commandCall& c) {
  const std::string chat = strArg(c.frame, "chat");
  if (chat.empty()) return c.conn.err(c.tag, "bad_request", "chat required");
  const int64_t limit = intArg(c.frame, "limit");
  // Zero and negative limits stop here, so the engine is asked for at least one row. "before" is
  // passed on unchecked, even when empty.
  if (limit < 1) return c.conn.err(c.tag, "bad_request", "limit: нужно число строк больше нуля");
  auto rows = chats(c).materializeBefore(*c.node, chat, strArg(c.frame, "before"), limit);
  if (!rows.ok()) return answerFailure(c, rows.error(), "bad_request");
  json::Value r = json::Value::MakeObject();
  r.Set("rows", *rows);
  c.conn.ok(c.tag, std::move(r));
}

}  // namespace vox::rerave
