/*
 * Turns an engine space answer into the view's JSON: the totals, the bytes by category and one
 * entry for each chat in the report.
 */
#include "rerave/views/space_view.h"

namespace vox::rerave {

json::Value spaceState(const engine::spaceAnswer& a) {
  json::Value v = json::Value::MakeObject();
  if (!a.kept) {
    // This zero is no measurement, so "unknown" goes with it and the remaining fields are left
    // out.
    v.Set("usedBytes", 0);
    v.Set("unknown", true);
    return v;
  }
  const engine::SpaceReport& r = a.report;
  v.Set("usedBytes", r.UsedBytes);
  v.Set("sharedBytes", r.SharedBytes);
  v.Set("files", r.Files);
  v.Set("chunks", r.Chunks);
  json::Value cats = json::Value::MakeObject();
  cats.Set("photos", r.PhotoBytes);
  cats.Set("videos", r.VideoBytes);
  cats.Set("audio", r.AudioBytes);
  cats.Set("files", r.FileBytes);
  v.Set("categories", std::move(cats));
  json::Array chats;
  chats.reserve(r.Chats.size());
  for (const auto& c : r.Chats) {
    json::Value o = json::Value::MakeObject();
    o.Set("chat", c.ChatID);
    o.Set("bytes", c.Bytes);
    o.Set("sharedBytes", c.SharedBytes);
    chats.push_back(std::move(o));
  }
  v.Set("chats", json::Value(std::move(chats)));
  // Left out when the free space isn't known, so that a reader can tell this from a reported 0.
  if (r.FreeKnown) v.Set("freeBytes", r.FreeBytes);
  v.Set("recoverableBytes", r.RecoverableBytes);
  v.Set("onlyHereBytes", r.OnlyHereBytes);
  return v;
}

}  // namespace vox::rerave
