/*
 * Checks the range arithmetic through the public functions by comparing complete results, so
 * order, merging and block sizes are all tested together. FormatDedu is driven by a table that one
 * loop walks; GetRoutes and the two number conversions get short direct checks. The tests share no
 * state and touch neither files nor the network.
 */
#include "pkg/cip/cip.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One table row. want is compared character by character, so the order of the blocks counts; an
// empty want means that nothing is left.
struct Case {
  const char* name;
  std::string included;
  std::string excluded;
  std::string want;
};

TEST(FormatDedu, Table) {
  const std::vector<Case> cases = {
      {"hole in a block", "10.0.0.0/8", "10.1.0.0/16",
       "10.0.0.0/16,10.2.0.0/15,10.4.0.0/14,10.8.0.0/13,10.16.0.0/12,10.32.0.0/11,10.64.0.0/10,10.128.0.0/9"},
      {"range to blocks", "10.0.0.1-10.0.0.6", "", "10.0.0.1/32,10.0.0.2/31,10.0.0.4/31,10.0.0.6/32"},
      {"adjacent halves merge", "10.0.0.0/25,10.0.0.128/25", "", "10.0.0.0/24"},
      {"duplicates merge", "10.0.0.0/24,10.0.0.0/24", "", "10.0.0.0/24"},
      {"overlaps merge", "10.0.0.0/24,10.0.0.100-10.0.1.255,10.0.0.7", "", "10.0.0.0/23"},
      {"host bits cleared", "10.0.0.5/24", "", "10.0.0.0/24"},
      {"single address", "192.0.2.1", "", "192.0.2.1/32"},
      {"nothing excluded keeps 0/1", "0.0.0.0/1", "", "0.0.0.0/1"},
      {"rests start at 1.0.0.0", "0.0.0.0/1", "10.0.0.0/8",
       "1.0.0.0/8,2.0.0.0/7,4.0.0.0/6,8.0.0.0/7,11.0.0.0/8,12.0.0.0/6,16.0.0.0/4,32.0.0.0/3,64.0.0.0/2"},
      {"bad items skipped",
       "10.0.0.0/33,abc, 10.0.0.1,10.0.0.9-10.0.0.1,,10.0.0.0/,1.2.3.4:80,01.2.3.4,10.0.0.0/8x,7.7.7.7", "",
       "7.7.7.7/32"},
      {"mixed-family range skipped", "10.0.0.1-::5,10.0.0.1-10.0.0.1", "", "10.0.0.1/32"},
      {"exclude outside changes nothing", "10.0.0.0/24", "192.168.0.0/16", "10.0.0.0/24"},
      {"exclude range and single", "10.0.0.0/29", "10.0.0.2-10.0.0.3,10.0.0.7",
       "10.0.0.0/31,10.0.0.4/31,10.0.0.6/32"},
      {"several excludes in one block", "10.0.0.0/24", "10.0.0.0/26,10.0.0.192/26,10.0.0.100",
       "10.0.0.64/27,10.0.0.96/30,10.0.0.101/32,10.0.0.102/31,10.0.0.104/29,10.0.0.112/28,10.0.0.128/26"},
      {"overlapping includes each lose the exclude", "10.0.0.0/24,10.0.0.128/25", "10.0.0.128/26",
       "10.0.0.0/25,10.0.0.192/26"},
      {"top of the space", "255.255.255.0/24,255.255.255.255", "255.255.255.254",
       "255.255.255.0/25,255.255.255.128/26,"
       "255.255.255.192/27,255.255.255.224/28,255.255.255.240/29,255.255.255.248/30,255.255.255.252/31,255.255.255.255/32"},
      {"whole IPv4 space", "0.0.0.0/0", "", "0.0.0.0/0"},
      {"everything excluded", "10.0.0.0/8", "0.0.0.0/0", ""},
      {"empty input", "", "", ""},
      {"IPv4 before IPv6, each ascending", "2001:db8::/48,10.0.0.0/8,::1,1.0.0.0/24", "",
       "1.0.0.0/24,10.0.0.0/8,::1/128,2001:db8::/48"},
      {"IPv6 range to blocks", "2001:db8::1-2001:db8::6", "",
       "2001:db8::1/128,2001:db8::2/127,2001:db8::4/127,2001:db8::6/128"},
      {"whole IPv6 space", "::/0", "", "::/0"},
      {"IPv6 hole", "2001:db8::/32", "2001:db8:8000::/33", "2001:db8::/33"},
      // Each family subtracts only its own exclusions.
      {"IPv6 exclude leaves IPv4 alone", "0.0.0.0/1", "::/0", "0.0.0.0/1"},
      {"IPv4 exclude leaves IPv6 alone", "2001:db8::/32", "1.0.0.0/8", "2001:db8::/32"},
      {"mapped addresses keep their form", "::ffff:10.0.0.0/120", "", "::ffff:10.0.0.0/120"},
      {"zero runs compressed once", "2001:0:0:1::1,2001:db8:0:0:1:0:0:1", "",
       "2001:0:0:1::1/128,2001:db8::1:0:0:1/128"},
  };
  // EXPECT_EQ carries on after a mismatch, so one run reports every failing row by its name.
  for (const auto& c : cases) EXPECT_EQ(cip::FormatDedu(c.included, c.excluded), c.want) << c.name;
}

TEST(GetRoutes, JoinsTheFourListsAndGivesAnEmptyListForNothing) {
  EXPECT_EQ(
      cip::GetRoutes({"10.0.0.0/25"}, {"10.0.0.128/25", "192.0.2.9/32"}, {"10.0.0.0/26"}, {"192.0.2.9/32"}),
      (std::vector<std::string>{"10.0.0.64/26", "10.0.0.128/25"}));
  // The block is included by the first list and excluded by the domain list, so both kinds must
  // count alike.
  EXPECT_TRUE(cip::GetRoutes({"10.0.0.0/8"}, {}, {}, {"10.0.0.0/8"}).empty());
  EXPECT_TRUE(cip::GetRoutes({}, {}, {}, {}).empty());
  EXPECT_TRUE(cip::GetRoutes({"abc"}, {}, {}, {}).empty());
}

TEST(IpToInt, ClampsAndTakesTheIPv4Form) {
  // 167772161 is 10 * 2^24 + 1. The rows wanting 16777216 reach the lower bound from a smaller
  // value, plain IPv6, unreadable text and the bound itself.
  const std::vector<std::pair<std::string, int64_t>> cases = {
      {"10.0.0.1", 167772161},        {"0.0.0.5", 16777216},     {"255.255.255.255", 4294967295LL},
      {"::ffff:10.0.0.1", 167772161}, {"2001:db8::1", 16777216}, {"junk", 16777216},
      {"1.0.0.0", 16777216},          {"1.0.0.1", 16777217},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(cip::IpToInt(text), want) << text;
  EXPECT_EQ(cip::IntToIp(167772161), "10.0.0.1");
  EXPECT_EQ(cip::IntToIp(4294967295LL), "255.255.255.255");
  // 2^32 + 5 has only 5 in its low 32 bits; nothing is clamped in this direction.
  EXPECT_EQ(cip::IntToIp(4294967296LL + 5), "0.0.0.5");
}

}  // namespace
