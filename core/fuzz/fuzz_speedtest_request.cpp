// libFuzzer target: the "/speedtest" request (GET query or POST JSON body)
// up to the host and port it would probe; nothing is dialled.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "cmd/controller/speedtest.h"
#include "pkg/hostnet/loopback_repair.h"

// The probe itself never runs here.
namespace utils {
std::optional<ipaddr::IpAddr> GetDefaultInterfaceIP() { return std::nullopt; }
}  // namespace utils

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  // Target and body at the first line feed.
  size_t nl = in.find('\n');
  std::string_view target = in.substr(0, nl);
  std::string_view body = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  const char* methods[] = {"GET", "POST", "PUT", "get"};
  auto req = controller::decodeSpeedTestRequest(methods[data[0] % 4], target, body);
  if (req) (void)controller::speedTestTarget(*req);
  return 0;
}
