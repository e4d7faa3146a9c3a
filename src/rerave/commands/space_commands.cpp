/*
 * Frees chunk space on the node, by scope or by a number of bytes, and replies with the bytes
 * freed. Engine failures keep their own text, under a code picked by codeOf.
 */
#include "rerave/commands/space_commands.h"

#include <algorithm>

#include "engine/files/space.h"
#include "rerave/commands/args.h"
#include "rerave/conn/conn_state.h"

namespace vox::rerave {

namespace {

const char* codeOf(const Error& e) {
  return Is(e, engine::ErrNoSpaceAccounting) ? "unsupported" : "bad_request";
}

}  // namespace

void spaceClear(const commandCall& c) {
  auto freed = engine::ClearSpace(*c.node, flagArg(c.frame, "all"), strArg(c.frame, "chat"),
                                  strArg(c.frame, "kind"));
  if (!freed.ok()) return c.conn.err(c.tag, codeOf(freed.error()), freed.error().text());
  json::Value r = json::Value::MakeObject();
  r.Set("freedBytes", *freed);
  c.conn.ok(c.tag, std::move(r));
}

void spaceReclaim(const commandCall& c) {
  const int64_t bytes = intArg(c.frame, "bytes");
  // Zero and negative counts stop here, before the engine is called.
  if (bytes <= 0) return c.conn.err(c.tag, "bad_request", "bytes required (сколько освободить)");
  engine::reclaimed r = engine::ReclaimSpace(*c.node, bytes, flagArg(c.frame, "includeOnlyHere"));
  if (r.err) return c.conn.err(c.tag, codeOf(r.err), r.err.text());
  json::Value out = json::Value::MakeObject();
  out.Set("freedBytes", r.freed);
  // Asked for 100 with 70 freed, this is 30; with 130 freed it is 0, not -30.
  out.Set("shortBytes", std::max<int64_t>(0, bytes - r.freed));
  c.conn.ok(c.tag, std::move(out));
}

}  // namespace vox::rerave
