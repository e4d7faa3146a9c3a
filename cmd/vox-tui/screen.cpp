#include "screen.h"

#include "base/utf8.h"
#include "termclient/fields.h"
#include "termclient/lines.h"
#include "termclient/names.h"
#include "termclient/terminal_safe.h"
#include "termclient/wrap.h"

namespace vox::tui {

namespace {

uint64_t digestOf(std::string_view s) { return std::hash<std::string_view>()(s); }

// Ids longer than this are kept by their digest: a member's megabyte id
// must not be held 65536 times.
constexpr size_t kLongKey = 128;

// The line without its status part, which changes as a message travels.
std::string_view withoutStatus(const json::Value& message, std::string_view line) {
  const std::string status = termclient::oneLine(termclient::textOf(message, "status"));
  if (status.empty()) return line;
  const size_t part = status.size() + 3;  // " [" status "]"
  return line.size() >= part ? line.substr(0, line.size() - part) : line;
}

// Drops the last code point of s.
void dropLast(std::string* s) {
  while (!s->empty()) {
    const unsigned char c = static_cast<unsigned char>(s->back());
    s->pop_back();
    if ((c & 0xC0) != 0x80) return;
  }
}

}  // namespace

shownLines::seen shownLines::note(std::string key, uint64_t digest) {
  auto [it, fresh] = keys_.try_emplace(std::move(key), digest);
  if (!fresh) {
    if (it->second == digest) return seen::kSame;
    it->second = digest;
    return seen::kChanged;
  }
  order_.push_back(it);
  if (order_.size() > limit_) {
    keys_.erase(order_.front());
    order_.pop_front();
  }
  return seen::kNew;
}

std::string rowKey(const json::Value& message, std::string_view line) {
  const std::string id = termclient::textOf(message, "id");
  if (id.empty()) return "строка:" + std::to_string(digestOf(line));
  if (id.size() > kLongKey) return "id:" + std::to_string(digestOf(id));
  return id;
}

namespace {

// Who shows which name in the chat: its members and the rows' authors.
termclient::nameBook namesOf(const json::Value* members, const json::Value* messages) {
  termclient::nameBook book;
  book.noteMembers(members);
  book.noteRows(messages);
  return book;
}

}  // namespace

std::vector<std::string> newTimelineLines(const json::Value* timeline, shownLines* shown,
                                          const json::Value* members) {
  std::vector<std::string> out;
  if (timeline == nullptr) return out;
  const json::Value* messages = termclient::listOf(*timeline, "messages");
  if (messages == nullptr) return out;
  const termclient::nameBook names = namesOf(members, messages);
  for (const json::Value& m : messages->array()) {
    if (!m.IsObject()) continue;
    std::string line = termclient::timelineLine(m, &names);
    if (shown->add(rowKey(m, line))) out.push_back(std::move(line));
  }
  return out;
}

std::string chatLog::update(const std::string& chat, const std::string& title,
                            const std::string& callLine, const json::Value& timeline,
                            const json::Value* members, bool marked) {
  std::string out;
  auto own = [marked](std::string_view s) {
    return marked ? termclient::ownPart(s) : std::string(s);
  };
  auto header = [&] {
    title_ = title;
    // Bounded and with no runs of blanks: the marked header cannot be
    // padded so that a narrowed terminal starts a row with a word of it.
    const std::string name = title.empty() || title == chat
                                 ? termclient::headName(chat)
                                 : termclient::headName(title) + " · " + termclient::headName(chat);
    // The header is the client's own line: marked like the authors.
    const std::string line = "=== чат " + name + " ===";
    return (marked ? termclient::ownPart(line) : line) + "\n";
  };
  if (!opened_ || chat != chat_) {
    opened_ = true;
    chat_ = chat;
    callLine_.clear();
    rows_ = shownLines();
    out += header();
  } else if (!title.empty() && title != title_) {
    // The chat list named the chat only after it opened (a join), or
    // renamed it.
    out += header();
  }
  if (callLine != callLine_) {
    callLine_ = callLine;
    if (!callLine.empty()) {
      // Its first words are the client's (the rest may name a caller).
      const std::string line = termclient::oneLine(callLine);
      const size_t from = line.find_first_not_of(' ');
      size_t to = line.find(':');
      if (to == std::string::npos) to = line.find(" —");
      if (!marked || from == std::string::npos || to == std::string::npos || to <= from) {
        out += line + "\n";
      } else {
        if (line[to] == ':') ++to;
        out += line.substr(0, from) + own(line.substr(from, to - from)) + line.substr(to) + "\n";
      }
    }
  }
  const json::Value* messages = termclient::listOf(timeline, "messages");
  if (messages == nullptr) return out;
  const termclient::nameBook names = namesOf(members, messages);
  for (const json::Value& m : messages->array()) {
    if (!m.IsObject()) continue;
    const std::string line = termclient::timelineLine(m, &names, marked);
    const bool deleted = termclient::trueOf(m, "deleted");
    // A tail that comes or goes as members change names is no edit.
    uint64_t digest = digestOf(withoutStatus(m, termclient::timelineLine(m)));
    if (deleted) digest = ~digest;
    switch (rows_.note(rowKey(m, line), digest)) {
      case shownLines::seen::kNew:
        out += line + "\n";
        break;
      case shownLines::seen::kChanged:
        if (deleted) {
          out += "  " + own("(удалено)") + " " + termclient::authorLabel(m, &names, marked) +
                 (marked ? termclient::ownPart(":") : std::string(":")) + " сообщение\n";
        } else {
          out += "  " + own("(изменено)") + " " + line.substr(2) + "\n";
        }
        break;
      case shownLines::seen::kSame:
        break;
    }
  }
  return out;
}

void console::print(std::string_view s) {
  std::lock_guard lk(mu_);
  if (closed_ || s.empty()) return;
  // Whatever text from outside reached a message goes through the one
  // terminal-safe path here too; only then is the client's mark put on
  // its first word (a bracketed one whole), which is the client's own.
  std::string safe = termclient::terminalSafe(s);
  if (marked_) {
    const size_t from = safe.find_first_not_of(" \n");
    if (from != std::string::npos) {
      size_t to = safe[from] == '[' ? safe.find(']', from) : std::string::npos;
      to = to == std::string::npos ? safe.find_first_of(" \n", from) : to + 1;
      if (to == std::string::npos) to = safe.size();
      safe = safe.substr(0, from) + termclient::ownPart(safe.substr(from, to - from)) + safe.substr(to);
    }
  }
  out_(termclient::wrapToWidth(safe, widthNow()));
  showing_ = false;
}

void console::echo(std::string_view s) {
  std::lock_guard lk(mu_);
  if (closed_ || !prompt_) return;
  out_(s);
  if (s == "\r\n") {
    showing_ = false;
    typed_.clear();
    return;
  }
  if (s.size() % 3 == 0 && s.substr(0, 3) == "\b \b") {
    for (size_t i = 0; i < s.size(); i += 3) dropLast(&typed_);
    return;
  }
  typed_ += s;
}

void console::showPrompt() {
  std::lock_guard lk(mu_);
  if (closed_ || !prompt_) return;
  out_("> ");
  showing_ = true;
  typed_.clear();
}

void console::above(std::string_view lines) {
  std::lock_guard lk(mu_);
  if (closed_ || lines.empty()) return;
  const int width = widthNow();
  const std::string wrapped = termclient::wrapToWidth(lines, width);
  if (!showing_) {
    out_(wrapped);
    return;
  }
  // The prompt line is cleared, and drawn again below. A half-typed line
  // wider than the terminal took several rows: the cursor goes up to the
  // prompt's first row before clearing, or the rows above its last would
  // stay on the screen once per arriving line. A line that ends exactly at
  // the right edge leaves the cursor on its last row.
  std::string text = "\r";
  if (width > 0) {
    const int cols = 2 + termclient::columnsOf(typed_);
    if (const int up = (cols - 1) / width; up > 0) text += "\x1b[" + std::to_string(up) + "A";
  }
  text += "\x1b[J";
  text += wrapped;
  text += "> ";
  text += typed_;
  out_(text);
}

void console::restorePrompt() {
  std::lock_guard lk(mu_);
  if (closed_ || !showing_) return;
  out_("\r\x1b[K> " + typed_);
}

void console::close() {
  std::lock_guard lk(mu_);
  closed_ = true;
}

}  // namespace vox::tui
