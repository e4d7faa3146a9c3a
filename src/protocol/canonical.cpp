#include "protocol/canonical.h"

#include <algorithm>
#include <charconv>
#include <vector>

namespace vox::protocol {

namespace {

// Keys keep the default writer's HTML escapes; values are written without
// them. Line separators stay raw (the form a JavaScript serialiser gives);
// each invalid byte is written as a raw U+FFFD, which is what the verifier
// holds after the metadata writer replaced it and the parser read it back.
json::WriteOptions StringForm(bool html) {
  json::WriteOptions o;
  o.escape_html = html;
  o.escape_line_separators = false;
  o.raw_replacement = true;
  return o;
}
const json::WriteOptions kKeyForm = StringForm(true);
const json::WriteOptions kValueForm = StringForm(false);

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
        json::WriteString(v.str(), out_, kValueForm);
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
    // A number held as read is written back as that text; a parsed number
    // is a double on the verifier's side, even when its text was an
    // integer, and is written as the double.
    if (Error e = json::WriteNumber(v, out_)) return Errorf("encode canonical: %w", e);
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
      json::WriteString(keys[i].m->first, out_, kKeyForm);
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
