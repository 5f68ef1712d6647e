/*
 * Parses, prints and masks addresses held as bytes in network order, leaving the text forms to
 * inet_pton and inet_ntop. A prefix test masks both addresses to the same length and compares the
 * results. The mask helpers go between a length and a dotted IPv4 mask through a 32-bit host-order
 * value.
 */
#include "base/ipaddr.h"

#include <arpa/inet.h>

#include <cstring>

namespace ipaddr {

std::optional<IpAddr> IpAddr::Parse(std::string_view text) {
  if (text.empty() || text.size() > 64) return std::nullopt;
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string t(text);
  IpAddr a;
  if (t.find(':') == std::string::npos) {
    in_addr v4{};
    if (inet_pton(AF_INET, t.c_str(), &v4) != 1) return std::nullopt;
    a.family = kAfInet;
    std::memcpy(a.b.data(), &v4, 4);
    return a;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, t.c_str(), &v6) != 1) return std::nullopt;
  a.family = kAfInet6;
  std::memcpy(a.b.data(), &v6, 16);
  return a;
}

IpAddr IpAddr::V4(uint8_t a0, uint8_t a1, uint8_t a2, uint8_t a3) {
  IpAddr a;
  a.family = kAfInet;
  a.b[0] = a0;
  a.b[1] = a1;
  a.b[2] = a2;
  a.b[3] = a3;
  return a;
}

IpAddr IpAddr::Any(uint16_t family) {
  IpAddr a;
  a.family = family;
  return a;
}

bool IpAddr::IsUnspecified() const {
  // Family 0 has no bits, so the loop does not run and the result is true.
  for (int i = 0; i < Bits() / 8; ++i)
    if (b[i]) return false;
  return true;
}

uint32_t IpAddr::V4Value() const {
  return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
}

std::string IpAddr::String() const {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (Is4())
    inet_ntop(AF_INET, b.data(), buf, sizeof buf);
  else if (Is6())
    inet_ntop(AF_INET6, b.data(), buf, sizeof buf);
  else
    return "";
  return buf;
}

IpAddr IpAddr::Masked(int len) const {
  IpAddr r = *this;
  int bits = Bits();
  if (len < 0) len = 0;
  for (int i = 0; i < bits / 8; ++i) {
    // Prefix bits that fall in this byte. With len 20, byte 2 has 4 and is masked with 0xF0; byte
    // 3 has -4 and is cleared.
    int keep = len - i * 8;
    if (keep >= 8) continue;
    r.b[i] = keep <= 0 ? 0 : uint8_t(r.b[i] & (0xFF << (8 - keep)));
  }
  return r;
}

bool IpAddr::InPrefix(const IpAddr& net, int len) const {
  if (family != net.family) return false;
  return Masked(len) == net.Masked(len);
}

std::optional<IpPrefix> IpPrefix::Parse(std::string_view text) {
  IpPrefix p;
  auto slash = text.find('/');
  auto a = IpAddr::Parse(text.substr(0, slash));
  if (!a) return std::nullopt;
  p.addr = *a;
  if (slash == std::string_view::npos) {
    p.len = a->Bits();
    return p;
  }
  auto lt = text.substr(slash + 1);
  // Three digits at most keep n within 999, so the sum below cannot overflow.
  if (lt.empty() || lt.size() > 3) return std::nullopt;
  int n = 0;
  for (char c : lt) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n > a->Bits()) return std::nullopt;
  p.len = n;
  return p;
}

std::string MaskText(int len) {
  // Both ends are handled apart because shifting 32 bits by 32 is undefined. A length of 20 gives
  // ~0xFFF, 255.255.240.0.
  uint32_t m = len <= 0 ? 0 : len >= 32 ? 0xFFFFFFFFu : ~((1u << (32 - len)) - 1);
  return IpAddr::V4(m >> 24, (m >> 16) & 0xFF, (m >> 8) & 0xFF, m & 0xFF).String();
}

int MaskLength(std::string_view mask) {
  auto a = IpAddr::Parse(mask);
  if (!a || !a->Is4()) return -1;
  uint32_t m = a->V4Value();
  int n = 0;
  while (n < 32 && (m & (0x80000000u >> n))) ++n;
  if (n < 32 && (m << n) != 0) return -1;
  return n;
}

}  // namespace ipaddr
