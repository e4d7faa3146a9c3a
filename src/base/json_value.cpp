// The JSON value type: typed views, object lookup, equality, and the record
// reader with its case-insensitive key matching.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <variant>

#include "base/json.h"
#include "base/json_internal.h"
#include "base/utf8.h"

namespace vox::json {

namespace {

// Allocated once and never freed, so a reference handed out by Get stays valid even while static
// objects are being destroyed.
const Value& NullValue() {
  static const Value* const kNull = new Value();
  return *kNull;
}

// Both powers of two are exact doubles, while the largest int64 and uint64 are not and would round
// up to them. The upper bounds below are therefore exclusive.
constexpr double kTwo63 = 9223372036854775808.0;
constexpr double kTwo64 = 18446744073709551616.0;

std::optional<int64_t> DoubleToInt64(double d) {
  if (!std::isfinite(d) || d != std::trunc(d)) return std::nullopt;
  // The range is checked before the cast because casting an out-of-range double is undefined.
  // -2^63 passes and 2^63 does not.
  if (d < -kTwo63 || d >= kTwo63) return std::nullopt;
  return static_cast<int64_t>(d);
}

std::optional<uint64_t> DoubleToUint64(double d) {
  if (!std::isfinite(d) || d != std::trunc(d)) return std::nullopt;
  // -0.0 is not below 0, so it passes and becomes 0.
  if (d < 0 || d >= kTwo64) return std::nullopt;
  return static_cast<uint64_t>(d);
}

// The number a NumberText stands for. Texts come from the parser or from
// Value::Lexeme; a text that does not read gives a NaN double.
Number NumberOf(const Value& v) {
  // Callers check IsNumber first; a value that is no number would come back as a default Number.
  if (const Number* n = v.number()) return *n;
  Number n;
  if (const NumberText* t = v.number_text()) {
    if (!internal::ReadNumber(t->text, &n)) {
      // Starts again from a fresh Number so that nothing stored before the failure, such as an
      // exact flag, survives beside the NaN.
      n = Number{};
      n.kind = Number::Kind::kDouble;
      n.d = std::numeric_limits<double>::quiet_NaN();
    }
  }
  return n;
}

std::optional<int64_t> ExactInt(const Number& n) {
  switch (n.kind) {
    case Number::Kind::kInt:
      return n.i;
    case Number::Kind::kUint:
      if (n.u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return static_cast<int64_t>(n.u);
      }
      return std::nullopt;
    case Number::Kind::kDouble:
      // The integer kept beside the double is preferred, since d cannot hold every whole number
      // above 2^53.
      if (n.exact_int) return n.i;
      if (n.exact_uint) return std::nullopt;  // above int64
      return DoubleToInt64(n.d);
  }
  return std::nullopt;
}

std::optional<uint64_t> ExactUint(const Number& n) {
  switch (n.kind) {
    case Number::Kind::kInt:
      if (n.i < 0) return std::nullopt;
      return static_cast<uint64_t>(n.i);
    case Number::Kind::kUint:
      return n.u;
    case Number::Kind::kDouble:
      if (n.exact_uint) return n.u;
      if (n.exact_int) return n.i < 0 ? std::nullopt : std::optional<uint64_t>(n.i);
      return DoubleToUint64(n.d);
  }
  return std::nullopt;
}

// Never turns an integer into a double, which could round it. The integer 9007199254740993 differs
// from the double 9007199254740992.0 here, though converting it to double would make them equal.
// NaN equals nothing, itself included.
bool NumbersEqual(const Number& a, const Number& b) {
  using K = Number::Kind;
  if (a.kind == K::kDouble && b.kind == K::kDouble) return a.d == b.d;
  if (a.kind != K::kDouble && b.kind != K::kDouble) {
    auto ai = ExactInt(a), bi = ExactInt(b);
    if (ai && bi) return *ai == *bi;
    // Reached when at least one side is above the int64 range. A negative side has no unsigned
    // form, so -1 against 2^63 is unequal.
    auto au = ExactUint(a), bu = ExactUint(b);
    return au && bu && *au == *bu;
  }
  // One integer, one double: equal when the double is that whole number.
  const Number& i = a.kind == K::kDouble ? b : a;
  const Number& d = a.kind == K::kDouble ? a : b;
  if (i.kind == K::kInt) {
    auto di = DoubleToInt64(d.d);
    return di && *di == i.i;
  }
  auto du = DoubleToUint64(d.d);
  return du && *du == i.u;
}

}  // namespace

void Value::WrongType() { throw std::bad_variant_access(); }

Number Value::MakeInt(int64_t n) {
  Number x;
  x.kind = Number::Kind::kInt;
  x.i = n;
  return x;
}

Number Value::MakeUint(uint64_t n) {
  Number x;
  x.kind = Number::Kind::kUint;
  x.u = n;
  return x;
}

Number Value::MakeDouble(double d) {
  Number x;
  x.kind = Number::Kind::kDouble;
  x.d = d;
  return x;
}

std::optional<bool> Value::AsBool() const {
  if (kind_ == kBool) return b_;
  return std::nullopt;
}

std::optional<int64_t> Value::AsInt64() const {
  if (!IsNumber()) return std::nullopt;
  return ExactInt(NumberOf(*this));
}

std::optional<uint64_t> Value::AsUint64() const {
  if (!IsNumber()) return std::nullopt;
  return ExactUint(NumberOf(*this));
}

std::optional<double> Value::AsDouble() const {
  if (!IsNumber()) return std::nullopt;
  Number n = NumberOf(*this);
  double d = n.kind == Number::Kind::kInt    ? static_cast<double>(n.i)
             : n.kind == Number::Kind::kUint ? static_cast<double>(n.u)
                                             : n.d;
  // Catches the NaN that NumberOf gives for an unreadable text, as well as stored infinities.
  // Large integers are not refused but rounded to the nearest double.
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

// Stricter than AsInt64: a double 3.0 with neither exact flag set is no integer literal, yet
// AsInt64 gives 3 for it.
bool Value::IsIntegerLiteral() const {
  if (!IsNumber()) return false;
  Number n = NumberOf(*this);
  return n.kind != Number::Kind::kDouble || n.exact_int || n.exact_uint;
}

std::string Value::NumberString() const {
  std::string out;
  // The error can be dropped because Write cuts its output back on failure, so a number that
  // cannot be written gives an empty string.
  if (IsNumber()) Write(*this, &out).Ignore();
  return out;
}

size_t Value::size() const {
  if (IsArray()) return array().size();
  if (IsObject()) return object().size();
  return 0;
}

// A linear scan; when a key occurs twice, the first member wins.
const Value* Value::Find(std::string_view key) const {
  if (!IsObject()) return nullptr;
  for (const Member& m : object()) {
    if (m.first == key) return &m.second;
  }
  return nullptr;
}

Value* Value::Find(std::string_view key) {
  return const_cast<Value*>(static_cast<const Value*>(this)->Find(key));
}

// An exact match beats any folded one, and among folded matches the last wins. Looking up "id" in
// {"ID":1,"Id":2} gives 2, but in {"id":0,"ID":1} it gives 0.
const Value* Value::FindFold(std::string_view key) const {
  if (!IsObject()) return nullptr;
  if (const Value* v = Find(key)) return v;
  const Value* found = nullptr;
  for (const Member& m : object()) {
    if (EqualFold(m.first, key)) found = &m.second;
  }
  return found;
}

const Value& Value::Get(std::string_view key) const {
  const Value* v = Find(key);
  return v ? *v : NullValue();
}

// The view points into this value and must not outlive it or a change to that string. A missing
// key, a non-string and an empty string all look the same; the overload below tells them apart.
std::string_view Value::GetString(std::string_view key) const {
  const Value* v = Find(key);
  if (!v || !v->IsString()) return {};
  return v->str();
}

bool Value::GetString(std::string_view key, std::string* out) const {
  const Value* v = Find(key);
  if (!v || !v->IsString()) return false;
  *out = v->str();
  return true;
}

bool Value::GetBool(std::string_view key, bool* out) const {
  const Value* v = Find(key);
  if (!v || !v->IsBool()) return false;
  *out = *v->AsBool();
  return true;
}

// Goes by value, not spelling, so a double 3.0 is accepted as 3. On false, *out is left as it was.
bool Value::GetInt64(std::string_view key, int64_t* out) const {
  const Value* v = Find(key);
  if (!v) return false;
  auto n = v->AsInt64();
  if (!n) return false;
  *out = *n;
  return true;
}

bool Value::GetUint64(std::string_view key, uint64_t* out) const {
  const Value* v = Find(key);
  if (!v) return false;
  auto n = v->AsUint64();
  if (!n) return false;
  *out = *n;
  return true;
}

bool Value::GetDouble(std::string_view key, double* out) const {
  const Value* v = Find(key);
  if (!v) return false;
  auto n = v->AsDouble();
  if (!n) return false;
  *out = *n;
  return true;
}

// Anything but an object is discarded and replaced by an empty one. An existing key keeps its
// position and only its value changes. The returned reference may not survive a later insertion or
// removal.
Value& Value::Set(std::string_view key, Value v) {
  if (!IsObject()) *this = Value(Object{});
  if (Value* old = Find(key)) {
    *old = std::move(v);
    return *old;
  }
  object().emplace_back(std::string(key), std::move(v));
  return object().back().second;
}

bool Value::Erase(std::string_view key) {
  if (!IsObject()) return false;
  Object& o = object();
  for (auto it = o.begin(); it != o.end(); ++it) {
    if (it->first == key) {
      o.erase(it);
      // Returns at once because erase invalidates the iterator; a second member with the same key
      // stays.
      return true;
    }
  }
  return false;
}

Value& Value::Append(Value v) {
  if (!IsArray()) *this = Value(Array{});
  array().push_back(std::move(v));
  return array().back();
}

// Stability keeps duplicate keys in their relative order, so Find still picks the same member
// after sorting.
void Value::SortKeys() {
  if (!IsObject()) return;
  std::stable_sort(object().begin(), object().end(),
                   [](const Member& a, const Member& b) { return a.first < b.first; });
}

void SortKeysRecursively(Value* v) {
  if (v->IsArray()) {
    for (Value& e : v->array()) SortKeysRecursively(&e);
  } else if (v->IsObject()) {
    v->SortKeys();
    for (Member& m : v->object()) SortKeysRecursively(&m.second);
  }
}

bool operator==(const Value& a, const Value& b) {
  // Numbers come before the kind check because a NumberText and a Number have different kinds but
  // may be equal. Two texts are compared by spelling, so "1.0" and "1.00" differ.
  if (a.IsNumber() && b.IsNumber()) {
    if (a.IsNumberText() && b.IsNumberText()) {
      return a.number_text()->text == b.number_text()->text;
    }
    return NumbersEqual(NumberOf(a), NumberOf(b));
  }
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Value::kNull: return true;
    case Value::kBool: return a.b_ == b.b_;
    case Value::kNum: return a.n_ == b.n_;
    case Value::kStr: return a.s_ == b.s_;
    case Value::kArr: return a.a_ == b.a_;
    // Member order counts: {"a":1,"b":2} differs from {"b":2,"a":1} until both have been sorted.
    case Value::kObj: return a.o_ == b.o_;
    case Value::kText: return a.t_ == b.t_;
  }
  return false;
}

// ---- RecordReader ----

namespace {
const char* TypeName(const Value& v) {
  switch (v.type()) {
    case Type::kNull: return "null";
    case Type::kBool: return "bool";
    case Type::kNumber: return "number";
    case Type::kString: return "string";
    case Type::kArray: return "array";
    case Type::kObject: return "object";
  }
  return "value";
}
}  // namespace

namespace {
// Null passes as a record without fields: each lookup then finds nothing and the outputs keep
// their values.
Error NotARecord(const Value& v) {
  if (v.IsObject() || v.IsNull()) return {};
  return Errorf("json: cannot unmarshal %s into a record", TypeName(v));
}
}  // namespace

RecordReader::RecordReader(const Value& v, bool fold) : v_(v), fold_(fold), err_(NotARecord(v)) {}

// Taking a pointer lets String move text out instead of copying it. The caller's value survives,
// but strings read this way are left moved-from, so a field should be read only once.
RecordReader::RecordReader(Value* giveUp, bool fold)
    : v_(*giveUp), taken_(giveUp), fold_(fold), err_(NotARecord(*giveUp)) {}

const Value* RecordReader::Field(std::string_view name) const {
  return fold_ ? v_.FindFold(name) : v_.Find(name);
}

void RecordReader::Mismatch(std::string_view name, const Value& got, std::string_view want) {
  // The first error is kept, while later calls still read their fields. Outputs may thus be partly
  // filled when an error is reported.
  if (err_) return;
  err_ = Errorf("json: cannot unmarshal %s into field %q of type %s", TypeName(got), name, want);
}

// A missing or null field leaves *out alone, so defaults set beforehand hold. The other typed
// readers do the same.
RecordReader& RecordReader::String(std::string_view name, std::string* out) {
  const Value* f = Field(name);
  if (!f || f->IsNull()) return *this;
  if (f->IsString()) {
    // f lies inside taken_, which this reader may change.
    if (taken_ != nullptr) {
      *out = std::move(const_cast<Value*>(f)->str());
    } else {
      *out = f->str();
    }
  } else {
    Mismatch(name, *f, "string");
  }
  return *this;
}

RecordReader& RecordReader::Bool(std::string_view name, bool* out) {
  const Value* f = Field(name);
  if (!f || f->IsNull()) return *this;
  if (f->IsBool()) {
    *out = *f->AsBool();
  } else {
    Mismatch(name, *f, "bool");
  }
  return *this;
}

RecordReader& RecordReader::Int64(std::string_view name, int64_t* out) {
  const Value* f = Field(name);
  if (!f || f->IsNull()) return *this;
  std::optional<int64_t> n;
  // Without this check a plain double 3.0 would pass through AsInt64. Leaving n empty sends it to
  // Mismatch, as happens with an integer beyond int64 such as 9223372036854775808.
  if (f->IsIntegerLiteral()) n = f->AsInt64();
  if (n) {
    *out = *n;
  } else {
    Mismatch(name, *f, "int64");
  }
  return *this;
}

RecordReader& RecordReader::Uint64(std::string_view name, uint64_t* out) {
  const Value* f = Field(name);
  if (!f || f->IsNull()) return *this;
  std::optional<uint64_t> n;
  if (f->IsIntegerLiteral()) n = f->AsUint64();
  if (n) {
    *out = *n;
  } else {
    Mismatch(name, *f, "uint64");
  }
  return *this;
}

RecordReader& RecordReader::Double(std::string_view name, double* out) {
  const Value* f = Field(name);
  if (!f || f->IsNull()) return *this;
  // Integers are accepted too; a non-number or a number with no finite double value is a mismatch.
  if (auto d = f->AsDouble()) {
    *out = *d;
  } else {
    Mismatch(name, *f, "float64");
  }
  return *this;
}

// Unlike the typed readers, copies a null over *out and never reports a mismatch. It copies even
// when the reader may move from its source.
RecordReader& RecordReader::Any(std::string_view name, Value* out) {
  if (const Value* f = Field(name)) *out = *f;
  return *this;
}

}  // namespace vox::json
