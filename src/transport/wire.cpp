/*
 * Reads the relay's frames and builds the client's control frames, keeping no state between calls.
 * ScanFrame checks a frame's text in one pass and settles its kind, lane and envelope flag;
 * ParseIncoming, RouteOf and IsV3Envelope each scan again and return one part of that, so a caller
 * that needs several does better with ScanFrame. The payload text it keeps for a control frame is
 * what the payload parsers take: they open it with payloadObject, pull out typed fields and fail
 * on a wrong type. The builders work the other way, filling a JSON value and turning it into text
 * with marshal.
 */
#include "transport/wire.h"

#include <utility>

#include "base/json.h"

namespace vox::transport {
namespace {

struct controlName {
  std::string_view type;
  Control kind;
};
// Matched exactly, so "ack" is a control frame and "Ack" goes on to be routed as data.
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
  // ScanFrame leaves the payload empty when a frame has none or null, and empty text is not JSON,
  // so it is settled before the parser.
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
    // One bad value fails the whole member; out may by then hold earlier entries, and the callers
    // here drop it with the error.
    if (!get(v, &t)) return Errorf("payload: %s[%q] has the wrong type", key, k);
    (*out)[k] = std::move(t);
  }
  return {};
}

// Appends to out, with the rules of readMap: absent or null adds nothing, and one element of the
// wrong type is an error.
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

// A value that cannot be written becomes an empty string, so the frame builders report failure as
// "" and not as an error.
std::string marshal(const json::Value& v) {
  auto text = json::Marshal(v);
  return text.ok() ? std::move(*text) : std::string();
}

}  // namespace

namespace {

// One pass over a frame's text that checks it is JSON (as strict as the
// parser: string escapes, number grammar, literals), within the wire
// nesting and the value count, and hands each top-level member's key and
// raw value span to a callback. Nothing is copied but keys.
class frameScanner {
 public:
  // Keeps a view, so the text must outlive the scanner.
  explicit frameScanner(std::string_view t) : t_(t) {}

  // Reports members as it meets them, before the rest of the text is checked, so a caller must
  // drop what it gathered when this returns false. Spans have no space around them, and string
  // spans keep their quotes.
  template <class Member>
  bool object(Member member) {
    space();
    if (!take('{')) return false;
    // The outer object counts as a value and keys do not: {"a":1,"b":[2]} counts four, for the
    // object, 1, the list and 2.
    if (++values_ > kMaxFrameValues) return false;
    space();
    if (take('}')) return end();
    for (;;) {
      space();
      size_t keyAt = i_;
      if (!string()) return false;
      std::string_view keySpan = t_.substr(keyAt, i_ - keyAt);
      space();
      if (!take(':')) return false;
      space();
      size_t valueAt = i_;
      // The outer object is level 1, so a container opened here is level 2.
      if (!value(2)) return false;
      member(keyOf(keySpan), t_.substr(valueAt, i_ - valueAt));
      space();
      if (take(',')) continue;
      if (take('}')) return end();
      return false;
    }
  }

