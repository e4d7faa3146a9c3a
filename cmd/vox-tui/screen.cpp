#include "screen.h"

#include "termclient/fields.h"
#include "termclient/lines.h"
#include "termclient/terminal_safe.h"

namespace vox::tui {

bool shownLines::add(std::string key) {
  auto [it, fresh] = keys_.insert(std::move(key));
  if (!fresh) return false;
  order_.push_back(it);
  if (order_.size() > limit_) {
    keys_.erase(order_.front());
    order_.pop_front();
  }
  return true;
}

std::vector<std::string> newTimelineLines(const json::Value* timeline, shownLines* shown) {
  std::vector<std::string> out;
  if (timeline == nullptr) return out;
  const json::Value* messages = termclient::listOf(*timeline, "messages");
  if (messages == nullptr) return out;
  for (const json::Value& m : messages->array()) {
    if (!m.IsObject()) continue;
    std::string line = termclient::timelineLine(m);
    std::string key = termclient::textOf(m, "id");
    if (key.empty()) key = "строка:" + line;
    if (shown->add(std::move(key))) out.push_back(std::move(line));
  }
  return out;
}

std::string fullScreen(const std::string& chat, const std::string& callLine,
                       const json::Value& timeline, const std::string& editorText) {
  std::string body = "=== чат " + chat + " ===\n";
  if (!callLine.empty()) body += callLine + "\n";
  if (const json::Value* messages = termclient::listOf(timeline, "messages")) {
    for (const json::Value& m : messages->array()) {
      if (m.IsObject()) body += termclient::timelineLine(m) + "\n";
    }
  }
  body += "> " + editorText;
  return "\x1b[2J\x1b[H" + termclient::terminalSafe(body);
}

}  // namespace vox::tui
