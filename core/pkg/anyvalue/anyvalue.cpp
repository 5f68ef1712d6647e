/*
 * Parses JSON text into a tree of AnyValue nodes, writes such a tree back as JSON, and reads or
 * changes it by dotted path. Parser descends recursively with one shared cursor and fills the Data
 * variant; Writer visits the same variant on the way out. Parsed numbers keep their source text,
 * so digits survive a round trip and are converted only when Int asks for them. Nodes hold their
 * Data through a shared pointer, so two AnyValue objects can refer to one node and a change in
 * place shows through both.
 */
#include "pkg/anyvalue/anyvalue.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace anyvalue {
namespace {

constexpr int kMaxDepth = 1000;  // deeper input would exhaust a thread stack

// Value skips leading blanks itself; Object, Array, Number and String expect p_ on their first
// character and leave it just past their last one. After an error the cursor stays where parsing
// stopped.
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  errs::Error Parse(AnyValue::Data& out) {
    SkipWs();
    if (p_ >= s_.size()) return errs::Error("unexpected EOF");
    return Value(out, 0);
  }

 private:
  void SkipWs() {
    while (p_ < s_.size() && (s_[p_] == ' ' || s_[p_] == '\t' || s_[p_] == '\n' || s_[p_] == '\r')) ++p_;
  }
  // Names the character under the cursor, so callers must leave p_ on the offending one. At the
  // end of input the context is ignored and the error is an unexpected EOF. Control characters are
  // shown in hex, a tab as '\x09'.
  errs::Error Bad(std::string_view context) {
    if (p_ >= s_.size()) return errs::Error("unexpected EOF");
    char c = s_[p_];
    std::string q = c == '\'' ? "'\\''" : std::string("'") + c + "'";
    if (static_cast<unsigned char>(c) < 0x20) {
      char buf[16];
      std::snprintf(buf, sizeof(buf), "'\\x%02x'", static_cast<unsigned char>(c));
      q = buf;
    }
    return errs::Error("invalid character " + q + " " + std::string(context));
  }

  errs::Error Value(AnyValue::Data& out, int depth) {
    // The outermost value has depth 0: a value inside 1000 nested arrays is accepted, one inside
    // 1001 is refused.
    if (depth > kMaxDepth) return errs::Error("exceeded max depth");
    SkipWs();
    if (p_ >= s_.size()) return errs::Error("unexpected EOF");
    char c = s_[p_];
    if (c == '{') return Object(out, depth);
    if (c == '[') return Array(out, depth);
    if (c == '"') {
      std::string str;
      if (auto e = String(str)) return e;
      out = std::move(str);
      return {};
    }
    if (c == '-' || (c >= '0' && c <= '9')) return Number(out);
    for (auto [word, val] : {std::pair<std::string_view, int>{"true", 1}, {"false", 0}, {"null", 2}}) {
      if (s_.substr(p_, word.size()) == word) {
        p_ += word.size();
        if (val == 2)
          out = std::monostate{};
        else
          out = val == 1;
        return {};
      }
      // The word began correctly but did not match in full. The walk stops at the first
      // difference, so "trux" reports 'x' and expects 'e'. A full match has returned above, so i
      // stays inside the word.
      if (c == word[0]) {
        size_t i = 0;
        while (p_ < s_.size() && i < word.size() && s_[p_] == word[i]) ++p_, ++i;
        return Bad(std::string("in literal ") + std::string(word) + " (expecting '" + word[i] + "')");
      }
    }
    return Bad("looking for beginning of value");
  }

  errs::Error Object(AnyValue::Data& out, int depth) {
    ++p_;
    Map m;
    SkipWs();
    // Only an empty object may close here; after a comma the loop demands another key, so {"a":1,}
    // is an error.
    if (p_ < s_.size() && s_[p_] == '}') {
      ++p_;
      out = std::move(m);
      return {};
    }
    for (;;) {
      SkipWs();
      if (p_ >= s_.size()) return errs::Error("unexpected EOF");
      if (s_[p_] != '"') return Bad("looking for beginning of object key string");
      std::string key;
      if (auto e = String(key)) return e;
      SkipWs();
      if (p_ >= s_.size()) return errs::Error("unexpected EOF");
      if (s_[p_] != ':') return Bad("after object key");
      ++p_;
      AnyValue::Data v;
      if (auto e = Value(v, depth + 1)) return e;
      // With a duplicate key the last value wins.
      m.insert_or_assign(std::move(key), AnyValue(std::move(v)));
      SkipWs();
      if (p_ >= s_.size()) return errs::Error("unexpected EOF");
      if (s_[p_] == ',') {
        ++p_;
        continue;
      }
      if (s_[p_] == '}') {
        ++p_;
        out = std::move(m);
        return {};
      }
      return Bad("after object key:value pair");
    }
  }

