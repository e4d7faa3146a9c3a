/*
 * Builds the JSON field tables of call frames and reads those received from other nodes. readInt,
 * readBool and readText turn a missing or wrongly typed field into 0, false or an empty text, so
 * readHead and parseSignal alone decide which gaps make a frame unreadable. The writers return
 * plain tables, with signalPayload nested by signalFrame and deviceFrame extended by droppedFrame.
 * No state is kept between calls, so the functions can be used in any order.
 */
#include "call/frames.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/encoding.h"
#include "crypto/primitives.h"

namespace vox::call {
namespace {

// The range checks come before the cast because casting a double outside int64 is undefined
// behaviour. Infinities are caught by the same checks, and anything from 9.2e18 up becomes the
// maximum. The cast drops the fraction towards zero, so -3.9 gives -3.
int64_t saturate(double d) {
  if (std::isnan(d)) return 0;
  constexpr double kMax = 9.2e18;  // below the largest int64 a double holds
  if (d >= kMax) return std::numeric_limits<int64_t>::max();
  if (d <= -kMax) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(std::trunc(d));
}

}  // namespace

int64_t readInt(const json::Value& fields, std::string_view key) {
  const json::Value* v = fields.IsObject() ? fields.Find(key) : nullptr;
  if (v == nullptr || !v->IsNumber()) return 0;
  // The integer form is tried first because a double is exact only up to 2^53 and would round
  // larger whole numbers.
  if (auto i = v->AsInt64()) return *i;
  if (auto d = v->AsDouble()) return saturate(*d);
  // A whole number beyond 64 bits, or one kept as a text that does not
  // fit: its sign decides the end it saturates to.
  const std::string text = v->NumberString();
  // On overflow strtod returns an infinity, which saturate turns into the matching end of the
  // range.
  return saturate(std::strtod(text.c_str(), nullptr));
}

bool readBool(const json::Value& fields, std::string_view key) {
  const json::Value* v = fields.IsObject() ? fields.Find(key) : nullptr;
  // The kind is tested before the dereference, so a number or a text reads false.
  return v != nullptr && v->IsBool() && *v->AsBool();
}

std::string readText(const json::Value& fields, std::string_view key) {
  if (!fields.IsObject()) return "";
  return std::string(fields.GetString(key));
}

std::optional<frameHead> readHead(const json::Value& fields) {
  // The values fill frameHead by position and are all strings, so a changed field order would
  // still compile and mix them up.
  frameHead h{readText(fields, "T"), readText(fields, "S"), readText(fields, "cid"),
              readText(fields, "D")};
  // Only the length of the type is checked; an unknown two-byte type still passes. A "cid" that is
  // not a text has already become empty and is refused here.
  if (h.type.size() != 2 || h.sender.empty() || h.cid.empty()) return std::nullopt;
  return h;
}

std::string spotOf(std::string_view did, std::string_view device) {
  std::string s(did);
  // Without a device no "#" is written, so splitSpot returns the same DID and an empty device.
  if (!device.empty()) {
    s += '#';
    s += device;
  }
  return s;
}

std::pair<std::string, std::string> splitSpot(std::string_view spot) {
  // Splitting at the first "#" lets a device contain one: "did:a#d1#x" gives "did:a" and "d1#x". A
  // DID containing "#" would not survive the round trip.
  const size_t hash = spot.find('#');
  if (hash == std::string_view::npos) return {std::string(spot), ""};
  return {std::string(spot.substr(0, hash)), std::string(spot.substr(hash + 1))};
}

Result<std::string> NewCallID() {
  auto b = crypto::RandomBytes(16);
  if (!b.ok()) return Errorf("звонок: номер звонка не создан: %w", b.error());
  return HexEncode(*b);
}

json::Value offerFrame(const std::string& cid) {
  json::Value f = json::Value::MakeObject();
  f.Set("cid", cid);
  f.Set("md", "audio");
  return f;
}

json::Value deviceFrame(const std::string& cid, const std::string& device) {
  json::Value f = json::Value::MakeObject();
  f.Set("cid", cid);
  f.Set("D", device);
  return f;
}

json::Value presenceFrame(const std::string& cid, int64_t startMS, const std::string& device,
                          bool receiveOnly) {
  json::Value f = json::Value::MakeObject();
  f.Set("cid", cid);
  f.Set("st", startMS);
  f.Set("D", device);
  // An absent "recv" reads as false through readBool, so the field is written only when true.
  if (receiveOnly) f.Set("recv", true);
  return f;
}

json::Value droppedFrame(const std::string& cid, const std::string& device,
                         const std::string& toDID, const std::string& toDevice) {
  json::Value f = deviceFrame(cid, device);
  f.Set("pd", toDID);
  if (!toDevice.empty()) f.Set("pv", toDevice);
  return f;
}

json::Value endFrame(const std::string& cid, int64_t startMS, int64_t durationS,
                     const std::vector<std::string>& everyone) {
  json::Value f = json::Value::MakeObject();
  f.Set("cid", cid);
  f.Set("st", startMS);
  f.Set("dur", durationS);
  // "ps" is written even when nobody is listed, as an empty array; order and duplicates are kept
  // as given.
  json::Value ps = json::Value::MakeArray();
  for (const auto& did : everyone) ps.Append(did);
  f.Set("ps", std::move(ps));
  return f;
}

json::Value signalPayload(const Signal& s) {
  json::Value sd = json::Value::MakeObject();
  sd.Set("k", s.kind);
  if (!s.sdp.empty()) sd.Set("sdp", s.sdp);
  // Only a candidate signal carries "c", and it always does, as null when there is no candidate. A
  // candidate set on another kind is not written.
  if (s.kind == "candidate") {
    if (s.candidate) {
      json::Value c = json::Value::MakeObject();
      c.Set("candidate", s.candidate->candidate);
      c.Set("sdpMid", s.candidate->sdpMid);
      c.Set("sdpMLineIndex", static_cast<int64_t>(s.candidate->sdpMLineIndex));
      sd.Set("c", std::move(c));
    } else {
      sd.Set("c", nullptr);
    }
  }
  return sd;
}

json::Value signalFrame(const std::string& cid, const std::string& toDID,
                        const std::string& toDevice, const Signal& s,
                        const std::string& device) {
  json::Value f = json::Value::MakeObject();
  f.Set("cid", cid);
  f.Set("pd", toDID);
  f.Set("sd", signalPayload(s));
  f.Set("D", device);
  if (!toDevice.empty()) f.Set("pv", toDevice);
  return f;
}

bool blankDescription(const Signal& s) {
  // A candidate signal normally has no description, so an empty one must not count as blank.
  if (s.kind != "offer" && s.kind != "answer") return false;
  // all_of is true for an empty range, which covers the empty description. The unsigned char
  // parameter matters because isspace is undefined for negative values.
  return std::all_of(s.sdp.begin(), s.sdp.end(),
                     [](unsigned char c) { return std::isspace(c) != 0; });
}

Result<Signal> parseSignal(const json::Value& fields) {
  const json::Value* sd = fields.IsObject() ? fields.Find("sd") : nullptr;
  // An "sd" that is neither null nor an object passes here, but its kind then reads as empty and
  // the next check refuses it.
  if (sd == nullptr || sd->IsNull()) return Errorf("груза согласования нет");
  Signal s;
  s.kind = readText(*sd, "k");
  if (s.kind.empty()) return Errorf("вид согласования не назван");
  s.sdp = readText(*sd, "sdp");
  const json::Value* c = sd->IsObject() ? sd->Find("c") : nullptr;
  // A null "c" and a missing one both leave the candidate unset, and neither is an error.
  if (c != nullptr && c->IsObject()) {
    // The stack's line index is 16 bits wide.
    s.candidate = Candidate{readText(*c, "candidate"), readText(*c, "sdpMid"),
                            static_cast<uint16_t>(readInt(*c, "sdpMLineIndex"))};
  }
  return s;
}

}  // namespace vox::call
