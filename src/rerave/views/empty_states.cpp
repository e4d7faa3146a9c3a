/*
 * Builds a placeholder state for a view by its name, out of small helpers that make empty lists
 * and zeroed counters. emptyState tries the names in turn and falls back to an empty object. Lists
 * and counters are present but empty, so a reader finds their keys in place. Only the wake-up rows
 * carry live figures, read from the wake book on each call.
 */
#include "rerave/views/empty_states.h"

#include <chrono>
#include <initializer_list>

#include "wakebook/wakebook.h"

namespace vox::rerave {

namespace {

json::Value emptyList() { return json::Value::MakeArray(); }

json::Value listUnder(std::string_view key) {
  json::Value v = json::Value::MakeObject();
  v.Set(key, emptyList());
  return v;
}

json::Value zeros(std::initializer_list<std::string_view> keys) {
  json::Value v = json::Value::MakeObject();
  for (std::string_view k : keys) v.Set(k, int64_t{0});
  return v;
}

// Anything finer than a millisecond is cut off, so 1.9 ms counts as 1.
int64_t unixMillis(wakebook::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// One row per periodic loop of the process, by name.
json::Value wakeupRows() {
  json::Value rows = json::Value::MakeArray();
  for (const wakebook::Entry& e : wakebook::Entries()) {
    json::Value r = json::Value::MakeObject();
    r.Set("name", e.Name);
    r.Set("period", std::chrono::duration_cast<std::chrono::milliseconds>(e.Period).count());
    r.Set("total", e.Total);
    r.Set("minute", e.Minute);
    if (!e.Reason.empty()) r.Set("reason", e.Reason);
    // A time point still at its default is left out rather than sent as a moment at the epoch.
    if (e.Last != wakebook::TimePoint{}) r.Set("last", unixMillis(e.Last));
    rows.Append(std::move(r));
  }
  return rows;
}

}  // namespace

json::Value guardZero() {
  json::Value g = json::Value::MakeObject();
  g.Set("state", "offline");
  return g;
}

json::Value diagnosticsZero() {
  json::Value load = json::Value::MakeObject();
  // A floating value and a flag, so neither can come from zeros, which writes integers.
  load.Set("share", 0.0);
  load.Set("overloaded", false);
  json::Value receive = json::Value::MakeObject();
  receive.Set("lanes", emptyList());
  receive.Set("blob", zeros({"queued", "peak"}));
  receive.Set("misc", zeros({"queued"}));
  receive.Set("calls", zeros({"queued", "peak"}));
  receive.Set("ephemeral", zeros({"queued", "peak"}));
  receive.Set("files", zeros({"queued", "peak"}));
  receive.Set("load", std::move(load));
  receive.Set("commits", zeros({"count", "envelopes", "widest"}));
  json::Value v = json::Value::MakeObject();
  v.Set("receive", std::move(receive));
  v.Set("history", zeros({"inFlight", "deferred", "batches", "batched"}));
  // A counter only; the guard object with a "state" that guardZero builds goes into the connection
  // view.
  v.Set("guard", zeros({"silenced"}));
  v.Set("wakeups", wakeupRows());
  v.Set("chores", zeros({"wipeFailed", "retireFailed"}));
  return v;
}

json::Value emptyState(std::string_view view) {
  if (view == "timeline") return listUnder("messages");
  // These views keep their list under their own name. The timeline is handled above because its
  // rows sit under "messages", the key rowListKey also gives for it.
  for (std::string_view listed : {"chats", "files", "members", "periods", "sending", "knocks",
                                  "folders", "keepers", "downloads", "playlists", "collections"}) {
    if (view == listed) return listUnder(view);
  }
  if (view == "collection") return listUnder("values");
  if (view == "queue") {
    json::Value v = json::Value::MakeObject();
    v.Set("state", "idle");
    v.Set("upcoming", emptyList());
    return v;
  }
  if (view == "route") {
    json::Value v = json::Value::MakeObject();
    v.Set("serving", emptyList());
    v.Set("pending", emptyList());
    v.Set("reason", "no-server");
    return v;
  }
  if (view == "space") {
    json::Value v = zeros({"usedBytes", "sharedBytes", "files", "chunks"});
    v.Set("categories", zeros({"photos", "videos", "audio", "files"}));
    v.Set("chats", emptyList());
    v.Set("recoverableBytes", int64_t{0});
    v.Set("onlyHereBytes", int64_t{0});
    return v;
  }
  if (view == "connection") {
    json::Value v = json::Value::MakeObject();
    v.Set("online", false);
    v.Set("relays", emptyList());
    v.Set("health", "ok");
    v.Set("guard", guardZero());
    return v;
  }
  if (view == "diagnostics") return diagnosticsZero();
  // Unknown names end here too, so a misspelt view gives {} and no error.
  return json::Value::MakeObject();
}

}  // namespace vox::rerave
