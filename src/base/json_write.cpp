// JSON writers. Peers sign and hash these bytes, so every choice here (number
// form, escapes, key order, indentation) is part of the wire format.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "base/json.h"
#include "base/json_internal.h"
#include "base/utf8.h"

namespace vox::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes that leave a plain run: the quote, the backslash, control
// characters, HTML-significant characters and every non-ASCII byte (checked
// for validity and for U+2028/U+2029).
struct EscapeTable {
  bool stop[256];
  constexpr explicit EscapeTable(bool html) : stop() {
    for (int c = 0; c < 256; ++c) {
      stop[c] = c < 0x20 || c == '"' || c == '\\' || c >= 0x80 ||
                (html && (c == '<' || c == '>' || c == '&'));
    }
  }
};
constexpr EscapeTable kEscapeHTML(true);
constexpr EscapeTable kEscapePlain(false);

void AppendU(uint32_t c, std::string* out) {
  char buf[6] = {'\\', 'u', kHex[(c >> 12) & 0xF], kHex[(c >> 8) & 0xF], kHex[(c >> 4) & 0xF],
                 kHex[c & 0xF]};
  out->append(buf, 6);
}

void AppendIndent(const WriteOptions& o, int depth, std::string* out) {
  out->push_back('\n');
  out->append(o.prefix);
  for (int i = 0; i < depth; ++i) out->append(o.indent);
}

class Writer {
 public:
  Writer(const WriteOptions& o, std::string* out) : o_(o), out_(out) {}

  Error Run(const Value& v) {
    WriteValue(v, 0);
    return err_;
  }

 private:
  void WriteValue(const Value& v, int depth) {
    if (err_) return;
    switch (v.type()) {
      case Type::kNull:
        out_->append("null");
        return;
      case Type::kBool:
        out_->append(*v.AsBool() ? "true" : "false");
        return;
      case Type::kNumber:
        WriteNumber(v);
        return;
      case Type::kString:
        WriteString(v.str(), out_, o_);
        return;
      case Type::kArray:
        WriteArray(v.array(), depth);
        return;
      case Type::kObject:
        WriteObject(v.object(), depth);
        return;
    }
  }

  void WriteNumber(const Value& v) {
    if (Error e = json::WriteNumber(v, out_)) err_ = e;
  }

  void WriteArray(const Array& a, int depth) {
    if (a.empty()) {
      out_->append("[]");
      return;
    }
    out_->push_back('[');
    bool first = true;
    for (const Value& e : a) {
      if (!first) out_->push_back(',');
      first = false;
      if (!o_.indent.empty()) AppendIndent(o_, depth + 1, out_);
      WriteValue(e, depth + 1);
      if (err_) return;
    }
    if (!o_.indent.empty()) AppendIndent(o_, depth, out_);
    out_->push_back(']');
  }

  void WriteMember(const Member& m, bool first, int depth) {
    if (!first) out_->push_back(',');
    if (!o_.indent.empty()) AppendIndent(o_, depth + 1, out_);
    WriteString(m.first, out_, o_);
    out_->push_back(':');
    if (!o_.indent.empty()) out_->push_back(' ');
    WriteValue(m.second, depth + 1);
  }

  void WriteObject(const Object& obj, int depth) {
    if (obj.empty()) {
      out_->append("{}");
      return;
    }
    out_->push_back('{');
    if (o_.sort_keys && obj.size() > 1) {
      std::vector<const Member*> order;
      order.reserve(obj.size());
      for (const Member& m : obj) order.push_back(&m);
      std::stable_sort(order.begin(), order.end(),
                       [](const Member* a, const Member* b) { return a->first < b->first; });
      bool first = true;
      for (const Member* m : order) {
        WriteMember(*m, first, depth);
        first = false;
        if (err_) return;
      }
    } else {
      bool first = true;
      for (const Member& m : obj) {
        WriteMember(m, first, depth);
        first = false;
        if (err_) return;
      }
    }
    if (!o_.indent.empty()) AppendIndent(o_, depth, out_);
    out_->push_back('}');
  }

  const WriteOptions& o_;
  std::string* out_;
  Error err_;
};

}  // namespace

