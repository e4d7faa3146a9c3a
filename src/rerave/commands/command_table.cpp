// The command gate and the command table.
#include "rerave/commands/command_table.h"

#include <algorithm>

#include "base/format.h"
#include "protocol/envelope.h"
#include "rerave/commands/access_commands.h"
#include "rerave/commands/account_commands.h"
#include "rerave/commands/upload_commands.h"
#include "rerave/commands/args.h"
#include "rerave/commands/device_commands.h"
#include "rerave/commands/download_commands.h"
#include "rerave/commands/file_commands.h"
#include "rerave/commands/file_send_commands.h"
#include "rerave/commands/folder_commands.h"
#include "rerave/commands/invite_commands.h"
#include "rerave/commands/knock_commands.h"
#include "rerave/commands/log_commands.h"
#include "rerave/commands/call_commands.h"
#include "rerave/commands/chat_commands.h"
#include "rerave/commands/collection_commands.h"
#include "rerave/commands/message_commands.h"
#include "rerave/commands/place_commands.h"
#include "rerave/commands/pool_commands.h"
#include "rerave/commands/profile_commands.h"
#include "rerave/commands/queue_commands.h"
#include "rerave/commands/search_commands.h"
#include "rerave/commands/space_commands.h"
#include "rerave/conn/conn_state.h"
#include "rerave/server.h"
#include "rerave/surface.h"

