// libFuzzer target: the pump's packet parser.
#include <cstddef>
#include <cstdint>
#include <span>

#include "pkg/packetinfo/packet_info.h"

// The raw input is parsed as a packet, and at most its first 16 bytes also reach the address
// check.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> p(data, size);
  auto r = utils::ParseIPv4Packet(p);
  if (r.ok()) (void)utils::IsBogonIP(r->DstIP);
  (void)utils::IsBogonIP(p.subspan(0, size < 16 ? size : 16));
  return 0;
}
