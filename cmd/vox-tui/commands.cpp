/*
 * Turns one typed line into a facade call, or a read of a view's state, and prints the outcome in
 * Russian. dispatch compares the line with fixed words and prefixes and hands it to a handler;
 * what matches none falls to outgoingText, which sends chat text or refuses an unknown slash word.
 * Handlers with structured arguments parse them first, so malformed input is answered before the
 * facade hears of it. The facade carries the state that outlives a line: openChat moves the open
 * chat, and the profile handlers set the self.
 */
#include "commands.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <vector>

#include "agentclient/session.h"
#include "base/format.h"
#include "base/utf8.h"
#include "termclient/fields.h"
#include "termclient/lines.h"
#include "termclient/terminal_safe.h"

namespace vox::tui {

using agentclient::defaultText;
using termclient::objectOf;
using termclient::textOf;

namespace {

// commandsHelp prints these in this order, but dispatch does not read them. A new command needs an
// entry here as well as its branch there, or neither /help nor the answer to an unknown command
// will mention it.
constexpr std::string_view kCommands[] = {
    "/open <id>", "/chats",   "/create <name>", "/join <link>",         "/invite", "/profile <name>",
    "/me",        "/members", "/knocks",        "/accept <id>",         "/decline <id>",
    "/direct <did> <text>",   "/import",        "/call",                "/answer", "/hangup",
    "/quit",      "/help"};

// The backslash is in the set itself, which is how a doubled one shrinks to one. A backslash
// before a character outside the set, as in a\xb, is kept by unshell.
constexpr std::string_view kShellSpecial = "?&=;:$'\"`!*()[]{}<>| \\";

// substr clamps its length, so a text shorter than the prefix simply compares unequal.
bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::string trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

json::Value fields(std::initializer_list<std::pair<std::string_view, json::Value>> members) {
  json::Value v = json::Value::MakeObject();
  for (const auto& [k, val] : members) v.Set(k, val);
  return v;
}

// A member of a result that may be null, as %v prints it, inside one line:
// a name or title with a line feed must not start a line of its own.
std::string memberText(const json::Value& result, std::string_view key) {
  // Without an object there is nothing to look up, and the answer reads the same as for a missing
  // member: the text of null.
  if (!result.IsObject()) return defaultText(json::Value());
  const json::Value* v = result.Find(key);
  return termclient::oneLine(defaultText(v != nullptr ? *v : json::Value()));
}

// One message whose texts may come from the node: made safe, then printed
// whole with its line end.
void say(const printer& out, std::string_view text) {
  // Line feeds survive terminalSafe, and profileGet relies on that for its two lines. A single
  // field from the node therefore has to pass memberText or oneLine before it comes here.
  out(termclient::terminalSafe(text) + "\n");
}

void labelled(const printer& out, std::string_view label, const Error& e) {
  say(out, std::string(label) + " " + e.text());
}

void profileCreate(std::string_view line, facade& f, const printer& out) {
  const std::string name = trimmed(line.substr(std::string_view("/profile ").size()));
  auto r = f.Do("profile.create", fields({{"name", name}}));
  if (!r.ok()) return labelled(out, "ошибка:", r.error());
  json::Value self;
  // Only an object becomes the facade's self. A self of another type is still printed, and without
  // one the default value prints as null.
  if (const json::Value* s = objectOf(*r, "self")) {
    self = *s;
    f.SetSelf(self);
  } else if (r->IsObject() && r->Find("self") != nullptr) {
    self = *r->Find("self");
  }
  std::string text;
  json::WriteOptions opts;
  opts.sort_keys = true;
  // Write's result tests true on failure; whatever it left in the text then gives way to "null".
  if (json::Write(self, &text, opts)) text = "null";
  say(out, "профиль: " + text);
}

void profileGet(facade& f, const printer& out) {
  auto r = f.Do("profile.get", json::Value::MakeObject());
  if (!r.ok()) return labelled(out, "ошибка:", r.error());
  // A null result and an object without a self object both end here as nullptr, which means that
  // no profile exists yet, not that the call failed.
  const json::Value* self = objectOf(*r, "self");
  if (self == nullptr) return say(out, "профиля нет — начни с /profile Имя");
  f.SetSelf(*self);
  say(out, Sprintf("  имя: %v\n  DID: %v", memberText(*self, "name"), memberText(*self, "id")));
}

void openChat(const std::string& id, facade& f, const printer& out) {
  // The Error tests true when it holds a failure. A chat that opens prints nothing here.
  if (Error e = f.OpenChatID(id)) labelled(out, "ошибка:", e);
}

// /open: an id the chat list does not hold is refused before anything is
// sent, and the chat open before stays open (the node would draw an empty
// timeline for it, and the next line would go there).
void openListed(const std::string& id, facade& f, const printer& out) {
  // The check needs the chat list. While that view has no state, the id goes on unchecked and the
  // node decides.
  if (auto state = f.StateOf("chats")) {
    bool listed = false;
    if (const json::Value* chats = termclient::listOf(*state, "chats")) {
      for (const json::Value& c : chats->array()) listed = listed || textOf(c, "id") == id;
    }
    if (!listed) {
      return say(out, Sprintf("чата %s нет в списке — посмотри /chats", termclient::oneLine(id)));
    }
  }
  openChat(id, f, out);
}

// Two steps: the node creates the chat, then the id from its answer is opened. A refused create
// returns before the second step, so the open chat stays as it was.
void chatCreate(std::string_view line, facade& f, const printer& out) {
  const std::string title = trimmed(line.substr(std::string_view("/create ").size()));
  auto r = f.Do("chat.create", fields({{"title", title}}));
  if (!r.ok()) return labelled(out, "ошибка:", r.error());
  openChat(textOf(objectOf(*r, "chat"), "id"), f, out);
}

void chatList(facade& f, const printer& out) {
  auto state = f.StateOf("chats");
  // No state at all is reported; a state whose list is empty or absent prints nothing.
  if (!state) return say(out, "(нет данных)");
  std::vector<std::string> lines;
  if (const json::Value* chats = termclient::listOf(*state, "chats")) {
    for (const json::Value& c : chats->array()) {
      if (!c.IsObject() || termclient::trueOf(c, "isSystem")) continue;
      lines.push_back(Sprintf("%v  %v%v", memberText(c, "id"), memberText(c, "title"),
                              termclient::chatExit(c)));
    }
  }
  // Lines begin with the id, so sorting them whole orders the chats by the bytes of their ids,
  // whatever order the node used.
  std::sort(lines.begin(), lines.end());
  std::string text;
  for (const std::string& l : lines) text += "  " + l + "\n";
  if (!text.empty()) out(termclient::terminalSafe(text));
}

void invite(bool confirmed, facade& f, const printer& out) {
  // The open chat's id is sent even when it is empty, unlike in callCommand, so that case is
  // answered by the facade.
  auto r = f.Do("invite.create", fields({{"chat", f.OpenChat()}, {"confirmed", confirmed}}));
  if (!r.ok()) {
    // The refusal is recognised by this word inside the error text, not by a code. It becomes a
    // hint to repeat the command with confirm, which sets the confirmed field.
    if (r.error().text().find("askBeforeKeySharing") != std::string::npos) {
      return say(out, "ключ чата уедет по ссылке: подтверди командой /invite confirm");
    }
    return labelled(out, "ошибка:", r.error());
  }
  say(out, "ссылка: " + memberText(*r, "url"));
}

void accountImport(std::string_view line, facade& f, const printer& out) {
  auto req = parseImport(line);
  // The parser's messages already begin with "ввоз:", so they are printed without a label.
  if (!req.ok()) return say(out, req.error().text());
  // The account file is JSON: its escapes must reach the node as written.
  auto file = resolveArg(req->file, /*unquote=*/false);
  if (!file.ok()) return labelled(out, "ввоз:", file.error());
  auto r = f.Do("account.import", fields({{"file", *file}, {"password", req->password}}));
  if (!r.ok()) return labelled(out, "ввоз не прошёл:", r.error());
  say(out, "учётка ввезена: " + termclient::oneLine(defaultText(*r)));
}

void knocks(facade& f, const printer& out) {
  // The watch has to come before AwaitView, since it is what asks for the view. The state may
  // still be absent afterwards, and knockLines then gets a null pointer and says so.
  f.Watch("knocks", json::Value::MakeObject());
  auto state = f.AwaitView("knocks");
  const std::string text = knockLines(state ? &*state : nullptr);
  if (!text.empty()) out(termclient::terminalSafe(text));
}

// The id is checked before the call, so "/accept" alone prints what is missing and sends nothing.
// On success the line names the chat from the answer.
void knockAccept(std::string_view line, facade& f, const printer& out) {
  auto id = parseKnockID(line, "/accept");
  if (!id.ok()) return say(out, id.error().text());
  auto r = f.Do("knock.accept", fields({{"id", *id}}));
  if (!r.ok()) return labelled(out, "согласие не прошло:", r.error());
  say(out, "разговор открыт: " + memberText(*r, "chat"));
}

void knockDecline(std::string_view line, facade& f, const printer& out) {
  auto id = parseKnockID(line, "/decline");
  if (!id.ok()) return say(out, id.error().text());
  auto r = f.Do("knock.decline", fields({{"id", *id}}));
  if (!r.ok()) return labelled(out, "отказ не прошёл:", r.error());
  // The id shown is the typed one; the node's answer is not read.
  say(out, "стук отклонён: " + *id);
}

void direct(std::string_view line, facade& f, const printer& out) {
  auto req = parseDirect(line);
  if (!req.ok()) return say(out, req.error().text());
  auto r = f.Do("knock.send",
                fields({{"to", req->to}, {"text", req->text}, {"confirmed", req->confirmed}}));
  if (!r.ok()) {
    // The same test as in invite, with the hint worded for /direct. Other refusals keep the node's
    // text behind a label.
    if (r.error().text().find("askBeforeKeySharing") != std::string::npos) {
      return say(out, "ключ чата уедет адресату: подтверди командой /direct confirm did:vox:… текст");
    }
    return labelled(out, "стук не ушёл:", r.error());
  }
  say(out, "стук ушёл, разговор: " + memberText(*r, "chat"));
}

// Shared by the call commands, which differ only in the name sent. Each needs an open chat;
// success prints nothing.
void callCommand(std::string_view command, facade& f, const printer& out) {
  const std::string chat = f.OpenChat();
  if (chat.empty()) return say(out, "сначала /open <id>");
  auto r = f.Do(command, fields({{"chat", chat}}));
  if (!r.ok()) labelled(out, "ошибка:", r.error());
}

void members(facade& f, const printer& out) {
  auto state = f.StateOf("members");
  if (!state) return say(out, "(нет данных)");
  std::string text;
  if (const json::Value* list = termclient::listOf(*state, "members")) {
    for (const json::Value& m : list->array()) {
      // Entries that are no objects are skipped, so one odd element does not cost the rest of the
      // list.
      if (!m.IsObject()) continue;
      text += Sprintf("  %v (%v)%s\n", memberText(m, "name"), memberText(m, "role"),
                      termclient::memberExit(m));
    }
  }
  if (!text.empty()) out(termclient::terminalSafe(text));
}

void outgoingText(std::string_view line, facade& f, const printer& out) {
  std::string text;
  // The doubled slash is tested before the single one, or escaped text would be taken for an
  // unknown command. Dropping one character turns "//текст" into "/текст".
  if (startsWith(line, "//")) {
    text = std::string(line.substr(1));
  } else if (!startsWith(line, "/")) {
    text = std::string(line);
  } else {
    // Only the first word is quoted back: "/nope x" is reported as /nope. With no space in the
    // line, npos makes substr take all of it.
    const size_t end = line.find_first_of(" \t\r\n\v\f");
    const std::string word(line.substr(0, end));
    return say(out, Sprintf("неизвестная команда %s — в чат не ушла. %s", word, commandsHelp()));
  }
  const std::string chat = f.OpenChat();
  if (chat.empty()) return say(out, "сначала /open <id>, либо /create");
  auto r = f.Do("send", fields({{"chat", chat}, {"text", text}}));
  if (!r.ok()) labelled(out, "ошибка:", r.error());
}

}  // namespace

std::string commandsHelp() {
  std::string out = "Команды: ";
  for (size_t i = 0; i < std::size(kCommands); ++i) {
    if (i > 0) out += ", ";
    out += kCommands[i];
  }
  return out + ". Текст со слэшем в начале — удвоенным слэшем: //текст";
}

std::string unshell(std::string_view text) {
  std::string_view s = TrimSpace(text);
  // The size test keeps a lone quote from counting as both ends of a pair. The quotes must be of
  // the same kind.
  if (s.size() >= 2 && ((s.front() == '"' && s.back() == '"') ||
                        (s.front() == '\'' && s.back() == '\''))) {
    s = s.substr(1, s.size() - 2);
  }
  if (s.find('\\') == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Only the backslash is dropped; the next character gets its own turn in the loop. In a\\b the
    // first backslash goes and the second stays, as b is not special. A backslash at the very end
    // has no successor and is kept.
    if (s[i] == '\\' && i + 1 < s.size() && kShellSpecial.find(s[i + 1]) != std::string_view::npos) {
      continue;
    }
    out += s[i];
  }
  return out;
}

Result<std::string> resolveArg(std::string_view text, bool unquote) {
  // The at sign is looked for before any unquoting, so a quoted "@path" stays text.
  if (!startsWith(text, "@")) return unquote ? unshell(text) : std::string(text);
  const std::string path = trimmed(text.substr(1));
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // The stream does not promise to set errno, so a zero gets a plain text instead of strerror's.
    return Errorf("не читается %s: %w", path, Error::New(errno != 0 ? std::strerror(errno)
                                                                   : "не открывается"));
  }
  std::string content;
  char buf[65536];
  // The last, short read sets the fail state but still delivers bytes; gcount keeps that piece
  // from being lost. The next read then yields zero and ends the loop.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    content.append(buf, static_cast<size_t>(in.gcount()));
    // Checked after each piece, so at most one buffer beyond the limit is held before giving up. A
    // file of exactly the limit passes.
    if (content.size() > kArgFileLimit) {
      return Errorf("не читается %s: %w", path,
                    Error::New(Sprintf("больше %d МиБ", static_cast<int64_t>(kArgFileLimit >> 20))));
    }
  }
  if (in.bad()) return Errorf("не читается %s: %w", path, Error::New("ошибка чтения"));
  const std::string body = trimmed(content);
  if (body.empty()) return Errorf("файл %s пуст", path);
  return unquote ? unshell(body) : body;
}

