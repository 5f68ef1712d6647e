// IPv4/IPv6 address and prefix values of the core (the simulated host and
// the product code alike). Parsing never throws; a failed parse gives an
// empty optional.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ipaddr {

inline constexpr uint16_t kAfInet = 2;    // AF_INET as Windows numbers it
inline constexpr uint16_t kAfInet6 = 23;  // AF_INET6 as Windows numbers it

struct IpAddr {
  uint16_t family = 0;          // 0 (none), kAfInet or kAfInet6
  std::array<uint8_t, 16> b{};  // IPv4 uses the first four bytes

  static std::optional<IpAddr> Parse(std::string_view text);  // no brackets, no zone
  static IpAddr V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  static IpAddr Any(uint16_t family);
  bool Is4() const { return family == kAfInet; }
  bool Is6() const { return family == kAfInet6; }
  bool IsUnspecified() const;
  int Bits() const { return Is4() ? 32 : Is6() ? 128 : 0; }
  uint32_t V4Value() const;  // host order
  std::string String() const;
  // Keeps the first len bits, clears the rest.
  IpAddr Masked(int len) const;
  bool InPrefix(const IpAddr& net, int len) const;
  auto operator<=>(const IpAddr&) const = default;
};

struct IpPrefix {
  IpAddr addr;
  int len = 0;
  // "a.b.c.d/n", "x::/n"; a text without "/" is a host prefix.
  static std::optional<IpPrefix> Parse(std::string_view text);
  std::string String() const { return addr.String() + "/" + std::to_string(len); }
  bool Contains(const IpAddr& a) const { return a.family == addr.family && a.InPrefix(addr, len); }
  auto operator<=>(const IpPrefix&) const = default;
};

// Dotted mask for an IPv4 prefix length, and back (-1 when not contiguous).
std::string MaskText(int len);
int MaskLength(std::string_view mask);

}  // namespace ipaddr
