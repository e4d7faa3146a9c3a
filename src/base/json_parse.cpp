// Strict recursive-descent JSON parser. It runs on every received frame, so
// plain runs of string bytes are copied in one go and numbers are read with
// from_chars.
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <unordered_map>
#include <vector>

#include "base/json.h"
#include "base/utf8.h"
#include "base/json_internal.h"

namespace vox::json {

namespace internal {

namespace {
inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

size_t ScanNumber(std::string_view s) {
  size_t i = 0, n = s.size();
  if (i < n && s[i] == '-') ++i;
  if (i >= n) return 0;
  if (s[i] == '0') {
    ++i;
  } else if (s[i] >= '1' && s[i] <= '9') {
    while (i < n && IsDigit(s[i])) ++i;
  } else {
    return 0;
  }
  if (i < n && s[i] == '.') {
    ++i;
    if (i >= n || !IsDigit(s[i])) return 0;
    while (i < n && IsDigit(s[i])) ++i;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= n || !IsDigit(s[i])) return 0;
    while (i < n && IsDigit(s[i])) ++i;
  }
  return i;
}

namespace {

// Whether a number text whose double conversion went out of range is too
// large (true) or too small (false, it reads as zero).
bool Overflows(std::string_view text) {
  size_t i = text[0] == '-' ? 1 : 0;
  int64_t int_digits = 0;      // significant digits before the point
  int64_t leading_zeros = 0;   // zeros after the point before the first digit
  bool seen_nonzero = false;
  for (; i < text.size() && IsDigit(text[i]); ++i) {
    if (text[i] != '0') seen_nonzero = true;
    if (seen_nonzero) ++int_digits;
  }
  if (i < text.size() && text[i] == '.') {
    for (++i; i < text.size() && IsDigit(text[i]); ++i) {
      if (seen_nonzero) continue;
      if (text[i] != '0') {
        seen_nonzero = true;
      } else {
        ++leading_zeros;
      }
    }
  }
  int64_t exp = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool neg = false;
    if (text[i] == '+' || text[i] == '-') neg = text[i++] == '-';
    for (; i < text.size(); ++i) {
      if (exp < 100000000) exp = exp * 10 + (text[i] - '0');
    }
    if (neg) exp = -exp;
  }
  int64_t magnitude = int_digits > 0 ? int_digits + exp : exp - leading_zeros;
  return magnitude > 0;
}

}  // namespace

bool ReadNumber(std::string_view text, Number* out) {
  if (text.empty() || ScanNumber(text) != text.size()) return false;
  const char* b = text.data();
  const char* e = b + text.size();
  Number n;
  n.kind = Number::Kind::kDouble;
  bool integer = text.find_first_of(".eE") == std::string_view::npos;
  if (integer) {
    // Short integers (the common case: times, counts) without from_chars.
    size_t digits = text.size() - (text[0] == '-' ? 1 : 0);
    if (digits <= 18) {
      int64_t v = 0;
      for (const char* p = b + (text[0] == '-' ? 1 : 0); p < e; ++p) v = v * 10 + (*p - '0');
      if (text[0] == '-') v = -v;
      n.exact_int = true;
      n.i = v;
      n.exact_uint = v >= 0;
      n.u = v >= 0 ? static_cast<uint64_t>(v) : 0;
      n.d = (v == 0 && text[0] == '-') ? -0.0 : static_cast<double>(v);
      *out = n;
      return true;
    }
    int64_t v;
    auto r = std::from_chars(b, e, v);
    if (r.ec == std::errc() && r.ptr == e) {
      n.exact_int = true;
      n.i = v;
      if (v >= 0) {
        n.exact_uint = true;
        n.u = static_cast<uint64_t>(v);
      }
      n.d = static_cast<double>(v);
      *out = n;
      return true;
    }
    if (text[0] != '-') {
      uint64_t u;
      auto ru = std::from_chars(b, e, u);
      if (ru.ec == std::errc() && ru.ptr == e) {
        n.exact_uint = true;
        n.u = u;
        n.d = static_cast<double>(u);
        *out = n;
        return true;
      }
    }
  }
  double d;
  auto r = std::from_chars(b, e, d);
  if (r.ec == std::errc::result_out_of_range) {
    if (Overflows(text)) return false;
    d = text[0] == '-' ? -0.0 : 0.0;
  } else if (r.ec != std::errc() || r.ptr != e || !std::isfinite(d)) {
    return false;
  }
  n.d = d;
  *out = n;
  return true;
}

}  // namespace internal

namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";


int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Objects this large get a key index for the duplicate check.
constexpr size_t kIndexThreshold = 24;

// Elements and members of the containers being read wait on these stacks
// until their container closes, which then takes them in one allocation of
// its exact size instead of growing element by element. A thread keeps its
// stacks from one parse to the next; stacks grown large by a big document
// are let go after it.
struct Stacks {
  std::vector<Value> values;
  std::vector<Member> members;
};
constexpr size_t kKeptStack = 4096;

Stacks& ThreadStacks() {
  thread_local Stacks stacks;
  return stacks;
}

class Parser {
 public:
  Parser(std::string_view text, const ParseOptions& opts)
      : begin_(text.data()),
        p_(text.data()),
        end_(text.data() + text.size()),
        opts_(opts),
        values_(ThreadStacks().values),
        members_(ThreadStacks().members) {}

  ~Parser() {
    // A failed parse leaves what it had read on the stacks.
    values_.clear();
    members_.clear();
    if (values_.capacity() > kKeptStack) std::vector<Value>().swap(values_);
    if (members_.capacity() > kKeptStack) std::vector<Member>().swap(members_);
  }

  Result<Value> Run() {
    Value v;
    SkipSpace();
    if (!ParseValue(&v)) return err_;
    SkipSpace();
    if (p_ != end_) {
      Fail("invalid character " + Describe(*p_) + " after top-level value");
      return err_;
    }
    return v;
  }

 private:
  size_t Offset() const { return static_cast<size_t>(p_ - begin_); }

  bool Fail(std::string_view reason) {
    err_ = Errorf("json: %s at offset %d", reason, Offset());
    return false;
  }

