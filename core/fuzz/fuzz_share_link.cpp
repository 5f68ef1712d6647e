// libFuzzer target: share links as the external-core mode and the speed
// test read them, and their base64 forms.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "cmd/thirdparty/share_link.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string link(reinterpret_cast<const char*>(data), size);
  (void)thirdparty::IsEndpoint(link);
  if (auto out = thirdparty::buildOutbound(link)) (void)thirdparty::WriteJson(*out);
  (void)thirdparty::RemoteHost(link);
  (void)thirdparty::TargetFromEndpoint(link);
  (void)thirdparty::buildSingBoxConfigWithServer(link, 40000, "user", "pass", "");
  (void)thirdparty::buildSingBoxConfigWithServer(link, 40000, "user", "pass", "192.0.2.1");
  (void)thirdparty::decodeShareBase64(link);
  return 0;
}
