// Log-line shortening, de-duplication and the bounded JSON reader.
#include <gtest/gtest.h>

#include "app/utils/text/JsonText.h"
#include "app/utils/text/Text.h"

#include <string>

namespace {

// The rows of 200 and 180 letters sit on both sides of the limit of 180: the first is cut and
// gains dots, the second stays as it is. In the first row the URL match stops at the new line, so
// "now" survives.
TEST(ShortText, Table) {
  struct Case {
    QString in;
    int limit;
    QString out;
  };
  const Case cases[] = {
      {"failed  at https://127.0.0.2/cli/v2/x?a=1\n\tnow ", 220, "failed at <url> now"},
      {"SocketException: Failed host lookup: 'api1.example.test' (OS Error)", 220,
       "SocketException: Failed host lookup (OS Error)"},
      {QString(200, 'a'), 180, QString(180, 'a') + "..."},
      {QString(180, 'a'), 180, QString(180, 'a')},
      {"", 220, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(text::shortText(c.in, c.limit), c.out) << c.in.toStdString();
}

TEST(Dedupe, KeepsFirstSeenOrderAndDropsEmpty) {
  EXPECT_EQ(text::dedupe({"b", "", "a", "b", "c", "a"}), (QStringList{"b", "a", "c"}));
  EXPECT_EQ(text::shortId("0123456789abcdef"), "01234567");
}

TEST(OutsideJson, DepthIsBoundedAndOrderKept) {
  // Builds arrays inside each other: nested(2) is "[[]]".
  auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  // The outermost array starts at depth 0, so the 64th starts at 63 and passes, while the 65th
  // starts at 64 and is refused. A number in the innermost array adds no level. The very deep rows
  // would overflow the stack if such a value were built and then copied. The last two rows are
  // malformed texts, which must give a discarded value and not an exception.
  const struct {
    std::string text;
    bool parsed;
  } cases[] = {
      {nested(text::kMaxJsonDepth), true},
      {std::string(text::kMaxJsonDepth, '[') + "1" + std::string(text::kMaxJsonDepth, ']'), true},
      {nested(text::kMaxJsonDepth + 1), false},
      {nested(200000), false},
      {"{\"a\":" + nested(100000) + "}", false},
      {"[1,", false},
      {"", false},
  };
  // The message is cut to 80 characters because some inputs hold hundreds of thousands of
  // brackets.
  for (const auto& c : cases)
    EXPECT_EQ(!text::parseJson(c.text).is_discarded(), c.parsed) << c.text.substr(0, 80);
  // "z" stays before "a" because ordered_json keeps insertion order; the default nlohmann::json
  // would sort the keys.
  EXPECT_EQ(text::parseJson(R"({"z":1,"a":[true]})").dump(), R"({"z":1,"a":[true]})");
  EXPECT_TRUE(text::parseJson<nlohmann::json>(R"({"z":1})").is_object());
}

}  // namespace

namespace {

TEST(JsonTextForm, Table) {
  using J = nlohmann::ordered_json;
  // Both modes agree except for whole floating-point numbers: 3.0 gives "3.0" or "3". The last row
  // holds the byte ff, which is not valid UTF-8, and expects the replacement character in its
  // place.
  const struct {
    J value;
    const char* decimal;
    const char* plain;
  } cases[] = {
      {J(), "", ""},
      {J(J::value_t::discarded), "", ""},
      {J("a b"), "a b", "a b"},
      {J(""), "", ""},
      {J(true), "true", "true"},
      {J(false), "false", "false"},
      {J(3), "3", "3"},
      {J(-42), "-42", "-42"},
      {J(18446744073709551615ULL), "18446744073709551615", "18446744073709551615"},
      {J(3.0), "3.0", "3"},
      {J(-0.0), "0.0", "0"},
      {J(0.1), "0.1", "0.1"},
      {J(12.5), "12.5", "12.5"},
      {J(1e20), "1e+20", "1e+20"},
      {J::array({1, "x"}), R"([1,"x"])", R"([1,"x"])"},
      {J{{"b", 1}, {"a", 2}}, R"({"b":1,"a":2})", R"({"b":1,"a":2})"},
      {J::array({std::string("\xff")}), "[\"\xef\xbf\xbd\"]", "[\"\xef\xbf\xbd\"]"},
  };
  for (const auto& c : cases) {
    // The failure message needs the replacing handler too, or dump would throw on the row with
    // broken UTF-8.
    EXPECT_EQ(text::jsonText(c.value), QString::fromUtf8(c.decimal))
        << c.value.dump(-1, ' ', false, J::error_handler_t::replace);
    EXPECT_EQ(text::jsonText(c.value, text::Whole::Plain), QString::fromUtf8(c.plain));
  }
  EXPECT_EQ(text::jsonString(J("x")), "x");
  EXPECT_EQ(text::jsonString(J(3)), "");
  EXPECT_EQ(text::jsonString(J()), "");
}

}  // namespace
