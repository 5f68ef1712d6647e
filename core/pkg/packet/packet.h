// Packets of the own tunnel protocol: a 16-byte big-endian header (Len, Cmd,
// rule word, DNS address, reserved) followed by the payload. A packet is a
// plain byte list; the accessors work in place and never allocate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace packet {

using Packet = std::vector<uint8_t>;

inline constexpr size_t PACKET_HEADER_LEN = 16;

enum Cmd : uint16_t {
  kCmdAllocAddress = 1,
  kCmdDataDown = 2,
  kCmdDataUp = 3,
  kCmdHeartbeat = 4,
  kCmdConnClosed = 5,
};

inline constexpr uint16_t kRuleProxyAll = 8;
inline constexpr uint16_t kRuleSplit = 9;

// Short lists read as 0 and are left unchanged by the setters.
uint16_t Len(std::span<const uint8_t> p);
void SetLen(std::span<uint8_t> p, uint16_t v);
uint16_t GetCmd(std::span<const uint8_t> p);
void SetCmd(std::span<uint8_t> p, uint16_t v);
uint16_t GRule(std::span<const uint8_t> p);
void SetRule2(std::span<uint8_t> p, uint16_t v);
void SetRule(std::span<uint8_t> p, bool proxyAll);
// IPv4 text (or IPv4 in IPv6 form) into bytes 6..9; anything else is ignored.
void SetDNS(std::span<uint8_t> p, std::string_view ip);
std::string GetDNS(std::span<const uint8_t> p);
std::span<const uint8_t> Payload(std::span<const uint8_t> p);
// Cuts padding after Len when 16 <= Len <= size; otherwise unchanged.
Packet TruncateByLen(Packet p);

// Header-only request (address allocation, heartbeat).
Packet NewRequest(uint16_t cmd, bool proxyAll, std::string_view dns);
// One IPv4 packet wrapped as data up (command 3).
Packet WrapIPPacket(std::span<const uint8_t> ip, bool proxyAll, std::string_view dns);
// What a transport hands the session when it closes with notification.
Packet ConnClosedNotice();

}  // namespace packet