void WriteString(std::string_view s, std::string* out, const WriteOptions& opts) {
  const EscapeTable& table = opts.escape_html ? kEscapeHTML : kEscapePlain;
  out->push_back('"');
  const char* p = s.data();
  const char* end = p + s.size();
  while (p < end) {
    const char* run = p;
    while (p < end && !table.stop[static_cast<unsigned char>(*p)]) ++p;
    out->append(run, static_cast<size_t>(p - run));
    if (p >= end) break;
    unsigned char c = static_cast<unsigned char>(*p);
    if (c < 0x80) {
      switch (c) {
        case '"': out->append("\\\""); break;
        case '\\': out->append("\\\\"); break;
        case '\b': out->append("\\b"); break;
        case '\f': out->append("\\f"); break;
        case '\n': out->append("\\n"); break;
        case '\r': out->append("\\r"); break;
        case '\t': out->append("\\t"); break;
        default: AppendU(c, out); break;  // other controls and <, >, &
      }
      ++p;
      continue;
    }
    const DecodedRune d = DecodeRune(std::string_view(p, static_cast<size_t>(end - p)));
    const uint32_t r = d.rune;
    const size_t n = d.width;
    if (!d.valid) {
      // Each invalid byte becomes one replacement character.
      out->append(opts.raw_replacement ? "\xEF\xBF\xBD" : "\\ufffd");
      ++p;
      continue;
    }
    if ((r == 0x2028 || r == 0x2029) && opts.escape_line_separators) {
      AppendU(r, out);
    } else {
      out->append(p, n);
    }
    p += n;
  }
  out->push_back('"');
}

Error WriteNumber(const Value& v, std::string* out) {
  if (const NumberText* t = v.number_text()) {
    if (t->text.empty() || internal::ScanNumber(t->text) != t->text.size()) {
      return Errorf("json: invalid number literal %q", t->text);
    }
    out->append(t->text);
    return {};
  }
  const Number* n = v.number();
  if (n == nullptr) return Error::New("json: not a number");
  char buf[32];
  switch (n->kind) {
    case Number::Kind::kInt: {
      auto r = std::to_chars(buf, buf + sizeof buf, n->i);
      out->append(buf, r.ptr);
      return {};
    }
    case Number::Kind::kUint: {
      auto r = std::to_chars(buf, buf + sizeof buf, n->u);
      out->append(buf, r.ptr);
      return {};
    }
    case Number::Kind::kDouble:
      return WriteDouble(n->d, out);
  }
  return {};
}

Error WriteDouble(double d, std::string* out) {
  if (!std::isfinite(d)) {
    return Errorf("json: unsupported value: %s", std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf"));
  }
  char buf[64];
  double a = std::fabs(d);
  // The shortest digits that read back to d, then laid out: plain decimal
  // inside [1e-6, 1e21), exponent form outside.
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  size_t n = static_cast<size_t>(r.ptr - buf);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    if (n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
      // e-07 is written e-7.
      buf[n - 2] = buf[n - 1];
      --n;
    }
    out->append(buf, n);
    return {};
  }
  std::string_view sci(buf, n);
  size_t i = 0;
  if (sci[0] == '-') {
    out->push_back('-');
    ++i;
  }
  size_t e = sci.find('e');
  char digits[32];
  size_t nd = 0;
  for (size_t k = i; k < e; ++k) {
    if (sci[k] != '.') digits[nd++] = sci[k];
  }
  int exp = 0;
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + n, exp);
  if (a == 0) {
    out->push_back('0');
  } else if (exp >= 0) {
    size_t int_len = static_cast<size_t>(exp) + 1;
    if (nd <= int_len) {
      out->append(digits, nd);
      out->append(int_len - nd, '0');
    } else {
      out->append(digits, int_len);
      out->push_back('.');
      out->append(digits + int_len, nd - int_len);
    }
  } else {
    out->append("0.");
    out->append(static_cast<size_t>(-exp - 1), '0');
    out->append(digits, nd);
  }
  return {};
}

Error Write(const Value& v, std::string* out, const WriteOptions& opts) {
  size_t mark = out->size();
  Writer w(opts, out);
  Error err = w.Run(v);
  if (err) out->resize(mark);
  return err;
}

Result<std::string> Marshal(const Value& v) {
  std::string out;
  VOX_RETURN_IF_ERROR(Write(v, &out));
  return out;
}

Result<std::string> MarshalNoHTMLEscape(const Value& v) {
  std::string out;
  WriteOptions o;
  o.escape_html = false;
  VOX_RETURN_IF_ERROR(Write(v, &out, o));
  return out;
}

Result<std::string> MarshalIndent(const Value& v) {
  std::string out;
  WriteOptions o;
  o.indent = "  ";
  VOX_RETURN_IF_ERROR(Write(v, &out, o));
  return out;
}

}  // namespace vox::json
