/*
 * Checks the checksum code against a plain word-by-word sum, and the UDP builder against the
 * packet view that reads its output back. The lengths and offsets are chosen to reach each block
 * size and odd tail of the fast sum at unaligned addresses.
 */
#include "pkg/ipv4/ipv4.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

extern "C" uint16_t brimo_lwip_chksum(const void* data, int len);
extern "C" uint16_t brimo_lwip_chksum_copy(void* dst, const void* src, uint16_t len);

namespace {

// The textbook sum, one big-endian word at a time.
uint16_t RefSum(std::span<const uint8_t> d, uint32_t init = 0) {
  uint64_t s = init;
  for (size_t i = 0; i + 1 < d.size(); i += 2) s += uint32_t(d[i]) << 8 | d[i + 1];
  // An odd last byte is the high half of a word padded with zero: a final 0xab adds 0xab00.
  if (d.size() % 2) s += uint32_t(d.back()) << 8;
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return static_cast<uint16_t>(s);
}

TEST(Ipv4Checksum, MatchesTheTextbookSumForEveryLengthAndOffset) {
  // RFC 1071's example: 00 01 f2 03 f4 f5 f6 f7 sums to ddf2.
  const uint8_t ex[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
  EXPECT_EQ(ipv4::Sum(ex), 0xddf2);
  std::mt19937 rng(7);
  std::vector<uint8_t> buf(1600);
  for (auto& b : buf) b = static_cast<uint8_t>(rng());
  std::fill(buf.begin() + 100, buf.begin() + 300, 0xff);  // carries on every word
  for (size_t off = 0; off < 8; off++) {
    for (size_t len : {0, 1, 2, 3, 7, 8, 9, 31, 32, 33, 63, 200, 1459, 1500}) {
      // Short spans start at 90, so a length of 200 runs into the 0xff bytes; long ones start near
      // 0 to stay inside the buffer.
      std::span<const uint8_t> d(buf.data() + off + (len > 200 ? 0 : 90), len);
      ASSERT_EQ(ipv4::Sum(d, 0x1234), RefSum(d, 0x1234)) << off << "/" << len;
      // lwIP's hook answers in native order.
      uint16_t native = brimo_lwip_chksum(d.data(), static_cast<int>(len));
      // On a little-endian host the native sum is the big-endian sum with its bytes swapped.
      uint16_t big = static_cast<uint16_t>(native >> 8 | native << 8);
      ASSERT_EQ(big, RefSum(d)) << off << "/" << len;
      // The copying hook: the same sum, and the bytes copied whole.
      std::vector<uint8_t> to(len + 16, 0x5a);
      ASSERT_EQ(brimo_lwip_chksum_copy(to.data() + off, d.data(), static_cast<uint16_t>(len)), native)
          << off << "/" << len;
      ASSERT_TRUE(std::equal(d.begin(), d.end(), to.begin() + off)) << off << "/" << len;
      // The byte after the copy still holds the fill value, so nothing was written past len.
      ASSERT_EQ(to[off + len], 0x5a) << off << "/" << len;
    }
  }
}

TEST(Ipv4Build, UdpDatagramVerifiesAndViewReadsItBack) {
  ipv4::Addr src{192, 0, 2, 10}, dst{10, 8, 0, 2};
  for (size_t n : {0, 1, 1472}) {
    std::vector<uint8_t> payload(n, 0xab);
    auto p = ipv4::BuildUdp(src, 53, dst, 40000, payload, 7);
    ASSERT_EQ(p.size(), 28 + n);
    // A sum that includes its own inverted checksum folds to 0xffff.
    EXPECT_EQ(ipv4::Sum(std::span<const uint8_t>(p.data(), 20)), 0xffff);  // header checksum holds
    auto v = ipv4::View::Of(p);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->Proto(), ipv4::kUDP);
    EXPECT_EQ(v->Src(), src);
    EXPECT_EQ(v->Dst(), dst);
    EXPECT_EQ(v->SrcPort(), 53);
    EXPECT_EQ(v->DstPort(), 40000);
    EXPECT_EQ(v->TotalLen(), p.size());
    auto udp = v->Payload();
    EXPECT_EQ(ipv4::Sum(udp, ipv4::PseudoSum(src, dst, ipv4::kUDP, static_cast<uint16_t>(udp.size()))),
              0xffff);
  }
}

TEST(Ipv4View, RejectsWhatIsNoIPv4Header) {
  struct Case {
    const char* what;
    std::vector<uint8_t> p;
    bool ok;
  } cases[] = {
      {"19 bytes", std::vector<uint8_t>(19, 0x45), false},
      {"IPv6",
       [] {
         std::vector<uint8_t> v(40);
         v[0] = 0x60;
         return v;
       }(),
       false},
      {"IHL 4 words",
       [] {
         std::vector<uint8_t> v(40);
         // 4 words are 16 bytes, less than the smallest header of 20.
         v[0] = 0x44;
         return v;
       }(),
       false},
      {"IHL past the end",
       [] {
         std::vector<uint8_t> v(40);
         // 15 words are 60 bytes, more than the 40 present.
         v[0] = 0x4f;
         return v;
       }(),
       false},
      {"plain",
       [] {
         std::vector<uint8_t> v(20);
         v[0] = 0x45;
         return v;
       }(),
       true},
  };
  for (const auto& c : cases) EXPECT_EQ(ipv4::View::Of(c.p).has_value(), c.ok) << c.what;
}

}  // namespace
