/*
 * Pins the header layout byte by byte and checks how the accessors behave at the edges: lists too
 * short for a field, DNS text that is no IPv4 address, and Len values that disagree with the real
 * size. Most cases are table rows that build a packet, apply one setter and read the result back.
 */
#include <gtest/gtest.h>

#include "pkg/packet/packet.h"

namespace {

using packet::Packet;

TEST(PacketHeader, HeartbeatOfProxyAllSessionIsByteExact) {
  Packet p = packet::NewRequest(packet::kCmdHeartbeat, true, "8.8.8.8");
  // In order: Len 0x0010 = 16, command 4, rule 8, the four address bytes, then six reserved zeros.
  EXPECT_EQ(p, (Packet{0x00, 0x10, 0x00, 0x04, 0x00, 0x08, 8, 8, 8, 8, 0, 0, 0, 0, 0, 0}));
  Packet a = packet::NewRequest(packet::kCmdAllocAddress, false, "");
  EXPECT_EQ(a, (Packet{0x00, 0x10, 0x00, 0x01, 0x00, 0x09, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(packet::GetDNS(a), "");
}

TEST(PacketHeader, WrapIPPacket) {
  Packet ip = {0x45, 1, 2, 3, 4};
  Packet p = packet::WrapIPPacket(ip, false, "10.0.0.53");
  // 5 payload bytes + 16 header bytes = 21, which Len must also say.
  ASSERT_EQ(p.size(), 21u);
  EXPECT_EQ(packet::Len(p), 21);
  EXPECT_EQ(packet::GetCmd(p), 3);
  EXPECT_EQ(packet::GRule(p), 9);
  EXPECT_EQ(packet::GetDNS(p), "10.0.0.53");
  auto pl = packet::Payload(p);
  EXPECT_EQ(Packet(pl.begin(), pl.end()), ip);
}

TEST(PacketHeader, AccessorsOnShortLists) {
  struct Case {
    size_t size;
    uint16_t cmd, rule;
    size_t payload;
  };
  const Case cases[] = {{0, 0, 0, 0},
                        {3, 0, 0, 0},
                        {4, 0x0203, 0, 0},
                        {5, 0x0203, 0, 0},
                        {6, 0x0203, 0x0405, 0},
                        {15, 0x0203, 0x0405, 0},
                        {16, 0x0203, 0x0405, 0},
                        {20, 0x0203, 0x0405, 4}};
  for (const auto& c : cases) {
    Packet p(c.size);
    // Each byte holds its own index, so the command at 2..3 reads 0x0203 and the rule at 4..5
    // reads 0x0405. With 5 bytes only half the rule is there, and it must read 0.
    for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<uint8_t>(i);
    EXPECT_EQ(packet::GetCmd(p), c.cmd) << c.size;
    EXPECT_EQ(packet::GRule(p), c.rule) << c.size;
    EXPECT_EQ(packet::Payload(p).size(), c.payload) << c.size;
    Packet before = p;
    packet::SetLen(p, 0xffff);  // must not write past a short list
    if (c.size < 2) {
      EXPECT_EQ(p, before);
    }
  }
}

TEST(PacketHeader, SetAndGetDNS) {
  struct Case {
    size_t size;
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {16, "8.8.8.8", "8.8.8.8"},
      {16, "::ffff:1.2.3.4", "1.2.3.4"},
      {16, "", ""},
      {16, "::1", ""},
      {16, "dns.local", ""},
      {16, "1.2.3.4.5", ""},
      {10, "9.9.9.9", "9.9.9.9"},
      {9, "8.8.8.8", ""},
  };
  for (const auto& c : cases) {
    Packet p(c.size, 0);
    packet::SetDNS(p, c.text);
    EXPECT_EQ(packet::GetDNS(p), c.want) << c.text << " on " << c.size;
    // GetDNS alone would not show stray bytes, so a refused text must leave the whole packet zero.
    if (c.want.empty() && c.size >= 10) {
      EXPECT_EQ(p, Packet(c.size, 0)) << c.text;
    }
  }
  Packet p = packet::NewRequest(4, true, "8.8.8.8");
  packet::SetDNS(p, "::1");
  // A refused text keeps the earlier address; it does not clear it.
  EXPECT_EQ(packet::GetDNS(p), "8.8.8.8");
  packet::SetRule2(p, 0x1234);
  EXPECT_EQ(packet::GRule(p), 0x1234);
}

TEST(PacketHeader, TruncateByLen) {
  struct Case {
    size_t size;
    uint16_t len;
    size_t want;
  };
  // Len 40 cuts; 10 is below the header and 200 past the end, so both leave the size alone. A
  // 12-byte list is shorter than a header and comes back as it was.
  const Case cases[] = {{100, 40, 40}, {100, 10, 100}, {100, 200, 100}, {100, 100, 100},
                        {100, 16, 16}, {12, 8, 12},    {16, 16, 16},    {17, 0, 17}};
  for (const auto& c : cases) {
    Packet p(c.size, 0xaa);
    packet::SetLen(p, c.len);
    EXPECT_EQ(packet::TruncateByLen(p).size(), c.want) << c.size << "/" << c.len;
  }
}

}  // namespace
