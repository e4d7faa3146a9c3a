#include "rerave/commands/device_commands.h"

#include "rerave/commands/args.h"
#include "rerave/conn/conn_state.h"
#include "rerave/server.h"

namespace vox::rerave {

void deviceFront(const commandCall& c) {
  bool on = false;
  if (strictFlag(c.frame, "on", &on) != strictRead::ok) {
    return c.conn.err(c.tag, "bad_request", "device.front: on — да или нет");
  }
  // The latest report of any connection wins; the connection's end resets it.
  c.conn.server().noteFront(&c.conn, on);
  c.conn.ok(c.tag, json::Value::MakeObject());
}

}  // namespace vox::rerave
