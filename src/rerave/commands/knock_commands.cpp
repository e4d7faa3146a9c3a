/*
 * Answers the commands for knocks, buddy requests and keeper invites by calling the engine on the
 * connection's node. Arguments are read from the frame and checked first where a handler requires
 * them, then the engine is called, and its result becomes an ok or err reply under the frame's
 * tag. The handlers dereference c.node, so it must be set before they run. Where the node has no
 * knock service, the knock and buddy handlers end in notBuiltYet.
 */
#include "rerave/commands/knock_commands.h"

#include "engine/account/keepers.h"
#include "engine/knocks/knocks.h"
#include "rerave/commands/args.h"
#include "rerave/conn/conn_state.h"
#include "rerave/server.h"

namespace vox::rerave {

namespace {

void chatReply(const commandCall& c, const std::string& chat) {
  json::Value r = json::Value::MakeObject();
  r.Set("chat", chat);
  c.conn.ok(c.tag, std::move(r));
}

}  // namespace

// The flag is false for a non-object, a card that fails to parse and a card with an empty DID; the
// card returned is then empty too.
std::pair<knock::ParticipantCard, bool> cardField(const json::Value& v) {
  if (!v.IsObject()) return {knock::ParticipantCard{}, false};
  auto card = knock::ParticipantCard::FromJSON(v);
  if (!card.ok() || card->DID.empty()) return {knock::ParticipantCard{}, false};
  return {std::move(card).value(), true};
}

void knockSend(const commandCall& c) {
  const std::string to = strArg(c.frame, "to");
  if (to.empty()) return c.conn.err(c.tag, "bad_request", "стук: нужен адресат (to)");
  const std::string chat = strArg(c.frame, "chat");
  const std::string text = strArg(c.frame, "text");
  const std::string name = strArg(c.frame, "name");
  // flagArg takes only a JSON true, so "confirmed":"true" leaves the grant unconfirmed.
  const engine::KeySharingGrant grant{.Purpose = "knock", .Confirmed = flagArg(c.frame, "confirmed")};
  std::optional<knock::ParticipantCard> card;
  // A null card counts as no card and leads to KnockTo; any other value that can't be read as a
  // card is refused, not skipped.
  if (const json::Value* raw = c.frame.Find("card"); raw != nullptr && !raw->IsNull()) {
    auto [read, ok] = cardField(*raw);
    if (!ok) return c.conn.err(c.tag, "bad_request", "стук: визитка не разобрана");
    // KnockToCard is given the card but not "to", so a mismatch let through here would knock at
    // someone other than the named addressee.
    if (read.DID != to) return c.conn.err(c.tag, "bad_request", "стук: визитка не того, кому стучат");
    // The card's own name wins; the frame's "name" only fills an empty one.
    if (read.Name.empty()) read.Name = name;
    card = std::move(read);
  }
  engine::knockService* knocks = engine::knocksOf(*c.node);
  if (knocks == nullptr) return notBuiltYet(c);
  const std::string pool = c.conn.server().homePool().slug;
  auto opened = card ? knocks->KnockToCard(pool, chat, text, *card, grant)
                     : knocks->KnockTo(pool, chat, to, name, text, grant);
  // Any engine failure counts as a bad request here, while knockAccept reports "internal" for all
  // but a blocked sender.
  if (!opened.ok()) return c.conn.err(c.tag, "bad_request", opened.error().text());
  chatReply(c, *opened);
}

void knockAccept(const commandCall& c) {
  const std::string id = strArg(c.frame, "id");
  if (id.empty()) return c.conn.err(c.tag, "bad_request", "согласие: нужен стук (id)");
  engine::knockService* knocks = engine::knocksOf(*c.node);
  if (knocks == nullptr) return notBuiltYet(c);
  auto chat = knocks->AcceptKnock(id);
  if (!chat.ok()) {
    // Is also matches a wrapped error, so added context does not turn "denied" into "internal".
    const bool blocked = Is(chat.error(), engine::ErrKnockSenderBlocked);
    return c.conn.err(c.tag, blocked ? "denied" : "internal", chat.error().text());
  }
  chatReply(c, *chat);
}

void knockDecline(const commandCall& c) {
  const std::string id = strArg(c.frame, "id");
  if (id.empty()) return c.conn.err(c.tag, "bad_request", "отказ: нужен стук (id)");
  engine::knockService* knocks = engine::knocksOf(*c.node);
  if (knocks == nullptr) return notBuiltYet(c);
  // An Error tests true when it holds a failure; otherwise the reply is ok with an empty object.
  if (Error err = knocks->DeclineKnock(id)) return c.conn.err(c.tag, "internal", err.text());
  c.conn.ok(c.tag, json::Value::MakeObject());
}

void buddyRequest(const commandCall& c) {
  engine::knockService* knocks = engine::knocksOf(*c.node);
  if (knocks == nullptr) return notBuiltYet(c);
  auto chat = knocks->RequestBuddy();
  if (!chat.ok()) return c.conn.err(c.tag, "bad_request", chat.error().text());
  chatReply(c, *chat);
}

void keeperInvite(const commandCall& c) {
  Error err = engine::InviteKeeper(*c.node, strArg(c.frame, "chat"), strArg(c.frame, "keeper"),
                                   c.conn.server().inviteBase(), "invite",
                                   flagArg(c.frame, "confirmed"));
  // Success leaves first, so the checks below see only real failures. Known errors get their own
  // codes, and the rest fall through to "internal".
  if (!err) return c.conn.ok(c.tag, json::Value::MakeObject());
  if (Is(err, engine::ErrNotKeeper)) return c.conn.err(c.tag, "not_keeper", err.text());
  if (Is(err, engine::ErrNoManagementChat)) {
    return c.conn.err(c.tag, "no_management_chat", err.text());
  }
  c.conn.err(c.tag, "internal", err.text());
}

}  // namespace vox::rerave