  errs::Error Array(AnyValue::Data& out, int depth) {
    ++p_;
    List l;
    SkipWs();
    if (p_ < s_.size() && s_[p_] == ']') {
      ++p_;
      out = std::move(l);
      return {};
    }
    for (;;) {
      AnyValue::Data v;
      // A closing bracket right after a comma lands here and is refused as the beginning of a
      // value.
      if (auto e = Value(v, depth + 1)) return e;
      l.emplace_back(std::move(v));
      SkipWs();
      if (p_ >= s_.size()) return errs::Error("unexpected EOF");
      if (s_[p_] == ',') {
        ++p_;
        continue;
      }
      if (s_[p_] == ']') {
        ++p_;
        out = std::move(l);
        return {};
      }
      return Bad("after array element");
    }
  }

  // Checks the JSON grammar without converting, so size and precision are not limited here.
  errs::Error Number(AnyValue::Data& out) {
    size_t start = p_;
    if (s_[p_] == '-') ++p_;
    if (p_ >= s_.size()) return errs::Error("unexpected EOF");
    // A leading zero ends the integer part: in [012] the number is 0, and Array then refuses the
    // '1'.
    if (s_[p_] == '0') {
      ++p_;
    } else if (s_[p_] >= '1' && s_[p_] <= '9') {
      while (p_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[p_]))) ++p_;
    } else {
      return Bad("in numeric literal");
    }
    if (p_ < s_.size() && s_[p_] == '.') {
      ++p_;
      if (p_ >= s_.size()) return errs::Error("unexpected EOF");
      if (!std::isdigit(static_cast<unsigned char>(s_[p_])))
        return Bad("after decimal point in numeric literal");
      while (p_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[p_]))) ++p_;
    }
    if (p_ < s_.size() && (s_[p_] == 'e' || s_[p_] == 'E')) {
      ++p_;
      if (p_ < s_.size() && (s_[p_] == '+' || s_[p_] == '-')) ++p_;
      if (p_ >= s_.size()) return errs::Error("unexpected EOF");
      if (!std::isdigit(static_cast<unsigned char>(s_[p_]))) return Bad("in exponent of numeric literal");
      while (p_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[p_]))) ++p_;
    }
    // Copies the text, so the value does not depend on the input buffer.
    out = JsonNumber{std::string(s_.substr(start, p_ - start))};
    return {};
  }

  // Writes one to four bytes by magnitude: U+20AC takes the three-byte branch and becomes E2 82
  // AC. Callers replace surrogates before they get here.
  static void PutUtf8(std::string& o, uint32_t cp) {
    if (cp < 0x80) {
      o += static_cast<char>(cp);
    } else if (cp < 0x800) {
      o += static_cast<char>(0xC0 | (cp >> 6));
      o += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      o += static_cast<char>(0xE0 | (cp >> 12));
      o += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      o += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      o += static_cast<char>(0xF0 | (cp >> 18));
      o += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      o += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      o += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // Moves the cursor only when all four digits are valid; on failure it stays on the first.
  bool Hex4(uint32_t& v) {
    if (p_ + 4 > s_.size()) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = s_[p_ + i];
      v <<= 4;
      if (c >= '0' && c <= '9')
        v |= c - '0';
      else if (c >= 'a' && c <= 'f')
        v |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        v |= c - 'A' + 10;
      else
        return false;
    }
    p_ += 4;
    return true;
  }

  // Appends to out, so callers pass an empty string.
  errs::Error String(std::string& out) {
    ++p_;  // opening quote
    for (;;) {
      if (p_ >= s_.size()) return errs::Error("unexpected EOF");
      unsigned char c = s_[p_];
      if (c == '"') {
        ++p_;
        return {};
      }
      // JSON demands that control characters in a string are escaped.
      if (c < 0x20) return Bad("in string literal");
      if (c == '\\') {
        ++p_;
        if (p_ >= s_.size()) return errs::Error("unexpected EOF");
        char e = s_[p_++];
        switch (e) {
          case '"': out += '"'; break;
          case '\\': out += '\\'; break;
          case '/': out += '/'; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case 'u': {
            uint32_t cp;
            if (!Hex4(cp)) return Bad("in \\u hexadecimal character escape");
            if (cp >= 0xD800 && cp < 0xDC00) {
              uint32_t lo;
              size_t save = p_;
              if (p_ + 1 < s_.size() && s_[p_] == '\\' && s_[p_ + 1] == 'u' && (p_ += 2, Hex4(lo)) &&
                  lo >= 0xDC00 && lo < 0xE000) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
              } else {
                p_ = save;
                cp = 0xFFFD;
              }
            } else if (cp >= 0xDC00 && cp < 0xE000) {
              cp = 0xFFFD;
            }
            PutUtf8(out, cp);
            break;
          }
          // The cursor is already past the escape letter; step back so that the error names it.
          default: --p_; return Bad("in string escape code");
        }
        continue;
      }
      // Raw bytes: keep valid UTF-8, turn invalid bytes into U+FFFD.
      size_t n = Utf8Len(s_, p_);
      // Skips a single byte, so a valid character right behind a broken one is kept.
      if (n == 0) {
        PutUtf8(out, 0xFFFD);
        ++p_;
      } else {
        out.append(s_.substr(p_, n));
        p_ += n;
      }
    }
  }

 public:
  // Length of the valid UTF-8 sequence at i, 0 when invalid.
  static size_t Utf8Len(std::string_view s, size_t i) {
    // Needs i < s.size(). WriteString uses this check too, so reading and writing agree on what is
    // valid.
    unsigned char c = s[i];
    if (c < 0x80) return 1;
    size_t n;
    uint32_t cp;
    // Lead bytes C0 and C1 could only encode values below 0x80 in overlong form, so two-byte
    // sequences need no range check later.
    if (c >= 0xC2 && c <= 0xDF)
      n = 2, cp = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF)
      n = 3, cp = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4)
      n = 4, cp = c & 0x07;
    else
      return 0;
    // The sequence is cut off by the end of the text.
    if (i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
      unsigned char d = s[i + k];
      if ((d & 0xC0) != 0x80) return 0;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Refuses overlong forms such as E0 80 80, surrogates, and values above U+10FFFF.
    if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp < 0xE000))) ||
        (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
      return 0;
    return n;
  }

 private:
  // Only a view: the text must outlive the parser.
  std::string_view s_;
  size_t p_ = 0;
};

