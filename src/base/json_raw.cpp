/*
 * Walks JSON text without building a value tree and hands back slices of it. A scanner moves one
 * offset over the text; a member loop shared by objects and arrays drives it and gives every key
 * and value span to a callback that collects them. The raw texts returned are views, so the
 * caller's buffer must outlive them. Only object keys are decoded, each by a Parse of its own
 * text. Compacting is a separate pass that relies on its input being valid JSON already.
 */
#include "base/json_raw.h"

#include <cstdint>

#include "base/format.h"
#include "base/json.h"
#include "base/json_internal.h"
#include "base/utf8.h"

namespace vox::json {
namespace {

bool IsWS(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A strict skipper over one JSON text; it remembers the first fault.
class Scanner {
 public:
  Scanner(std::string_view s, int max_depth) : s_(s), max_depth_(max_depth) {}

  void SkipWS() {
    while (pos_ < s_.size() && IsWS(s_[pos_])) ++pos_;
  }
  bool AtEnd() const { return pos_ >= s_.size(); }
  size_t pos() const { return pos_; }
  char Peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }
  bool Eat(char c) {
    // Peek gives '\0' at the end as well as for a real NUL byte; AtEnd tells the two apart.
    if (Peek() != c || AtEnd()) return false;
    ++pos_;
    return true;
  }

  // The offset is wherever scanning stopped: a string with a bad escape is reported at its
  // backslash, not at its opening quote.
  Error Fail(std::string_view why) {
    return Error::New(Sprintf("json: %s at offset %d", std::string(why), static_cast<int64_t>(pos_)));
  }

  // Skips one string starting at the quote.
  bool String() {
    if (!Eat('"')) return false;
    while (pos_ < s_.size()) {
      // Unsigned, because where char is signed a byte of 0x80 or more would be negative and pass
      // for a control character below.
      const auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (pos_ + 1 >= s_.size()) return false;
        const char e = s_[pos_ + 1];
        if (e == 'u') {
          if (pos_ + 6 > s_.size()) return false;
          for (size_t k = 2; k < 6; ++k) {
            if (Hex(s_[pos_ + k]) < 0) return false;
          }
          pos_ += 6;
          continue;
        }
        if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' &&
            e != 't') {
          return false;
        }
        pos_ += 2;
        continue;
      }
      // Bytes of 0x80 and above pass unchecked, so invalid UTF-8 does not make a string invalid
      // here.
      ++pos_;
    }
    return false;
  }

  // Skips one value with the white space before it.
  bool Value(int depth) {
    SkipWS();
    if (AtEnd()) return false;
    const char c = s_[pos_];
    if (c == '"') return String();
    if (c == '{' || c == '[') {
      // depth counts the containers already open around this one. With a limit of 3, [[[1]]] opens
      // at depths 0, 1 and 2, and a fourth bracket is refused. This also bounds the recursion.
      if (depth >= max_depth_) return false;
      const char close = c == '{' ? '}' : ']';
      ++pos_;
      SkipWS();
      if (Eat(close)) return true;
      for (;;) {
        if (c == '{') {
          SkipWS();
          if (!String()) return false;
          SkipWS();
          if (!Eat(':')) return false;
        }
        if (!Value(depth + 1)) return false;
        SkipWS();
        if (Eat(close)) return true;
        if (!Eat(',')) return false;
      }
    }
    for (std::string_view lit : {"true", "false", "null"}) {
      // Only a prefix is matched; in "truex" the x is left for the caller, which finds neither a
      // comma, a closer nor the end.
      if (s_.substr(pos_, lit.size()) == lit) {
        pos_ += lit.size();
        return true;
      }
    }
    const size_t n = internal::ScanNumber(s_.substr(pos_));
    if (n == 0) return false;
    // A number beyond a double is refused, as Parse refuses it.
    Number num;
    if (!internal::ReadNumber(s_.substr(pos_, n), &num)) return false;
    pos_ += n;
    return true;
  }

 private:
  std::string_view s_;
  int max_depth_;
  size_t pos_ = 0;
};

