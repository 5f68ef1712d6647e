/*
 * Reads and writes the fixed 16-byte header in place and builds whole packets around it. The
 * 16-bit fields go through one bounds-checked pair of helpers, so a short list gives 0 or stays
 * untouched. The builders start from a zeroed buffer and fill in only the fields they need, so the
 * rest, bytes 10 to 15 among them, stays zero.
 */
#include "pkg/packet/packet.h"

#include <arpa/inet.h>

#include <cstring>

namespace packet {

namespace {
uint16_t Get16(std::span<const uint8_t> p, size_t at) {
  if (p.size() < at + 2) return 0;
  return static_cast<uint16_t>(p[at] << 8 | p[at + 1]);
}
void Put16(std::span<uint8_t> p, size_t at, uint16_t v) {
  if (p.size() < at + 2) return;
  p[at] = static_cast<uint8_t>(v >> 8);
  p[at + 1] = static_cast<uint8_t>(v);
}
}  // namespace

uint16_t Len(std::span<const uint8_t> p) { return Get16(p, 0); }
void SetLen(std::span<uint8_t> p, uint16_t v) { Put16(p, 0, v); }
uint16_t GetCmd(std::span<const uint8_t> p) { return Get16(p, 2); }
void SetCmd(std::span<uint8_t> p, uint16_t v) { Put16(p, 2, v); }
uint16_t GRule(std::span<const uint8_t> p) { return Get16(p, 4); }
void SetRule2(std::span<uint8_t> p, uint16_t v) { Put16(p, 4, v); }
void SetRule(std::span<uint8_t> p, bool proxyAll) { Put16(p, 4, proxyAll ? kRuleProxyAll : kRuleSplit); }

void SetDNS(std::span<uint8_t> p, std::string_view ip) {
  // inet_pton needs a terminated string and a view has none, hence the copy; 63 characters plus
  // the terminator just fill buf.
  if (p.size() < 10 || ip.empty() || ip.size() > 63) return;
  char buf[64];
  std::memcpy(buf, ip.data(), ip.size());
  buf[ip.size()] = 0;
  uint8_t v4[4];
  if (inet_pton(AF_INET, buf, v4) == 1) {
    std::memcpy(p.data() + 6, v4, 4);
    return;
  }
  uint8_t v6[16];
  static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (inet_pton(AF_INET6, buf, v6) == 1 && std::memcmp(v6, kMapped, 12) == 0)
    std::memcpy(p.data() + 6, v6 + 12, 4);
}

std::string GetDNS(std::span<const uint8_t> p) {
  if (p.size() < 10 || (p[6] | p[7] | p[8] | p[9]) == 0) return "";
  return std::to_string(p[6]) + "." + std::to_string(p[7]) + "." + std::to_string(p[8]) + "." +
         std::to_string(p[9]);
}

std::span<const uint8_t> Payload(std::span<const uint8_t> p) {
  if (p.size() < PACKET_HEADER_LEN) return {};
  return p.subspan(PACKET_HEADER_LEN);
}

Packet TruncateByLen(Packet p) {
  if (p.size() < PACKET_HEADER_LEN) return p;
  size_t l = Len(p);
  // A Len of 0, as ConnClosedNotice leaves it, is below the header length and so cuts nothing.
  if (l >= PACKET_HEADER_LEN && l <= p.size()) p.resize(l);
  return p;
}

Packet NewRequest(uint16_t cmd, bool proxyAll, std::string_view dns) {
  Packet p(PACKET_HEADER_LEN, 0);
  SetCmd(p, cmd);
  SetLen(p, PACKET_HEADER_LEN);
  SetRule(p, proxyAll);
  SetDNS(p, dns);
  return p;
}

Packet WrapIPPacket(std::span<const uint8_t> ip, bool proxyAll, std::string_view dns) {
  Packet p(ip.size() + PACKET_HEADER_LEN, 0);
  if (!ip.empty()) std::memcpy(p.data() + PACKET_HEADER_LEN, ip.data(), ip.size());
  SetCmd(p, kCmdDataUp);
  SetLen(p, static_cast<uint16_t>(ip.size() + PACKET_HEADER_LEN));
  SetRule(p, proxyAll);
  SetDNS(p, dns);
  return p;
}

Packet ConnClosedNotice() {
  Packet p(PACKET_HEADER_LEN, 0);
  SetCmd(p, kCmdConnClosed);
  return p;
}

}  // namespace packet
