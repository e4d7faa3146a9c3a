#include "protocol/canonical.h"

#include <algorithm>
#include <charconv>
#include <vector>

namespace vox::protocol {

namespace {

constexpr char kHex[] = "0123456789abcdef";

struct StopTable {
  bool stop[256];
  constexpr explicit StopTable(bool html) : stop() {
    for (int c = 0; c < 256; ++c) {
      stop[c] = c < 0x20 || c == '"' || c == '\\' || c >= 0x80 ||
                (html && (c == '<' || c == '>' || c == '&'));
    }
  }
};
constexpr StopTable kKeyStops(true);
constexpr StopTable kValueStops(false);

// Length of the well-formed UTF-8 sequence at p, or 0.
size_t RuneLen(const unsigned char* p, size_t n) {
  unsigned char c = p[0];
  auto cont = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return n >= 2 && cont(p[1]) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (n < 3 || !cont(p[1]) || !cont(p[2])) return 0;
    if (c == 0xE0 && p[1] < 0xA0) return 0;  // overlong
    if (c == 0xED && p[1] > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (n < 4 || !cont(p[1]) || !cont(p[2]) || !cont(p[3])) return 0;
    if (c == 0xF0 && p[1] < 0x90) return 0;  // overlong
    if (c == 0xF4 && p[1] > 0x8F) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

// The canonical string form. Line separators stay raw (the form a
// JavaScript serialiser gives); each invalid byte is written as a raw
// U+FFFD, which is what the verifier holds after the metadata writer
// replaced it and the parser read it back.
void AppendString(std::string_view s, const StopTable& t, std::string* out) {
  out->push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    const auto* run = p;
    while (p < end && !t.stop[*p]) ++p;
    out->append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
    if (p >= end) break;
    unsigned char c = *p;
    if (c < 0x80) {
      switch (c) {
        case '"': out->append("\\\""); break;
        case '\\': out->append("\\\\"); break;
        case '\b': out->append("\\b"); break;
        case '\f': out->append("\\f"); break;
        case '\n': out->append("\\n"); break;
        case '\r': out->append("\\r"); break;
        case '\t': out->append("\\t"); break;
        default: {
          char buf[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
          out->append(buf, 6);
        }
      }
      ++p;
      continue;
    }
    size_t n = RuneLen(p, static_cast<size_t>(end - p));
    if (n == 0) {
      out->append("\xEF\xBF\xBD");
      ++p;
    } else {
      out->append(reinterpret_cast<const char*>(p), n);
      p += n;
    }
  }
  out->push_back('"');
}

struct Key {
  const json::Member* m;
  int64_t index;  // -1 when not an array index
};

bool KeyLess(const Key& a, const Key& b) {
  if (a.index >= 0 && b.index >= 0) return a.index < b.index;
  if (a.index >= 0) return true;
  if (b.index >= 0) return false;
  return a.m->first < b.m->first;
}

class Writer {
 public:
  explicit Writer(std::string* out) : out_(out) {}

  Error Value(const json::Value& v) { return WriteValue(v, {}); }
  Error Object(const json::Value& v, std::string_view skip) { return WriteValue(v, skip); }

 private:
  Error WriteValue(const json::Value& v, std::string_view skip_key) {
    switch (v.type()) {
      case json::Type::kNull:
        out_->append("null");
        return {};
      case json::Type::kBool:
        out_->append(*v.AsBool() ? "true" : "false");
        return {};
      case json::Type::kNumber:
        return WriteNumber(v);
      case json::Type::kString:
        AppendString(v.str(), kValueStops, out_);
        return {};
      case json::Type::kArray: {
        out_->push_back('[');
        bool first = true;
        for (const json::Value& e : v.array()) {
          if (!first) out_->push_back(',');
          first = false;
          VOX_RETURN_IF_ERROR(WriteValue(e, {}));
        }
        out_->push_back(']');
        return {};
      }
      case json::Type::kObject:
        return WriteObject(v.object(), skip_key);
    }
    return {};
  }

  Error WriteNumber(const json::Value& v) {
    if (const json::NumberText* t = v.number_text()) {
      // Held as read: written back as that text (it was validated when
      // it was made or parsed).
      if (t->text.empty()) return Error::New("encode canonical: empty number text");
      out_->append(t->text);
      return {};
    }
    const json::Number& n = *v.number();
    char buf[32];
    switch (n.kind) {
      case json::Number::Kind::kInt: {
        auto r = std::to_chars(buf, buf + sizeof buf, n.i);
        out_->append(buf, r.ptr);
        return {};
      }
      case json::Number::Kind::kUint: {
        auto r = std::to_chars(buf, buf + sizeof buf, n.u);
        out_->append(buf, r.ptr);
        return {};
      }
      case json::Number::Kind::kDouble:
        // A parsed number is a double on the verifier's side, even when
        // its text was an integer: write the double.
        if (Error e = json::WriteDouble(n.d, out_)) return Errorf("encode canonical: %w", e);
        return {};
    }
    return {};
  }

  Error WriteObject(const json::Object& obj, std::string_view skip_key) {
    Key small[16];
    std::vector<Key> large;
    Key* keys = small;
    if (obj.size() > std::size(small)) {
      large.resize(obj.size());
      keys = large.data();
    }
    size_t n = 0;
    for (const json::Member& m : obj) {
      if (!skip_key.empty() && m.first == skip_key) continue;
      uint32_t idx;
      keys[n++] = Key{&m, arrayIndex(m.first, &idx) ? static_cast<int64_t>(idx) : -1};
    }
    std::stable_sort(keys, keys + n, KeyLess);
    out_->push_back('{');
    for (size_t i = 0; i < n; ++i) {
      if (i) out_->push_back(',');
      AppendString(keys[i].m->first, kKeyStops, out_);
      out_->push_back(':');
      VOX_RETURN_IF_ERROR(WriteValue(keys[i].m->second, {}));
    }
    out_->push_back('}');
    return {};
  }

  std::string* out_;
};

}  // namespace

bool arrayIndex(std::string_view key, uint32_t* index) {
  if (key.empty() || key.size() > 10) return false;
  if (key.size() > 1 && key[0] == '0') return false;
  uint64_t v = 0;
  for (char c : key) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v >= 4294967295ULL) return false;
  *index = static_cast<uint32_t>(v);
  return true;
}

bool sortLikeJS(std::string_view a, std::string_view b) {
  uint32_t ia = 0, ib = 0;
  bool xa = arrayIndex(a, &ia), xb = arrayIndex(b, &ib);
  if (xa && xb) return ia < ib;
  if (xa != xb) return xa;
  return a < b;
}

Result<std::string> Canonicalize(const json::Value& v) {
  std::string out;
  out.reserve(256);
  VOX_RETURN_IF_ERROR(Writer(&out).Value(v));
  return out;
}

Result<std::string> CanonicalizeForSigning(const json::Value& metadata) {
  std::string out;
  out.reserve(512);
  VOX_RETURN_IF_ERROR(Writer(&out).Object(metadata, "sig"));
  return out;
}

Result<std::string> MarshalJSONNoHTMLEscape(const json::Value& v) {
  std::string out;
  json::WriteOptions opts;
  opts.escape_html = false;
  opts.sort_keys = true;
  VOX_RETURN_IF_ERROR(json::Write(v, &out, opts));
  return out;
}

}  // namespace vox::protocol
