// The JSON layer of vox: one value type, a strict parser and the writers
// whose bytes peers sign and hash. Every frame, file and record goes through
// here, so the output of the writers is fixed to the byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/casefold.h"
#include "base/error.h"

namespace vox::json {

class Value;
using Array = std::vector<Value>;
using Member = std::pair<std::string, Value>;
// Members in insertion order; objects are small, lookups scan.
using Object = std::vector<Member>;

enum class Type : uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };

// A number as the program holds it. Parsed numbers behave as doubles (that is
// how peers read them), but keep their exact integer value when the text was
// a plain integer that fits 64 bits, so typed readers lose nothing.
struct Number {
  enum class Kind : uint8_t {
    kInt,     // from a C++ signed integer; written in plain decimal
    kUint,    // from a C++ unsigned integer; written in plain decimal
    kDouble,  // from a double or parsed; written in the shortest form
  };
  Kind kind = Kind::kInt;
  // For kDouble: whether i/u hold the exact value of an integer text.
  bool exact_int = false;
  bool exact_uint = false;
  double d = 0;
  int64_t i = 0;
  uint64_t u = 0;
  friend bool operator==(const Number&, const Number&) = default;
};

// A number kept as the text it was read from (lexeme mode); written back
// byte for byte.
struct NumberText {
  std::string text;
  friend bool operator==(const NumberText&, const NumberText&) = default;
};

class Value {
 public:
  Value() noexcept {}
  Value(std::nullptr_t) noexcept {}  // NOLINT
  Value(bool b) : kind_(kBool), b_(b) {}  // NOLINT
  template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                           std::is_signed_v<T>,
                                       int> = 0>
  Value(T n) : kind_(kNum), n_(MakeInt(static_cast<int64_t>(n))) {}  // NOLINT
  template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                           std::is_unsigned_v<T>,
                                       int> = 0>
  Value(T n) : kind_(kNum), n_(MakeUint(static_cast<uint64_t>(n))) {}  // NOLINT
  Value(double d) : kind_(kNum), n_(MakeDouble(d)) {}                         // NOLINT
  Value(float f) : kind_(kNum), n_(MakeDouble(static_cast<double>(f))) {}     // NOLINT
  Value(std::string s) : kind_(kStr), s_(std::move(s)) {}                     // NOLINT
  Value(std::string_view s) : kind_(kStr), s_(s) {}                           // NOLINT
  Value(const char* s) : kind_(kStr), s_(s) {}                                // NOLINT
  Value(Array a) : kind_(kArr), a_(std::move(a)) {}                           // NOLINT
  Value(Object o) : kind_(kObj), o_(std::move(o)) {}                          // NOLINT
  Value(Number n) : kind_(kNum), n_(n) {}                                     // NOLINT
  Value(NumberText t) : kind_(kText), t_(std::move(t)) {}                     // NOLINT

  Value(const Value& o) { CopyFrom(o); }
  Value(Value&& o) noexcept { MoveFrom(std::move(o)); }
  Value& operator=(const Value& o) {
    if (this != &o) *this = Value(o);
    return *this;
  }
  Value& operator=(Value&& o) noexcept {
    if (this == &o) return *this;
    if (kind_ <= kNum) {
      // Nothing of o can live inside a scalar.
      MoveFrom(std::move(o));
    } else {
      // o may live inside this value (an element taking its container's
      // place): take it out before this value's contents go.
      Value taken(std::move(o));
      Destroy();
      MoveFrom(std::move(taken));
    }
    return *this;
  }
  ~Value() { Destroy(); }

  static Value MakeArray() { return Value(Array{}); }
  static Value MakeObject() { return Value(Object{}); }
  // A number kept as text; the text must be a valid JSON number.
  static Value Lexeme(std::string text) { return Value(NumberText{std::move(text)}); }

  Type type() const {
    switch (kind_) {
      case kNull: return Type::kNull;
      case kBool: return Type::kBool;
      case kStr: return Type::kString;
      case kArr: return Type::kArray;
      case kObj: return Type::kObject;
      default: return Type::kNumber;
    }
  }
  bool IsNull() const { return kind_ == kNull; }
  bool IsBool() const { return kind_ == kBool; }
  bool IsNumber() const { return kind_ == kNum || kind_ == kText; }
  bool IsString() const { return kind_ == kStr; }
  bool IsArray() const { return kind_ == kArr; }
  bool IsObject() const { return kind_ == kObj; }
  // Whether the number is held as its text (lexeme mode).
  bool IsNumberText() const { return kind_ == kText; }

