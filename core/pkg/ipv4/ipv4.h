// IPv4 packet helpers shared by the user-space stack, the direct-path relays
// and the DNS filter: the Internet checksum, views of a received packet and
// builders of the headers the core writes back to the adapter.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

namespace ipv4 {

using Addr = std::array<uint8_t, 4>;

inline constexpr uint8_t kICMP = 1, kTCP = 6, kUDP = 17;
inline constexpr size_t kHeaderLen = 20;

inline uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// One's complement sum of data as big-endian 16-bit words, folded to 16 bits
// (not inverted); initial is added in.
uint16_t Sum(std::span<const uint8_t> data, uint32_t initial = 0);
// The Internet checksum: the inverted sum.
inline uint16_t Checksum(std::span<const uint8_t> data, uint32_t initial = 0) {
  return static_cast<uint16_t>(~Sum(data, initial));
}
// Sum of the TCP/UDP pseudo header.
uint32_t PseudoSum(const Addr& src, const Addr& dst, uint8_t proto, uint16_t len);

// A read-only look at a packet that starts with a valid-looking IPv4 header.
struct View {
  std::span<const uint8_t> bytes;  // the whole packet as read
  size_t ihl = 0;

  // Version 4, at least 20 bytes and a header length that fits.
  static std::optional<View> Of(std::span<const uint8_t> p) {
    if (p.size() < kHeaderLen || (p[0] >> 4) != 4) return std::nullopt;
    size_t ihl = (p[0] & 0x0f) * 4u;
    if (ihl < kHeaderLen || ihl > p.size()) return std::nullopt;
    return View{p, ihl};
  }
  uint8_t Proto() const { return bytes[9]; }
  uint16_t TotalLen() const { return Be16(bytes.data() + 2); }
  Addr Src() const { return AddrAt(12); }
  Addr Dst() const { return AddrAt(16); }
  bool FirstFragment() const { return ((bytes[6] & 0x1f) | bytes[7]) == 0; }
  // The bytes after the header, cut at the total length when it is shorter.
  std::span<const uint8_t> Payload() const {
    size_t end = bytes.size();
    size_t total = TotalLen();
    if (total >= ihl && total < end) end = total;
    return bytes.subspan(ihl, end - ihl);
  }
  // Ports of TCP or UDP: the first 4 bytes after the header, when present.
  bool HasPorts() const { return bytes.size() >= ihl + 4; }
  uint16_t SrcPort() const { return Be16(bytes.data() + ihl); }
  uint16_t DstPort() const { return Be16(bytes.data() + ihl + 2); }

 private:
  Addr AddrAt(size_t off) const {
    Addr a;
    std::memcpy(a.data(), bytes.data() + off, 4);
    return a;
  }
};

struct Header {
  Addr src{}, dst{};
  uint8_t proto = 0;
  uint8_t ttl = 64;
  uint16_t id = 0;
  uint16_t frag = 0;  // flags and offset field as sent
  uint16_t totalLen = 0;
};
// Writes a 20-byte header with its checksum at out.
void WriteHeader(uint8_t* out, const Header& h);
// Writes the 8-byte UDP header at out; the checksum covers payload, which
// must follow the header in memory or be given separately.
void WriteUdpHeader(uint8_t* out, const Addr& src, uint16_t sport, const Addr& dst, uint16_t dport,
                    std::span<const uint8_t> payload);
// A whole unfragmented UDP datagram.
std::vector<uint8_t> BuildUdp(const Addr& src, uint16_t sport, const Addr& dst, uint16_t dport,
                              std::span<const uint8_t> payload, uint16_t id = 0);

}  // namespace ipv4