  static std::string Describe(char c) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7F) return std::string("'") + c + "'";
    return Sprintf("byte %#x", static_cast<unsigned>(u));
  }

  bool FailUnexpected(std::string_view context) {
    if (p_ >= end_) return Fail("unexpected end of input");
    return Fail("invalid character " + Describe(*p_) + " " + std::string(context));
  }

  void SkipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  static bool IsContainer(char c) { return c == '{' || c == '['; }

  // Values are read into slots that hold null, so they are made in place
  // rather than assigned.
  template <class... Args>
  static void Emplace(Value* out, Args&&... args) {
    out->~Value();
    new (out) Value(std::forward<Args>(args)...);
  }

  // *out must not live on the stacks: reading a container grows them.
  bool ParseValue(Value* out) {
    if (p_ >= end_) return Fail("unexpected end of input");
    if (*p_ == '{') return ParseObject(out);
    if (*p_ == '[') return ParseArray(out);
    return ParseScalar(out);
  }

  // Everything but a container; reads nothing onto the stacks, so *out may
  // be a stack slot.
  bool ParseScalar(Value* out) {
    if (p_ >= end_) return Fail("unexpected end of input");
    switch (*p_) {
      case '"': {
        std::string scratch;
        std::string_view text;
        if (!ParseString(&text, &scratch)) return false;
        if (text.data() == scratch.data()) {
          Emplace(out, std::move(scratch));
        } else {
          Emplace(out, text);
        }
        return true;
      }
      case 't': return ParseLiteral("true", Value(true), out);
      case 'f': return ParseLiteral("false", Value(false), out);
      case 'n': return ParseLiteral("null", Value(), out);
      default:
        if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) return ParseNumber(out);
        return FailUnexpected("looking for beginning of value");
    }
  }

  bool ParseLiteral(std::string_view word, Value v, Value* out) {
    size_t left = static_cast<size_t>(end_ - p_);
    size_t n = word.size() < left ? word.size() : left;
    for (size_t i = 0; i < n; ++i) {
      if (p_[i] != word[i]) {
        p_ += i;
        return FailUnexpected(Sprintf("in literal %s", word));
      }
    }
    if (n < word.size()) {
      p_ += n;
      return Fail("unexpected end of input");
    }
    p_ += word.size();
    Emplace(out, std::move(v));
    return true;
  }

  bool ParseNumber(Value* out) {
    if (!opts_.keep_number_text && ParseShortInteger(out)) return true;
    std::string_view rest(p_, static_cast<size_t>(end_ - p_));
    size_t len = internal::ScanNumber(rest);
    if (len == 0) {
      // Point at the first byte that breaks the grammar.
      const char* q = p_;
      if (q < end_ && *q == '-') ++q;
      p_ = q;
      while (p_ < end_ && (std::isdigit(static_cast<unsigned char>(*p_)) || *p_ == '.' ||
                           *p_ == 'e' || *p_ == 'E' || *p_ == '+' || *p_ == '-')) {
        ++p_;
      }
      return Fail("invalid number");
    }
    std::string_view text = rest.substr(0, len);
    // A number runs into the next token only through a delimiter.
    if (opts_.keep_number_text) {
      Emplace(out, NumberText{std::string(text)});
    } else {
      Number n;
      if (!internal::ReadNumber(text, &n)) return Fail(Sprintf("number %s out of range", text));
      Emplace(out, n);
    }
    p_ += len;
    return true;
  }

  // Times, counts and ids are integers of at most 18 digits: read them in
  // one pass, holding them exactly as ReadNumber does. Anything else (a
  // fraction, an exponent, more digits, a malformed text) is left to the
  // general path.
  bool ParseShortInteger(Value* out) {
    const char* q = p_;
    const bool neg = *q == '-';
    if (neg) ++q;
    const char* digits = q;
    uint64_t v = 0;
    if (q < end_ && *q == '0') {
      ++q;
    } else {
      while (q < end_ && static_cast<unsigned>(*q - '0') < 10 && q - digits < 19) {
        v = v * 10 + static_cast<unsigned>(*q - '0');
        ++q;
      }
    }
    const ptrdiff_t nd = q - digits;
    if (nd == 0 || nd > 18) return false;
    if (q < end_ && (*q == '.' || *q == 'e' || *q == 'E' || (*q >= '0' && *q <= '9'))) return false;
    const int64_t i = neg ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
    Number n;
    n.kind = Number::Kind::kDouble;
    n.exact_int = true;
    n.i = i;
    n.exact_uint = i >= 0;
    n.u = i >= 0 ? static_cast<uint64_t>(i) : 0;
    n.d = (i == 0 && neg) ? -0.0 : static_cast<double>(i);
    Emplace(out, n);
    p_ = q;
    return true;
  }

  // Reads the string whose opening quote is at p_. *text is its value:
  // the bytes in the input when it holds no escape and no broken byte (most
  // do), else the decoded value built in *scratch.
  bool ParseString(std::string_view* text, std::string* scratch) {
    ++p_;  // opening quote
    const char* run = p_;
    ScanRun();
    if (p_ < end_ && *p_ == '"') {
      *text = std::string_view(run, static_cast<size_t>(p_ - run));
      ++p_;
      return true;
    }
    scratch->assign(run, static_cast<size_t>(p_ - run));
    for (;;) {
      if (p_ >= end_) return Fail("unexpected end of input in string");
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        *text = *scratch;
        return true;
      }
      if (c == '\\') {
        if (!ParseEscape(scratch)) return false;
      } else if (c < 0x20) {
        return Fail("invalid control character in string");
      } else {
        // ScanRun stops at a byte >= 0x80 only when it starts no valid
        // sequence: each such byte becomes one replacement character.
        scratch->append(kReplacement, 3);
        ++p_;
      }
      run = p_;
      ScanRun();
      scratch->append(run, static_cast<size_t>(p_ - run));
    }
  }

  static bool SameKey(const std::string& a, std::string_view b) {
    return a.size() == b.size() &&
           (b.empty() || (a[0] == b[0] && std::memcmp(a.data(), b.data(), b.size()) == 0));
  }

  // Steps over the bytes of a string that are kept as they stand: plain
  // ASCII and valid UTF-8 sequences. Stops at the quote, a backslash, a
  // control character, a byte that starts no valid sequence, or the end.
  void ScanRun() {
    for (;;) {
      p_ = internal::SkipPlain<false>(p_, end_, begin_);
      if (p_ >= end_ || static_cast<unsigned char>(*p_) < 0x80) return;
      const char* q = internal::SkipTwoByteRun(p_, end_);
      if (q == p_) {
        const size_t n = internal::ValidSequence(p_, end_);
        if (n == 0) return;
        q = p_ + n;
      }
      p_ = q;
    }
  }

  bool ReadHex4(uint32_t* v) {
    if (end_ - p_ < 4) {
      for (const char* q = p_; q < end_; ++q) {
        if (HexVal(*q) < 0) {
          p_ = q;
          return Fail("invalid character " + Describe(*q) + " in \\u escape");
        }
      }
      p_ = end_;
      return Fail("unexpected end of input in string");
    }
    uint32_t x = 0;
    for (int i = 0; i < 4; ++i) {
      int h = HexVal(p_[i]);
      if (h < 0) {
        p_ += i;
        return Fail("invalid character " + Describe(*p_) + " in \\u escape");
      }
      x = (x << 4) | static_cast<uint32_t>(h);
    }
    p_ += 4;
    *v = x;
    return true;
  }

  bool ParseEscape(std::string* out) {
    ++p_;  // backslash
    if (p_ >= end_) return Fail("unexpected end of input in string");
    char c = *p_++;
    switch (c) {
      case '"': out->push_back('"'); return true;
      case '\\': out->push_back('\\'); return true;
      case '/': out->push_back('/'); return true;
      case 'b': out->push_back('\b'); return true;
      case 'f': out->push_back('\f'); return true;
      case 'n': out->push_back('\n'); return true;
      case 'r': out->push_back('\r'); return true;
      case 't': out->push_back('\t'); return true;
      case 'u': break;
      default:
        --p_;
        return Fail("invalid escape " + Describe(c) + " in string");
    }
    uint32_t r;
    if (!ReadHex4(&r)) return false;
    if (r >= 0xD800 && r <= 0xDBFF) {
      // A high surrogate pairs only with an escaped low one that follows;
      // alone it becomes U+FFFD and what follows is read on its own.
      if (end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
        const char* save = p_;
        p_ += 2;
        uint32_t lo;
        if (!ReadHex4(&lo)) return false;
        if (lo >= 0xDC00 && lo <= 0xDFFF) {
          vox::AppendRune(out, 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00));
          return true;
        }
        p_ = save;
      }
      out->append(kReplacement, 3);
      return true;
    }
    if (r >= 0xDC00 && r <= 0xDFFF) {
      out->append(kReplacement, 3);
      return true;
    }
    vox::AppendRune(out, r);
    return true;
  }

  bool Enter() {
    if (++depth_ > opts_.max_depth) return Fail("exceeded max depth");
    return true;
  }

  bool ParseArray(Value* out) {
    if (!Enter()) return false;
    ++p_;
    SkipSpace();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      --depth_;
      Emplace(out, Array{});
      return true;
    }
    const size_t base = values_.size();
    for (;;) {
      if (p_ < end_ && IsContainer(*p_)) {
        Value v;
        if (!ParseValue(&v)) return false;
        values_.push_back(std::move(v));
      } else {
        values_.emplace_back();
        if (!ParseScalar(&values_.back())) return false;
      }
      SkipSpace();
      if (p_ < end_ && *p_ == ',') {
        ++p_;
        SkipSpace();
        continue;
      }
      if (p_ < end_ && *p_ == ']') {
        ++p_;
        --depth_;
        auto first = values_.begin() + static_cast<ptrdiff_t>(base);
        Emplace(out, Array(std::make_move_iterator(first), std::make_move_iterator(values_.end())));
        values_.erase(first, values_.end());
        return true;
      }
      return FailUnexpected("after array element");
    }
  }

  bool ParseObject(Value* out) {
    if (!Enter()) return false;
    const bool top = depth_ == 1 && opts_.member_spans != nullptr;
    ++p_;
    SkipSpace();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      --depth_;
      Emplace(out, Object{});
      return true;
    }
    const size_t base = members_.size();
    std::unique_ptr<std::unordered_map<std::string, size_t>> index;
    for (;;) {
      if (p_ >= end_ || *p_ != '"') return FailUnexpected("looking for beginning of object key");
      std::string scratch;
      std::string_view key;
      if (!ParseString(&key, &scratch)) return false;
      SkipSpace();
      if (p_ >= end_ || *p_ != ':') return FailUnexpected("after object key");
      ++p_;
      SkipSpace();

      const size_t count = members_.size() - base;
      size_t at = count;
      if (index) {
        auto it = index->find(std::string(key));
        if (it != index->end()) at = it->second;
      } else {
        for (size_t i = 0; i < count; ++i) {
          if (SameKey(members_[base + i].first, key)) {
            at = i;
            break;
          }
        }
      }
      size_t value_start = Offset();
      if (at == count) {
        if (index) index->emplace(std::string(key), at);
        if (top) opts_.member_spans->push_back(MemberSpan{std::string(key), 0, 0});
        if (key.data() == scratch.data()) {
          members_.emplace_back(std::move(scratch), Value());
        } else {
          members_.emplace_back(std::string(key), Value());
        }
        if (p_ < end_ && IsContainer(*p_)) {
          Value v;
          if (!ParseValue(&v)) return false;
          members_[base + at].second = std::move(v);
        } else if (!ParseScalar(&members_.back().second)) {
          return false;
        }
        if (!index && count + 1 >= kIndexThreshold) {
          index = std::make_unique<std::unordered_map<std::string, size_t>>();
          for (size_t i = 0; i <= count; ++i) index->emplace(members_[base + i].first, i);
        }
      } else {
        // Last value wins, in the first key's place.
        Value v;
        if (!ParseValue(&v)) return false;
        members_[base + at].second = std::move(v);
      }
      if (top) {
        // Spans are kept in member order, so they share the index.
        MemberSpan& s = (*opts_.member_spans)[at];
        s.offset = value_start;
        s.length = Offset() - value_start;
      }
      SkipSpace();
      if (p_ < end_ && *p_ == ',') {
        ++p_;
        SkipSpace();
        continue;
      }
      if (p_ < end_ && *p_ == '}') {
        ++p_;
        --depth_;
        auto first = members_.begin() + static_cast<ptrdiff_t>(base);
        Emplace(out, Object(std::make_move_iterator(first), std::make_move_iterator(members_.end())));
        members_.erase(first, members_.end());
        return true;
      }
      return FailUnexpected("after object member");
    }
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  const ParseOptions& opts_;
  std::vector<Value>& values_;
  std::vector<Member>& members_;
  int depth_ = 0;
  Error err_;
};

}  // namespace

Result<Value> Parse(std::string_view text, const ParseOptions& opts) {
  if (opts.member_spans) opts.member_spans->clear();
  Parser p(text, opts);
  Result<Value> r = p.Run();
  if (!r.ok() && opts.member_spans) opts.member_spans->clear();
  return r;
}

Result<Value> ParseWire(std::string_view text, ParseOptions opts) {
  if (opts.max_depth > kWireMaxDepth) opts.max_depth = kWireMaxDepth;
  return Parse(text, opts);
}

std::optional<std::string_view> RawMember(std::string_view text,
                                          const std::vector<MemberSpan>& spans,
                                          std::string_view key) {
  for (const MemberSpan& s : spans) {
    if (s.key == key) {
      if (s.offset > text.size() || s.length > text.size() - s.offset) return std::nullopt;
      return text.substr(s.offset, s.length);
    }
  }
  return std::nullopt;
}

}  // namespace vox::json