bool looksTruncatedInvite(std::string_view link) {
  // Both signs are required: a long link with the parameter passes, and so does a link of 959
  // bytes without it.
  return link.find("it=") == std::string_view::npos && link.size() > 959;
}

Result<directRequest> parseDirect(std::string_view line) {
  std::string_view rest = TrimSpace(line);
  if (rest.size() >= 7 && startsWith(rest, "/direct")) rest = TrimSpace(rest.substr(7));
  directRequest r;
  // The word counts only when a space or the end follows, so "confirmed" would be read as the
  // addressee. The size comparison comes first and keeps rest[7] inside the view.
  if (rest.size() >= 7 && startsWith(rest, "confirm") && (rest.size() == 7 || rest[7] == ' ')) {
    r.confirmed = true;
    rest = TrimSpace(rest.substr(7));
  }
  if (rest.empty()) return Error::New("стук: нужен адресат (did:vox:…) — кому писать");
  // The first space ends the addressee and the remainder is the text with its inner spaces.
  // "did:vox:b привет тебе" gives the text "привет тебе"; without a space the text stays empty,
  // which is allowed.
  const size_t sp = rest.find(' ');
  r.to = trimmed(rest.substr(0, sp));
  if (sp != std::string_view::npos) r.text = trimmed(rest.substr(sp + 1));
  if (!startsWith(r.to, "did:vox:")) {
    return Errorf("стук: %q не похож на адресата — он начинается с %s", r.to, "did:vox:");
  }
  return r;
}