// Calls each as soon as a member is scanned, before the rest of the text is checked. An error can
// therefore follow several calls, and callers must drop what they collected.
template <class Each>
Error Members(std::string_view text, int max_depth, char open, Each each) {
  Scanner sc(text, max_depth);
  sc.SkipWS();
  if (!sc.Eat(open)) return sc.Fail(open == '{' ? "not an object" : "not an array");
  const char close = open == '{' ? '}' : ']';
  sc.SkipWS();
  if (!sc.Eat(close)) {
    for (;;) {
      std::string_view key;
      if (open == '{') {
        sc.SkipWS();
        const size_t k0 = sc.pos();
        if (!sc.String()) return sc.Fail("bad member name");
        key = text.substr(k0, sc.pos() - k0);
        sc.SkipWS();
        if (!sc.Eat(':')) return sc.Fail("missing colon");
      }
      sc.SkipWS();
      // Taken after the white space, so that the span begins at the value's first byte.
      const size_t v0 = sc.pos();
      // Depth 1, since the outer container is already open.
      if (!sc.Value(1)) return sc.Fail("bad value");
      each(key, text.substr(v0, sc.pos() - v0));
      sc.SkipWS();
      if (sc.Eat(close)) break;
      if (!sc.Eat(',')) return sc.Fail("missing comma");
    }
  }
  sc.SkipWS();
  if (!sc.AtEnd()) return sc.Fail("text after the value");
  return {};
}

}  // namespace

Result<std::vector<RawPair>> RawObject(std::string_view text, int max_depth) {
  std::vector<RawPair> out;
  Error err = Members(text, max_depth, '{', [&](std::string_view key, std::string_view raw) {
    RawPair p;
    DecodeRawString(key, &p.key);
    p.raw = raw;
    out.push_back(std::move(p));
  });
  if (err) return err;
  return out;
}

Result<std::vector<std::string_view>> RawArray(std::string_view text, int max_depth) {
  std::vector<std::string_view> out;
  Error err = Members(text, max_depth, '[',
                      [&](std::string_view, std::string_view raw) { out.push_back(raw); });
  if (err) return err;
  return out;
}

bool ValidRaw(std::string_view text, int max_depth) {
  Scanner sc(text, max_depth);
  if (!sc.Value(0)) return false;
  sc.SkipWS();
  return sc.AtEnd();
}

void AppendCompact(std::string_view raw, std::string* out) {
  size_t i = 0;
  while (i < raw.size()) {
    const char c = raw[i];
    if (IsWS(c)) {
      ++i;
      continue;
    }
    if (c != '"') {
      out->push_back(c);
      ++i;
      continue;
    }
    // A string: copied as written, escapes included, up to its closing quote.
    out->push_back('"');
    ++i;
    while (i < raw.size()) {
      const auto b = static_cast<unsigned char>(raw[i]);
      // The backslash and the byte after it go together, so an escaped quote does not end the
      // string.
      if (b == '\\' && i + 1 < raw.size()) {
        out->append(raw.substr(i, 2));
        i += 2;
        continue;
      }
      if (b < 0x80) {
        out->push_back(static_cast<char>(b));
        ++i;
        if (b == '"') break;
        continue;
      }
      const DecodedRune r = DecodeRune(raw, i);
      if (!r.valid) {
        AppendRune(out, kRuneError);
      } else if (r.rune == 0x2028 || r.rune == 0x2029) {
        out->append(r.rune == 0x2028 ? "\\u2028" : "\\u2029");
      } else {
        out->append(raw.substr(i, r.width));
      }
      // The input advances by the decoded width even when something else was written for it.
      i += r.width;
    }
  }
}

bool DecodeRawString(std::string_view raw, std::string* out) {
  out->clear();
  // The size test comes first because front() on an empty view is undefined. Parse would skip
  // leading white space, so the quote is required here.
  if (raw.size() < 2 || raw.front() != '"') return false;
  auto v = Parse(raw);
  if (!v.ok() || !v->IsString()) return false;
  *out = std::move(v->str());
  return true;
}

}  // namespace vox::json