 private:
  bool end() {
    space();
    return i_ == t_.size();
  }
  static std::string keyOf(std::string_view span) {
    if (span.find('\\') == std::string_view::npos) {
      return std::string(span.substr(1, span.size() - 2));
    }
    auto v = json::Parse(span);
    return v.ok() && v->IsString() ? v->str() : std::string();
  }
  void space() {
    while (i_ < t_.size() &&
           (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r')) {
      ++i_;
    }
  }
  bool take(char c) {
    if (i_ < t_.size() && t_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  bool digits() {
    size_t from = i_;
    while (i_ < t_.size() && t_[i_] >= '0' && t_[i_] <= '9') ++i_;
    return i_ > from;
  }
  static bool hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  }
  bool string() {
    if (!take('"')) return false;
    while (i_ < t_.size()) {
      // Unsigned, since a signed char would make the bytes of non-ASCII text negative and so look
      // like control characters below 0x20.
      const auto c = static_cast<unsigned char>(t_[i_++]);
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c != '\\') continue;
      if (i_ >= t_.size()) return false;
      const char e = t_[i_++];
      if (e == 'u') {
        if (i_ + 4 > t_.size()) return false;
        for (int k = 0; k < 4; ++k) {
          if (!hex(t_[i_++])) return false;
        }
      } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
        return false;
      }
    }
    return false;
  }
  bool number() {
    take('-');
    // "01" succeeds here after the 0; the caller then meets the 1 where a comma or a close must
    // stand, and refuses the frame.
    if (take('0')) {
      // no more digits after a leading zero
    } else if (!digits()) {
      return false;
    }
    if (take('.') && !digits()) return false;
    if (i_ < t_.size() && (t_[i_] == 'e' || t_[i_] == 'E')) {
      ++i_;
      if (!take('+')) take('-');
      if (!digits()) return false;
    }
    return true;
  }
  bool literal(std::string_view word) {
    if (t_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }
  // Scans one value starting at i_, with leading space already skipped. depth is the level a
  // container opened here would have; checking it before going deeper also bounds the recursion. A
  // scalar adds no level, so it may stand inside the deepest container allowed.
  bool value(int depth) {
    if (++values_ > kMaxFrameValues) return false;
    if (i_ >= t_.size()) return false;
    switch (t_[i_]) {
      case '"':
        return string();
      case '{':
      case '[': {
        if (depth > json::kWireMaxDepth) return false;
        const bool obj = t_[i_] == '{';
        const char close = obj ? '}' : ']';
        ++i_;
        space();
        // The empty container is settled first; from here on each comma needs another element, so
        // [1,] fails.
        if (take(close)) return true;
        for (;;) {
          space();
          if (obj) {
            if (!string()) return false;
            space();
            if (!take(':')) return false;
            space();
          }
          if (!value(depth + 1)) return false;
          space();
          if (take(',')) continue;
          return take(close);
        }
      }
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        return number();
    }
  }

  std::string_view t_;
  size_t i_ = 0;
  size_t values_ = 0;
};

constexpr std::string_view kScannedKeys[] = {"type", "payload", "v", "c", "b", "e"};

}  // namespace

// Scans, gathers the members it needs, then decides in order: a known "type" makes a control frame
// and ends there, and the rest is routed by "v", "c" and "b". Whatever meets neither test keeps
// the defaults, the misc lane and no envelope.
Scanned ScanFrame(std::string_view text) {
  Scanned out;
  // The members the reader reads, by key without regard to case; a key
  // written twice keeps its last value, in its first place.
  std::vector<std::pair<std::string, std::string_view>> members;
  frameScanner sc(text);
  bool ok = sc.object([&](std::string key, std::string_view span) {
    for (auto name : kScannedKeys) {
      if (!json::EqualFold(key, name)) continue;
      for (auto& m : members) {
        if (m.first == key) {
          m.second = span;
          return;
        }
      }
      members.emplace_back(std::move(key), span);
      // key has been moved from, so the loop over names has to end here.
      return;
    }
  });
  if (!ok) return out;
  out.valid = true;

  // The small members parsed for the record reader; "e" only needs to be
  // told a non-empty string, and "payload" is handed on as raw text.
  json::Value fields = json::Value::MakeObject();
  for (const auto& [key, span] : members) {
    if (json::EqualFold(key, "payload")) continue;
    // The span includes its quotes: "" has length 2 and stays empty, while "x" has length 3 and
    // becomes "e". A long text is thus neither decoded nor copied.
    if (json::EqualFold(key, "e") && !span.empty() && span.front() == '"') {
      fields.Set(key, span.size() > 2 ? "e" : "");
      continue;
    }
    auto v = json::ParseWire(span);
    // A fresh result, because valid is already set on out.
    if (!v.ok()) return Scanned{};
    fields.Set(key, std::move(*v));
  }

  std::string type;
  json::RecordReader tr(fields);
  tr.String("type", &type);
  // A "type" the reader rejects is no error for the frame, which goes on to routing.
  if (tr.error().ok()) {
    for (const auto& c : kControls) {
      if (type != c.type) continue;
      out.in.kind = c.kind;
      // The exact key first, else one that matches without regard to case.
      const std::string_view* raw = nullptr;
      for (const auto& [key, span] : members) {
        if (key == "payload") raw = &span;
      }
      if (!raw) {
        // No break, so the last match wins: with "PAYLOAD" and then "Payload", the second is used.
        for (const auto& [key, span] : members) {
          if (json::EqualFold(key, "payload")) raw = &span;
        }
      }
      // Copied, because the span points into the caller's text. A null payload is left empty, just
      // like an absent one.
      if (raw && *raw != "null") out.in.payload = std::string(*raw);
      return out;
    }
  }

  int64_t ver = 0;
  std::string c, b;
  json::RecordReader r(fields);
  r.Int64("v", &ver).String("c", &c).String("b", &b);
  if (!r.error().ok() || ver != 3 || c.empty()) return out;
  std::string e;
  // A reader of its own, so a bad "e" clears only the envelope flag and the frame keeps its lane.
  json::RecordReader er(fields);
  er.String("e", &e);
  out.envelope = er.error().ok() && !e.empty();
  // An empty "b" counts as absent: {"v":3,"c":"a","b":"x"} goes to the bulk lane, and with "b":""
  // it goes to the lane of chat a.
  out.route = Route{b.empty() ? Lane::kChat : Lane::kBulk, std::move(c)};
  return out;
}

Incoming ParseIncoming(std::string_view text) { return ScanFrame(text).in; }

Route RouteOf(std::string_view frame) { return ScanFrame(frame).route; }

bool IsV3Envelope(std::string_view frame) { return ScanFrame(frame).envelope; }

// The scan does not gather "id", so the whole frame is parsed. An "id" the reader rejects gives ""
// too.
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
  // An empty map becomes an empty object, so both members are present either way.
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

// A payload without "challenges" gives an empty map; one value that is not a string fails the
// whole, so a caller gets no partial set.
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

// A failure gives "", so a caller cannot tell a payload that does not parse from one without a
// chat.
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
  // The counts in "chats" must be integers or the report is refused, though just the names go on:
  // {"b":2,"":1,"a":3} gives a, b.
  for (const auto& [chat, n] : chats) {
    if (!chat.empty()) e.news.Chats.push_back(chat);  // the map keeps them sorted
  }
  // Absent or null means no entries. One bad entry refuses the whole report, and not just that
  // entry.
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
      // A server without "urls" is kept, with an empty list.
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
    // Written even when the list is empty, unlike the two members below.
    o.Set("urls", json::Value(json::Array(s.URLs.begin(), s.URLs.end())));
    if (!s.Username.empty()) o.Set("username", s.Username);
    if (!s.Credential.empty()) o.Set("credential", s.Credential);
    list.push_back(std::move(o));
  }
  return marshal(json::Value(std::move(list)));
}

}  // namespace vox::transport
