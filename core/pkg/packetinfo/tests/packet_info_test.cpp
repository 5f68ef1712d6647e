/*
 * Checks the IPv4 parser and the bogon test with tables of good and malformed input, then feeds
 * both random bytes. The tables compare exact error texts, so rewording a parser message means
 * changing its row here.
 */
#include <gtest/gtest.h>

#include <random>

#include "pkg/packetinfo/packet_info.h"

namespace {

// Builds a packet of exactly len bytes and leaves out what does not fit, so truncated headers come
// as easily as good ones.
std::vector<uint8_t> Pkt(uint8_t verIhl, uint8_t proto, size_t len) {
  std::vector<uint8_t> p(len);
  if (len > 0) p[0] = verIhl;
  if (len > 9) p[9] = proto;
  uint8_t tail[] = {192, 168, 1, 2, 1, 2, 3, 4};
  for (size_t i = 0; i < 8 && 12 + i < len; i++) p[12 + i] = tail[i];
  size_t ihl = (verIhl & 0xf) * 4u;
  // The ports go where verIhl says the header ends: offset 20 for 0x45, 24 for 0x46. For 0x42 that
  // is offset 8, over the protocol byte, which does no harm because the parser refuses that length
  // before it looks at the protocol.
  if (len >= ihl + 4) {
    p[ihl] = 0x30;
    p[ihl + 1] = 0x39;  // 12345
    p[ihl + 2] = 0;
    p[ihl + 3] = 53;
  }
  return p;
}

TEST(PacketInfo, ParseTable) {
  struct Case {
    std::vector<uint8_t> pkt;
    std::string err;  // empty: parses
    std::string proto;
  } cases[] = {
      {Pkt(0x45, 17, 19), "封包太短，無法解析 IPv4", ""},
      {Pkt(0x65, 17, 40), "不是 IPv4 封包", ""},
      {Pkt(0x45, 6, 23), "封包長度不足以解析 TCP/UDP header", ""},
      {Pkt(0x4f, 6, 40), "封包長度不足以解析 TCP/UDP header", ""},  // IHL 60 past the end
      {Pkt(0x42, 6, 40), "封包長度不足以解析 TCP/UDP header", ""},  // IHL below 20
      {Pkt(0x45, 1, 40), "不支援的協定號: 1", ""},
      {Pkt(0x45, 6, 24), "", "TCP"},
      {Pkt(0x46, 17, 28), "", "UDP"},
  };
  for (const auto& c : cases) {
    auto r = utils::ParseIPv4Packet(c.pkt);
    if (!c.err.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Text(), c.err);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->Proto, c.proto);
    EXPECT_EQ(r->SrcIP, (std::array<uint8_t, 4>{192, 168, 1, 2}));
    EXPECT_EQ(r->DstIP, (std::array<uint8_t, 4>{1, 2, 3, 4}));
    EXPECT_EQ(r->SrcPort, 12345);
    EXPECT_EQ(r->DstPort, 53);
  }
}

TEST(PacketInfo, BogonTable) {
  struct Case {
    std::vector<uint8_t> ip;
    bool bogon;
  } cases[] = {
      {{169, 254, 1, 1}, true},
      {{240, 0, 0, 1}, true},
      {{255, 255, 255, 255}, true},
      {{100, 64, 0, 1}, false},
      {{10, 0, 0, 1}, false},
      {{239, 255, 255, 255}, false},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 169, 254, 0, 1}, true},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 8, 8, 8, 8}, false},
      {{0x20, 1, 0xd, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, true},  // IPv6
      {{1, 2, 3}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(utils::IsBogonIP(c.ip), c.bogon);
}

// Bounded random input (runs under ASan): no read past the packet.
TEST(PacketInfo, RandomInputsNeverReadOutOfBounds) {
  // The fixed seed gives the same inputs on every run, so a failure can be repeated.
  std::mt19937 rng(777);
  for (int i = 0; i < 50000; i++) {
    // Sizes 0 to 79 reach past the longest case, a 60-byte header plus 4 port bytes.
    std::vector<uint8_t> p(rng() % 80);
    for (auto& b : p) b = static_cast<uint8_t>(rng());
    // A random version nibble is 4 only once in 16, so about half the packets get it forced to
    // reach the later checks.
    if (!p.empty() && rng() % 2) p[0] = static_cast<uint8_t>(0x40 | (p[0] & 0x0f));
    auto r = utils::ParseIPv4Packet(p);
    if (r.ok()) {
      EXPECT_GE(p.size(), static_cast<size_t>((p[0] & 0x0f) * 4 + 4));
    }
    (void)utils::IsBogonIP(std::span<const uint8_t>(p.data(), std::min<size_t>(p.size(), 16)));
  }
}

}  // namespace
