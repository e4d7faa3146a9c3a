/*
 * Keeps the state of the chat screen and turns keys, sizes, node events and command results into
 * changes of it. Update receives each message and returns commands: closures that talk to the node
 * elsewhere and whose outcome comes back to Update as a cmdResultMsg. Opening a chat empties the
 * rows and watches its timeline and members; the pushed states then fill them through applyView,
 * and a timeline push may also send a read mark. The overlay, while open, takes the keys before
 * the panels do.
 */
#include "model.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "agentclient/session.h"
#include "base/format.h"
#include "base/utf8.h"
#include "termclient/fields.h"
#include "termclient/names.h"
#include "termclient/spoken.h"

namespace vox::chat {

namespace {

using termclient::listOf;
using termclient::objectOf;
using termclient::textOf;
using termclient::trueOf;

constexpr std::string_view kStartStatus = "Tab — переход между панелями, /help — команды";

json::Value fieldsOf(std::initializer_list<std::pair<std::string_view, json::Value>> kv) {
  json::Value o = json::Value::MakeObject();
  for (const auto& [k, v] : kv) o.Set(k, v);
  return o;
}

// The integer part of a number member; none when it is absent or no
// number.
std::optional<int64_t> integerOf(const json::Value& obj, std::string_view key) {
  const json::Value* v = obj.Find(key);
  if (v == nullptr || !v->IsNumber()) return std::nullopt;
  // Tried first so that large integers are not rounded by going through a double.
  if (auto i = v->AsInt64()) return *i;
  const double d = v->AsDouble().value_or(NAN);
  // Casting a double outside the int64 range is undefined; 9.2e18 lies just below 2^63. A value of
  // 1.9 gives 1, and -1.9 gives -1.
  if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return std::nullopt;
  return static_cast<int64_t>(std::trunc(d));
}

// A non-object and a missing member both read as null, so callers need no check of their own.
json::Value memberOr(const json::Value& obj, std::string_view key) {
  const json::Value* v = obj.IsObject() ? obj.Find(key) : nullptr;
  return v != nullptr ? *v : json::Value();
}

// The commands and keys, packed into lines of the overlay's width so that
// the whole of it fits even the smallest screen.
constexpr std::string_view kHelpCommands[] = {
    "/create Название", "/join ссылка", "/invite", "/pin", "/me", "/profile Имя", "/lang ru", "/quit"};
constexpr std::string_view kHelpKeys[] = {
    "Tab — панели",           "j/k ↑/↓ — строки",        "Enter — открыть/отправить",
    "PgUp/PgDn — страницы",   "Home/End — начало/конец", "Ctrl+F, f — весь текст",
    "Ctrl+C — выход"};

// Joins items with " · " until the next one would pass lineWidth. At width 40, "/create Название"
// (16) and "/join ссылка" (12) make 31 with the separator; "/invite" would make 41 and starts a
// new line. An item wider than the line gets a line to itself.
template <size_t N>
void pack(const std::string_view (&items)[N], size_t lineWidth, std::string* out) {
  std::string cur;
  for (std::string_view item : items) {
    // The 3 is the separator's length in runes; bytes would count Cyrillic letters twice.
    if (!cur.empty() && RuneCount(cur) + 3 + RuneCount(item) > lineWidth) {
      *out += (out->empty() ? "" : "\n") + cur;
      cur.clear();
    }
    cur += (cur.empty() ? "" : " · ") + std::string(item);
  }
  if (!cur.empty()) *out += (out->empty() ? "" : "\n") + cur;
}

std::string helpBody(int lineWidth) {
  std::string out;
  // The floor of 1 keeps a negative width from becoming a huge size_t.
  pack(kHelpCommands, static_cast<size_t>(std::max(lineWidth, 1)), &out);
  // The text is no longer empty here, so the keys begin on a line of their own.
  pack(kHelpKeys, static_cast<size_t>(std::max(lineWidth, 1)), &out);
  return out;
}

std::string selfStatus(const json::Value& self) {
  return Sprintf("%v · %v", agentclient::defaultText(memberOr(self, "name")),
                 agentclient::defaultText(memberOr(self, "id")));
}

}  // namespace

std::string shownText(std::string_view text) {
  const size_t n = RuneCount(text);
  if (n <= kRowTextLimit) return std::string(text);
  // Cut by runes, so no UTF-8 sequence is split. A text five runes over the limit ends with " …
  // (ещё 5 симв.)".
  std::string out(CutRunes(text, kRowTextLimit));
  return out + Sprintf(" … (ещё %d симв.)", static_cast<int64_t>(n - kRowTextLimit));
}

std::string profileBody(const json::Value& self) {
  const std::string name = agentclient::defaultText(memberOr(self, "name"));
  const std::string id = agentclient::defaultText(memberOr(self, "id"));
  const std::string lang = textOf(self, "lang");
  if (!lang.empty()) return Sprintf("%v · %s\n%v", name, lang, id);
  return Sprintf("%v\n%v", name, id);
}

model::model(std::shared_ptr<facade> n, std::shared_ptr<clipboardWriter> clip)
    : node(std::move(n)), status(kStartStatus), clipboard(std::move(clip)) {
  input.focus();
}

// Do blocks until the answer or its time limit, so the call is wrapped in a closure instead of
// being made here. The closure owns its name and fields and shares the node, so it never touches
// the model from another thread.
command model::doCmd(std::string name, json::Value fields) const {
  return [n = node, name = std::move(name), fields = std::move(fields)]() -> std::optional<msg> {
    auto r = n->Do(name, fields);
    // The name travels back with the result, because outcome() chooses its branch by it.
    cmdResultMsg out{name, json::Value(), Error()};
    if (r.ok()) {
      out.result = std::move(*r);
    } else {
      out.err = r.error();
    }
    return out;
  };
}

command model::watchCmd(std::string view, json::Value fields) const {
  return [n = node, view = std::move(view), fields = std::move(fields)]() -> std::optional<msg> {
    // Success returns no message, since the state arrives later as a viewMsg. A failure is named
    // like "watch:timeline", which outcome() shows as a plain error.
    if (Error e = n->Watch(view, fields)) return cmdResultMsg{"watch:" + view, json::Value(), e};
    return std::nullopt;
  };
}

// Both are marked "auto", replacing the "user" origin the link would set. The profile.get answer
// also opens the profile overlay, or asks for a profile when there is none.
commands model::Init() {
  return {watchCmd("chats", fieldsOf({{"origin", "auto"}})),
          doCmd("profile.get", fieldsOf({{"origin", "auto"}}))};
}

commands model::Update(const msg& m) {
  if (const auto* d = std::get_if<disconnectedMsg>(&m)) {
    (void)d;
    status = kLostLink;
    quit();
    return {};
  }
  if (const auto* v = std::get_if<viewMsg>(&m)) {
    applyView(*v);
    // Only a timeline push can bring a new last row, so the read mark is considered here.
    if (v->view == "timeline") return markRead();
    return {};
  }
  if (const auto* k = std::get_if<key>(&m)) return onKey(*k);
  if (const auto* s = std::get_if<sizeMsg>(&m)) {
    width = s->width;
    height = s->height;
    input.setWidth(timelineWidth(width) - 4);
    return {};
  }
  if (const auto* r = std::get_if<cmdResultMsg>(&m)) return outcome(*r);
  input.blink();
  return {};
}

void model::quit() { quitting = true; }

void model::setFocus(panel p) {
  // Change focus through this method, so that the field's own focus state stays in step with the
  // panel.
  focus = p;
  if (focus == panel::kInput) {
    input.focus();
  } else {
    input.blur();
  }
}

// The order of the checks is the priority: an open overlay, a paste, the full text, moving between
// panels, and last the focused panel.
commands model::onKey(const key& k) {
  using K = key::kind;
  if (over) return overlayKey(k);
  if (k.k == K::kPaste) {
    // Pasted text is text wherever the focus was: it goes into the field
    // and waits there for Enter, never moving the focus or a cursor first.
    setFocus(panel::kInput);
    input.handle(k);
    return {};
  }
  const std::string name = k.name();
  // In the input field a plain "f" is a letter to type, so only Ctrl+F works there.
  if (k.k == K::kCtrlF || (name == "f" && focus != panel::kInput)) {
    showFullText();
    return {};
  }
  if (k.k == K::kShiftTab) {
    // Adding 2 modulo 3 steps back one panel without going negative: 0 becomes 2, and 2 becomes 1.
    // It relies on the panels being numbered 0 to 2.
    setFocus(static_cast<panel>((static_cast<int>(focus) + 2) % 3));
    return {};
  }
  if (k.k == K::kCtrlC) {
    quit();
    return {};
  }
  if (k.k == K::kTab) {
    setFocus(static_cast<panel>((static_cast<int>(focus) + 1) % 3));
    return {};
  }
  switch (focus) {
    case panel::kChats:
      if (name == "j" || name == "down") {
        // Written as a sum because size() - 1 would wrap around on an empty list.
        if (chatCursor + 1 < chats.size()) ++chatCursor;
      } else if (name == "k" || name == "up") {
        if (chatCursor > 0) --chatCursor;
      } else if (name == "enter") {
        return openCursorChat();
      }
      return {};
    case panel::kTimeline:
      return timelineKey(k);
    case panel::kInput:
      if (k.k == K::kEnter) return submit();
      input.handle(k);
      return {};
  }
  return {};
}

// Handles keys while the overlay is open; those it does not know are swallowed and never reach the
// panels below.
commands model::overlayKey(const key& k) {
  using K = key::kind;
  const std::string name = k.name();
  if (k.k == K::kCtrlC) {
    quit();
  } else if (k.k == K::kEnter || k.k == K::kEsc || name == "q") {
    over.reset();
  } else if (name == "r" || name == "к") {
    // The second name is the Cyrillic letter on the same key in the Russian layout, so the
    // shortcut works without switching; the copy key below does the same.
    over->raw = !over->raw;
  } else if (name == "k" || name == "up" || name == "j" || name == "down" || name == "pgup" ||
             name == "pgdown" || name == "home" || name == "end") {
    const int page = std::max(height - 6, 1);
    int& s = over->scroll;
    // The offset counts up from the end of the text, so moving up adds to it and 0 is the bottom.
    if (name == "k" || name == "up") s += 1;
    if (name == "j" || name == "down") s -= 1;
    if (name == "pgup") s += page;
    if (name == "pgdown") s -= page;
    // Stands for "past the top" and is cut back by the drawing below; half the maximum leaves room
    // for additions without overflow.
    if (name == "home") s = std::numeric_limits<int>::max() / 2;
    if (name == "end") s = 0;
    s = std::max(s, 0);
    // Drawn once to keep it within the text, so a key past either end
    // moves nothing and the next one moves at once.
    (void)renderOverlay();
  } else if (name == "c" || name == "y" || name == "с") {
    // A failed copy leaves the overlay open, so the text is still there to select or try again.
    if (Error e = clipboard->write(over->body)) {
      status = "не скопировалось: " + e.text();
    } else {
      // Built before the reset, which destroys the title.
      status = over->title + " скопирован в буфер обмена";
      over.reset();
    }
  }
  return {};
}

// Scroll is the distance up from the newest rows: "end" is 0 and "home" the largest offset.
commands model::timelineKey(const key& k) {
  const std::string name = k.name();
  const int page = timelineHeight(height);
  const int most = maxScroll();
  int next = scroll;
  if (name == "k" || name == "up") {
    next = scroll + 1;
  } else if (name == "j" || name == "down") {
    next = scroll - 1;
  } else if (name == "pgup") {
    next = scroll + page;
  } else if (name == "pgdown") {
    next = scroll - page;
  } else if (name == "home") {
    next = most;
  } else if (name == "end") {
    next = 0;
  } else {
    // An unknown key leaves before the clamp, so it cannot move the view.
    return {};
  }
  // std::clamp requires most to be at least 0.
  scroll = std::clamp(next, 0, most);
  return {};
}

commands model::openCursorChat() {
  // Also covers the empty list, where the cursor stays at 0.
  if (chatCursor >= chats.size()) return {};
  const chatItem& c = chats[chatCursor];
  setFocus(panel::kInput);
  // c refers into chats, which openChatWatches must therefore leave unchanged while it copies the
  // id and title.
  return openChatWatches(c.id, c.title);
}

commands model::openChatWatches(const std::string& id, const std::string& title) {
  openChat = id;
  openTitle = title;
  // Cleared at once, so the previous chat's rows and members are not shown under the new title
  // while its states are on their way.
  messages.clear();
  members = json::Value();
  scroll = 0;
  return {watchCmd("timeline", fieldsOf({{"chat", id}, {"limit", kTimelineLimit}})),
          watchCmd("members", fieldsOf({{"chat", id}}))};
}

commands model::submit() {
  // Trimmed first, so leading spaces do not turn a command into a message, and a line of only
  // spaces sends nothing.
  const std::string line(TrimSpace(input.value()));
  if (line.empty()) return {};
  input.reset();
  if (line[0] == '/') return slash(line);
  if (openChat.empty()) {
    status = "сначала выбери чат в списке слева (Tab, затем Enter)";
    return {};
  }
  return {doCmd("send", fieldsOf({{"chat", openChat}, {"text", line}}))};
}

commands model::slash(std::string_view line) {
  const size_t sp = line.find(' ');
  // Without a space, sp is npos and the whole line is the word. "/create Мой чат" gives "/create"
  // and "Мой чат", so the argument may contain spaces.
  const std::string word(line.substr(0, sp));
  const std::string arg(sp == std::string_view::npos ? "" : TrimSpace(line.substr(sp + 1)));
  if (word == "/me") return {doCmd("profile.get", json::Value::MakeObject())};
  if (word == "/pin") {
    if (openChat.empty()) {
      status = "закрепляется открытый чат — выбери его в списке слева";
      return {};
    }
    // Taken from the latest chats state; an open chat that is not in the list counts as unpinned,
    // so the command pins it.
    bool pinned = false;
    for (const chatItem& c : chats) {
      if (c.id == openChat) pinned = c.pinned;
    }
    return {doCmd("chat.pin", fieldsOf({{"chat", openChat}, {"pinned", !pinned}}))};
  }
  if (word == "/lang") {
    if (arg.empty()) {
      status = "язык не задан: /lang ru (тег BCP 47)";
      return {};
    }
    return {doCmd("profile.lang", fieldsOf({{"lang", arg}}))};
  }
  if (word == "/quit") {
    quit();
    return {};
  }
  if (word == "/help") {
    status = "/create Название · /join ссылка · /invite · /pin · /me · /lang ru · /quit · Tab — панели";
    // A width of 80 gives 72 - 4 = 68 columns for the text; 120 is held to 96 - 4 = 92, and 20 is
    // raised to 24 - 4 = 20.
    over = overlay{"Команды и клавиши", helpBody(std::clamp(width - 8, 24, 96) - 4), "Esc — закрыть",
                   false};
    return {};
  }
  if (word == "/join") {
    if (arg.empty()) {
      status = "нужна ссылка: /join https://...";
      return {};
    }
    return {doCmd("chat.join", fieldsOf({{"invite", arg}}))};
  }
  if (word == "/create") {
    if (arg.empty()) {
      status = "название не задано: /create Название";
      return {};
    }
    return {doCmd("chat.create", fieldsOf({{"title", arg}}))};
  }
  if (word == "/invite") {
    if (openChat.empty()) {
      status = "приглашение создаётся для открытого чата";
      return {};
    }
    // Only the exact word "confirm" sets the flag; a plain /invite may be refused, and outcome()
    // then tells the user to repeat it with that word.
    return {doCmd("invite.create", fieldsOf({{"chat", openChat}, {"confirmed", arg == "confirm"}}))};
  }
  if (word == "/profile") {
    if (arg.empty()) {
      status = "имя не задано: /profile Имя";
      return {};
    }
    return {doCmd("profile.create", fieldsOf({{"name", arg}}))};
  }
  status = "неизвестная команда " + word + " — /help покажет список";
  return {};
}

// Errors of any command end in the status line. A success is told apart by the command's name, and
// one without a branch here, such as "send", changes nothing.
commands model::outcome(const cmdResultMsg& r) {
  if (r.err) {
    if (r.cmd == "invite.create" && r.err.text().find("askBeforeKeySharing") != std::string::npos) {
      status = "ключ чата уедет по ссылке: подтверди командой /invite confirm";
    } else {
      status = "ошибка: " + r.err.text();
    }
    return {};
  }
  if (r.cmd == "chat.join" || r.cmd == "chat.create") {
    const json::Value* chat = objectOf(r.result, "chat");
    if (chat == nullptr) return {};
    const std::string title = textOf(chat, "title");
    status = "открыт чат " + title;
    // The new chat opens straight from the answer, without waiting for it to appear in the chats
    // view.
    return openChatWatches(textOf(chat, "id"), title);
  }
  if (r.cmd == "profile.get" || r.cmd == "profile.create") {
    const json::Value* self = objectOf(r.result, "self");
    if (self == nullptr) {
      status = "профиля нет — создай командой /profile Имя";
      return {};
    }
    status = selfStatus(*self);
    // Creating a profile changes only the status line; asking for it also opens the overlay.
    if (r.cmd == "profile.get") over = overlay{"Профиль", profileBody(*self), "", false};
    return {};
  }
  if (r.cmd == "profile.lang") {
    if (const json::Value* self = objectOf(r.result, "self")) {
      status = Sprintf("язык профиля: %v", agentclient::defaultText(memberOr(*self, "lang")));
    }
    return {};
  }
  if (r.cmd == "invite.create") {
    over = overlay{"Приглашение", textOf(r.result, "url"), "", false};
    status = "ссылка-приглашение открыта в окне";
  }
  return {};
}

void model::setTails() {
  termclient::nameBook book;
  book.noteMembers(&members);
  // The book hears the members and every author before the first tail is asked for, so each tail
  // is chosen with all names known.
  for (const message& m : messages) book.note(m.authorID, m.author);
  for (message& m : messages) {
    std::string tail = m.kind == "call" || m.kind == "system" ? "" : book.tailFor(m.authorID, m.author);
    if (tail != m.tail) {
      m.tail = std::move(tail);
      m.wrappedWidth = -1;  // the row's lines are made again
    }
  }
}

void model::applyView(const viewMsg& v) {
  // A view without a state reads as null, which empties the list or the members instead of keeping
  // old ones.
  static const json::Value kNone;
  const json::Value& state = v.state ? *v.state : kNone;
  if (v.view == "members") {
    members = state;
    setTails();
    return;
  }
  if (v.view == "chats") {
    std::vector<chatItem> next;
    if (const json::Value* rows = listOf(state, "chats")) {
      for (const json::Value& row : rows->array()) {
        // Checked against the rows kept, so skipped system and left chats do not use up places.
        if (next.size() == kMaxChatRows) break;
        if (!row.IsObject()) continue;
        if (trueOf(row, "isSystem") || !textOf(row, "leftAt").empty()) continue;
        chatItem c;
        c.id = textOf(row, "id");
        c.title = textOf(row, "title");
        if (c.title.empty()) c.title = c.id;
        c.preview = textOf(objectOf(row, "last"), "text");
        c.unread = integerOf(row, "unread").value_or(0);
        c.pinned = trueOf(row, "pinned");
        next.push_back(std::move(c));
      }
    }
    chats = std::move(next);
    // The cursor keeps its index, not its chat; after a shorter list it moves to the last row, or
    // to 0 when none is left.
    if (chatCursor >= chats.size()) chatCursor = chats.empty() ? 0 : chats.size() - 1;
    return;
  }
  if (v.view == "timeline") {
    std::vector<message> next;
    if (const json::Value* rows = listOf(state, "messages")) {
      const auto& all = rows->array();
      size_t objects = 0;
      // Only objects become rows, so they are counted first. With three over the limit the first
      // three objects are skipped, which keeps the end of the list.
      for (const json::Value& row : all) objects += row.IsObject() ? 1 : 0;
      size_t skip = objects > kMaxTimelineRows ? objects - kMaxTimelineRows : 0;
      for (const json::Value& row : all) {
        if (!row.IsObject()) continue;
        if (skip > 0) {
          --skip;
          continue;
        }
        message m;
        if (const json::Value* kind = row.Find("kind"); kind != nullptr && kind->IsString()) {
          m.kind = kind->str();
        }
        m.text = textOf(row, "text");
        // Calls and system rows show a phrase made from the whole row in place of its "text".
        if (m.kind == "system" || m.kind == "call") m.text = termclient::spoken(row);
        m.status = textOf(row, "status");
        // The position falls back to "ts" and then to 0, which markRead() takes as no position.
        m.pos = integerOf(row, "pos").value_or(integerOf(row, "ts").value_or(0));
        m.id = textOf(row, "id");
        m.author = textOf(objectOf(row, "author"), "name");
        m.authorID = textOf(objectOf(row, "author"), "id");
        if (const json::Value* call = objectOf(row, "call")) m.missed = trueOf(*call, "missed");
        next.push_back(std::move(m));
      }
    }
    // Unchanged rows keep their wrapped lines, found by the row's id: two
    // rows may share a position (a member can send the same time twice).
    // Each old row hands its lines on once, so a repeated id cannot leave
    // a row with lines already moved away.
    messages.swap(next);
    // setTails works on the member list, so the new rows are swapped in for it and out again. It
    // must run before wrapped lines are handed over: a fresh row's tail is empty, and setting one
    // resets wrappedWidth to -1.
    setTails();
    messages.swap(next);
    // The keys point into the ids of the old rows, so messages may be replaced only after the
    // map's last use.
    std::map<std::string_view, const message*> before;
    for (const message& m : messages) {
      // Rows without an id cannot be matched and are wrapped anew; of old rows with the same id,
      // the first is kept.
      if (!m.id.empty()) before.emplace(m.id, &m);
    }
    for (message& m : next) {
      auto it = before.find(m.id);
      if (it == before.end()) continue;
      if (it->second->sameRow(m)) {
        m.wrappedWidth = it->second->wrappedWidth;
        m.wrapped = std::move(it->second->wrapped);
      }
      before.erase(it);
    }
    messages = std::move(next);
  }
}

commands model::markRead() {
  if (openChat.empty() || messages.empty()) return {};
  const int64_t pos = messages.back().pos;
  auto it = readSent.find(openChat);
  // Only a position beyond the last one sent for this chat counts: after 7, another push ending at
  // 7 sends nothing, and one ending at 9 sends "until" 9.
  if (pos == 0 || pos <= (it == readSent.end() ? 0 : it->second)) return {};
  // Noted when the command is made, so another push before the answer does not repeat it.
  readSent[openChat] = pos;
  return {doCmd("chat.read", fieldsOf({{"chat", openChat}, {"until", pos}, {"origin", "auto"}}))};
}

void model::showFullText() {
  if (messages.empty()) {
    status = "в этом чате пока нечего показывать";
    return;
  }
  std::string body;
  // The floor of 20 columns also serves a width that is still zero or very small.
  for (const std::string& l : timelinePlainLines(std::max(width - 1, 20))) {
    if (!body.empty()) body += '\n';
    body += l;
  }
  over = overlay{openTitle.empty() ? "Лента" : openTitle, std::move(body),
                 "выделяй мышью · c — скопировать всё · r — рамка · Esc — закрыть", true};
}

}  // namespace vox::chat
