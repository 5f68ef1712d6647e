// IPv4 packet helpers of the packet pump.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "base/errs.h"

namespace utils {

struct PacketInfo {
  std::array<uint8_t, 4> SrcIP{};
  std::array<uint8_t, 4> DstIP{};
  uint16_t SrcPort = 0;
  uint16_t DstPort = 0;
  std::string Proto;  // "TCP" or "UDP"
};

// Addresses and ports of an IPv4 TCP or UDP packet.
errs::Result<PacketInfo> ParseIPv4Packet(std::span<const uint8_t> pkt);

// 4-byte or 16-byte address: anything not IPv4 (or IPv4-mapped), link-local
// 169.254.0.0/16 and 240.0.0.0 and above are bogons.
bool IsBogonIP(std::span<const uint8_t> ip);

}  // namespace utils
