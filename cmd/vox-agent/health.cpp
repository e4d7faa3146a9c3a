/*
 * Sums up a node's state from three view snapshots read over one connection. askHealth dials,
 * fetches the frames in turn and hands the first two, with the current time, to healthFrom, which
 * builds the record; the profile flag is filled in afterwards from the third. Inside a state
 * object, absent or wrongly typed fields keep their defaults, but a connection or chats frame
 * without a state object ends in an error.
 */
#include "health.h"

#include <cmath>

#include "agentclient/link.h"
#include "agentclient/views.h"

namespace vox::agent {

const Error ErrNoConnectionState = Error::New("no connection state");
const Error ErrNoChatList = Error::New("no chat list");

json::Value health::toJSON() const {
  json::Value v = json::Value::MakeObject();
  v.Set("online", online);
  v.Set("relays", relays);
  // An unknown version, age or profile is left out of the object, so a reader can tell "not known"
  // from zero or false.
  if (!nodeVersion.empty()) v.Set("nodeVersion", nodeVersion);
  v.Set("chats", chats);
  v.Set("unread", unread);
  if (lastLineAgeMs) v.Set("lastLineAgeMs", *lastLineAgeMs);
  if (profile) v.Set("profile", *profile);
  return v;
}

namespace {

// A number truncated toward zero; 0 when it is none or out of range.
int64_t truncated(const json::Value* v) {
  if (v == nullptr || !v->IsNumber()) return 0;
  if (auto i = v->AsInt64()) return *i;
  double d = v->AsDouble().value_or(0);
  // The bound sits just under 2^63 (about 9.22e18), because casting a double outside the int64_t
  // range is undefined.
  if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return 0;
  return static_cast<int64_t>(std::trunc(d));
}

}  // namespace

Result<health> healthFrom(const json::Value& connection, const json::Value& chats,
                          std::chrono::system_clock::time_point now) {
  const json::Value& conn = connection.Get("state");
  if (!conn.IsObject()) {
    return agentclient::namedError(ErrNoConnectionState, "the node gave no connection state");
  }
  health h;
  if (const json::Value* on = conn.Find("online"); on != nullptr && on->IsBool()) {
    h.online = *on->AsBool();
  }
  if (const json::Value* r = conn.Find("relays"); r != nullptr && r->IsArray()) {
    h.relays = static_cast<int64_t>(r->array().size());
  }
  if (const json::Value* node = conn.Find("node"); node != nullptr && node->IsObject()) {
    if (const json::Value* ver = node->Find("version"); ver != nullptr && ver->IsString()) {
      h.nodeVersion = ver->str();
    }
  }
  const json::Value& list = chats.Get("state");
  if (!list.IsObject()) return agentclient::namedError(ErrNoChatList, "the node gave no chat list");
  double newest = 0;
  if (const json::Value* cs = list.Find("chats"); cs != nullptr && cs->IsArray()) {
    // Counts every array element, including entries that are not objects, which the loop below
    // skips.
    h.chats = static_cast<int64_t>(cs->array().size());
    for (const json::Value& c : cs->array()) {
      if (!c.IsObject()) continue;
      h.unread += truncated(c.Find("unread"));
      const json::Value* last = c.Find("last");
      if (last == nullptr || !last->IsObject()) continue;
      const json::Value* ts = last->Find("ts");
      if (ts != nullptr && ts->IsNumber()) newest = std::max(newest, ts->AsDouble().value_or(0));
    }
  }
  // With no positive "ts" the age stays unset. Timestamps count in microseconds: newest 2,000,000
  // and now 3,500,900 differ by 1,500,900, which gives 1500 ms.
  if (newest > 0) {
    const double nowMicros = static_cast<double>(
        std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count());
    h.lastLineAgeMs = static_cast<int64_t>(std::trunc((nowMicros - newest) / 1000));
  }
  return h;
}

Result<health> askHealth(const std::string& facade, const wallClock& now,
                         const agentclient::credentials& cred) {
  auto link = agentclient::client::Dial(facade, true, cred);
  if (!link.ok()) return link.error();
  json::Value frames[3];
  // The order fixes the indexes used below: 0 and 1 go to healthFrom, 2 is the profile.
  const char* views[3] = {"connection", "chats", "profile"};
  for (int i = 0; i < 3; ++i) {
    agentclient::viewRequest q;
    q.view = views[i];
    auto snap = agentclient::Snapshot(**link, q);
    if (!snap.ok()) {
      (*link)->Close();
      return snap.error();
    }
    frames[i] = std::move(*snap);
  }
  (*link)->Close();
  auto h = healthFrom(frames[0], frames[1], now());
  if (!h.ok()) return h.error();
  const json::Value& profile = frames[2].Get("state");
  // The flag stays unset when the frame has no state object, and is false when there is a state
  // but "self" is not an object.
  if (profile.IsObject()) h->profile = profile.Get("self").IsObject();
  return h;
}

}  // namespace vox::agent
