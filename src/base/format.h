// printf-style rendering of the system's message texts, with the verbs those
// texts use: %s %d %v %q %w %x %#x %t %.Nf and %%. Message texts are fixed
// to the byte (peers and people read them), so the verbs keep the meaning
// those texts were written with:
// %q quotes with backslash escapes and keeps printable Unicode raw, %v of a
// list prints [a b c], of a null <nil>, %w renders an error in place.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace vox {

class Error;

struct Nil {};
inline constexpr Nil kNil{};

class FormatArg {
 public:
  enum class Kind { kNil, kBool, kInt, kUint, kDouble, kString, kError, kList, kDuration };

  FormatArg(Nil) : kind_(Kind::kNil) {}
  FormatArg(std::nullptr_t) : kind_(Kind::kNil) {}
  FormatArg(bool b) : kind_(Kind::kBool), i_(b) {}
  template <std::signed_integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  FormatArg(T v) : kind_(Kind::kInt), i_(static_cast<int64_t>(v)) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  FormatArg(T v) : kind_(Kind::kUint), u_(static_cast<uint64_t>(v)) {}
  FormatArg(char c) : kind_(Kind::kString), owned_(1, c) { s_ = owned_; }
  FormatArg(double d) : kind_(Kind::kDouble), d_(d) {}
  FormatArg(float d) : kind_(Kind::kDouble), d_(d) {}
  FormatArg(std::string_view s) : kind_(Kind::kString), s_(s) {}
  FormatArg(const std::string& s) : kind_(Kind::kString), s_(s) {}
  FormatArg(const char* s) : kind_(Kind::kString), s_(s ? std::string_view(s) : std::string_view()) {}
  FormatArg(const Error& e);  // defined with Error
  template <class Rep, class Period>
  FormatArg(std::chrono::duration<Rep, Period> d)
      : kind_(Kind::kDuration),
        i_(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) {}
  // Lists render as [a b c] with %v.
  template <class T>
  FormatArg(const std::vector<T>& items) : kind_(Kind::kList) {
    for (const auto& it : items) list_.push_back(FormatArg(it).Render('v'));
  }
  // Anything with a ToString() member renders its text.
  template <class T>
    requires requires(const T& t) { { t.ToString() } -> std::convertible_to<std::string>; }
  FormatArg(const T& t) : kind_(Kind::kString), owned_(t.ToString()) {
    s_ = owned_;
  }

  FormatArg(const FormatArg& o) { *this = o; }
  FormatArg& operator=(const FormatArg& o) {
    kind_ = o.kind_;
    i_ = o.i_;
    u_ = o.u_;
    d_ = o.d_;
    err_ = o.err_;
    list_ = o.list_;
    owned_ = o.owned_;
    s_ = o.s_.data() == o.owned_.data() ? std::string_view(owned_) : o.s_;
    return *this;
  }

  Kind kind() const { return kind_; }
  const Error* error() const { return err_; }
  // Renders with a bare verb and no flags.
  std::string Render(char verb) const;

 private:
  friend std::string FormatArgs(std::string_view, std::initializer_list<FormatArg>,
                                std::vector<const Error*>*);
  Kind kind_ = Kind::kNil;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double d_ = 0;
  std::string_view s_;
  const Error* err_ = nullptr;
  std::vector<std::string> list_;
  std::string owned_;
};

// Renders fmt; when wrapped is given, the errors used by %w are appended to it.
std::string FormatArgs(std::string_view fmt, std::initializer_list<FormatArg> args,
                       std::vector<const Error*>* wrapped = nullptr);

template <class... Args>
std::string Sprintf(std::string_view fmt, const Args&... args) {
  return FormatArgs(fmt, {FormatArg(args)...});
}

// The quoted form of %q.
std::string Quote(std::string_view s);

// The text form of a duration used in messages and logs: 0s, 250ms, 1.25s,
// 1m30s, 5m0s, 1h0m0s.
std::string FormatDuration(std::chrono::nanoseconds d);

// The shortest text of a double in the %v form (1e+06, 0.5, 123456).
std::string FormatDoubleV(double d);

}  // namespace vox
