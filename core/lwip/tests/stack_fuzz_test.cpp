// Bounded random input into the stack's packet path (runs under ASan in
// CI): mutated TCP, UDP, ICMP and fragment packets with their checksums
// made valid again half of the time, so that they reach the upper layers.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "lwip/netstack.h"

namespace {

// Turns down each flow offered to Connect and counts it; a datagram that reaches ReceiveTo is
// dropped and reported as a success.
class DropAll : public netstack::UdpHandler {
 public:
  std::atomic<int> flows{0};
  errs::Error Connect(std::shared_ptr<netstack::UdpFlow>, netstack::Endpoint) override {
    flows++;
    return errs::Error("refused");
  }
  errs::Error ReceiveTo(std::shared_ptr<netstack::UdpFlow>, std::span<const uint8_t>,
                        netstack::Endpoint) override {
    return {};
  }
};

// Works in place on packets that may already be mutated, so the length checks come before each
// access. Both checksum fields are zeroed before summing, because the sum runs over them too.
void FixChecksums(std::vector<uint8_t>& p) {
  if (p.size() < 20) return;
  // The low nibble counts 32-bit words: 0x45 gives 5 * 4 = 20 bytes. A nibble under 5, or one that
  // points past the packet, leaves the packet as it is.
  size_t ihl = (p[0] & 0xf) * 4u;
  if (ihl < 20 || ihl > p.size()) return;
  p[10] = p[11] = 0;
  uint16_t c = netstack::Checksum(std::span<const uint8_t>(p.data(), ihl));
  p[10] = uint8_t(c >> 8);
  p[11] = uint8_t(c);
  size_t l4 = p.size() - ihl;
  // Offset of the checksum inside the TCP, UDP or ICMP header; 0 means another protocol, where
  // just the IP header is repaired.
  size_t off = p[9] == 6 ? 16 : p[9] == 17 ? 6 : p[9] == 1 ? 2 : 0;
  if (!off || l4 < off + 2) return;
  p[ihl + off] = p[ihl + off + 1] = 0;
  uint32_t pseudo = 0;
  // TCP and UDP also sum a pseudo header of addresses, protocol and length; ICMP does not.
  if (p[9] != 1) {
    pseudo = ((p[12] << 8) | p[13]) + ((p[14] << 8) | p[15]) + ((p[16] << 8) | p[17]) +
             ((p[18] << 8) | p[19]) + p[9] + uint32_t(l4);
  }
  c = netstack::Checksum(std::span<const uint8_t>(p.data() + ihl, l4), pseudo);
  p[ihl + off] = uint8_t(c >> 8);
  p[ihl + off + 1] = uint8_t(c);
}

std::vector<uint8_t> Base(uint8_t proto, size_t payload, uint8_t tcpFlags) {
  size_t l4 = proto == 6 ? 20 : 8;
  std::vector<uint8_t> p(20 + l4 + payload);
  p[0] = 0x45;
  // Big-endian total length: 3000 bytes of UDP payload make 3028, stored as 0x0b 0xd4.
  p[2] = uint8_t(p.size() >> 8);
  p[3] = uint8_t(p.size());
  p[8] = 64;
  p[9] = proto;
  uint8_t src[4] = {10, 8, 0, 2}, dst[4] = {192, 0, 2, 1};
  memcpy(&p[12], src, 4);
  memcpy(&p[16], dst, 4);
  // Source port 40000 and destination port 80, which sit at the same offsets in TCP and UDP.
  p[20] = 0x9c;
  p[21] = 0x40;
  p[23] = 80;
  if (proto == 6) {
    p[32] = 0x50;
    p[33] = tcpFlags;
    p[34] = 0xff;
    p[35] = 0xff;
  } else if (proto == 17) {
    p[24] = uint8_t((8 + payload) >> 8);
    p[25] = uint8_t(8 + payload);
  } else {
    // ICMP echo request; this overwrites the port bytes set above, and FixChecksums replaces byte
    // 23.
    p[20] = 8;
    p[21] = 0;
  }
  FixChecksums(p);
  return p;
}

TEST(StackFuzz, MutatedPacketsNeverCrash) {
  std::atomic<int> out{0};
  netstack::RegisterOutputFn([&](std::span<const uint8_t> p) {
    out++;
    return static_cast<int>(p.size());
  });
  netstack::RegisterTcpHandler(
      [](std::shared_ptr<netstack::TcpConn>, netstack::Endpoint) { return errs::Error("refused"); });
  auto udp = std::make_shared<DropAll>();
  netstack::RegisterUdpHandler(udp);
  auto st = netstack::Stack::New();

  std::vector<std::vector<uint8_t>> bases = {Base(6, 0, 0x02), Base(6, 100, 0x18), Base(6, 0, 0x11),
                                             Base(6, 0, 0x04), Base(17, 50, 0),    Base(17, 3000, 0),
                                             Base(1, 32, 0)};
  auto frag = Base(17, 100, 0);
  // Changes the header after Base has summed it, hence the second FixChecksums.
  frag[6] = 0x20;  // more fragments
  FixChecksums(frag);
  bases.push_back(frag);

  // The fixed seed gives the same packets on each run.
  std::mt19937 rng(4242);
  for (int i = 0; i < 30000; i++) {
    auto p = bases[rng() % bases.size()];
    int flips = rng() % 6;
    for (int f = 0; f < flips; f++) p[rng() % p.size()] = uint8_t(rng());
    // Cuts one packet in five to between 20 bytes and its present size, while its length fields
    // keep their old values.
    if (rng() % 5 == 0) p.resize(20 + rng() % (p.size() - 19));
    if (rng() % 2) FixChecksums(p);
    (void)st->Write(p);
  }
  // Well-formed traffic still gets its answers afterwards.
  int before = out.load();
  (void)st->Write(Base(6, 0, 0x02));  // SYN: answered with SYN-ACK
  // Polls for up to about five seconds, as the answer may not be sent within Write.
  for (int i = 0; i < 500 && out.load() == before; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GT(out.load(), before);
  st->CloseAll();
}

TEST(StackFuzz, RejectsWhatIsNotIPv4) {
  auto st = netstack::Stack::New();
  std::vector<uint8_t> v6(40);
  v6[0] = 0x60;
  EXPECT_FALSE(st->Write(v6).ok());
  // Claims version 4 but is shorter than the smallest IPv4 header.
  EXPECT_FALSE(st->Write(std::vector<uint8_t>(10, 0x45)).ok());
}

}  // namespace
