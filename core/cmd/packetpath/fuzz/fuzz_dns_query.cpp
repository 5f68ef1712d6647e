// libFuzzer target: the DNS filter's query decoder and answer builder, fed
// as the UDP payload of an IPv4 packet and as a whole packet.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "pkg/dnsfilter/dns_filter.h"

// The target never downloads: the filter gets no URLs.
namespace utils {
errs::Result<std::string> FetchBlockList(const std::string&, const BlockListLimits&, std::stop_token) {
  return errs::Error("no downloads while fuzzing");
}
}  // namespace utils

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::shared_ptr<utils::DnsHandle> h = [] {
    auto f = utils::DnsHandle::NewDnsHanld({"1.2.3.4 a.example,*.w.example", "5.6.7.8 b.example"}, {});
    f->WaitLoaded(std::chrono::seconds(5));
    (void)f->ParseBlockList("||ads.example^\n|x.example|\n/a+b/\n0.0.0.0 h.example\n");
    return f;
  }();
  (void)utils::DecodeDnsQuery(std::span<const uint8_t>(data, size));
  std::vector<uint8_t> pkt(28 + size);
  pkt[0] = 0x45;
  pkt[9] = 17;
  pkt[23] = 53;
  pkt[24] = static_cast<uint8_t>((8 + size) >> 8);
  pkt[25] = static_cast<uint8_t>(8 + size);
  if (size) std::memcpy(pkt.data() + 28, data, size);
  (void)h->Handle(pkt);
  (void)h->Handle(std::span<const uint8_t>(data, size));
  return 0;
}
