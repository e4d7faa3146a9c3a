// Control messages as JSON: written by hand in the fixed key order (no tree
// is built per frame), read leniently through the record reader.
#include <cmath>
#include <limits>

#include "base/json.h"
#include "wire/wire.h"

namespace vox::wire {
namespace {

// Puts the comma in front unconditionally, so it may be used only after a first member has been
// written; AppendControl meets this by writing "op" before anything else.
void key(std::string_view k, std::string* out) {
  out->push_back(',');
  json::WriteString(k, out);
  out->push_back(':');
}

// An empty list gives "[]", though AppendControl leaves empty lists out before calling this.
void strings(const std::vector<std::string>& list, std::string* out) {
  out->push_back('[');
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out->push_back(',');
    json::WriteString(list[i], out);
  }
  out->push_back(']');
}

// Both keys are written for each device even when empty, unlike the keys of the control message
// itself.
void devices(const std::vector<Device>& list, std::string* out) {
  out->push_back('[');
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out->push_back(',');
    out->append("{\"id\":");
    json::WriteString(list[i].id, out);
    out->append(",\"name\":");
    json::WriteString(list[i].name, out);
    out->push_back('}');
  }
  out->push_back(']');
}

// A missing or null field leaves *out as it was and is no error. Elements are gathered in a local
// list and moved out only at the end, so a wrong element halfway through does not leave a partial
// result.
Error stringList(const json::Value& obj, std::string_view name, std::vector<std::string>* out) {
  const json::Value* v = obj.FindFold(name);
  if (!v || v->IsNull()) return {};
  if (!v->IsArray()) return Errorf("поле %q: ждали список", name);
  std::vector<std::string> got;
  for (const json::Value& e : v->array()) {
    if (!e.IsString()) return Errorf("поле %q: ждали список текстов", name);
    got.push_back(e.str());
  }
  *out = std::move(got);
  return {};
}

// Follows stringList in handling absent fields and in leaving *out alone on failure.
Error deviceList(const json::Value& obj, std::string_view name, std::vector<Device>* out) {
  const json::Value* v = obj.FindFold(name);
  if (!v || v->IsNull()) return {};
  if (!v->IsArray()) return Errorf("поле %q: ждали список", name);
  std::vector<Device> got;
  for (const json::Value& e : v->array()) {
    // A null element becomes a device with empty id and name, so the positions of later devices
    // hold. In stringList a null element is an error.
    if (e.IsNull()) {
      got.emplace_back();
      continue;
    }
    if (!e.IsObject()) return Errorf("поле %q: ждали список устройств", name);
    Device d;
    json::RecordReader r(e);
    r.String("id", &d.id).String("name", &d.name);
    VOX_RETURN_IF_ERROR(r.error());
    got.push_back(std::move(d));
  }
  *out = std::move(got);
  return {};
}

}  // namespace

