#include "rerave/commands/device_commands.h"

#include "rerave/commands/download_commands.h"
#include "rerave/commands/args.h"
#include "rerave/conn/conn_state.h"
#include "rerave/server.h"

namespace vox::rerave {

void deviceAwake(const commandCall& c) {
  bool on = false;
  if (strictFlag(c.frame, "on", &on) != strictRead::ok) {
    return c.conn.err(c.tag, "bad_request", "device.awake: on — да или нет");
  }
  engine::nodeFileRuntimes* rt = runtimesFor(c);
  if (rt == nullptr) return;
  engine::folderRuntime& power = rt->power();
  power.SetDeviceSleeps(true);
  // Counted once per connection: its end may leave the phone unheard.
  c.conn.noteDeviceReporter();
  if (c.frame.Find("charging") != nullptr) {
    power.SetDevicePower(flagArg(c.frame, "charging"), flagArg(c.frame, "unmetered"));
  }
  if (c.frame.Find("powerSave") != nullptr) power.SetDevicePowerSave(flagArg(c.frame, "powerSave"));
  json::Value result = json::Value::MakeObject();
  if (on) {
    power.SetDeviceAwake(true);
  } else {
    // Owes the folder loop its last pass; the answer never waits for it.
    result.Set("holdMs", static_cast<int64_t>(power.DeviceAsleep().count()));
  }
  c.conn.ok(c.tag, std::move(result));
}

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
