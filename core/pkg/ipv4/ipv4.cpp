#include "pkg/ipv4/ipv4.h"

extern "C" {
// lwIP's checksum hook (LWIP_CHKSUM): the folded sum of the data read as
// native-order 16-bit words, not inverted.
uint16_t brimo_lwip_chksum(const void* data, int len);
// Its copy hook (LWIP_CHKSUM_COPY): copies len bytes and returns the same sum
// of them, in one pass.
uint16_t brimo_lwip_chksum_copy(void* dst, const void* src, uint16_t len);
}

namespace {

// Sum of native-order words, folded to 16 bits: eight bytes per step.
uint16_t NativeSum(const uint8_t* p, size_t n) {
  uint64_t acc = 0;
  while (n >= 32) {
    uint64_t w[4];
    std::memcpy(w, p, 32);
    acc += (w[0] & 0xffffffffu) + (w[0] >> 32) + (w[1] & 0xffffffffu) + (w[1] >> 32) + (w[2] & 0xffffffffu) +
           (w[2] >> 32) + (w[3] & 0xffffffffu) + (w[3] >> 32);
    p += 32;
    n -= 32;
  }
  while (n >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    acc += (w & 0xffffffffu) + (w >> 32);
    p += 8;
    n -= 8;
  }
  while (n >= 2) {
    uint16_t w;
    std::memcpy(&w, p, 2);
    acc += w;
    p += 2;
    n -= 2;
  }
  if (n) {  // the last byte is the first of a word
    uint16_t w = 0;
    std::memcpy(&w, p, 1);
    acc += w;
  }
  while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
  return static_cast<uint16_t>(acc);
}

// NativeSum of src, copied to dst on the way.
uint16_t NativeSumCopy(uint8_t* d, const uint8_t* p, size_t n) {
  uint64_t acc = 0;
  while (n >= 32) {
    uint64_t w[4];
    std::memcpy(w, p, 32);
    std::memcpy(d, w, 32);
    acc += (w[0] & 0xffffffffu) + (w[0] >> 32) + (w[1] & 0xffffffffu) + (w[1] >> 32) + (w[2] & 0xffffffffu) +
           (w[2] >> 32) + (w[3] & 0xffffffffu) + (w[3] >> 32);
    p += 32;
    d += 32;
    n -= 32;
  }
  std::memcpy(d, p, n);
  uint64_t tail = NativeSum(p, n);  // whole words from here on, as in NativeSum
  acc += tail;
  while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
  return static_cast<uint16_t>(acc);
}

uint16_t ToBig(uint16_t native) {
  const uint16_t one = 1;
  bool little = *reinterpret_cast<const uint8_t*>(&one) == 1;
  return little ? static_cast<uint16_t>(native >> 8 | native << 8) : native;
}

}  // namespace

extern "C" uint16_t brimo_lwip_chksum(const void* data, int len) {
  return len > 0 ? NativeSum(static_cast<const uint8_t*>(data), static_cast<size_t>(len)) : 0;
}

extern "C" uint16_t brimo_lwip_chksum_copy(void* dst, const void* src, uint16_t len) {
  return NativeSumCopy(static_cast<uint8_t*>(dst), static_cast<const uint8_t*>(src), len);
}

namespace ipv4 {

uint16_t Sum(std::span<const uint8_t> data, uint32_t initial) {
  uint64_t acc = ToBig(NativeSum(data.data(), data.size()));
  acc += initial;
  while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
  return static_cast<uint16_t>(acc);
}

uint32_t PseudoSum(const Addr& src, const Addr& dst, uint8_t proto, uint16_t len) {
  return uint32_t(Be16(src.data())) + Be16(src.data() + 2) + Be16(dst.data()) + Be16(dst.data() + 2) + proto +
         len;
}

void WriteHeader(uint8_t* out, const Header& h) {
  out[0] = 0x45;
  out[1] = 0;
  Put16(out + 2, h.totalLen);
  Put16(out + 4, h.id);
  Put16(out + 6, h.frag);
  out[8] = h.ttl;
  out[9] = h.proto;
  out[10] = out[11] = 0;
  std::memcpy(out + 12, h.src.data(), 4);
  std::memcpy(out + 16, h.dst.data(), 4);
  Put16(out + 10, Checksum(std::span<const uint8_t>(out, kHeaderLen)));
}

void WriteUdpHeader(uint8_t* out, const Addr& src, uint16_t sport, const Addr& dst, uint16_t dport,
                    std::span<const uint8_t> payload) {
  uint16_t len = static_cast<uint16_t>(8 + payload.size());
  Put16(out, sport);
  Put16(out + 2, dport);
  Put16(out + 4, len);
  out[6] = out[7] = 0;
  uint32_t sum = PseudoSum(src, dst, kUDP, len) + Sum(std::span<const uint8_t>(out, 8));
  uint16_t ck = Checksum(payload, sum);
  if (ck == 0) ck = 0xffff;  // zero means "no checksum" in UDP
  Put16(out + 6, ck);
}

std::vector<uint8_t> BuildUdp(const Addr& src, uint16_t sport, const Addr& dst, uint16_t dport,
                              std::span<const uint8_t> payload, uint16_t id) {
  std::vector<uint8_t> out(kHeaderLen + 8 + payload.size());
  if (!payload.empty()) std::memcpy(out.data() + 28, payload.data(), payload.size());
  WriteHeader(out.data(), Header{src, dst, kUDP, 64, id, 0, static_cast<uint16_t>(out.size())});
  WriteUdpHeader(out.data() + kHeaderLen, src, sport, dst, dport, std::span<const uint8_t>(out).subspan(28));
  return out;
}

}  // namespace ipv4