// Both numbers that could fail to encode are checked before the first append; this is what keeps
// *out unchanged on error. Checks added later belong above that append too.
Error AppendControl(const Control& c, std::string* out) {
  if (!std::isfinite(c.gain)) return Errorf("усиление %v не число", c.gain);
  if (c.stats && !std::isfinite(c.stats->levelCapture)) {
    return Errorf("уровень %v не число", c.stats->levelCapture);
  }
  out->append("{\"op\":");
  json::WriteString(c.op, out);
  // Zero is left out here and for the fields below; ParseControl starts from the same defaults, so
  // the message still reads back equal.
  if (c.v != 0) {
    key("v", out);
    out->append(std::to_string(c.v));
  }
  if (!c.codecs.empty()) {
    key("codecs", out);
    strings(c.codecs, out);
  }
  if (!c.backends.empty()) {
    key("backends", out);
    strings(c.backends, out);
  }
  if (c.stream != 0) {
    key("stream", out);
    out->append(std::to_string(c.stream));
  }
  if (!c.device.empty()) {
    key("device", out);
    json::WriteString(c.device, out);
  }
  if (!c.codec.empty()) {
    key("codec", out);
    json::WriteString(c.codec, out);
  }
  // A gain of exactly 0 is dropped as well, so a reader cannot tell an explicit zero from no gain.
  if (c.gain != 0) {
    key("gain", out);
    json::WriteDouble(c.gain, out).Ignore();  // finite: checked above
  }
  if (!c.forOp.empty()) {
    key("for", out);
    json::WriteString(c.forOp, out);
  }
  if (!c.code.empty()) {
    key("code", out);
    json::WriteString(c.code, out);
  }
  if (!c.reason.empty()) {
    key("reason", out);
    json::WriteString(c.reason, out);
  }
  if (!c.in.empty()) {
    key("in", out);
    devices(c.in, out);
  }
  if (!c.out.empty()) {
    key("out", out);
    devices(c.out, out);
  }
  // Presence is decided by the optional, not by the values: an all-zero Stats is still written
  // with its five keys and reads back as present.
  if (c.stats) {
    const Stats& s = *c.stats;
    key("stats", out);
    out->append("{\"captured\":" + std::to_string(s.captured));
    out->append(",\"played\":" + std::to_string(s.played));
    out->append(",\"droppedCapture\":" + std::to_string(s.droppedCapture));
    out->append(",\"droppedPlayback\":" + std::to_string(s.droppedPlayback));
    out->append(",\"levelCapture\":");
    // Cannot fail on a non-finite value, which was refused at the top.
    json::WriteDouble(s.levelCapture, out).Ignore();
    out->push_back('}');
  }
  out->push_back('}');
  return {};
}

// Fills a fresh Control, so keys that are absent keep their defaults. An error anywhere discards
// the whole message.
Result<Control> ParseControl(std::string_view text) {
  VOX_ASSIGN_OR_RETURN(json::Value v, json::ParseWire(text));
  if (!v.IsObject()) return Error::New("распоряжение не объект JSON");
  Control c;
  // Read at 64 bits so that the range can be checked before narrowing: 4294967296 would otherwise
  // be cut to stream 0.
  uint64_t stream = 0;
  json::RecordReader r(v);
  r.String("op", &c.op)
      .Int64("v", &c.v)
      .Uint64("stream", &stream)
      .String("device", &c.device)
      .String("codec", &c.codec)
      .Double("gain", &c.gain)
      .String("for", &c.forOp)
      .String("code", &c.code)
      .String("reason", &c.reason);
  // One check covers the whole chain above, and it must come before stream is used.
  VOX_RETURN_IF_ERROR(r.error());
  if (stream > std::numeric_limits<uint32_t>::max()) {
    return Errorf("поток %d вне 32 бит", stream);
  }
  c.stream = static_cast<uint32_t>(stream);
  VOX_RETURN_IF_ERROR(stringList(v, "codecs", &c.codecs));
  VOX_RETURN_IF_ERROR(stringList(v, "backends", &c.backends));
  VOX_RETURN_IF_ERROR(deviceList(v, "in", &c.in));
  VOX_RETURN_IF_ERROR(deviceList(v, "out", &c.out));
  // A null "stats" counts as absent; an empty object gives a present Stats with zero counters.
  if (const json::Value* s = v.FindFold("stats"); s && !s->IsNull()) {
    if (!s->IsObject()) return Error::New("поле \"stats\": ждали объект");
    Stats st;
    json::RecordReader sr(*s);
    sr.Uint64("captured", &st.captured)
        .Uint64("played", &st.played)
        .Uint64("droppedCapture", &st.droppedCapture)
        .Uint64("droppedPlayback", &st.droppedPlayback)
        .Double("levelCapture", &st.levelCapture);
    VOX_RETURN_IF_ERROR(sr.error());
    c.stats = st;
  }
  return c;
}

}  // namespace vox::wire