Result<importRequest> parseImport(std::string_view line) {
  std::string_view rest = TrimSpace(line);
  if (rest.size() >= 7 && startsWith(rest, "/import")) rest = TrimSpace(rest.substr(7));
  if (rest.empty()) return Error::New("ввоз: нужен файл копии (@путь) и пароль к нему");
  // The first space separates the two, so the password may contain spaces and the file argument
  // may not.
  const size_t sp = rest.find(' ');
  importRequest r;
  r.file = trimmed(rest.substr(0, sp));
  if (sp != std::string_view::npos) r.password = trimmed(rest.substr(sp + 1));
  if (r.password.empty()) return Error::New("ввоз: нужен пароль копии — тот, которым её собирали");
  return r;
}

Result<std::string> parseKnockID(std::string_view line, std::string_view prefix) {
  if (startsWith(line, prefix)) line = line.substr(prefix.size());
  const std::string id = trimmed(line);
  if (id.empty()) return Errorf("%s: нужен стук (id) — посмотри их командой /knocks", prefix);
  // Rejected rather than cut to the first word, so "k7 k8" never acts on k7 alone.
  if (id.find_first_of(" \t") != std::string::npos) {
    return Errorf("%s: лишние слова после id — стук называется одним словом", prefix);
  }
  return id;
}