  // Typed views. Number views are exact: AsInt64 answers only when the value
  // is a whole number that fits, AsDouble only for finite values.
  std::optional<bool> AsBool() const;
  std::optional<int64_t> AsInt64() const;
  std::optional<uint64_t> AsUint64() const;
  std::optional<double> AsDouble() const;
  // Whether the number was given as an integer (a C++ integer or an integer
  // text without fraction or exponent) and fits 64 bits. Typed record fields
  // of integer type accept only these.
  bool IsIntegerLiteral() const;
  // The number's text as it will be written ("" for non-numbers).
  std::string NumberString() const;

  // Direct access; the caller checks the type first (a wrong type throws
  // std::bad_variant_access).
  const std::string& str() const {
    Check(kStr);
    return s_;
  }
  std::string& str() {
    Check(kStr);
    return s_;
  }
  const Array& array() const {
    Check(kArr);
    return a_;
  }
  Array& array() {
    Check(kArr);
    return a_;
  }
  const Object& object() const {
    Check(kObj);
    return o_;
  }
  Object& object() {
    Check(kObj);
    return o_;
  }
  const Number* number() const { return kind_ == kNum ? &n_ : nullptr; }
  const NumberText* number_text() const { return kind_ == kText ? &t_ : nullptr; }

  // Elements of an array or members of an object; 0 otherwise.
  size_t size() const;

  // Object lookup. Absent and null differ: a member holding null is found.
  // On a non-object these find nothing.
  const Value* Find(std::string_view key) const;
  Value* Find(std::string_view key);
  // Exact match first, else the last member whose key matches without
  // regard to case (simple case folding), as lenient record readers want.
  const Value* FindFold(std::string_view key) const;
  // The member, or a shared null when absent.
  const Value& Get(std::string_view key) const;
  // The member's text, or "" when absent or not a string.
  std::string_view GetString(std::string_view key) const;
  // Typed getters: true and *out set when the member is present and has
  // that type (integers: an exact whole value that fits).
  bool GetString(std::string_view key, std::string* out) const;
  bool GetBool(std::string_view key, bool* out) const;
  bool GetInt64(std::string_view key, int64_t* out) const;
  bool GetUint64(std::string_view key, uint64_t* out) const;
  bool GetDouble(std::string_view key, double* out) const;

  // Sets a member, replacing an existing one in place (its position kept),
  // else appending. A null value becomes an empty object first.
  Value& Set(std::string_view key, Value v);
  // Removes a member; true when it was there.
  bool Erase(std::string_view key);
  // Appends to an array; a null value becomes an empty array first.
  Value& Append(Value v);

  // Sorts this object's members by the bytes of their keys (this level only).
  void SortKeys();

  // Deep equality: numbers by value (a number text by its text when both
  // are texts), objects member by member in order.
  friend bool operator==(const Value& a, const Value& b);
  friend bool operator!=(const Value& a, const Value& b) { return !(a == b); }

 private:
  // A tagged union rather than std::variant: values are moved and destroyed
  // many times over while documents are parsed and built, and a switch on
  // the tag inlines where the variant's visitation makes an indirect call.
  enum Kind : uint8_t { kNull, kBool, kNum, kStr, kArr, kObj, kText };

  static Number MakeInt(int64_t n);
  static Number MakeUint(uint64_t n);
  static Number MakeDouble(double d);

  void Check(Kind k) const {
    if (kind_ != k) [[unlikely]] WrongType();
  }
  [[noreturn]] static void WrongType();

  // Both leave o's kind as it was (a moved-from member stays in place).
  void CopyFrom(const Value& o) {
    switch (o.kind_) {
      case kNull: break;
      case kBool: b_ = o.b_; break;
      case kNum: new (&n_) Number(o.n_); break;
      case kStr: new (&s_) std::string(o.s_); break;
      case kArr: new (&a_) Array(o.a_); break;
      case kObj: new (&o_) Object(o.o_); break;
      case kText: new (&t_) NumberText(o.t_); break;
    }
    kind_ = o.kind_;
  }
  void MoveFrom(Value&& o) noexcept {
    switch (o.kind_) {
      case kNull: break;
      case kBool: b_ = o.b_; break;
      case kNum: new (&n_) Number(o.n_); break;
      case kStr: new (&s_) std::string(std::move(o.s_)); break;
      case kArr: new (&a_) Array(std::move(o.a_)); break;
      case kObj: new (&o_) Object(std::move(o.o_)); break;
      case kText: new (&t_) NumberText(std::move(o.t_)); break;
    }
    kind_ = o.kind_;
  }

  void Destroy() {
    switch (kind_) {
      case kStr: s_.~basic_string(); break;
      case kArr: a_.~Array(); break;
      case kObj: o_.~Object(); break;
      case kText: t_.~NumberText(); break;
      default: break;
    }
    kind_ = kNull;
  }

  Kind kind_ = kNull;
  union {
    bool b_;
    Number n_;
    std::string s_;
    Array a_;
    Object o_;
    NumberText t_;
  };
};

