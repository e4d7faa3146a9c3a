#include "screen.h"

#include "termclient/fields.h"
#include "termclient/lines.h"
#include "termclient/terminal_safe.h"

namespace vox::tui {

std::vector<std::string> newTimelineLines(const json::Value* timeline, std::set<std::string>* shown) {
  std::vector<std::string> out;
  if (timeline == nullptr) return out;
  const json::Value* messages = termclient::listOf(*timeline, "messages");
  if (messages == nullptr) return out;
  for (const json::Value& m : messages->array()) {
    if (!m.IsObject()) continue;
    std::string line = termclient::timelineLine(m);
    std::string key = termclient::textOf(m, "id");
    if (key.empty()) key = "строка:" + line;
    if (shown->insert(std::move(key)).second) out.push_back(std::move(line));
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