// Returns finished lines with their line ends, but not yet terminal-safe: the caller has to do
// that, as knocks does. The result is empty when the list holds no objects.
std::string knockLines(const json::Value* state) {
  if (state == nullptr) return "стуки ещё не пришли от узла\n";
  const json::Value* list = termclient::listOf(*state, "knocks");
  if (list == nullptr || list->size() == 0) return "стуков нет\n";
  std::string out;
  for (const json::Value& k : list->array()) {
    if (!k.IsObject()) continue;
    const json::Value* from = objectOf(k, "from");
    std::string sender = textOf(from, "name");
    // A sender without a name is shown by id; without a "from" object both are empty and the line
    // ends after "от".
    if (sender.empty()) sender = textOf(from, "id");
    out += "  " + termclient::oneLine(textOf(k, "id")) + " от " + termclient::oneLine(sender);
    if (const std::string text = textOf(k, "text"); !text.empty()) {
      // The message may span lines, so it is indented instead of folded into one like the other
      // fields.
      out += ": " + termclient::indentedLines(text);
    }
    if (const std::string chat = textOf(k, "chatName"); !chat.empty()) {
      out += " (разговор «" + termclient::oneLine(chat) + "»)";
    }
    out += "\n";
  }
  return out;
}

void join(std::string_view arg, facade& f, const printer& out) {
  auto link = resolveArg(arg);
  if (!link.ok()) return labelled(out, "ошибка:", link.error());
  // Checked on the resolved link, so one read from a file is measured by its content and not by
  // the length of its path. Nothing is sent for a cut link.
  if (looksTruncatedInvite(*link)) {
    std::string text = Sprintf("  ссылка обрезана: %d символов и нет параметра it (токен приглашения)\n",
                               static_cast<int64_t>(link->size()));
    if (link->size() == 1024) {
      text +=
          "  ровно 1024 символа — след старой обрезки терминалом:\n"
          "  в буфере обмена лежит уже покалеченная ссылка, скопируй её заново\n"
          "  из веб-клиента (кнопка копирования у приглашения)\n";
    } else {
      text += "  скопируй её целиком — без токена узел вступить не сможет\n";
    }
    return out(text);
  }
  auto r = f.Do("chat.join", fields({{"invite", *link}}));
  if (!r.ok()) return labelled(out, "ошибка:", r.error());
  const json::Value* chat = objectOf(*r, "chat");
  // An answer without a chat object leaves no id to open, so the chat open before stays.
  if (chat == nullptr) return say(out, "ошибка: узел не вернул чат");
  openChat(textOf(chat, "id"), f, out);
}