// Sorts the members of every object in the tree by key bytes.
void SortKeysRecursively(Value* v);

// ---- Parsing ----

// The byte span of one top-level member value in the parsed text.
struct MemberSpan {
  std::string key;
  size_t offset = 0;
  size_t length = 0;
};

struct ParseOptions {
  // Deepest nesting of arrays and objects accepted.
  int max_depth = 1000;
  // Keep number texts as read; the writers write them back byte for byte.
  bool keep_number_text = false;
  // When set and the text is an object: the raw span of each top-level
  // member value (one entry per distinct key, the last value's span when a
  // key repeats), in first-seen key order.
  std::vector<MemberSpan>* member_spans = nullptr;
};

// Strict RFC 8259 parsing of one value with optional surrounding white
// space. Duplicate keys: the last value wins, in the first key's position.
// Invalid UTF-8 and lone surrogate escapes in strings become U+FFFD.
// Errors read "json: <reason> at offset N".
Result<Value> Parse(std::string_view text, const ParseOptions& opts = {});

// Deepest nesting accepted in input that arrives from others (envelopes and
// their halves, frames, knocks, invite payloads, chat key texts): what is
// signed there never needs more than a dozen levels, and a small bound
// keeps a hostile text from costing deep recursion. Other documents keep
// the general bound of ParseOptions.
inline constexpr int kWireMaxDepth = 32;
// Parse with max_depth lowered to kWireMaxDepth.
Result<Value> ParseWire(std::string_view text, ParseOptions opts = {});

// The raw bytes of a top-level member value recorded by Parse, or nullopt.
std::optional<std::string_view> RawMember(std::string_view text,
                                          const std::vector<MemberSpan>& spans,
                                          std::string_view key);

// ---- Writing ----

struct WriteOptions {
  // Escape <, > and & as \u003c, \u003e, \u0026 (the default writer does).
  bool escape_html = true;
  // Write U+2028 and U+2029 as \u2028 and \u2029.
  bool escape_line_separators = true;
  // Write each invalid UTF-8 byte as a raw U+FFFD instead of \ufffd (the
  // canonical signing form needs the bytes a verifier holds after parsing).
  bool raw_replacement = false;
  // Sort the members of every object by key bytes while writing.
  bool sort_keys = false;
  // Non-empty: indented output, one member or element per line.
  std::string_view indent;
  std::string_view prefix;
};

// Appends the text of v to *out. On error (a non-finite number) *out is left
// as it was.
Error Write(const Value& v, std::string* out, const WriteOptions& opts = {});

// The default writer: compact, HTML-significant characters escaped.
Result<std::string> Marshal(const Value& v);
// Compact with HTML escaping off; U+2028/U+2029 still escaped.
Result<std::string> MarshalNoHTMLEscape(const Value& v);
// Indented by two spaces, no prefix, no trailing newline.
Result<std::string> MarshalIndent(const Value& v);

// Appends s as a JSON string (quotes included). Invalid UTF-8 becomes U+FFFD.
void WriteString(std::string_view s, std::string* out, const WriteOptions& opts = {});
// Appends the shortest text that reads back to d; error when not finite.
Error WriteDouble(double d, std::string* out);
// Appends a number value: a kept number text as it stands (it must be a
// JSON number), an integer in decimal, a double as WriteDouble writes it.
Error WriteNumber(const Value& v, std::string* out);

// ---- Reading records ----

// Case-insensitive comparison of a member key with a field name using simple
// case folding (base/casefold.h).
using vox::EqualFold;

// Reads typed fields from an object, the way records are decoded: a field is
// found by exact name, else (when fold is on) without regard to case; absent
// and null fields leave the target unchanged; unknown members are ignored; a
// field of the wrong type records the first error and leaves the target.
class RecordReader {
 public:
  explicit RecordReader(const Value& v, bool fold = true);
  // Over a value its owner gives up: String moves each text out of the
  // value instead of copying it (an envelope's text fields run to
  // megabytes). Read each member under one name only.
  explicit RecordReader(Value* giveUp, bool fold = true);

  RecordReader& String(std::string_view name, std::string* out);
  RecordReader& Bool(std::string_view name, bool* out);
  RecordReader& Int64(std::string_view name, int64_t* out);
  RecordReader& Uint64(std::string_view name, uint64_t* out);
  RecordReader& Double(std::string_view name, double* out);
  // Any JSON value, null included (copied as it stands).
  RecordReader& Any(std::string_view name, Value* out);
  // The member itself (nullptr when absent), for nested records.
  const Value* Field(std::string_view name) const;

  Error error() const { return err_; }

 private:
  void Mismatch(std::string_view name, const Value& got, std::string_view want);

  const Value& v_;
  Value* const taken_ = nullptr;  // v_ itself, when its texts may be moved out
  bool fold_;
  Error err_;
};

}  // namespace vox::json
