// Error values of the core: a fixed lower-case text, usually a prefix joined
// to its cause by a comma, and a kind for code that acts on the error (the
// text is for people and logs; nothing decides by it). A default-constructed
// Error is "no error".
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace errs {

// What an error means to the code that handles it. A kind is compared by
// its address: each is one constant, declared beside the code that gives
// it (the general ones below).
struct Kind {
  const char* name;
};

inline constexpr Kind kTimeout{"timeout"};       // a deadline or limit passed
inline constexpr Kind kEOF{"eof"};               // the peer ended the stream
inline constexpr Kind kClosed{"closed"};         // used after this side closed it
inline constexpr Kind kNotFound{"not found"};    // the thing to remove or change is not there
inline constexpr Kind kNoAddress{"no address"};  // a name resolved to no usable address

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::make_shared<const std::string>(std::move(text))) {}
  Error(std::string text, const Kind& kind)
      : text_(std::make_shared<const std::string>(std::move(text))), kind_(&kind) {}

  static Error New(std::string text) { return Error(std::move(text)); }
  // prefix + cause's text; the prefix carries its own separator ("x fail,").
  // The cause's kind stays.
  static Error Wrap(std::string_view prefix, const Error& cause) {
    Error e(std::string(prefix) + cause.Text());
    e.kind_ = cause.kind_;
    return e;
  }

  // Of that kind (false for no error and for an error without a kind).
  bool Is(const Kind& k) const { return text_ && kind_ == &k; }
  const Kind* kind() const { return kind_; }

  // True when this holds an error (Go's err != nil).
  explicit operator bool() const { return text_ != nullptr; }
  bool IsNil() const { return text_ == nullptr; }
  const std::string& Text() const {
    static const std::string nil = "<nil>";
    return text_ ? *text_ : nil;
  }
  std::string String() const { return Text(); }

  // Same text (tests compare errors by what they say).
  friend bool operator==(const Error& a, const Error& b) {
    if (!a.text_ || !b.text_) return a.text_ == b.text_;
    return *a.text_ == *b.text_;
  }

 private:
  std::shared_ptr<const std::string> text_;
  const Kind* kind_ = nullptr;
};

// A value or an error.
template <class T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit on purpose
  Result(Error err) : v_(std::move(err)) {}  // NOLINT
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