void WriteString(std::string& o, const std::string& s) {
  static const char hex[] = "0123456789abcdef";
  o += '"';
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    if (c < 0x80) {
      switch (c) {
        case '"': o += "\\\""; break;
        case '\\': o += "\\\\"; break;
        case '\n': o += "\\n"; break;
        case '\r': o += "\\r"; break;
        case '\t': o += "\\t"; break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            o += "\\u00";
            o += hex[c >> 4];
            o += hex[c & 0xF];
          } else {
            o += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    size_t n = Parser::Utf8Len(s, i);
    if (n == 0) {
      // One replacement for each invalid byte keeps the output valid UTF-8.
      o += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 (E2 80 A8 and E2 80 A9) are line terminators in JavaScript, so they are
    // escaped. Utf8Len returned 3, so both following bytes exist.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      o += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
    } else {
      o.append(s, i, n);
    }
    i += n;
  }
  o += '"';
}

// Shortest text that reads back to the same value, fixed notation for
// ordinary magnitudes and exponent notation for very large or small ones.
template <class F>
errs::Error WriteFloat(std::string& o, F v) {
  // JSON has no form for NaN or infinity; the error ends the whole encoding.
  if (std::isnan(v) || std::isinf(v)) return errs::Error("json: unsupported value: " + std::to_string(v));
  char buf[64];
  double a = std::fabs(static_cast<double>(v));
  // Zero is kept out of the small range, or it would be written with an exponent. The limits also
  // keep fixed notation well within buf.
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  // Converts v in its own type: a float 0.1 prints as 0.1, not with the extra digits of its double
  // value.
  auto r = std::to_chars(buf, buf + sizeof(buf), v,
                         exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string t(buf, r.ptr);
  if (exp) {
    // e-07 -> e-7, e+07 -> e+7
    auto e = t.find('e');
    // True for exactly a sign and two exponent digits with a leading zero: 1e-07 loses its zero,
    // 1e+21 stays.
    if (e != std::string::npos && e + 3 < t.size() + 1 && t.size() - e == 4 && t[e + 2] == '0')
      t.erase(e + 2, 1);
  }
  o += t;
  return {};
}

// Declared ahead because Writer calls it for the elements of maps and lists.
errs::Error Write(std::string& o, const AnyValue::Data& d);

// One overload for each kind of value. A new alternative in Data needs its own here, or it may
// convert silently to another one. After an error o holds partial text.
struct Writer {
  std::string& o;
  errs::Error operator()(std::monostate) {
    o += "null";
    return {};
  }
  errs::Error operator()(const std::string& s) {
    WriteString(o, s);
    return {};
  }
  errs::Error operator()(bool b) {
    o += b ? "true" : "false";
    return {};
  }
  errs::Error operator()(const JsonNumber& n) {
    // An empty number text would leave a gap in the JSON, so it is written as 0.
    o += n.text.empty() ? "0" : n.text;
    return {};
  }
  errs::Error operator()(int64_t v) {
    o += std::to_string(v);
    return {};
  }
  errs::Error operator()(uint64_t v) {
    o += std::to_string(v);
    return {};
  }
  errs::Error operator()(double v) { return WriteFloat(o, v); }
  errs::Error operator()(float v) { return WriteFloat(o, v); }
  errs::Error operator()(const Map& m) {
    o += '{';
    bool first = true;
    for (const auto& [k, v] : m) {
      if (!first) o += ',';
      first = false;
      WriteString(o, k);
      o += ':';
      if (auto e = Write(o, v.Raw())) return e;
    }
    o += '}';
    return {};
  }
  errs::Error operator()(const List& l) {
    o += '[';
    for (size_t i = 0; i < l.size(); ++i) {
      if (i) o += ',';
      if (auto e = Write(o, l[i].Raw())) return e;
    }
    o += ']';
    return {};
  }
};

errs::Error Write(std::string& o, const AnyValue::Data& d) { return std::visit(Writer{o}, d); }

// Keeps empty parts: "a..b" gives "a", "" and "b", and an empty path gives one empty key. The
// result therefore has at least one key. A key that itself contains a dot can be set only through
// SetPath.
std::vector<std::string> Split(std::string_view path) {
  std::vector<std::string> keys;
  size_t i = 0;
  for (;;) {
    size_t j = path.find('.', i);
    keys.emplace_back(path.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return keys;
}

}  // namespace

// Allocates a null node at once, because the methods dereference data_ without a check.
AnyValue::AnyValue() : data_(std::make_shared<Data>()) {}
AnyValue::AnyValue(Data d) : data_(std::make_shared<Data>(std::move(d))) {}

AnyValue AnyValue::New() { return AnyValue(Map{}); }

bool AnyValue::IsNull() const { return std::holds_alternative<std::monostate>(*data_); }

errs::Error AnyValue::UnmarshalJSON(std::string_view bytes) {
  // Parsed into a local first, so a failure leaves the old value untouched. On success the node is
  // changed in place, which everyone sharing it sees.
  Data d;
  Parser p(bytes);
  if (auto e = p.Parse(d)) return e;
  *data_ = std::move(d);
  return {};
}

errs::Result<std::string> AnyValue::EncodeJson() const {
  std::string o;
  // On failure the partial text is dropped and only the error is returned.
  if (auto e = Write(o, *data_)) return e;
  return o;
}

AnyValue AnyValue::getValue(const std::string& key) const {
  // A missing key and a value that is not a map both end in null, so the caller cannot tell them
  // from a stored null.
  if (auto* m = std::get_if<Map>(data_.get())) {
    if (auto it = m->find(key); it != m->end()) return it->second;
  }
  return AnyValue();  // a fresh null: writing into it cannot reach anyone else
}

AnyValue AnyValue::Get(std::string_view path) const {
  AnyValue cur = *this;
  for (const auto& k : Split(path)) {
    // Lists are not indexed by path: "a.0" on a list gives null.
    if (!std::holds_alternative<Map>(*cur.data_)) return AnyValue();
    cur = cur.getValue(k);
  }
  return cur;
}

AnyValue& AnyValue::Set(std::string_view path, AnyValue value) {
  return SetPath(Split(path), std::move(value));
}

AnyValue& AnyValue::SetPath(const std::vector<std::string>& keys, AnyValue value) {
  if (keys.empty()) {
    // Shares the value's node instead of copying it. Only this object is pointed elsewhere; others
    // on the old node keep their value.
    data_ = value.data_;
    return *this;
  }
  // Anything but a map is discarded and becomes an empty map, in place.
  if (!std::holds_alternative<Map>(*data_)) *data_ = Map{};
  Map* m = &std::get<Map>(*data_);
  for (size_t i = 0; i + 1 < keys.size(); ++i) {
    auto it = m->find(keys[i]);
    // Missing or non-map steps are replaced on the way: setting "a.b" to 1 on {"a":5} gives
    // {"a":{"b":1}}.
    if (it == m->end() || !std::holds_alternative<Map>(it->second.Raw())) {
      it = m->insert_or_assign(keys[i], AnyValue(Map{})).first;
    }
    m = &std::get<Map>(it->second.Raw());
  }
  m->insert_or_assign(keys.back(), std::move(value));
  return *this;
}

std::string AnyValue::AsStr(std::string def) const {
  // No conversion: a number or a bool gives def, not its text.
  if (auto* s = std::get_if<std::string>(data_.get())) return *s;
  return def;
}

// Floating values lose their fraction, so 2.9 gives 2, while number text must be a whole integer.
errs::Result<int64_t> AnyValue::Int() const {
  const Data& d = *data_;
  if (auto* v = std::get_if<int64_t>(&d)) return *v;
  if (auto* v = std::get_if<uint64_t>(&d)) return static_cast<int64_t>(*v);
  if (auto* v = std::get_if<double>(&d)) {
    // Written as a negation so that NaN fails too. The limit lies just below 2^63, which keeps the
    // cast defined.
    if (!(std::fabs(*v) < 9.2e18)) return errs::Error("value out of range");
    return static_cast<int64_t>(*v);
  }
  if (auto* v = std::get_if<float>(&d)) {
    if (!(std::fabs(*v) < 9.2e18f)) return errs::Error("value out of range");
    return static_cast<int64_t>(*v);
  }
  if (auto* n = std::get_if<JsonNumber>(&d)) {
    const std::string& t = n->text;
    int64_t out = 0;
    const char* b = t.data();
    const char* e = b + t.size();
    // std::from_chars does not accept a leading plus sign.
    if (b != e && *b == '+') ++b;
    auto r = std::from_chars(b, e, out, 10);
    if (r.ec == std::errc::result_out_of_range)
      return errs::Error("strconv.ParseInt: parsing \"" + t + "\": value out of range");
    // The text must be used up to its end, so "1.5" and "1e3" are invalid syntax here.
    if (t.empty() || r.ec != std::errc() || r.ptr != e)
      return errs::Error("strconv.ParseInt: parsing \"" + t + "\": invalid syntax");
    return out;
  }
  return errs::Error("invalid value type");
}

int64_t AnyValue::AsInt(int64_t def) const {
  auto r = Int();
  // Each error of Int, out of range included, falls back to def.
  return r.ok() ? *r : def;
}

bool AnyValue::AsBool(bool def) const {
  if (auto* b = std::get_if<bool>(data_.get())) return *b;
  return def;
}

Map* AnyValue::AsMap(Map* def) const {
  // Points into the node itself: writes change the shared value, and the pointer is good only
  // while the node lives and still holds this map.
  if (auto* m = std::get_if<Map>(data_.get())) return m;
  return def;
}

errs::Result<std::vector<std::string>> AnyValue::StrArr() const {
  auto* l = std::get_if<List>(data_.get());
  if (!l) return errs::Error("type assertion to []interface{} failed");
  std::vector<std::string> out;
  for (const auto& v : *l) {
    // Null becomes an empty string and other types are skipped, so ["a",null,3] gives "a" and "",
    // and positions may shift.
    if (auto* s = std::get_if<std::string>(&v.Raw()))
      out.push_back(*s);
    else if (v.IsNull())
      out.emplace_back();
  }
  return out;
}

std::vector<std::string> AnyValue::AsStrArr(std::vector<std::string> def) const {
  auto r = StrArr();
  // def is used only when the value is not a list; an empty list gives an empty result.
  return r.ok() ? std::move(*r) : std::move(def);
}

}  // namespace anyvalue