// The order of the tests matters where one matches part of another: exact words stand before their
// prefixes, and the fallback is last. Commands tested with a trailing space do not match when
// typed bare, so "/open" alone reaches outgoingText and is refused with the help.
next dispatch(std::string_view line, facade& f, const printer& out) {
  if (line == "/quit") return next::kQuit;
  if (startsWith(line, "/profile ")) {
    profileCreate(line, f, out);
  } else if (line == "/me") {
    profileGet(f, out);
  } else if (startsWith(line, "/create ")) {
    chatCreate(line, f, out);
  } else if (startsWith(line, "/join ")) {
    join(TrimSpace(line.substr(6)), f, out);
  } else if (line == "/join") {
    out("  /join <ссылка>, вставляй её прямо в строку: длина не ограничена\n"
        "  /join @файл — если ссылка лежит в файле\n");
  } else if (line == "/chats") {
    chatList(f, out);
  } else if (startsWith(line, "/open ")) {
    openListed(trimmed(line.substr(6)), f, out);
  } else if (line == "/invite" || line == "/invite confirm") {
    invite(line == "/invite confirm", f, out);
  } else if (startsWith(line, "/import")) {
    accountImport(line, f, out);
  } else if (line == "/knocks") {
    knocks(f, out);
  } else if (startsWith(line, "/accept")) {
    knockAccept(line, f, out);
  } else if (line == "/decline") {
    // Bare /decline turns down the call in the open chat; with an id it turns down a knock. The
    // exact match must stay ahead of the prefix test, which would otherwise take both.
    callCommand("call.decline", f, out);
  } else if (startsWith(line, "/decline")) {
    knockDecline(line, f, out);
  } else if (startsWith(line, "/direct")) {
    direct(line, f, out);
  } else if (line == "/call") {
    callCommand("call.start", f, out);
  } else if (line == "/answer") {
    callCommand("call.accept", f, out);
  } else if (line == "/hangup") {
    callCommand("call.leave", f, out);
  } else if (line == "/help") {
    out(commandsHelp() + "\n");
  } else if (line == "/members") {
    members(f, out);
  } else {
    outgoingText(line, f, out);
  }
  return next::kGoOn;
}

}  // namespace vox::tui
