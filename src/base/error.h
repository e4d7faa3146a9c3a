// Error values: every failure in vox is returned, never thrown across a
// component boundary. An empty Error means success.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/format.h"

namespace vox {

class Error;

// The shared payload of an error. Derive from it for errors that carry typed
// data and find them again with As<T>().
class ErrorNode {
 public:
  ErrorNode(std::string text, std::vector<Error> causes);
  virtual ~ErrorNode() = default;
  const std::string& text() const { return text_; }
  const std::vector<Error>& causes() const;

 private:
  std::string text_;
  std::vector<Error> causes_;
};

class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorNode> node) : node_(std::move(node)) {}

  // A plain error with no cause. Sentinels are made once with New and found
  // later by identity through Is.
  static Error New(std::string text);
  template <class T, class... Args>
  static Error Make(Args&&... args) {
    return Error(std::make_shared<const T>(std::forward<Args>(args)...));
  }

  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }
  // The rendered message; empty for success.
  const std::string& text() const;
  const std::vector<Error>& causes() const;
  const ErrorNode* node() const { return node_.get(); }
  bool SameAs(const Error& other) const { return node_ == other.node_; }

  // Marks an error as consciously dropped.
  void Ignore() const {}

 private:
  std::shared_ptr<const ErrorNode> node_;
};

// Renders printf-style message texts; every %w argument (an Error) is
// rendered in place and kept as a cause, so Is() finds it later.
Error ErrorfArgs(std::string_view fmt, std::initializer_list<FormatArg> args);
template <class... Args>
[[nodiscard]] Error Errorf(std::string_view fmt, const Args&... args) {
  return ErrorfArgs(fmt, {FormatArg(args)...});
}

// An error with a fixed text and explicit causes (for lists of causes).
Error Join(std::string text, std::vector<Error> causes);

// Whether target is err or any cause at any depth, by identity.
bool Is(const Error& err, const Error& target);

// The first node of type T in err or its causes (depth first), or null.
template <class T>
const T* As(const Error& err) {
  if (!err) return nullptr;
  if (auto* t = dynamic_cast<const T*>(err.node())) return t;
  for (const Error& c : err.causes()) {
    if (const T* t = As<T>(c)) return t;
  }
  return nullptr;
}

namespace internal {
// Prints "vox: value of a failed Result read: <error>" and aborts.
[[noreturn]] void DieOnFailedResult(const Error& err);
}  // namespace internal

// A value or an error.
template <class T>
class [[nodiscard]] Result {
 public:
  // Implicit, so that a function returns a value or an error as it stands.
  Result(T value) : value_(std::move(value)) {}  // NOLINT
  Result(Error err) : err_(std::move(err)) {     // NOLINT
    if (!err_) err_ = Error::New("internal: empty error in Result");
  }

  bool ok() const { return !err_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return err_; }
  Error take_error() { return std::move(err_); }

  // Reading the value of a failed Result stops the program (in every
  // build) with a message naming the error: going on would act on a value
  // that was never made.
  // A temporary's value is handed out by value: a reference into the
  // Result would dangle once the full expression ends, as in a range-for
  // over f().value() or a const reference bound to it.
  T& value() & { return Checked(); }
  const T& value() const& { return Checked(); }
  T value() && { return std::move(Checked()); }
  T value_or(T other) const { return ok() ? *value_ : std::move(other); }
  T* operator->() { return &Checked(); }
  const T* operator->() const { return &Checked(); }
  T& operator*() & { return Checked(); }
  const T& operator*() const& { return Checked(); }
  T operator*() && { return std::move(Checked()); }

 private:
  T& Checked() {
    if (!value_.has_value()) [[unlikely]] internal::DieOnFailedResult(err_);
    return *value_;
  }
  const T& Checked() const {
    if (!value_.has_value()) [[unlikely]] internal::DieOnFailedResult(err_);
    return *value_;
  }

  std::optional<T> value_;
  Error err_;
};

}  // namespace vox

// Propagates an error from an expression returning Error.
#define VOX_RETURN_IF_ERROR(expr)              \
  do {                                         \
    ::vox::Error vox_err_ = (expr);            \
    if (vox_err_) return vox_err_;             \
  } while (0)

#define VOX_CONCAT_INNER_(a, b) a##b
#define VOX_CONCAT_(a, b) VOX_CONCAT_INNER_(a, b)
// Declares lhs from a Result expression or returns its error.
#define VOX_ASSIGN_OR_RETURN(lhs, expr) \
  VOX_ASSIGN_OR_RETURN_IMPL_(VOX_CONCAT_(vox_res_, __LINE__), lhs, expr)
#define VOX_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr) \
  auto tmp = (expr);                               \
  if (!tmp.ok()) return tmp.take_error();          \
  lhs = std::move(tmp).value()
