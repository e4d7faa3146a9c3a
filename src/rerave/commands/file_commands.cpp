/*
 * Answers client commands on one file of a chat. Each handler first reads chat and file through
 * chatAndFile, then makes one call, to the replaceable file engine or, for opening, to the server,
 * and writes one reply under the command's tag. Failures of that call go to answerFailure with a
 * code chosen per command.
 */
#include "rerave/commands/file_commands.h"

#include "rerave/commands/args.h"
#include "rerave/commands/chat_commands.h"
#include "rerave/commands/file_calls.h"
#include "rerave/conn/conn_state.h"
#include "rerave/server.h"

namespace vox::rerave {

namespace {

fileCalls& calls(const commandCall& c) { return c.conn.server().fileEngine(); }

// Both "chat" and "file", else the refusal is already answered.
bool chatAndFile(const commandCall& c, std::string* chat, std::string* file) {
  *chat = strArg(c.frame, "chat");
  *file = strArg(c.frame, "file");
  // A value of the wrong type ends here like a missing one: "file":7 is refused just as a frame
  // without a file.
  if (!chat->empty() && !file->empty()) return true;
  c.conn.err(c.tag, "bad_request", "chat and file required");
  return false;
}

void answerFile(const commandCall& c, const std::string& file) {
  json::Value r = json::Value::MakeObject();
  r.Set("file", file);
  c.conn.ok(c.tag, std::move(r));
}

}  // namespace

void fileInfo(const commandCall& c) {
  std::string chat, file;
  if (!chatAndFile(c, &chat, &file)) return;
  const json::Value* info = c.frame.Find("info");
  // Only a missing key is refused. An explicit null is found as a value and goes to the engine as
  // the text "null".
  if (info == nullptr) return c.conn.err(c.tag, "bad_request", "info required");
  auto text = json::Marshal(*info);
  if (!text.ok()) return c.conn.err(c.tag, "bad_request", text.error().text());
  if (Error e = calls(c).editFileInfo(*c.node, chat, file, *text)) {
    return answerFailure(c, e, "bad_request");
  }
  answerFile(c, file);
}

void fileDelete(const commandCall& c) {
  std::string chat, file;
  if (!chatAndFile(c, &chat, &file)) return;
  if (Error e = calls(c).deleteFile(*c.node, chat, file)) return answerFailure(c, e, "bad_request");
  answerFile(c, file);
}

void fileMessage(const commandCall& c) {
  std::string chat, file;
  if (!chatAndFile(c, &chat, &file)) return;
  auto found = calls(c).fileMessage(*c.node, chat, file);
  if (!found.ok()) return answerFailure(c, found.error(), "internal");
  // A successful lookup can still find no message, which is answered apart from the engine failure
  // above.
  if (!found->has_value()) return c.conn.err(c.tag, "not_found", "no message carries this file");
  json::Value r = json::Value::MakeObject();
  r.Set("message", **found);
  c.conn.ok(c.tag, std::move(r));
}

void fileOpen(const commandCall& c) {
  std::string chat, file;
  if (!chatAndFile(c, &chat, &file)) return;
  auto ticket = c.conn.server().OpenFileTicket(chat, file);
  if (!ticket.ok()) return answerFailure(c, ticket.error(), "not_found");
  c.conn.ok(c.tag, std::move(*ticket));
}

}  // namespace vox::rerave
