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

// Appends to a string through a raw cursor, so that each piece costs a
// bounds check and a copy rather than a call into the string. Room is
// reserved in doubling steps but the string is lengthened only a step at a
// time: lengthening fills the new bytes, and filling room that is never
// written would touch pages for nothing. The string is cut back to what was
// written when the sink goes.
class Sink {
 public:
  explicit Sink(std::string* s) : s_(s) {
    cur_ = s_->data() + s_->size();
    end_ = cur_;
  }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;
  ~Sink() { s_->resize(static_cast<size_t>(cur_ - s_->data())); }

  [[gnu::always_inline]] void Need(size_t n) {
    if (static_cast<size_t>(end_ - cur_) < n) [[unlikely]] Grow(n);
  }
  void Put(char c) {
    Need(1);
    *cur_++ = c;
  }
  void Put(const char* p, size_t n) {
    if (n == 0) return;  // an empty view may hold no pointer at all
    if (n >= kDirect) [[unlikely]] return Append(p, n);
    Need(n);
    std::memcpy(cur_, p, n);
    cur_ += n;
  }
  void Put(std::string_view t) { Put(t.data(), t.size()); }
  // Room for n bytes must have been asked for with Need.
  char* cursor() { return cur_; }
  void Advance(size_t n) { cur_ += n; }

  // Pieces this long go onto the string by Append: room made by Need is
  // filled with zeros first, only to be written over, and for a chunk's
  // megabytes of base64 that fill is a pass of its own.
  static constexpr size_t kDirect = 64 << 10;
  void Append(const char* p, size_t n) {
    s_->resize(static_cast<size_t>(cur_ - s_->data()));  // shrinking fills nothing
    s_->append(p, n);
    cur_ = s_->data() + s_->size();
    end_ = cur_;
  }

 private:
  // Room is made by resizing, which fills it with zeros first: a sink
  // starts with a small step and doubles it at each growth, so that one
  // short write onto a string of large capacity (a member of a response
  // being built) does not fill the whole capacity, nor a step of it, only
  // to be cut back when the sink goes.
  static constexpr size_t kFirstStep = 256;
  static constexpr size_t kStep = 64 << 10;

  [[gnu::noinline]] void Grow(size_t n) {
    const size_t used = static_cast<size_t>(cur_ - s_->data());
    if (used + n > s_->capacity()) s_->reserve(std::max(used + n, 2 * s_->capacity()));
    s_->resize(std::min(s_->capacity(), used + std::max(n, step_)));
    step_ = std::min(2 * step_, kStep);
    cur_ = s_->data() + used;
    end_ = s_->data() + s_->size();
  }

  std::string* s_;
  char* cur_;
  char* end_;
  size_t step_ = kFirstStep;
};

