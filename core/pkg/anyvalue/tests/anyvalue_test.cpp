#include "pkg/anyvalue/anyvalue.h"

#include <gtest/gtest.h>

#include <cmath>

using anyvalue::AnyValue;

namespace {

AnyValue Parse(std::string_view s) {
  AnyValue v;
  auto e = v.UnmarshalJSON(s);
  EXPECT_FALSE(e) << s << ": " << e.Text();
  return v;
}

std::string Json(const AnyValue& v) {
  auto r = v.EncodeJson();
  EXPECT_TRUE(r.ok()) << r.error().Text();
  return r.ok() ? *r : "";
}

TEST(AnyValue, PathsAndTypedGetters) {
  AnyValue v = Parse(R"({"rules":{"def":9999,"name":"smart","on":true,"dnsip":null},
                        "a":"text","l":["x",null,3,"y"],"f":9999.0,"big":99999999999999999999})");
  EXPECT_EQ(v.Get("rules.def").AsInt(), 9999);
  EXPECT_EQ(v.Get("rules.def").AsStr("dflt"), "dflt");  // a number is not a text
  EXPECT_EQ(v.Get("rules.name").AsStr(), "smart");
  EXPECT_EQ(v.Get("rules.name").AsInt(-1), -1);  // a text is not a number
  EXPECT_TRUE(v.Get("rules.on").AsBool());
  EXPECT_TRUE(v.Get("rules.name").AsBool(true));
  EXPECT_TRUE(v.Get("rules.dnsip").IsNull());
  EXPECT_EQ(v.Get("f").AsInt(7), 7);    // fraction: default
  EXPECT_EQ(v.Get("big").AsInt(7), 7);  // out of range: default
  EXPECT_EQ(AnyValue(3.9).AsInt(), 3);
  EXPECT_EQ(AnyValue(-3.9f).AsInt(), -3);
  EXPECT_EQ(AnyValue(uint8_t(200)).AsInt(), 200);
  EXPECT_EQ(AnyValue("5").Int().error().Text(), "invalid value type");
  for (const char* p : {"a.b", "l.x", "missing.b", "", "rules.def.x"}) {
    AnyValue g = v.Get(p);
    EXPECT_TRUE(g.IsNull()) << p;
    EXPECT_EQ(g.AsStr("d"), "d") << p;
    EXPECT_EQ(Json(g), "null") << p;
  }
  EXPECT_EQ(v.Get("l").AsStrArr(), (std::vector<std::string>{"x", "", "y"}));
  EXPECT_EQ(v.Get("a").StrArr().error().Text(), "type assertion to []interface{} failed");
  EXPECT_EQ(v.Get("a").AsStrArr({"d"}), (std::vector<std::string>{"d"}));
  // Get shares the member: a map reached through it is the source's map.
  ASSERT_NE(v.Get("rules").AsMap(), nullptr);
  v.Get("rules").AsMap()->insert_or_assign("added", AnyValue(1));
  EXPECT_EQ(v.Get("rules.added").AsInt(), 1);
  EXPECT_EQ(v.Get("a").AsMap(), nullptr);
}

TEST(AnyValue, SetBuildsObjects) {
  AnyValue e = AnyValue::New();
  e.Set("event", "error").Set("data.error", "x & <y>");
  EXPECT_EQ(Json(e), R"({"data":{"error":"x \u0026 \u003cy\u003e"},"event":"error"})");
  AnyValue t = Parse(R"({"a":"text","keep":1})");
  t.Set("a.b", true);
  EXPECT_EQ(Json(t), R"({"a":{"b":true},"keep":1})");
  AnyValue s("scalar");
  s.Set("x", 1);  // a non-object receiver becomes an object
  EXPECT_EQ(Json(s), R"({"x":1})");
  AnyValue r = AnyValue::New();
  r.SetPath({}, AnyValue(5));
  EXPECT_EQ(Json(r), "5");
  AnyValue nested = Parse(R"({"ip":"10.0.0.2"})");
  AnyValue outer = AnyValue::New();
  outer.Set("data", nested);
  EXPECT_EQ(Json(outer), R"({"data":{"ip":"10.0.0.2"}})");
}

TEST(AnyValue, WritingRules) {
  struct Case {
    AnyValue v;
    std::string want;
  };
  const Case cases[] = {
      {Parse(R"({"b":1,"a":2,"B":3})"), R"({"B":3,"a":2,"b":1})"},
      {Parse("[1e3, 9999, -0.50, 1E+2]"), "[1e3,9999,-0.50,1E+2]"},  // number text kept
      {AnyValue(std::string("\xe2\x80\xa8|\xe2\x80\xa9|\xff|\x01|\"\\\n")),
       R"("\u2028|\u2029|\ufffd|\u0001|\"\\\n")"},
      {AnyValue(std::string("中文")), "\"中文\""},
      {AnyValue(0.1), "0.1"},
      {AnyValue(1e21), "1e+21"},
      {AnyValue(1e-7), "1e-7"},
      {AnyValue(100.0), "100"},
      {AnyValue(0.1f), "0.1"},
      {AnyValue(int64_t(-5)), "-5"},
      {AnyValue(uint64_t(18446744073709551615ull)), "18446744073709551615"},
      {AnyValue(), "null"},
      {Parse(R"("a\u00e9\ud83d\ude00")"), "\"aé😀\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Json(c.v), c.want);
  EXPECT_FALSE(AnyValue(std::nan("")).EncodeJson().ok());
}

TEST(AnyValue, ReadingEdges) {
  AnyValue v = Parse(R"({"event":"ping"} trailing garbage {)");
  EXPECT_EQ(v.Get("event").AsStr(), "ping");
  struct Bad {
    std::string in, err;
  };
  const Bad bad[] = {
      {"", "unexpected EOF"},
      {"   \n", "unexpected EOF"},
      {"{\"a\":", "unexpected EOF"},
      {"xyz", "invalid character 'x' looking for beginning of value"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"\"a\x01\"", "invalid character '\\x01' in string literal"},
      {"01", ""},  // reads 0, the rest is not examined
      {std::string(20000, '['), "exceeded max depth"},
  };
  for (const auto& b : bad) {
    AnyValue keep("kept");
    auto e = keep.UnmarshalJSON(b.in);
    if (b.err.empty()) {
      EXPECT_FALSE(e) << b.in;
      continue;
    }
    ASSERT_TRUE(e) << b.in;
    EXPECT_EQ(e.Text(), b.err);
    EXPECT_EQ(keep.AsStr(), "kept");  // unchanged on failure
  }
}

}  // namespace
