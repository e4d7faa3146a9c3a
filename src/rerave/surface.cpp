/*
 * Answers lookups over constant tables of view names, command names and their options. Two sets
 * are derived from the tables on first use: the view set serves membership checks and also yields
 * the sorted name list, while the command set serves membership checks only, so the command list
 * keeps its written order. The accessors return references to objects that live as long as the
 * program, and the names are views of string literals, so callers may keep either. The password
 * length rule and its error text share one constant.
 */
#include "rerave/surface.h"

#include <algorithm>
#include <set>

#include "base/utf8.h"

namespace vox::rerave {

namespace {

using std::string_view;

// Row order here affects only viewTable(); viewNames() sorts by itself. Adding a view changes the
// totals the tests pin: 15 node, 12 chat and 1 collection entries, 28 in all.
const std::vector<viewEntry> kViews = {
    {"access", viewScope::kNode},        {"blocked", viewScope::kNode},
    {"chats", viewScope::kNode},         {"connection", viewScope::kNode},
    {"diagnostics", viewScope::kNode},   {"downloads", viewScope::kNode},
    {"folders", viewScope::kNode},       {"keepers", viewScope::kNode},
    {"knocks", viewScope::kNode},        {"playlists", viewScope::kNode},
    {"pools", viewScope::kNode},         {"profile", viewScope::kNode},
    {"queue", viewScope::kNode},         {"space", viewScope::kNode},
    {"vault", viewScope::kNode},

    {"activity", viewScope::kChat},      {"call", viewScope::kChat},
    {"collections", viewScope::kChat},   {"files", viewScope::kChat},
    {"members", viewScope::kChat},       {"periods", viewScope::kChat},
    {"presence", viewScope::kChat},      {"reactions", viewScope::kChat},
    {"receipts", viewScope::kChat},      {"route", viewScope::kChat},
    {"sending", viewScope::kChat},       {"timeline", viewScope::kChat},

    {"collection", viewScope::kCollection},
};

// The views that list "patch" here are the same four that have an entry in kRowLists, so a new
// patchable view needs a row in both tables.
const optionTable kViewOptions = {
    {"timeline", {"relayed", "patch", "retune", "win"}},
    {"chats", {"patch", "retune"}},
    {"members", {"patch", "retune"}},
    {"files", {"patch", "retune"}},
};

const std::vector<std::pair<string_view, string_view>> kRowLists = {
    {"timeline", "messages"},
    {"chats", "chats"},
    {"members", "members"},
    {"files", "files"},
};

// Order is part of the result, since commandNames() hands this vector out as it stands. The tests
// pin the first three names, the 15th, the 16th and the last, so an insertion in the middle can
// shift them.
const std::vector<string_view> kCommands = {
    "access.device", "access.grant", "access.revoke", "account.export", "account.import",
    "activity.announce", "call.accept", "call.decline", "call.leave", "call.mute",
    "call.start", "chat.create", "chat.join", "chat.leave", "chat.return",
    "chat.purge", "block.add", "block.remove", "chat.mute", "chat.pin",
    "chat.retention", "timeline.materialize", "history.fetch", "sync.set",
    "guard.background", "chat.read", "collection.declare", "collection.write",
    "file.delete", "file.download", "file.open", "file.send", "log.measure",
    "log.note", "log.send", "file.sendInPlace", "file.hashAt", "folder.link",
    "folder.update", "folder.unlink", "folder.run", "device.awake", "device.front",
    "autodownload.set", "media.describeAt", "file.info", "file.message",
    "invite.create", "invite.describe", "knock.accept", "knock.decline", "knock.send",
    "buddy.request", "keeper.invite", "member.grant", "member.remove",
    "chat.key.rotate", "chat.meta", "chat.access", "message.delete", "message.edit",
    "message.forward", "ping", "pool.add", "pool.key", "pool.remove", "pool.update",
    "profile.create", "profile.name", "profile.get", "profile.image",
    "profile.key.rotate", "profile.lang", "queue.at", "queue.mode", "queue.next",
    "queue.start", "queue.stop", "reaction.add", "reaction.remove", "receipt.send",
    "search.messages", "send", "space.clear", "space.reclaim", "upload.begin",
    "vault.idleLock", "vault.lock", "vault.password", "vault.pin", "vault.seal",
    "vault.unlock", "vault.unseal", "vault.wipe",
};

const optionTable kCommandOptions = {
    {"invite.create", {"personalFor", "personalName", "password"}},
    {"chat.join", {"password"}},
    {"knock.send", {"card"}},
    {"queue.next", {"mode"}},
};

// Built on the first call, under the language's once-only guard for local statics. It reads
// kViews, so the first call must come after this file's tables are constructed.
const std::set<string_view>& viewSet() {
  static const std::set<string_view> set = [] {
    std::set<string_view> s;
    for (const viewEntry& v : kViews) s.insert(v.name);
    return s;
  }();
  return set;
}

const std::set<string_view>& commandSet() {
  static const std::set<string_view> set(kCommands.begin(), kCommands.end());
  return set;
}

}  // namespace

const std::vector<viewEntry>& viewTable() { return kViews; }

// The set already iterates in ascending byte order without duplicates, so copying it gives the
// sorted list: "activity", a chat view, lands between the node views "access" and "blocked".
const std::vector<string_view>& viewNames() {
  static const std::vector<string_view> sorted(viewSet().begin(), viewSet().end());
  return sorted;
}

bool isViewName(string_view name) { return viewSet().contains(name); }

const optionTable& viewOptions() { return kViewOptions; }

// A linear scan is enough for four rows. An empty result means the view has no row list, and an
// unknown name gives the same answer.
string_view rowListOf(string_view view) {
  for (const auto& [name, rows] : kRowLists) {
    if (name == view) return rows;
  }
  return {};
}

const std::vector<string_view>& commandNames() { return kCommands; }

bool isCommandName(string_view name) { return commandSet().contains(name); }

const optionTable& commandOptions() { return kCommandOptions; }

// Counts code points, not bytes: seven Cyrillic letters take 14 bytes and are still weak, eight
// are accepted.
bool isWeakPassword(string_view password) { return RuneCount(password) < kMinPasswordLength; }

// The limit is formatted in from kMinPasswordLength, so the text follows the constant. Callers
// match this object by identity, so return it or wrap it with %w rather than building an equal
// text anew.
const Error errWeakPassword =
    Errorf("пароль блокировки короче %d знаков", static_cast<int64_t>(kMinPasswordLength));
const Error errAlreadyInitialised = Error::New("узел уже заведён");

}  // namespace vox::rerave
