/*
 * Turns client frames about chats, blocks, members and invites into engine calls and replies. A
 * handler reads its arguments, refuses bad ones before calling the engine, works through the
 * chatCalls seam that calls() returns, and answers under the frame's tag. Helpers such as chatArg,
 * strictIntArg and blockTarget send the refusal themselves and return nothing, so their caller
 * must simply return, or the client would get a second reply. Engine errors mostly end in
 * answerFailure with a code the command chose, while joining picks its own codes. Nothing is kept
 * here between commands, and finished steps are not rolled back when a later one fails.
 */
#include "rerave/commands/chat_commands.h"

#include "base/format.h"
#include "base/log.h"
#include "engine/chats/invites.h"
#include "engine/chats/join.h"
#include "engine/core/publish.h"
#include "engine/participation/returning.h"
#include "engine/ports/ports.h"
#include "invite/link.h"
#include "invite/password.h"
#include "rerave/commands/args.h"
#include "rerave/conn/conn_state.h"
#include "rerave/server.h"

namespace vox::rerave {

namespace {

// Asked of the Server at each use, so a fake installed there serves these handlers in place of the
// engine.
chatCalls& calls(const commandCall& c) { return c.conn.server().chatEngine(); }

json::Value object() { return json::Value::MakeObject(); }

// The "chat" argument; answers the refusal itself when it is empty.
std::optional<std::string> chatArg(const commandCall& c, std::string_view refusal) {
  // strArg reads a missing key and a value of another type as empty, so both get the same refusal
  // as an empty string.
  std::string chat = strArg(c.frame, "chat");
  if (chat.empty()) {
    c.conn.err(c.tag, "bad_request", refusal);
    return std::nullopt;
  }
  return chat;
}

void answerChat(const commandCall& c, const std::string& chat) {
  json::Value r = object();
  r.Set("chat", chat);
  c.conn.ok(c.tag, std::move(r));
}

// {"chat": {"id", "title", "kind"}}; the title falls back to the id, the
// kind is left out while no form is recorded.
void answerJoined(const commandCall& c, const std::string& chat, std::string title,
                  const std::string& kind) {
  json::Value inner = object();
  inner.Set("id", chat);
  inner.Set("title", title.empty() ? chat : std::move(title));
  if (!kind.empty()) inner.Set("kind", kind);
  json::Value r = object();
  r.Set("chat", std::move(inner));
  c.conn.ok(c.tag, std::move(r));
}

// Tells a real number from a missing or mistyped key, which intArg cannot do because it reads both
// as 0. chatRetentionSet needs the difference to choose its branch.
bool isNumber(const json::Value& frame, std::string_view key) {
  const json::Value* v = frame.Find(key);
  return v != nullptr && v->IsNumber();
}

// The optional value of a meta key: present when it holds text, even empty.
std::optional<std::string> presentText(const json::Value& frame, std::string_view key) {
  // An empty title string counts as present, while a missing title, a null or a number gives none.
  // This is how chatMeta can pass on an emptied value and still leave unmentioned ones alone.
  const json::Value* v = frame.Find(key);
  if (v == nullptr || !v->IsString()) return std::nullopt;
  return v->str();
}

// Reads a strict integer, answering its two refusals itself.
std::optional<int64_t> strictIntArg(const commandCall& c, std::string_view key,
                                    std::string_view missing, std::string_view wrongType) {
  // The result is an optional because 0 is a real value here: callers test whether it is present,
  // not whether it is nonzero.
  int64_t v = 0;
  switch (strictInt(c.frame, key, &v)) {
    case strictRead::ok:
      return v;
    case strictRead::missing:
      c.conn.err(c.tag, "bad_request", missing);
      return std::nullopt;
    case strictRead::wrongType:
      c.conn.err(c.tag, "bad_request", wrongType);
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

// The not-built check comes first, so such a call is answered the same way whatever code the
// command passed. Other errors go out under that code with their own text.
void answerFailure(const commandCall& c, const Error& e, std::string_view code) {
  if (Is(e, errChatCallNotBuilt)) return notBuiltYet(c);
  c.conn.err(c.tag, code, e.text());
}

// Fills the spec in a fixed order: group defaults, kind, encryption, invite, then the invite mode
// the encryption forces. The order matters because the kind changes defaults that the later keys
// override. The second member is the refusal and is empty on success; with a refusal the spec is
// only partly filled and must not be used.
std::pair<engine::chatSpec, std::string> chatSpecFrom(const json::Value& frame,
                                                      const std::string& pool,
                                                      const std::string& title) {
  engine::chatSpec want{.Pool = pool,
                        .Name = title,
                        .Slug = strArg(frame, "slug"),
                        .Form = "group",
                        .Encryption = "basic",
                        .Invite = "open",
                        .Avatar = strArg(frame, "avatar"),
                        .Target = strArg(frame, "target")};
  auto refuse = [&](std::string message) { return std::pair{want, std::move(message)}; };
  const std::string kind = strArg(frame, "kind");
  if (!kind.empty()) {
    if (kind != "group" && kind != "direct" && kind != "channel") {
      return refuse("kind: неизвестный вид чата " + kind);
    }
    want.Form = kind;
  }
  // Set before the explicit keys are read, so those still win. A direct with encryption basic and
  // no invite stays closed; one with encryption none ends up open through the forced mode below.
  if (want.Form == "direct") {
    want.Encryption = "enhanced";
    want.Invite = "closed";
  }
  const std::string encryption = strArg(frame, "encryption");
  // Tests the raw argument, because want.Encryption already holds the default basic and would hide
  // that the channel's creator named nothing.
  if (want.Form == "channel" && encryption.empty()) {
    return refuse("encryption: у канала режим обязателен — none (открытый) или basic (по ключу)");
  }
  if (!encryption.empty()) {
    if (encryption != "none" && encryption != "basic" && encryption != "enhanced") {
      return refuse("encryption: неизвестный режим " + encryption);
    }
    want.Encryption = encryption;
  }
  const std::string inviteMode = strArg(frame, "invite");
  if (!inviteMode.empty()) {
    if (inviteMode != "open" && inviteMode != "closed") {
      return refuse("invite: неизвестный режим " + inviteMode);
    }
    want.Invite = inviteMode;
  }
  // Basic forces nothing, so forced stays empty and the mode chosen above stands. With encryption
  // none, an explicit closed is refused, but a missing invite quietly becomes open: only a mode
  // the frame names can contradict the encryption.
  std::string forced;
  if (want.Encryption == "none") forced = "open";
  if (want.Encryption == "enhanced") forced = "closed";
  if (!forced.empty()) {
    if (!inviteMode.empty() && inviteMode != forced) {
      return refuse(Sprintf("invite: при шифровании %s приглашения только %s", want.Encryption,
                            forced));
    }
    want.Invite = forced;
  }
  if (want.Form == "direct" && want.Target.empty()) return refuse("target: директ без адресата");
  // The frame says whether a feature is on and the spec whether it is off, hence the negation:
  // reactions false sets ReactionsOff to true. A missing key keeps the spec's default. A value
  // that is not a boolean is refused, where flagArg would have read it as false.
  for (auto [key, off] : {std::pair{"readReceipts", &want.ReadReceiptsOff},
                          std::pair{"reactions", &want.ReactionsOff}}) {
    const json::Value* v = frame.Find(key);
    if (v == nullptr) continue;
    if (!v->IsBool()) return refuse(std::string(key) + ": ожидается да или нет");
    *off = !*v->AsBool();
  }
  return {want, ""};
}

// Zeros and false are left out, so a cleared rule is answered as an empty object.
json::Value retentionFrame(bool forever, int64_t days, int64_t horizonDays) {
  json::Value r = object();
  if (forever) r.Set("forever", true);
  if (days > 0) r.Set("days", days);
  if (horizonDays > 0) r.Set("horizonDays", horizonDays);
  return r;
}

void chatCreate(const commandCall& c) {
  const std::string title = strArg(c.frame, "title");
  if (title.empty()) return c.conn.err(c.tag, "bad_request", "title required");
  Server& srv = c.conn.server();
  // A pool the frame names must be one this node has. Without a name the home pool's slug is
  // taken, and "local" when there is no home pool, so the spec is built with a non-empty pool or
  // from the home pool's own slug.
  std::string pool = strArg(c.frame, "pool");
  if (!pool.empty()) {
    if (!srv.hasPoolSlug(pool)) {
      return c.conn.err(c.tag, "bad_request", Sprintf("пула %q у узла нет", pool));
    }
  } else if (homePoolOf home = srv.homePool(); home.exists()) {
    pool = home.slug;
  } else {
    pool = "local";
  }
  auto [want, refusal] = chatSpecFrom(c.frame, pool, title);
  if (!refusal.empty()) return c.conn.err(c.tag, "bad_request", refusal);
  auto id = calls(c).createChat(*c.node, want);
  if (!id.ok()) return answerFailure(c, id.error(), "internal");
  // Title and form come from the request and the spec built from it, so nothing is read back from
  // the engine.
  answerJoined(c, *id, title, want.Form);
}

// Joins a chat through an entry declared in a message of another chat, with no link involved. The
// entry supplies the pool and both keys. Failing to find it is answered not_found with the error's
// text, while a failed join is answered join_failed with an empty message and its cause goes only
// to the log.
void joinDeclared(const commandCall& c, const std::string& chat, const std::string& fromChat,
                  const std::string& fromMessage) {
  auto entry = calls(c).declaredEntry(*c.node, fromChat, fromMessage, chat);
  if (!entry.ok()) {
    log::Warn("вход по объявлению не состоялся", {{"chat", chat}, {"err", entry.error()}});
    return c.conn.err(c.tag, "not_found", entry.error().text());
  }
  // The entry's pool is put in the shape of a parsed link so that adoptParsedPool can serve both
  // this route and password links. It runs before the join, as in chatJoin.
  invite::Parsed pool;
  pool.ChatID = entry->ChatID;
  pool.PoolSlug = entry->Pool;
  pool.PoolKey = entry->PoolKey;
  c.conn.server().adoptParsedPool(&pool);
  engine::InviteData data;
  data.ChatID = entry->ChatID;
  data.MetaKey = entry->MetaKey;
  data.ContentKey = entry->Key;
  // A declared entry carries keys but no seat token: the chat is read.
  data.ReadOnly = true;
  if (Error e = calls(c).joinInviteData(*c.node, data)) {
    log::Warn("вступление по объявлению не состоялось", {{"chat", chat}, {"err", e}});
    return c.conn.err(c.tag, "join_failed", "");
  }
  // The chat id is passed as the title, while the form is asked of the engine and left out of the
  // reply if none is recorded.
  answerJoined(c, entry->ChatID, entry->ChatID, calls(c).chatForm(*c.node, entry->ChatID));
}

// A non-empty invite link wins, and "from" is looked at only without one. That leaves three
// routes: a declared entry, a password link opened here, and a plain link handed to the engine
// unopened. The last two share the failure handling and reply at the end.
void chatJoin(const commandCall& c) {
  const std::string link = strArg(c.frame, "invite");
  if (link.empty()) {
    const json::Value* from = objArg(c.frame, "from");
    if (from == nullptr) return c.conn.err(c.tag, "bad_request", "invite required");
    if (strArg(c.frame, "chat").empty() || strArg(*from, "chat").empty() ||
        strArg(*from, "message").empty()) {
      return c.conn.err(c.tag, "bad_request", "chat and from.chat with from.message required");
    }
    return joinDeclared(c, strArg(c.frame, "chat"), strArg(*from, "chat"),
                        strArg(*from, "message"));
  }
  Server& srv = c.conn.server();
  const std::string password = strArg(c.frame, "password");
  // The empty string is only a starting value; both branches below assign joined before it is
  // checked.
  Result<std::string> joined = std::string();
  if (!password.empty()) {
    auto opened = invite::ParseWithPassword(link, password);
    if (!opened.ok()) {
      log::Warn("парольная ссылка не раскрыта", {{"err", opened.error()}});
      return c.conn.err(c.tag, inviteRefusalCode(opened.error(), "bad_password"), "");
    }
    // The pool must be adopted before opened is moved into the join, because a moved-from object
    // can no longer be relied on to hold the pool.
    srv.adoptParsedPool(&*opened);
    joined = calls(c).joinOpenedInvite(*c.node, std::move(opened).value());
  } else {
    srv.adoptInvitePool(link);
    joined = calls(c).joinByInvite(*c.node, link);
  }
  if (!joined.ok()) {
    log::Warn("вступление по ссылке не состоялось", {{"err", joined.error()}});
    // The one failure the person can mend alone, by asking for a new link,
    // is said in words.
    if (Is(joined.error(), engine::ErrInviteKeyGivenUp)) {
      return c.conn.err(c.tag, "join_failed", engine::ErrInviteKeyGivenUp.text());
    }
    return c.conn.err(c.tag, inviteRefusalCode(joined.error(), "join_failed"), "");
  }
  // Title and form are read after the join, since the frame carries neither. An unlisted chat
  // gives an empty title, which answerJoined replaces with the id.
  answerJoined(c, *joined, calls(c).chatTitle(*c.node, *joined),
               calls(c).chatForm(*c.node, *joined));
}

void chatLeave(const commandCall& c) {
  auto chat = chatArg(c, "chat required");
  if (!chat) return;
  // An Error tests true when it holds a failure, so the body runs only then. The handlers below
  // use the same form.
  if (Error e = calls(c).leave(*c.node, *chat)) return answerFailure(c, e, "internal");
  answerChat(c, *chat);
}

void chatReturn(const commandCall& c) {
  auto chat = chatArg(c, "chat.return: нужен chat");
  if (!chat) return;
  if (Error e = calls(c).returnTo(*c.node, *chat)) {
    // A ReturnRefusal brings its own code and reason. The codes not-left and key-rotated are
    // respelled with underscores for the client, and other refusal codes become denied. An error
    // that is no such refusal is answered as internal.
    if (const engine::ReturnRefusal* r = engine::IsReturnRefusal(e)) {
      const std::string_view code = r->Code() == "not-left"      ? "not_left"
                                    : r->Code() == "key-rotated" ? "key_rotated"
                                                                 : "denied";
      return c.conn.err(c.tag, code, r->Reason());
    }
    return answerFailure(c, e, "internal");
  }
  answerChat(c, *chat);
}

void chatPurge(const commandCall& c) {
  auto chat = chatArg(c, "chat.purge: нужен chat");
  if (!chat) return;
  if (Error e = calls(c).purgeChat(*c.node, *chat)) {
    // Singled out because the client can act on it by leaving first; other failures are internal.
    if (Is(e, engine::ErrChatNotLeft)) {
      return c.conn.err(c.tag, "not_left", "из этого чата не выходили — сначала выход");
    }
    return answerFailure(c, e, "internal");
  }
  answerChat(c, *chat);
}

namespace {

// The one target of a block command: (did, chat), or none once refused.
std::optional<std::pair<std::string, std::string>> blockTarget(const commandCall& c,
                                                               std::string_view both,
                                                               std::string_view neither) {
  // Once both checks pass, exactly one of the two strings is non-empty. blockAdd, blockRemove and
  // answerBlock rely on this when they choose their branch by did alone.
  std::string did = strArg(c.frame, "did"), chat = strArg(c.frame, "chat");
  if (!did.empty() && !chat.empty()) {
    c.conn.err(c.tag, "bad_request", both);
    return std::nullopt;
  }
  if (did.empty() && chat.empty()) {
    c.conn.err(c.tag, "bad_request", neither);
    return std::nullopt;
  }
  return std::pair{std::move(did), std::move(chat)};
}

void answerBlock(const commandCall& c, const std::string& did, const std::string& chat) {
  json::Value r = object();
  if (!did.empty()) {
    r.Set("did", did);
  } else {
    r.Set("chat", chat);
  }
  c.conn.ok(c.tag, std::move(r));
}

}  // namespace

// Blocking a person is a single engine call and touches no chat here. Blocking a chat leaves it if
// still a member, purges it, drops it from the account's roster and only then sets the block.
// Since the block comes last, a failure in an earlier step ends the command before the block is
// set.
void blockAdd(const commandCall& c) {
  auto target = blockTarget(c, "block.add: chat и did вместе — непонятно, что блокировать",
                            "block.add: нужен chat или did");
  if (!target) return;
  const auto& [did, chat] = *target;
  chatCalls& e = calls(c);
  if (!did.empty()) {
    if (Error err = e.setPersonBlocked(*c.node, did, true)) return answerFailure(c, err, "internal");
    return answerBlock(c, did, chat);
  }
  // Each step runs only when the one before it succeeded; nothing is undone.
  if (e.participation(*c.node, chat) == "member") {
    if (Error err = e.leave(*c.node, chat)) return answerFailure(c, err, "internal");
  }
  // Right after the leave the own "L" may not have applied yet: the chat
  // is then purged when the node next resumes its chats.
  if (Error err = e.purgeChat(*c.node, chat); err && !Is(err, engine::ErrChatNotLeft)) {
    return answerFailure(c, err, "internal");
  }
  if (Error err = e.dropChatMembership(*c.node, chat)) return answerFailure(c, err, "internal");
  if (Error err = e.setBlocked(*c.node, chat, true)) return answerFailure(c, err, "internal");
  answerBlock(c, did, chat);
}

void blockRemove(const commandCall& c) {
  auto target = blockTarget(c, "block.remove: chat и did вместе — непонятно, что снимать",
                            "block.remove: нужен chat или did");
  if (!target) return;
  const auto& [did, chat] = *target;
  chatCalls& e = calls(c);
  // Lifts the block and nothing else: a chat that blockAdd left and purged is not joined again or
  // put back on the roster.
  Error err = did.empty() ? e.setBlocked(*c.node, chat, false)
                          : e.setPersonBlocked(*c.node, did, false);
  if (err) return answerFailure(c, err, "internal");
  answerBlock(c, did, chat);
}

void chatMute(const commandCall& c) {
  auto chat = chatArg(c, "chat required");
  if (!chat) return;
  auto until = strictIntArg(c, "until", "until required (мс epoch; 0 — снять)",
                            "until: нужно число, мс epoch");
  // Only a refused argument stops here. An until of 0 is present, reaches setMute to lift the
  // mute, and is answered as muted 0.
  if (!until) return;
  if (Error e = calls(c).setMute(*c.node, *chat, *until)) return answerFailure(c, e, "internal");
  json::Value r = object();
  r.Set("muted", *until);
  c.conn.ok(c.tag, std::move(r));
}

void chatPin(const commandCall& c) {
  auto chat = chatArg(c, "chat required");
  if (!chat) return;
  bool pinned = false;
  // Read strictly because a lenient read would turn a missing or mistyped pinned into false and
  // unpin the chat.
  switch (strictFlag(c.frame, "pinned", &pinned)) {
    case strictRead::missing:
      return c.conn.err(c.tag, "bad_request", "pinned required (true/false)");
    case strictRead::wrongType:
      return c.conn.err(c.tag, "bad_request", "pinned: нужно true или false");
    case strictRead::ok:
      break;
  }
  if (Error e = calls(c).setPinned(*c.node, *chat, pinned)) {
    return answerFailure(c, e, "internal");
  }
  json::Value r = object();
  r.Set("pinned", pinned);
  c.conn.ok(c.tag, std::move(r));
}

void chatRead(const commandCall& c) {
  auto chat = chatArg(c, "chat required");
  if (!chat) return;
  auto until = strictIntArg(c, "until", "until required (место в ленте, pos строки)",
                            "until: нужно число, мкс");
  if (!until) return;
  // The reply carries the mark the engine holds after the call, which may differ from the until
  // that was sent.
  auto mark = calls(c).markRead(*c.node, *chat, *until);
  if (!mark.ok()) return answerFailure(c, mark.error(), "internal");
  json::Value r = object();
  r.Set("read", *mark);
  c.conn.ok(c.tag, std::move(r));
}

// Chooses one rule by priority: clear, then forever, then days, then horizonDays alone. A horizon
// may also accompany forever or days, but with clear the other keys are ignored. Checks run before
// the engine call, so a refused frame records nothing.
void chatRetentionSet(const commandCall& c) {
  auto chat = chatArg(c, "chat required");
  if (!chat) return;
  const json::Value& f = c.frame;
  const bool clear = flagArg(f, "clear");
  // Starts with everything zero and false, which is exactly the rule that clear records; hence its
  // branch below is empty.
  chatRetention rule;
  if (clear) {
  } else if (flagArg(f, "forever")) {
    rule.Forever = true;
  } else if (isNumber(f, "days")) {
    // intArg cuts the fraction off, so 1.9 counts as 1 day, while 0.5 becomes 0 and is refused
    // along with negative numbers.
    rule.Days = intArg(f, "days");
    if (rule.Days <= 0) {
      return c.conn.err(c.tag, "bad_request", "days: нужно число дней больше нуля (или clear)");
    }
  } else if (!isNumber(f, "horizonDays")) {
    return c.conn.err(c.tag, "bad_request", "нужно forever, days, horizonDays или clear");
  }
  if (!clear && isNumber(f, "horizonDays")) {
    // Looks at the number before truncation: -0.5 would become 0 in intArg and pass for no horizon
    // at all.
    if (numArg(f, "horizonDays") < 0) {
      return c.conn.err(c.tag, "bad_request", "horizonDays: отрицательного срока не бывает");
    }
    rule.HorizonDays = intArg(f, "horizonDays");
  }
  // With days 30, a horizonDays of 10 conflicts, while 30 passes. A horizon of 0 means none and is
  // not compared. With forever, or a horizon alone, Days is 0 and no conflict can arise.
  if (rule.HorizonDays > 0 && rule.HorizonDays < rule.Days) {
    return c.conn.err(c.tag, "rule_conflict",
                      "правило спорит с собой: потолок хранения меньше пола вытеснения");
  }
  auto recorded = calls(c).setRetention(*c.node, *chat, rule);
  if (!recorded.ok()) return answerFailure(c, recorded.error(), "bad_request");
  // Answers the rule as read back after recording, so a count clamped on the way to the engine is
  // not echoed as it was sent.
  c.conn.ok(c.tag, retentionFrame(recorded->Forever, recorded->Days, recorded->HorizonDays));
}

void chatMeta(const commandCall& c) {
  auto chat = chatArg(c, "chat required");
  if (!chat) return;
  const auto title = presentText(c.frame, "title");
  const auto avatar = presentText(c.frame, "avatar");
  const auto picture = presentText(c.frame, "pictureFile");
  if (!title && !avatar && !picture) {
    return c.conn.err(c.tag, "bad_request", "title, avatar or pictureFile required");
  }
  // Title and avatar go together in one engine call, and the picture follows in another. When the
  // first fails the picture is not tried; when the second fails the reply is an error, though the
  // first change has been made.
  if (title || avatar) {
    if (Error e = calls(c).updateChatMeta(*c.node, *chat, title, avatar)) {
      return answerFailure(c, e, "denied");
    }
  }
  if (picture) {
    if (Error e = calls(c).updateChatPicture(*c.node, *chat, *picture)) {
      return answerFailure(c, e, "denied");
    }
  }
  c.conn.ok(c.tag, object());
}

void chatAccess(const commandCall& c) {
  auto chat = chatArg(c, "chat required");
  if (!chat) return;
  const std::string mode = strArg(c.frame, "invite");
  // A missing or mistyped invite reads as empty and is refused here as well, so only the two known
  // modes reach the engine.
  if (mode != "open" && mode != "closed") {
    return c.conn.err(c.tag, "bad_request", "invite must be open or closed");
  }
  auto now = calls(c).setInviteMode(*c.node, *chat, mode);
  if (!now.ok()) return answerFailure(c, now.error(), "denied");
  json::Value r = object();
  r.Set("invite", *now);
  c.conn.ok(c.tag, std::move(r));
}

void chatKeyRotate(const commandCall& c) {
  auto chat = chatArg(c, "chat required");
  if (!chat) return;
  // The reason is optional and reaches the engine as an empty string when the frame has none.
  auto version = calls(c).rotateChatKey(*c.node, *chat, strArg(c.frame, "reason"));
  if (!version.ok()) {
    // A pending roster is answered not_ready, so the client can tell it from a refused rotation,
    // which is denied.
    return answerFailure(c, version.error(),
                         Is(version.error(), engine::ErrRosterPending) ? "not_ready" : "denied");
  }
  json::Value r = object();
  r.Set("version", *version);
  c.conn.ok(c.tag, std::move(r));
}

// Only chat and did are required here. Name and role go to the engine as given, empty when
// missing, and a failure there is answered bad_request, where memberRemove answers denied.
void memberGrant(const commandCall& c) {
  const std::string chat = strArg(c.frame, "chat");
  const std::string did = strArg(c.frame, "did");
  if (chat.empty() || did.empty()) return c.conn.err(c.tag, "bad_request", "chat и did обязательны");
  const std::string role = strArg(c.frame, "role");
  if (Error e = calls(c).grantSeat(*c.node, chat, did, strArg(c.frame, "name"), role)) {
    return answerFailure(c, e, "bad_request");
  }
  json::Value r = object();
  r.Set("chat", chat);
  r.Set("did", did);
  r.Set("role", role);
  c.conn.ok(c.tag, std::move(r));
}

void memberRemove(const commandCall& c) {
  const std::string chat = strArg(c.frame, "chat");
  const std::string did = strArg(c.frame, "did");
  if (chat.empty() || did.empty()) return c.conn.err(c.tag, "bad_request", "chat and did required");
  if (Error e = calls(c).removeMember(*c.node, chat, did)) return answerFailure(c, e, "denied");
  json::Value r = object();
  r.Set("chat", chat);
  r.Set("did", did);
  c.conn.ok(c.tag, std::move(r));
}

void inviteCreate(const commandCall& c) {
  const json::Value& f = c.frame;
  // A missing key or 0 passes. A value such as 24 is refused before any link is made, so the
  // client does not receive a link without the expiry it asked for.
  if (intArg(f, "expiresInHours") != 0) {
    return c.conn.err(c.tag, "unsupported",
                      "узел не выпускает приглашений со сроком (expiresInHours)");
  }
  const std::string chat = strArg(f, "chat");
  const std::string password = strArg(f, "password");
  const std::string personalFor = strArg(f, "personalFor");
  if (!password.empty() && !personalFor.empty()) {
    return c.conn.err(c.tag, "bad_request",
                      "приглашение: пароль и личный адресат вместе не выпускаются — личная "
                      "ссылка уже закрыта ключом адресата");
  }
  Server& srv = c.conn.server();
  // Confirmed is true only when the frame holds a JSON true, as flagArg reads anything else as
  // false. The same grant goes to whichever creator is chosen.
  const engine::KeySharingGrant grant{.Purpose = "invite", .Confirmed = flagArg(f, "confirmed")};
  const std::string base = srv.inviteBase();
  // Password and personalFor cannot both be set by now, so at most one of the first two conditions
  // holds; with neither, a plain link is made.
  Result<std::string> link =
      !password.empty()    ? calls(c).createPasswordInvite(*c.node, chat, base, password, grant)
      : !personalFor.empty() ? calls(c).createPersonalInvite(*c.node, chat, personalFor,
                                                             strArg(f, "personalName"), base, grant)
                             : calls(c).createInvite(*c.node, chat, base, grant);
  if (!link.ok()) {
    const Error& e = link.error();
    // These two errors are answered as bad_request because they concern what was asked for; other
    // failures count as internal.
    const bool refusal = Is(e, engine::ErrInviteClosedChat) || Is(e, engine::ErrInviteClassUnknown);
    return answerFailure(c, e, refusal ? "bad_request" : "internal");
  }
  json::Value r = object();
  r.Set("url", srv.withPoolLook(*link));
  c.conn.ok(c.tag, std::move(r));
}

}  // namespace vox::rerave
