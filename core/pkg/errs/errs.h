// Error values of the core: a fixed lower-case text, usually a prefix joined
// to its cause by a comma. A default-constructed Error is "no error".
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace errs {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::make_shared<const std::string>(std::move(text))) {}

  static Error New(std::string text) { return Error(std::move(text)); }
  // prefix + cause's text; the prefix carries its own separator ("x fail,").
  static Error Wrap(std::string_view prefix, const Error& cause) {
    return Error(std::string(prefix) + cause.Text());
  }

  // True when this holds an error (Go's err != nil).
  explicit operator bool() const { return text_ != nullptr; }
  bool IsNil() const { return text_ == nullptr; }
  const std::string& Text() const {
    static const std::string nil = "<nil>";
    return text_ ? *text_ : nil;
  }
  std::string String() const { return Text(); }

  friend bool operator==(const Error& a, const Error& b) {
    if (!a.text_ || !b.text_) return a.text_ == b.text_;
    return *a.text_ == *b.text_;
  }

 private:
  std::shared_ptr<const std::string> text_;
};

// A value or an error.
template <class T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit on purpose
  Result(Error err) : v_(std::move(err)) {}   // NOLINT
  bool ok() const { return std::holds_alternative<T>(v_); }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<T>(v_); }
  const T& value() const { return std::get<T>(v_); }
  T* operator->() { return &std::get<T>(v_); }
  const T* operator->() const { return &std::get<T>(v_); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  Error error() const { return ok() ? Error() : std::get<Error>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace errs
