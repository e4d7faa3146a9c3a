/*
 * Turns a page's text into one flat line for the server's note sink, and reports the size of the
 * log window that begins at a requested time. Each command sends one reply on the connection that
 * asked, either a result or an error.
 */
#include "rerave/commands/log_commands.h"

#include "base/utf8.h"
#include "rerave/commands/args.h"
#include "rerave/conn/conn_state.h"
#include "rerave/server.h"

namespace vox::rerave {

std::string noteLine(std::string_view text) {
  std::string flat;
  flat.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    // A "\r\n" pair is one break: the extra step skips its "\n", so "a\r\nb" gives "a b" with a
    // single space.
    if (ch == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      flat.push_back(' ');
      ++i;
    } else if (ch == '\r' || ch == '\n') {
      flat.push_back(' ');
    } else {
      flat.push_back(ch);
    }
  }
  const std::string_view trimmed = TrimSpace(flat);
  if (RuneCount(trimmed) <= kNoteRunes) return std::string(trimmed);
  return std::string(CutRunes(trimmed, kNoteRunes)) + "…";
}

void logNote(const commandCall& c) {
  const std::string line = noteLine(strArg(c.frame, "line"));
  if (line.empty()) return c.conn.err(c.tag, "bad_request", "log.note: пустая строка");
  c.conn.server().noteSink(line);
  c.conn.ok(c.tag, json::Value::MakeObject());
}

void logMeasure(const commandCall& c) {
  const Server& srv = c.conn.server();
  const int64_t since = intArg(c.frame, "since");
  auto window = srv.logSlice(since);
  if (!window.ok()) return c.conn.err(c.tag, "internal", window.error().text());
  json::Value result = json::Value::MakeObject();
  result.Set("bytes", static_cast<int64_t>(window->bytes.size()));
  result.Set("lines", window->lines);
  result.Set("limit", kLogSendLimit);
  // Replies with the start that the server settles on for this request, which can differ from the
  // "since" in the frame.
  result.Set("since", srv.logWindowStart(since).UnixMilli());
  c.conn.ok(c.tag, std::move(result));
}

}  // namespace vox::rerave
