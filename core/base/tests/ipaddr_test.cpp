// Address and prefix values: parsing, formatting, masks.
#include "base/ipaddr.h"

#include <gtest/gtest.h>

namespace {

using namespace ipaddr;

TEST(IpTest, ParseAndFormat) {
  struct Case {
    const char* text;
    bool ok;
    const char* back;
  };
  const Case cases[] = {{"10.1.2.3/24", true, "10.1.2.3/24"},
                        {"10.1.2.3", true, "10.1.2.3/32"},
                        {"::/0", true, "::/0"},
                        {"8000::/1", true, "8000::/1"},
                        {"10.1.2.3/33", false, ""},
                        {"fe80::1/129", false, ""},
                        {"", false, ""},
                        {"1.2.3.4/", false, ""},
                        {"1.2.3/8", false, ""},
                        {"1.2.3.4/-1", false, ""}};
  for (auto& c : cases) {
    auto p = IpPrefix::Parse(c.text);
    EXPECT_EQ(p.has_value(), c.ok) << c.text;
    if (p && c.ok) {
      EXPECT_EQ(p->String(), c.back);
    }
  }
  EXPECT_EQ(MaskText(24), "255.255.255.0");
  EXPECT_EQ(MaskText(0), "0.0.0.0");
  EXPECT_EQ(MaskLength("255.255.254.0"), 23);
  EXPECT_EQ(MaskLength("255.0.255.0"), -1);
  EXPECT_EQ(IpAddr::Parse("10.1.2.3")->Masked(24).String(), "10.1.2.0");
}

TEST(IpTest, AddressesAndContainment) {
  struct Case {
    const char* text;
    bool ok;
    const char* back;
  };
  const Case cases[] = {{"1.2.3.4", true, "1.2.3.4"}, {"::ffff:1.2.3.4", true, "::ffff:1.2.3.4"},
                        {"[::1]", false, ""},         {"fe80::1%3", false, ""},
                        {" 1.2.3.4", false, ""},      {"1.2.3.4.5", false, ""}};
  for (auto& c : cases) {
    auto a = IpAddr::Parse(c.text);
    EXPECT_EQ(a.has_value(), c.ok) << c.text;
    if (a && c.ok) {
      EXPECT_EQ(a->String(), c.back);
    }
  }
  auto net = *IpPrefix::Parse("10.8.0.0/16");
  EXPECT_TRUE(net.Contains(*IpAddr::Parse("10.8.255.1")));
  EXPECT_FALSE(net.Contains(*IpAddr::Parse("10.9.0.1")));
  EXPECT_FALSE(net.Contains(*IpAddr::Parse("::a08:1")));  // other family
  EXPECT_EQ(IpAddr::Parse("10.1.2.3")->V4Value(), 0x0a010203u);
  EXPECT_TRUE(IpAddr::Any(kAfInet6).IsUnspecified());
}

}  // namespace
