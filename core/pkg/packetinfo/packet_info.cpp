/*
 * Pulls addresses and ports out of a raw IPv4 packet and sorts addresses into bogon or not. The
 * parser proves size, version and header length before it reads the fields that depend on them.
 */
#include "pkg/packetinfo/packet_info.h"

#include <cstring>

namespace utils {

errs::Result<PacketInfo> ParseIPv4Packet(std::span<const uint8_t> pkt) {
  if (pkt.size() < 20) return errs::Error("封包太短，無法解析 IPv4");
  if ((pkt[0] >> 4) != 4) return errs::Error("不是 IPv4 封包");
  // The low nibble counts 4-byte words: 0x45 gives 5 * 4 = 20, 0x4f gives 60.
  size_t ihl = (pkt[0] & 0x0f) * 4u;
  // A header length below 20 is as malformed as one past the end.
  if (ihl < 20 || pkt.size() < ihl + 4) return errs::Error("封包長度不足以解析 TCP/UDP header");
  PacketInfo info;
  if (pkt[9] == 6) {
    info.Proto = "TCP";
  } else if (pkt[9] == 17) {
    info.Proto = "UDP";
  } else {
    return errs::Error("不支援的協定號: " + std::to_string(pkt[9]));
  }
  std::memcpy(info.SrcIP.data(), pkt.data() + 12, 4);
  std::memcpy(info.DstIP.data(), pkt.data() + 16, 4);
  // TCP and UDP both start with source and destination port, so the 4 bytes checked past ihl serve
  // either.
  info.SrcPort = static_cast<uint16_t>((pkt[ihl] << 8) | pkt[ihl + 1]);
  info.DstPort = static_cast<uint16_t>((pkt[ihl + 2] << 8) | pkt[ihl + 3]);
  return info;
}

bool IsBogonIP(std::span<const uint8_t> ip) {
  const uint8_t* v4 = nullptr;
  static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (ip.size() == 4) {
    v4 = ip.data();
  } else if (ip.size() == 16 && std::memcmp(ip.data(), mapped, 12) == 0) {
    v4 = ip.data() + 12;
  } else {
    return true;
  }
  if (v4[0] == 169 && v4[1] == 254) return true;
  return v4[0] >= 240;
}

}  // namespace utils