// Writes s quoted, between the given bytes (0: none).
template <bool kHtml>
void PutString(std::string_view s, Sink& k, const WriteOptions& opts, char before = 0,
               char after = 0) {
  const char* p = s.data();
  const char* const end = p + s.size();
  char* o = nullptr;
  if (s.size() >= Sink::kDirect) [[unlikely]] {
    // What needs no escape goes on as it stands; the rest as below.
    if (before != 0) k.Put(before);
    k.Put('"');
    const char* stop = internal::SkipPlain<kHtml>(p, end, s.data());
    k.Append(p, static_cast<size_t>(stop - p));
    p = stop;
    k.Need(static_cast<size_t>(end - p) + 3);
    o = k.cursor();
  } else {
    // Room for s as it stands and four more bytes; each escape asks again.
    k.Need(s.size() + 4);
    o = k.cursor();
    if (before != 0) *o++ = before;
    *o++ = '"';
  }
  for (;;) {
    // The run that is copied as it stands: plain bytes and valid UTF-8,
    // up to the next byte that needs an escape or a repair.
    for (;;) {
      const char* stop = internal::CopyPlain<kHtml>(p, end, o);
      o += stop - p;
      p = stop;
      if (p >= end || static_cast<unsigned char>(*p) < 0x80) break;
      const char* q = internal::SkipTwoByteRun(p, end);
      if (q == p) {
        const size_t n = internal::ValidSequence(p, end);
        if (n == 0 || (opts.escape_line_separators && internal::IsLineSeparator(p, n))) break;
        q = p + n;
      }
      while (p < q) *o++ = *p++;
    }
    if (p >= end) break;
    // An escape writes up to six bytes for the one to three it stands for.
    k.Advance(static_cast<size_t>(o - k.cursor()));
    k.Need(static_cast<size_t>(end - p) + 8);
    o = k.cursor();
    const unsigned char c = static_cast<unsigned char>(*p);
    uint32_t u = c;
    size_t width = 1;
    if (c < 0x80) {
      char short_form = 0;
      switch (c) {
        case '"': short_form = '"'; break;
        case '\\': short_form = '\\'; break;
        case '\b': short_form = 'b'; break;
        case '\f': short_form = 'f'; break;
        case '\n': short_form = 'n'; break;
        case '\r': short_form = 'r'; break;
        case '\t': short_form = 't'; break;
        default: break;  // other controls and <, >, &: \u00XX
      }
      if (short_form != 0) {
        *o++ = '\\';
        *o++ = short_form;
        ++p;
        continue;
      }
    } else {
      const DecodedRune d = DecodeRune(std::string_view(p, static_cast<size_t>(end - p)));
      if (!d.valid) {
        // Each invalid byte becomes one replacement character.
        std::memcpy(o, opts.raw_replacement ? "\xEF\xBF\xBD" : "\\ufffd",
                    opts.raw_replacement ? 3 : 6);
        o += opts.raw_replacement ? 3 : 6;
        ++p;
        continue;
      }
      u = d.rune;  // U+2028 or U+2029
      width = d.width;
    }
    const char esc[6] = {'\\', 'u', kHex[(u >> 12) & 0xF], kHex[(u >> 8) & 0xF],
                         kHex[(u >> 4) & 0xF], kHex[u & 0xF]};
    std::memcpy(o, esc, 6);
    o += 6;
    p += width;
  }
  *o++ = '"';
  if (after != 0) *o++ = after;
  k.Advance(static_cast<size_t>(o - k.cursor()));
}

void PutString(std::string_view s, Sink& k, const WriteOptions& opts) {
  if (opts.escape_html) {
    PutString<true>(s, k, opts);
  } else {
    PutString<false>(s, k, opts);
  }
}

// The shortest text that reads back to the finite d, laid out: plain
// decimal inside [1e-6, 1e21), exponent form outside. buf holds 64 bytes.
size_t FormatDouble(double d, char* buf) {
  // Parsed times and counts are whole doubles. Up to 2^53 every whole
  // number is a double, so no shorter digits read back to it and its
  // shortest form is its plain decimal; -0 keeps its sign below.
  constexpr double kTwo53 = 9007199254740992.0;
  if (d >= -kTwo53 && d <= kTwo53 && d != 0) {
    const auto i = static_cast<int64_t>(d);
    if (static_cast<double>(i) == d) return static_cast<size_t>(std::to_chars(buf, buf + 64, i).ptr - buf);
  }
  char sci_buf[40];
  const double a = std::fabs(d);
  auto r = std::to_chars(sci_buf, sci_buf + sizeof sci_buf, d, std::chars_format::scientific);
  size_t n = static_cast<size_t>(r.ptr - sci_buf);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    if (n >= 4 && sci_buf[n - 4] == 'e' && sci_buf[n - 3] == '-' && sci_buf[n - 2] == '0') {
      // e-07 is written e-7.
      sci_buf[n - 2] = sci_buf[n - 1];
      --n;
    }
    std::memcpy(buf, sci_buf, n);
    return n;
  }
  std::string_view sci(sci_buf, n);
  char* o = buf;
  size_t i = 0;
  if (sci[0] == '-') {
    *o++ = '-';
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
    *o++ = '0';
  } else if (exp >= 0) {
    size_t int_len = static_cast<size_t>(exp) + 1;
    if (nd <= int_len) {
      std::memcpy(o, digits, nd);
      o += nd;
      std::memset(o, '0', int_len - nd);
      o += int_len - nd;
    } else {
      std::memcpy(o, digits, int_len);
      o += int_len;
      *o++ = '.';
      std::memcpy(o, digits + int_len, nd - int_len);
      o += nd - int_len;
    }
  } else {
    *o++ = '0';
    *o++ = '.';
    std::memset(o, '0', static_cast<size_t>(-exp - 1));
    o += -exp - 1;
    std::memcpy(o, digits, nd);
    o += nd;
  }
  return static_cast<size_t>(o - buf);
}

