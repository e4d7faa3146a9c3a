/*
 * Turns pool command frames into calls on the Server and sends the outcome back under the
 * command's tag. Update, removal and the key lookup first need a pool id and stop when it is
 * empty; adding a pool needs none. They share one helper that replies with a one-field object on
 * success, or "bad_request" with the server's own text on failure.
 */
#include "rerave/commands/pool_commands.h"

#include "rerave/commands/args.h"
#include "rerave/conn/conn_state.h"
#include "rerave/server.h"

namespace vox::rerave {

namespace {

// Given only when the key is present and holds text; empty text counts.
std::optional<std::string> optionalString(const json::Value& frame, std::string_view key) {
  const json::Value* v = frame.Find(key);
  if (!v || !v->IsString()) return std::nullopt;
  return v->str();
}

void answer(const commandCall& c, std::string_view field, const Result<std::string>& r) {
  if (!r.ok()) return c.conn.err(c.tag, "bad_request", r.error().text());
  json::Value result = json::Value::MakeObject();
  result.Set(field, *r);
  c.conn.ok(c.tag, std::move(result));
}

// The "pool" argument; answers the refusal itself when it is empty.
std::optional<std::string> poolArg(const commandCall& c) {
  std::string id = strArg(c.frame, "pool");
  if (id.empty()) {
    c.conn.err(c.tag, "bad_request", "pool required");
    return std::nullopt;
  }
  return id;
}

}  // namespace

void poolAdd(const commandCall& c) {
  const json::Value& f = c.frame;
  // Absent fields arrive as empty text here, so the decision whether a field may be empty rests
  // with AddPool.
  answer(c, "pool",
         c.conn.server().AddPool(strArg(f, "name"), strArg(f, "slug"), strArg(f, "serverUrl"),
                                 strArg(f, "key"), strArg(f, "icon"), strArg(f, "color")));
}

void poolUpdate(const commandCall& c) {
  auto id = poolArg(c);
  // poolArg has already sent the refusal, so a second reply here would answer the same tag twice.
  if (!id) return;
  const json::Value& f = c.frame;
  // nullopt keeps "not given" apart from "set to empty": a frame with only "name":"" yields name =
  // "" and five nullopt fields.
  Server::poolChange change{.name = optionalString(f, "name"),
                            .slug = optionalString(f, "slug"),
                            .serverURL = optionalString(f, "serverUrl"),
                            .key = optionalString(f, "key"),
                            .icon = optionalString(f, "icon"),
                            .color = optionalString(f, "color")};
  answer(c, "pool", c.conn.server().UpdatePool(*id, change));
}

void poolRemove(const commandCall& c) {
  auto id = poolArg(c);
  if (!id) return;
  answer(c, "pool", c.conn.server().RemovePool(*id));
}

void poolKey(const commandCall& c) {
  auto id = poolArg(c);
  if (!id) return;
  answer(c, "key", c.conn.server().PoolKeyOf(*id));
}

}  // namespace vox::rerave
