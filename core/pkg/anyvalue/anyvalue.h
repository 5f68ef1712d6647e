// AnyValue: the core's dynamic JSON-like value. Requests from the client,
// the start request and every event sent back are AnyValues. Readers walk
// dotted paths ("data.error") and read with typed getters that fall back to
// a caller's default on a missing member or another kind; nothing converts
// between kinds (a number is never a text, "true" never a boolean).
//
// Values share by reference: Get returns a value wrapping the member itself,
// so objects reached through it are the same objects. A value has no lock;
// a value read by several threads is not changed after it is handed over.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/errs.h"

namespace anyvalue {

// A JSON number, kept as the exact text it had in the input.
struct JsonNumber {
  std::string text;
};

class AnyValue;
using Map = std::map<std::string, AnyValue>;  // keys kept in byte order
using List = std::vector<AnyValue>;

class AnyValue {
 public:
  using Data = std::variant<std::monostate, std::string, bool, JsonNumber, int64_t, uint64_t, double, float,
                            Map, List>;

  AnyValue();  // null
  AnyValue(std::nullptr_t) : AnyValue() {}
  AnyValue(const char* s) : AnyValue(Data(std::string(s))) {}
  AnyValue(std::string s) : AnyValue(Data(std::move(s))) {}
  AnyValue(std::string_view s) : AnyValue(Data(std::string(s))) {}
  AnyValue(bool b) : AnyValue(Data(b)) {}
  AnyValue(JsonNumber n) : AnyValue(Data(std::move(n))) {}
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
  AnyValue(T v)
      : AnyValue(std::is_signed_v<T> ? Data(static_cast<int64_t>(v)) : Data(static_cast<uint64_t>(v))) {}
  AnyValue(double d) : AnyValue(Data(d)) {}
  AnyValue(float f) : AnyValue(Data(f)) {}
  AnyValue(Map m) : AnyValue(Data(std::move(m))) {}
  AnyValue(List l) : AnyValue(Data(std::move(l))) {}
  explicit AnyValue(Data d);

  // A value holding an empty object.
  static AnyValue New();

  // Reads the first JSON value of the bytes; on failure the value is unchanged.
  errs::Error UnmarshalJSON(std::string_view bytes);
  // Compact JSON: keys in byte order, "<" ">" "&" U+2028 U+2029 escaped.
  errs::Result<std::string> EncodeJson() const;
  errs::Result<std::string> MarshalJSON() const { return EncodeJson(); }

  // The member at the dotted path, or a null value; never fails.
  AnyValue Get(std::string_view path) const;
  // Writes the value at the path, making objects on the way; returns *this.
  AnyValue& Set(std::string_view path, AnyValue value);
  AnyValue& SetPath(const std::vector<std::string>& keys, AnyValue value);

  std::string AsStr(std::string def = "") const;
  int64_t AsInt(int64_t def = 0) const;
  errs::Result<int64_t> Int() const;
  bool AsBool(bool def = false) const;
  // The object's own map (not a copy), or def.
  Map* AsMap(Map* def = nullptr) const;
  errs::Result<std::vector<std::string>> StrArr() const;
  std::vector<std::string> AsStrArr(std::vector<std::string> def = {}) const;

  bool IsNull() const;
  const Data& Raw() const { return *data_; }
  Data& Raw() { return *data_; }
  // Two values that share one datum.
  bool SameAs(const AnyValue& o) const { return data_ == o.data_; }

 private:
  AnyValue getValue(const std::string& key) const;
  std::shared_ptr<Data> data_;
};

}  // namespace anyvalue