Error NonFinite(double d) {
  return Errorf("json: unsupported value: %s", std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf"));
}

Error PutNumber(const Value& v, Sink& k) {
  if (const NumberText* t = v.number_text()) {
    if (t->text.empty() || internal::ScanNumber(t->text) != t->text.size()) {
      return Errorf("json: invalid number literal %q", t->text);
    }
    k.Put(t->text);
    return {};
  }
  const Number* n = v.number();
  if (n == nullptr) return Error::New("json: not a number");
  k.Need(64);
  char* buf = k.cursor();
  switch (n->kind) {
    case Number::Kind::kInt:
      k.Advance(static_cast<size_t>(std::to_chars(buf, buf + 64, n->i).ptr - buf));
      return {};
    case Number::Kind::kUint:
      k.Advance(static_cast<size_t>(std::to_chars(buf, buf + 64, n->u).ptr - buf));
      return {};
    case Number::Kind::kDouble:
      if (!std::isfinite(n->d)) return NonFinite(n->d);
      k.Advance(FormatDouble(n->d, buf));
      return {};
  }
  return {};
}

void PutIndent(const WriteOptions& o, int depth, Sink& k) {
  k.Put('\n');
  k.Put(o.prefix);
  for (int i = 0; i < depth; ++i) k.Put(o.indent);
}

template <bool kHtml>
class Writer {
 public:
  Writer(const WriteOptions& o, Sink& k) : o_(o), k_(k) {}

  Error Run(const Value& v) {
    WriteValue(v, 0);
    return err_;
  }

 private:
  void WriteValue(const Value& v, int depth) {
    switch (v.type()) {
      case Type::kNull:
        k_.Put("null", 4);
        return;
      case Type::kBool:
        if (*v.AsBool()) {
          k_.Put("true", 4);
        } else {
          k_.Put("false", 5);
        }
        return;
      case Type::kNumber:
        if (Error e = PutNumber(v, k_)) err_ = e;
        return;
      case Type::kString:
        PutString<kHtml>(v.str(), k_, o_);
        return;
      case Type::kArray:
        WriteArray(v.array(), depth);
        return;
      case Type::kObject:
        WriteObject(v.object(), depth);
        return;
    }
  }

  void WriteArray(const Array& a, int depth) {
    if (a.empty()) {
      k_.Put("[]", 2);
      return;
    }
    k_.Put('[');
    bool first = true;
    for (const Value& e : a) {
      if (!first) k_.Put(',');
      first = false;
      if (!o_.indent.empty()) PutIndent(o_, depth + 1, k_);
      WriteValue(e, depth + 1);
      if (err_) return;
    }
    if (!o_.indent.empty()) PutIndent(o_, depth, k_);
    k_.Put(']');
  }

  void WriteMember(const Member& m, bool first, int depth) {
    if (o_.indent.empty()) {
      PutString<kHtml>(m.first, k_, o_, first ? 0 : ',', ':');
    } else {
      if (!first) k_.Put(',');
      PutIndent(o_, depth + 1, k_);
      PutString<kHtml>(m.first, k_, o_, 0, ':');
      k_.Put(' ');
    }
    WriteValue(m.second, depth + 1);
  }

  void WriteObject(const Object& obj, int depth) {
    if (obj.empty()) {
      k_.Put("{}", 2);
      return;
    }
    k_.Put('{');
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
    if (!o_.indent.empty()) PutIndent(o_, depth, k_);
    k_.Put('}');
  }

  const WriteOptions& o_;
  Sink& k_;
  Error err_;
};

}  // namespace

void WriteString(std::string_view s, std::string* out, const WriteOptions& opts) {
  Sink k(out);
  PutString(s, k, opts);
}

Error WriteNumber(const Value& v, std::string* out) {
  Sink k(out);
  return PutNumber(v, k);
}

Error WriteDouble(double d, std::string* out) {
  if (!std::isfinite(d)) return NonFinite(d);
  Sink k(out);
  k.Need(64);
  k.Advance(FormatDouble(d, k.cursor()));
  return {};
}

Error Write(const Value& v, std::string* out, const WriteOptions& opts) {
  const size_t mark = out->size();
  Error err;
  {
    Sink k(out);
    err = opts.escape_html ? Writer<true>(opts, k).Run(v) : Writer<false>(opts, k).Run(v);
  }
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
