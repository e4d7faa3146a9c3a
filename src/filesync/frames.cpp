/*
 * Looks up how exchange frames travel and turns untyped JSON values into plain C++ ones. Numeric
 * reads share one path: num yields a double, truncateInto range-checks it, and numInt and byteList
 * choose what a misfit becomes. The sender helpers read their fields through str, so a field of
 * the wrong type compares and prints as empty. The functions keep no changing state, so they can
 * be called in any order.
 */
#include "filesync/frames.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>

namespace vox::filesync {

std::string_view laneOf(std::string_view type) {
  for (const auto& c : kFrameCarriage) {
    if (c.type == type) return c.lane;
  }
  return {};
}

std::string_view classOfLane(std::string_view lane) {
  for (const auto& c : kFrameCarriage) {
    if (c.lane == lane) return c.envelopeClass;
  }
  return {};
}

std::string str(const json::Value& v) { return v.IsString() ? v.str() : std::string(); }

json::Value stringArray(const std::vector<std::string>& items) {
  json::Array a;
  a.reserve(items.size());
  for (const auto& s : items) a.emplace_back(s);
  return json::Value(std::move(a));
}

int64_t wallMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::vector<std::string> strList(const json::Value& v) {
  std::vector<std::string> out;
  if (!v.IsArray() || v.array().size() > kMaxListEntries) return out;
  const auto& a = v.array();
  // The first pass settles how empty strings are treated: ["a", ""] keeps both entries, while
  // ["a", "", 5] gives only "a".
  bool allStrings = true;
  for (const auto& e : a) {
    if (!e.IsString()) {
      allStrings = false;
      break;
    }
  }
  out.reserve(a.size());
  for (const auto& e : a) {
    if (!e.IsString()) continue;
    if (!allStrings && e.str().empty()) continue;
    out.push_back(e.str());
  }
  return out;
}

double num(const json::Value& v) {
  if (const json::Number* n = v.number()) {
    switch (n->kind) {
      // A double is exact only up to 2^53, so 9007199254740993 reads as 9007199254740992, in
      // numInt too.
      case json::Number::Kind::kInt: return static_cast<double>(n->i);
      case json::Number::Kind::kUint: return static_cast<double>(n->u);
      case json::Number::Kind::kDouble: return n->d;
    }
    return 0;
  }
  if (const json::NumberText* t = v.number_text()) {
    double d = 0;
    const char* b = t->text.data();
    const char* e = b + t->text.size();
    // Parsing stops at the first character that does not fit, so the p != e test below makes "12x"
    // give 0, not 12.
    auto [p, ec] = std::from_chars(b, e, d);
    // A text too large for a double reads as unusable rather than as the
    // largest double from_chars leaves behind.
    if (ec != std::errc() || p != e) return 0;
    return d;
  }
  return 0;
}

namespace {

// Truncates toward zero into *out when the result fits T; false (and *out
// untouched) for a value that is not finite or does not fit.
template <class T>
bool truncateInto(double d, T* out) {
  // NaN must go here: both range comparisons below are false for it, so it would reach the cast.
  if (!std::isfinite(d)) return false;
  double t = std::trunc(d);
  // The bounds as doubles: the upper one is exclusive since the largest
  // 64-bit value rounds up to 2^63 as a double.
  constexpr double lo = static_cast<double>(std::numeric_limits<T>::min());
  // Negating the minimum gives exactly 2^31 or 2^63, which holds only for a signed T.
  constexpr double hiExclusive = -lo;
  if (t < lo || t >= hiExclusive) return false;
  *out = static_cast<T>(t);
  return true;
}

}  // namespace

int64_t numInt(const json::Value& v) {
  int64_t out = 0;
  return truncateInto(num(v), &out) ? out : 0;
}

const json::Array& list(const json::Value& v) {
  // Static, so the returned reference stays valid after the call; otherwise it points into v and
  // lives no longer than v's array.
  static const json::Array kNone;
  if (!v.IsArray() || v.array().size() > kMaxListEntries) return kNone;
  return v.array();
}

std::string byteList(const json::Value& v) {
  std::string out;
  if (!v.IsArray() || v.array().size() > kMaxListEntries) return out;
  out.reserve(v.array().size());
  for (const auto& e : v.array()) {
    int32_t n = 0;
    // An unusable entry still adds a zero byte, so later bytes keep their positions.
    if (!truncateInto(num(e), &n)) n = 0;
    // Going through unsigned wraps negatives: -1 gives 0xff, and 300 gives 44.
    out.push_back(static_cast<char>(static_cast<uint32_t>(n) & 0xff));
  }
  return out;
}

std::string shortID(std::string_view s) {
  if (s.size() <= 12) return std::string(s);
  std::string out(s.substr(0, 12));
  out += "\u2026";
  return out;
}

std::string shortPeers(const std::vector<std::string>& keys) {
  std::string out;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) out += ",";
    out += shortID(keys[i]);
  }
  return out;
}

std::string peerOf(const json::Value& frame) {
  std::string key = str(frame.Get("S"));
  std::string device = str(frame.Get("D"));
  if (!device.empty()) key += " " + device;
  return key;
}

bool isOwnFrame(const json::Value& frame, std::string_view did, std::string_view device) {
  return str(frame.Get("S")) == did && str(frame.Get("D")) == device;
}

}  // namespace vox::filesync
