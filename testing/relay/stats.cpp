#include "base/json.h"
#include "testing/relay/relay.h"

namespace vox::standin {
namespace {

json::Value flow(const Flow& f) {
  json::Value v = json::Value::MakeObject();
  v.Set("frames", f.frames);
  v.Set("bytes", f.bytes);
  return v;
}

json::Value traffic(const Traffic& t) {
  json::Value v = json::Value::MakeObject();
  v.Set("data", flow(t.data));
  v.Set("control", flow(t.control));
  return v;
}

json::Value block(const ConnCounters& c) {
  json::Value v = json::Value::MakeObject();
  v.Set("in", traffic(c.fromNode));
  v.Set("out", traffic(c.toNode));
  v.Set("forwarded", c.forwarded);
  v.Set("evicted", c.evictedReports);
  v.Set("evictionDropped", c.evictionDropped);
  json::Value errors = json::Value::MakeObject();
  for (const auto& [code, n] : c.errors) errors.Set(code, n);
  v.Set("errors", std::move(errors));
  return v;
}

}  // namespace

std::string StatsJSON(const Stats& s) {
  json::Value v = json::Value::MakeObject();
  v.Set("accepted", s.accepted);
  v.Set("closed", s.closed);
  v.Set("total", block(s.total));
  json::Value conns = json::Value::MakeObject();
  for (const auto& [id, c] : s.connections) conns.Set(std::to_string(id), block(c));
  v.Set("connections", std::move(conns));
  auto text = json::MarshalNoHTMLEscape(v);
  return text.ok() ? *text : "{}";
}

void Server::SendError(uint64_t conn, std::string code, std::string message, std::string chatId,
                       std::string poolId, std::string id) {
  json::Value payload = json::Value::MakeObject();
  payload.Set("code", code);
  payload.Set("message", message);
  payload.Set("chatId", chatId);
  payload.Set("poolId", poolId);
  if (!id.empty()) payload.Set("id", id);
  json::Value frame = json::Value::MakeObject();
  frame.Set("type", "error");
  frame.Set("payload", std::move(payload));
  auto text = json::MarshalNoHTMLEscape(frame);
  if (text.ok()) SendRaw(conn, *text);
}

}  // namespace vox::standin
