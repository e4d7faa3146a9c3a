/*
 * Answers the call commands and two node-wide switches, checking the frame's arguments first and
 * acting only when they hold. Call commands go to the Server's own callCommand; the switches go
 * through the chatEngine seam, so their failures pass through answerFailure. A refusal returns at
 * once, so an ok is sent only after the call succeeded.
 */
#include "rerave/commands/call_commands.h"

#include "rerave/commands/args.h"
#include "rerave/commands/chat_commands.h"
#include "rerave/conn/conn_state.h"
#include "rerave/server.h"

namespace vox::rerave {

// A missing recv leaves recvOnly false and is no error. For names other than call.mute, on is not
// read and is passed as false.
void callCommand(const commandCall& c) {
  const std::string chat = strArg(c.frame, "chat");
  if (chat.empty()) return c.conn.err(c.tag, "bad_request", "chat required");
  bool recvOnly = false;
  if (c.name == "call.start" || c.name == "call.accept") {
    // Listening only is strict when it is given at all.
    if (strictFlag(c.frame, "recv", &recvOnly) == strictRead::wrongType) {
      return c.conn.err(c.tag, "bad_request", "recv: нужно true или false");
    }
  }
  bool on = false;
  if (c.name == "call.mute" && strictFlag(c.frame, "on", &on) != strictRead::ok) {
    return c.conn.err(c.tag, "bad_request", "on required (true/false)");
  }
  if (Error e = c.conn.server().callCommand(c.name, chat, on, recvOnly)) {
    return c.conn.err(c.tag, "internal", e.text());
  }
  c.conn.ok(c.tag, std::nullopt);
}

void syncSet(const commandCall& c) {
  bool on = false;
  switch (strictFlag(c.frame, "on", &on)) {
    case strictRead::missing:
      return c.conn.err(c.tag, "bad_request", "on required (true/false)");
    case strictRead::wrongType:
      return c.conn.err(c.tag, "bad_request", "on: нужно true или false");
    case strictRead::ok:
      break;
  }
  Server& srv = c.conn.server();
  if (Error e = srv.chatEngine().setSyncEnabled(*c.node, on)) {
    return answerFailure(c, e, "internal");
  }
  // The reply echoes the requested value and goes out before the profile broadcast.
  json::Value r = json::Value::MakeObject();
  r.Set("on", on);
  c.conn.ok(c.tag, std::move(r));
  // Every open session shows the switch in its profile.
  srv.live().broadcastProfile();
}

// The mode is not checked here, not even for being empty, so a failure of setBackgroundMode is
// answered as bad_request, where syncSet answers internal.
void guardBackground(const commandCall& c) {
  const std::string mode = strArg(c.frame, "mode");
  if (Error e = c.conn.server().chatEngine().setBackgroundMode(*c.node, mode)) {
    return answerFailure(c, e, "bad_request");
  }
  json::Value r = json::Value::MakeObject();
  r.Set("mode", mode);
  c.conn.ok(c.tag, std::move(r));
}

}  // namespace vox::rerave