namespace vox::rerave {

namespace {

// Needs neither a node nor a profile, but handleDo still lets it through only in the "unsealed"
// state.
void ping(const commandCall& c) { c.conn.ok(c.tag, json::Value::MakeObject()); }

// Asks the server for the node instead of using c.node, which handleDo leaves null for commands
// allowed before a profile, even when one exists. Without a node "self" is null and the answer is
// still ok, so a client can tell from it that a profile has yet to be created.
void profileGet(const commandCall& c) {
  auto node = c.conn.server().Node(opHeld::yes);
  json::Value result = json::Value::MakeObject();
  result.Set("self", node ? selfView(*node) : json::Value());
  c.conn.ok(c.tag, std::move(result));
}

// Every check comes before openNodeWith, so a refused request creates nothing. The arguments are
// judged first: an empty name is answered with bad_request even when an identity already exists.
void profileCreate(const commandCall& c) {
  const std::string name = strArg(c.frame, "name");
  const std::string lang = strArg(c.frame, "lang");
  if (name.empty()) return c.conn.err(c.tag, "bad_request", "name required");
  // The language is optional. An empty one skips the check and is handed on as it is.
  if (!lang.empty() && !protocol::IsLanguageTag(lang)) {
    return c.conn.err(c.tag, "bad_request", "lang: BCP 47 language tag required");
  }
  Server& srv = c.conn.server();
  // Must stay ahead of openNodeWith, so that a repeated profile.create is answered here and does
  // not try to open a node over the present identity.
  if (srv.hasIdentity()) return c.conn.identityPresent(c.tag);
  if (Error e = srv.openNodeWith(name, lang, opHeld::yes)) {
    return c.conn.err(c.tag, "internal", e.text());
  }
  // openNodeWith reports only success or failure, so the node is fetched separately, and a null
  // one is answered as internal instead of being dereferenced below.
  auto node = srv.Node(opHeld::yes);
  if (!node) return c.conn.err(c.tag, "internal", "узел не поднялся");
  json::Value result = json::Value::MakeObject();
  result.Set("self", selfView(*node));
  c.conn.ok(c.tag, std::move(result));
}

// Chats, members, invites, messages, calls and the node-wide switches.
void addChatCommands(std::map<std::string_view, commandEntry, std::less<>>& t) {
  // The five call.* names share one handler, which can tell them apart by the command name that
  // handleDo puts into the call.
  for (auto [name, run] : std::initializer_list<std::pair<std::string_view, commandHandler>>{
           {"chat.create", chatCreate},          {"chat.join", chatJoin},
           {"chat.leave", chatLeave},            {"chat.return", chatReturn},
           {"chat.purge", chatPurge},            {"chat.mute", chatMute},
           {"block.add", blockAdd},              {"block.remove", blockRemove},
           {"chat.pin", chatPin},                {"chat.read", chatRead},
           {"chat.retention", chatRetentionSet}, {"chat.meta", chatMeta},
           {"chat.access", chatAccess},          {"chat.key.rotate", chatKeyRotate},
           {"member.grant", memberGrant},        {"member.remove", memberRemove},
           {"invite.create", inviteCreate},      {"send", sendMessage},
           {"message.edit", messageEdit},        {"message.delete", messageDelete},
           {"message.forward", messageForward},  {"reaction.add", reactionAdd},
           {"reaction.remove", reactionRemove},  {"receipt.send", receiptSend},
           {"activity.announce", activityAnnounce},
           {"history.fetch", historyFetch},      {"timeline.materialize", timelineMaterialize},
           {"call.start", callCommand},          {"call.accept", callCommand},
           {"call.decline", callCommand},        {"call.leave", callCommand},
           {"call.mute", callCommand},           {"sync.set", syncSet},
           {"guard.background", guardBackground}}) {
    // Sets the handler alone and so keeps the beforeProfile flag given earlier. The index operator
    // inserts unknown keys: a misspelt name would become a new command instead of failing.
    t[name].run = run;
  }
}

// Works in layers: a placeholder entry for each known name, then the beforeProfile flags, then the
// real handlers. The first layer assigns whole entries, so it has to come first; run later, it
// would wipe both flags and handlers. The keys are string views and copy no characters, so the
// names behind them must live as long as the table.
std::map<std::string_view, commandEntry, std::less<>> buildTable() {
  std::map<std::string_view, commandEntry, std::less<>> t;
  for (std::string_view name : commandNames()) {
    // The vault commands are left to handleVault, which handleDo calls before it looks in the
    // table. For "vault.lock" the first six characters are "vault."; a shorter name such as "send"
    // is compared whole, without an error.
    if (name.substr(0, 6) == "vault.") continue;
    t[name] = commandEntry{notBuiltYet, false};
  }
  // For these names handleDo skips the profile check and passes a null c.node. A handler listed
  // here must therefore do without a node or fetch it itself, as profileGet does. Adding a name
  // whose handler uses c.node directly would make it dereference null.
  for (std::string_view name : {"profile.create", "account.import", "account.export",
                                "profile.get", "access.grant", "access.device", "access.revoke",
                                "ping", "log.note", "invite.describe"}) {
    t[name].beforeProfile = true;
  }
  // From here on, each assignment replaces a placeholder. A name from commandNames() that gets no
  // handler stays known, but is answered as unsupported and turns up in TEST_namesNotBuilt.
  t["ping"].run = ping;
  t["profile.get"].run = profileGet;
  t["profile.create"].run = profileCreate;
  t["account.import"].run = accountImport;
  t["account.export"].run = accountExport;
  t["access.grant"].run = accessGrant;
  t["access.device"].run = accessDevice;
  t["access.revoke"].run = accessRevoke;
  t["pool.add"].run = poolAdd;
  t["pool.update"].run = poolUpdate;
  t["pool.remove"].run = poolRemove;
  t["pool.key"].run = poolKey;
  t["upload.begin"].run = uploadBegin;
  t["profile.name"].run = profileName;
  t["profile.lang"].run = profileLang;
  t["profile.image"].run = profileImage;
  t["profile.key.rotate"].run = rotateHotKey;
  t["log.note"].run = logNote;
  t["log.measure"].run = logMeasure;
  t["log.send"].run = logSend;
  t["file.send"].run = fileSend;
  t["search.messages"].run = searchMessages;
  t["device.front"].run = deviceFront;
  t["device.awake"].run = deviceAwake;
  t["autodownload.set"].run = autoDownloadSet;
  t["file.download"].run = fileDownload;
  t["invite.describe"].run = inviteDescribe;
  // Both collection handlers use c.node unchecked, so these two names must stay out of the
  // beforeProfile list above.
  t["collection.declare"].run = collectionDeclare;
  t["collection.write"].run = collectionWrite;
  t["knock.send"].run = knockSend;
  t["knock.accept"].run = knockAccept;
  t["knock.decline"].run = knockDecline;
  t["buddy.request"].run = buddyRequest;
  t["file.info"].run = fileInfo;
  t["file.delete"].run = fileDelete;
  t["file.message"].run = fileMessage;
  t["file.open"].run = fileOpen;
  t["keeper.invite"].run = keeperInvite;
  t["folder.link"].run = folderLink;
  t["folder.update"].run = folderUpdate;
  t["folder.unlink"].run = folderUnlink;
  t["folder.run"].run = folderRun;
  t["file.sendInPlace"].run = fileSendInPlace;
  t["file.hashAt"].run = fileHashAt;
  t["media.describeAt"].run = mediaDescribeAt;
  t["space.clear"].run = spaceClear;
  t["space.reclaim"].run = spaceReclaim;
  // One handler serves all the queue names and receives the actual name with the call.
  for (std::string_view name : {"queue.start", "queue.next", "queue.at", "queue.mode", "queue.stop"}) {
    t[name].run = queueCommand;
  }
  addChatCommands(t);
  return t;
}

// The commands that change who may use the facade or how it is locked: a
// session admitted on a bare claim never runs them, whatever the state.
bool writesAccess(std::string_view name) {
  // The vault names are listed although the table has no entries for them, because handleDo asks
  // this question before handleVault runs. Names are matched whole, not by prefix: a new command
  // of this kind is not covered until it is added here.
  static constexpr std::string_view kNames[] = {
      "access.device", "access.grant", "access.revoke", "vault.pin",
      "vault.password", "vault.idleLock", "vault.lock", "vault.seal"};
  return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

// The fields of the frame each command's handler reads, beside the frames'
// own "do", "tag" and "origin": what docs/facade.md names for the command,
// no more and no less (FacadeReferenceTest holds the two together). A
// field read through a helper counts as the handler's; the fields of
// nested objects are the objects' own. The vault commands, answered before
// the gate, are listed too. A command added to the table gets its list
// here in the same change.
const std::map<std::string_view, std::vector<std::string_view>, std::less<>>& fieldLists() {
  using lists_t = std::map<std::string_view, std::vector<std::string_view>, std::less<>>;
  // Built on first use and deliberately kept on the heap without a delete, so references handed
  // out stay valid even while other static objects are being destroyed at exit. An empty list is
  // an entry in its own right: it says that the command is known and reads no fields.
  static const auto* lists = new lists_t{
      {"profile.create", {"name", "lang"}},
      {"profile.get", {}},
      {"account.import", {"file", "password"}},
      {"account.export", {"password", "avatar"}},
      {"access.grant", {"password", "key", "name"}},
      {"access.device", {"key"}},
      {"access.revoke", {"password", "client"}},
      {"ping", {}},
      {"log.note", {"line"}},
      {"invite.describe", {"link", "password", "asAvatarDid"}},
      {"vault.unseal", {"password", "key", "sealKey"}},
      {"vault.unlock", {"pin", "password"}},
      {"vault.lock", {}},
      {"vault.seal", {"password"}},
      {"vault.pin", {"password", "pin"}},
      {"vault.idleLock", {"enabled", "minutes", "password"}},
      {"vault.password", {"newPassword", "password"}},
      {"vault.wipe", {"password"}},
      {"chat.create",
       {"title", "pool", "kind", "encryption", "invite", "slug", "avatar", "target",
        "readReceipts", "reactions"}},
      {"chat.join", {"invite", "password", "chat", "from"}},
      {"chat.leave", {"chat"}},
      {"chat.return", {"chat"}},
      {"chat.purge", {"chat"}},
      {"chat.mute", {"chat", "until"}},
      {"chat.pin", {"chat", "pinned"}},
      {"chat.read", {"chat", "until"}},
      {"chat.retention", {"chat", "clear", "forever", "days", "horizonDays"}},
      {"chat.meta", {"chat", "title", "avatar", "pictureFile"}},
      {"chat.access", {"chat", "invite"}},
      {"chat.key.rotate", {"chat", "reason"}},
      {"member.grant", {"chat", "did", "role", "name"}},
      {"member.remove", {"chat", "did"}},
      {"invite.create",
       {"chat", "password", "personalFor", "personalName", "confirmed", "expiresInHours"}},
      {"block.add", {"did", "chat"}},
      {"block.remove", {"did", "chat"}},
      {"send", {"chat", "text", "replyTo", "quote", "format"}},
      {"message.edit", {"chat", "message", "text", "format"}},
      {"message.delete", {"chat", "message"}},
      {"message.forward", {"chat", "message", "to"}},
      {"reaction.add", {"chat", "message", "emoji"}},
      {"reaction.remove", {"chat", "message", "emoji"}},
      {"receipt.send", {"chat", "messages"}},
      {"activity.announce", {"chat", "kind", "on"}},
      {"search.messages",
       {"query", "chat", "chats", "sort", "limit", "offset", "prefixLast", "surface"}},
      {"timeline.materialize", {"chat", "limit", "before"}},
      {"history.fetch", {"chat"}},
      {"file.send", {"chat", "text", "attachments", "media", "artwork", "sticker"}},
      {"file.sendInPlace", {"chat", "path", "name", "mime", "link", "media"}},
      {"file.open", {"chat", "file"}},
      {"file.download", {"chat", "file"}},
      {"file.info", {"chat", "file", "info"}},
      {"file.delete", {"chat", "file"}},
      {"file.message", {"chat", "file"}},
      {"file.hashAt", {"path"}},
      {"media.describeAt", {"path", "chat", "file"}},
      {"upload.begin", {"name", "mime", "size"}},
      {"autodownload.set", {"enabled", "photos", "videos", "audio", "files", "maxAgeDays"}},
      {"space.clear", {"all", "chat", "kind"}},
      {"space.reclaim", {"bytes", "includeOnlyHere"}},
      {"folder.link",
       {"chat", "path", "label", "direction", "serveMode", "rulesToChat", "rulesToFolder",
        "sendSince"}},
      {"folder.update",
       {"link", "enabled", "direction", "label", "serveMode", "rulesToChat", "rulesToFolder"}},
      {"folder.unlink", {"link"}},
      {"folder.run", {"link"}},
      {"device.awake", {"on", "charging", "unmetered", "powerSave"}},
      {"device.front", {"on"}},
      {"guard.background", {"mode"}},
      {"sync.set", {"on"}},
      {"profile.name", {"name"}},
      {"profile.lang", {"lang"}},
      {"profile.image", {"image"}},
      {"profile.key.rotate", {}},
      {"log.measure", {"since"}},
      {"log.send", {"chat", "since"}},
      {"pool.add", {"name", "slug", "serverUrl", "key", "icon", "color"}},
      {"pool.update", {"pool", "name", "slug", "serverUrl", "key", "icon", "color"}},
      {"pool.remove", {"pool"}},
      {"pool.key", {"pool"}},
      {"call.start", {"chat", "recv"}},
      {"call.accept", {"chat", "recv"}},
      {"call.decline", {"chat"}},
      {"call.leave", {"chat"}},
      {"call.mute", {"chat", "on"}},
      {"knock.send", {"to", "card", "chat", "text", "name", "confirmed"}},
      {"knock.accept", {"id"}},
      {"knock.decline", {"id"}},
      {"buddy.request", {}},
      {"keeper.invite", {"chat", "keeper", "confirmed"}},
      {"collection.declare", {"chat", "name", "owner", "title", "description", "delete"}},
      {"collection.write", {"chat", "name", "key", "owner", "pointer", "state", "now"}},
      {"queue.start", {"source", "from", "mode"}},
      {"queue.next", {"after", "mode"}},
      {"queue.at", {"current"}},
      {"queue.mode", {"mode"}},
      {"queue.stop", {}},
  };
  return *lists;
}

}  // namespace

// Built once, at the first call; C++ makes that initialization safe when several threads arrive
// together. Afterwards the map is const and never freed, so handleDo can hold an iterator into it
// while a handler runs.
const std::map<std::string_view, commandEntry, std::less<>>& commandTable() {
  static const auto* table = new std::map<std::string_view, commandEntry, std::less<>>(buildTable());
  return *table;
}

// Null means that the name has no list, while a pointer to an empty vector means a command without
// fields. So "ping" gives an empty vector and a misspelt "pingg" gives null; callers have to keep
// the two apart. The vector belongs to the static map and must not be freed.
const std::vector<std::string_view>* commandFields(std::string_view name) {
  const auto& lists = fieldLists();
  auto it = lists.find(name);
  return it == lists.end() ? nullptr : &it->second;
}

// The handler of every table entry that has not been given another. It is compared by address in
// TEST_namesNotBuilt, so it has to remain one plain function and not be wrapped in a lambda when
// stored.
void notBuiltYet(const commandCall& c) {
  // A search answers once: the guard's timeout may have claimed it.
  if (const json::Value* id = c.frame.Find(kSearchRunKey)) {
    // A frame may carry an id for which the connection has no run. Then there is nothing to claim,
    // and the error is sent as for any other command.
    auto run = c.conn.searchOf(truncInt64(id));
    // A failed claim means that the answer has already been taken, so a second one under the same
    // tag must not be sent.
    if (run && !run->claim()) return;
  }
  c.conn.err(c.tag, "unsupported", Sprintf("%s: not available yet in this build", c.name));
}

// Walks the finished table and picks the entries that still hold the placeholder. The names come
// out in sorted order, since the map is ordered by key.
std::vector<std::string_view> TEST_namesNotBuilt() {
  std::vector<std::string_view> out;
  for (const auto& [name, entry] : commandTable()) {
    // target() gives null unless the stored callable is a function pointer of exactly this type,
    // so a handler stored as a lambda counts as built. The null test has to come before the
    // dereference.
    if (auto* fn = entry.run.target<void (*)(const commandCall&)>();
        fn != nullptr && *fn == &notBuiltYet) {
      out.push_back(name);
    }
  }
  return out;
}

// Passes a command through its gates in a fixed order: admission of the session, vault commands,
// the "unsealed" state, a known name, a profile, and only then the handler. The first gate that
// fails gives the answer and nothing after it runs. So an unknown name sent to a sealed node is
// answered with the state, not with unknown_command.
void connState::handleDo(const json::Value& frame, const Context& stop) {
  const int64_t tag = frameTag(frame);
  const std::string name = strArg(frame, "do");
  // The state is read once: a session shut out by an unsealing, or one
  // admitted on a bare claim once the node is past "sealed", is served
  // nothing, and nothing below sees a later state than this check did.
  const std::string state = srv_.State();
  // Has to precede handleVault, which would otherwise carry out a command such as "vault.pin" for
  // an unproven session. The same session's "ping" passes this line unless the state itself shuts
  // it out.
  if (shutOut(state) || (unproven() && writesAccess(name))) return refuseShutOut(tag);
  if (handleVault(tag, name, frame, state)) return;
  // The state doubles as the error code: in the state "sealed" the client receives the code
  // "sealed".
  if (state != "unsealed") {
    return err(tag, state, "узел " + state + ": откройте его, чтобы работать");
  }
  const auto& table = commandTable();
  auto it = table.find(name);
  if (it == table.end()) {
    return err(tag, "unknown_command",
               Sprintf("command %q is not defined in rerave/1", name));
  }
  std::shared_ptr<engine::Node> node;
  // For commands allowed before a profile the node pointer stays null, whether or not a node is
  // open.
  if (!it->second.beforeProfile) {
    // The shared pointer is moved into the call and keeps the node alive while the handler uses
    // it, even if the server lets go of its own reference meanwhile.
    node = srv_.Node(opHeld::yes);
    if (!node) return err(tag, "no_profile", "create a profile first");
  }
  // Gives the handler a second signal beside stop: yield is derived from the server's closing
  // context and is also cancelled when someone asks for the gate exclusively. A long-running
  // handler can watch it to know when to make way.
  auto [yield, endYield] = WithCancel(srv_.closing());
  CancelRegistration wanted = srv_.gate().exclusiveWanted().AfterCancel(endYield);
  // The handler runs to its return on this thread. Since yield is cancelled right after, work that
  // a handler leaves running beyond its return cannot use yield as a sign that the server is
  // closing.
  it->second.run(commandCall{*this, tag, name, frame, std::move(node), stop, yield});
  // Detaches the callback from the gate first, so that a later wish for exclusive use no longer
  // reaches this finished command; the call below then ends the context itself.
  wanted.Stop();
  endYield();
}

}  // namespace vox::rerave
