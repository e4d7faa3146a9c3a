#include "transport/wire.h"

#include <utility>

#include "base/json.h"

namespace vox::transport {
namespace {

struct controlName {
  std::string_view type;
  Control kind;
};
constexpr controlName kControls[] = {
    {"pool_challenge", Control::kPoolChallenge}, {"pool_authorized", Control::kPoolAuthorized},
    {"subscribed", Control::kSubscribed},        {"ack", Control::kAck},
    {"pong", Control::kPong},                    {"evicted", Control::kEvicted},
    {"ice_servers", Control::kICEServers},       {"knock_terms", Control::kKnockTerms},
    {"error", Control::kError},
};

// An object payload read the way records are read (keys without regard to
// case); null and absent payloads read as an empty object.
Result<json::Value> payloadObject(std::string_view payload) {
  if (payload.empty()) return json::Value::MakeObject();
  auto v = json::ParseWire(payload);
  if (!v.ok()) return v.take_error();
  if (v->IsNull()) return json::Value::MakeObject();
  if (!v->IsObject()) return Error::New("payload: not an object");
  return std::move(*v);
}

// A member that must be an object of the given kind of values.
template <class T, class Get>
Error readMap(const json::Value& obj, std::string_view key, std::map<std::string, T>* out,
              Get get) {
  json::RecordReader r(obj);
  const json::Value* m = r.Field(key);
  if (!m || m->IsNull()) return {};
  if (!m->IsObject()) return Errorf("payload: %s is not an object", key);
  for (const auto& [k, v] : m->object()) {
    T t;
    if (!get(v, &t)) return Errorf("payload: %s[%q] has the wrong type", key, k);
    (*out)[k] = std::move(t);
  }
  return {};
}

Error readStrings(const json::Value& obj, std::string_view key, std::vector<std::string>* out) {
  json::RecordReader r(obj);
  const json::Value* a = r.Field(key);
  if (!a || a->IsNull()) return {};
  if (!a->IsArray()) return Errorf("payload: %s is not a list", key);
  for (const auto& v : a->array()) {
    if (!v.IsString()) return Errorf("payload: %s holds a non-string", key);
    out->push_back(v.str());
  }
  return {};
}

std::string marshal(const json::Value& v) {
  auto text = json::Marshal(v);
  return text.ok() ? std::move(*text) : std::string();
}

}  // namespace

Incoming ParseIncoming(std::string_view text) {
  std::vector<json::MemberSpan> spans;
  json::ParseOptions opts;
  opts.member_spans = &spans;
  auto v = json::ParseWire(text, opts);
  if (!v.ok() || !v->IsObject()) return {};
  std::string type;
  json::RecordReader r(*v);
  r.String("type", &type);
  if (!r.error().ok()) return {};
  for (const auto& c : kControls) {
    if (type != c.type) continue;
    Incoming in{c.kind, {}};
    // The exact key first, else one that matches without regard to case.
    const json::MemberSpan* span = nullptr;
    for (const auto& s : spans) {
      if (s.key == "payload") span = &s;
    }
    if (!span) {
      for (const auto& s : spans) {
        if (json::EqualFold(s.key, "payload")) span = &s;
      }
    }
    if (span) {
      std::string_view raw = text.substr(span->offset, span->length);
      if (raw != "null") in.payload = std::string(raw);
    }
    return in;
  }
  return {};
}

Route RouteOf(std::string_view frame) {
  auto v = json::ParseWire(frame);
  if (!v.ok() || !v->IsObject()) return {};
  int64_t ver = 0;
  std::string c, b;
  json::RecordReader r(*v);
  r.Int64("v", &ver).String("c", &c).String("b", &b);
  if (!r.error().ok() || ver != 3 || c.empty()) return {};
  return Route{b.empty() ? Lane::kChat : Lane::kBulk, std::move(c)};
}

bool IsV3Envelope(std::string_view frame) {
  auto v = json::ParseWire(frame);
  if (!v.ok() || !v->IsObject()) return false;
  int64_t ver = 0;
  std::string c, e;
  json::RecordReader r(*v);
  r.Int64("v", &ver).String("e", &e).String("c", &c);
  return r.error().ok() && ver == 3 && !e.empty() && !c.empty();
}

std::string FrameID(std::string_view frame) {
  auto v = json::ParseWire(frame);
  if (!v.ok() || !v->IsObject()) return {};
  std::string id;
  json::RecordReader r(*v);
  r.String("id", &id);
  return r.error().ok() ? id : std::string();
}

std::string PoolAuthRequestFrame(const std::vector<std::string>& poolIDs) {
  json::Array ids(poolIDs.begin(), poolIDs.end());
  json::Value payload = json::Value::MakeObject();
  payload.Set("poolIds", json::Value(std::move(ids)));
  json::Value f = json::Value::MakeObject();
  f.Set("type", "pool_auth_request");
  f.Set("payload", std::move(payload));
  return marshal(f);
}

std::string PoolProofFrame(const std::map<std::string, std::string>& proofs,
                           const std::map<std::string, std::string>& boundProofs) {
  auto object = [](const std::map<std::string, std::string>& m) {
    json::Value o = json::Value::MakeObject();
    for (const auto& [k, v] : m) o.Set(k, v);
    return o;
  };
  json::Value payload = json::Value::MakeObject();
  payload.Set("proofs", object(proofs));
  payload.Set("boundProofs", object(boundProofs));
  json::Value f = json::Value::MakeObject();
  f.Set("type", "pool_proof");
  f.Set("payload", std::move(payload));
  return marshal(f);
}

std::string SubscribeFrame(std::string_view type, std::string_view chat) {
  json::Value payload = json::Value::MakeObject();
  payload.Set("chatId", chat);
  json::Value f = json::Value::MakeObject();
  f.Set("type", type);
  f.Set("payload", std::move(payload));
  return marshal(f);
}

std::string PingFrame(std::string_view poolID, std::string_view ownHash,
                      const std::vector<std::string>& watch, int64_t t1) {
  json::Value payload = json::Value::MakeObject();
  payload.Set("p", poolID);
  if (!ownHash.empty()) payload.Set("h", ownHash);
  if (!watch.empty()) payload.Set("w", json::Value(json::Array(watch.begin(), watch.end())));
  payload.Set("t1", t1);
  json::Value f = json::Value::MakeObject();
  f.Set("type", "ping");
  f.Set("payload", std::move(payload));
  return marshal(f);
}

Result<std::map<std::string, std::string>> ParseChallenges(std::string_view payload) {
  auto v = payloadObject(payload);
  if (!v.ok()) return v.take_error();
  std::map<std::string, std::string> out;
  VOX_RETURN_IF_ERROR(readMap(*v, "challenges", &out, [](const json::Value& x, std::string* s) {
    if (!x.IsString()) return false;
    *s = x.str();
    return true;
  }));
  return out;
}

Result<std::map<std::string, bool>> ParseResults(std::string_view payload) {
  auto v = payloadObject(payload);
  if (!v.ok()) return v.take_error();
  std::map<std::string, bool> out;
  VOX_RETURN_IF_ERROR(readMap(*v, "results", &out, [](const json::Value& x, bool* b) {
    auto ok = x.AsBool();
    if (!ok) return false;
    *b = *ok;
    return true;
  }));
  return out;
}

std::string ParseSubscribed(std::string_view payload) {
  auto v = payloadObject(payload);
  if (!v.ok()) return {};
  std::string chat;
  json::RecordReader r(*v);
  r.String("chatId", &chat);
  return r.error().ok() ? chat : std::string();
}

Result<ServerError> ParseServerError(std::string_view payload) {
  auto v = payloadObject(payload);
  if (!v.ok()) return v.take_error();
  ServerError e;
  json::RecordReader r(*v);
  r.String("code", &e.code)
      .String("message", &e.message)
      .String("chatId", &e.chatId)
      .String("poolId", &e.poolId)
      .String("id", &e.id);
  if (!r.error().ok()) return r.error();
  return e;
}

Result<Pong> ParsePong(std::string_view payload) {
  auto v = payloadObject(payload);
  if (!v.ok()) return v.take_error();
  Pong p;
  int64_t c = 0;
  json::RecordReader r(*v);
  r.Int64("t1", &p.t1).Int64("t2", &p.t2).Int64("t3", &p.t3).Int64("c", &c).Int64("q", &p.q);
  if (!r.error().ok()) return r.error();
  VOX_RETURN_IF_ERROR(readStrings(*v, "on", &p.on));
  return p;
}

Result<Ack> ParseAck(std::string_view payload) {
  auto v = payloadObject(payload);
  if (!v.ok()) return v.take_error();
  Ack a;
  int64_t c = 0;
  json::RecordReader r(*v);
  r.String("eventId", &a.eventId)
      .String("chatId", &a.chatId)
      .Int64("t2", &a.t2)
      .Int64("t3", &a.t3)
      .Int64("c", &c)
      .Int64("q", &a.q);
  if (!r.error().ok()) return r.error();
  VOX_RETURN_IF_ERROR(readStrings(*v, "on", &a.on));
  return a;
}

Result<EvictedReport> ParseEvicted(std::string_view payload) {
  auto v = payloadObject(payload);
  if (!v.ok()) return v.take_error();
  EvictedReport e;
  json::RecordReader r(*v);
  r.Int64("frames", &e.frames);
  if (!r.error().ok()) return r.error();
  std::map<std::string, int64_t> chats;
  auto asInt = [](const json::Value& x, int64_t* n) {
    auto i = x.AsInt64();
    if (!i) return false;
    *n = *i;
    return true;
  };
  VOX_RETURN_IF_ERROR(readMap(*v, "chats", &chats, asInt));
  VOX_RETURN_IF_ERROR(readMap(*v, "folded", &e.news.Folded, asInt));
  for (const auto& [chat, n] : chats) {
    if (!chat.empty()) e.news.Chats.push_back(chat);  // the map keeps them sorted
  }
  const json::Value* lost = r.Field("lost");
  if (lost && !lost->IsNull()) {
    if (!lost->IsArray()) return Error::New("payload: lost is not a list");
    for (const auto& x : lost->array()) {
      if (!x.IsObject()) return Error::New("payload: lost holds a non-object");
      engine::LostEnvelope l;
      json::RecordReader lr(x);
      lr.String("c", &l.Chat).String("id", &l.ID).Int64("ts", &l.TS);
      if (!lr.error().ok()) return lr.error();
      e.news.Lost.push_back(std::move(l));
    }
  }
  return e;
}

Result<engine::KnockTerms> ParseKnockTerms(std::string_view payload) {
  auto v = payloadObject(payload);
  if (!v.ok()) return v.take_error();
  engine::KnockTerms t;
  int64_t difficulty = 0, seconds = 0;
  json::RecordReader r(*v);
  r.String("chatId", &t.ChatID)
      .Int64("epoch", &t.Epoch)
      .Int64("difficulty", &difficulty)
      .Int64("epochEndsAt", &t.EpochEndsAt)
      .Int64("epochSeconds", &seconds);
  if (!r.error().ok()) return r.error();
  t.Difficulty = static_cast<int>(difficulty);
  t.EpochSeconds = static_cast<int>(seconds);
  return t;
}

std::string KnockProbeFrame(std::string_view chat) { return SubscribeFrame("knock_probe", chat); }

Result<ICEAnswer> ParseICEAnswer(std::string_view payload) {
  auto v = payloadObject(payload);
  if (!v.ok()) return v.take_error();
  ICEAnswer a;
  json::RecordReader r(*v);
  r.Int64("ttl", &a.TTL);
  if (!r.error().ok()) return r.error();
  const json::Value* servers = r.Field("servers");
  if (servers && !servers->IsNull()) {
    if (!servers->IsArray()) return Error::New("payload: servers is not a list");
    for (const auto& x : servers->array()) {
      if (!x.IsObject()) return Error::New("payload: servers holds a non-object");
      ICEServer s;
      json::RecordReader sr(x);
      sr.String("username", &s.Username).String("credential", &s.Credential);
      if (!sr.error().ok()) return sr.error();
      VOX_RETURN_IF_ERROR(readStrings(x, "urls", &s.URLs));
      a.Servers.push_back(std::move(s));
    }
  }
  return a;
}

std::string ICEServersJSON(const std::vector<ICEServer>& servers) {
  json::Array list;
  for (const auto& s : servers) {
    json::Value o = json::Value::MakeObject();
    o.Set("urls", json::Value(json::Array(s.URLs.begin(), s.URLs.end())));
    if (!s.Username.empty()) o.Set("username", s.Username);
    if (!s.Credential.empty()) o.Set("credential", s.Credential);
    list.push_back(std::move(o));
  }
  return marshal(json::Value(std::move(list)));
}

}  // namespace vox::transport
