// libFuzzer target: the DoH exchange's HTTP/1.1 reply reader. The input is
// fed in reads of a size the first byte chooses; the outcome must be the one
// of reading everything at once, and the reader never takes more than its
// bound.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cmd/socks5tun/dns.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t piece = 1 + data[0] % 64;
  bool closed = data[1] & 1;
  size_t maxBody = (data[1] & 2) ? 65535 : data[1] >> 2;
  std::string_view in(reinterpret_cast<const char*>(data + 2), size - 2);

  auto whole = socks5tun::ParseHTTPReply(in, closed, maxBody);
  socks5tun::HTTPReplyReader reader(maxBody);
  errs::Result<std::optional<socks5tun::HTTPReply>> r = std::optional<socks5tun::HTTPReply>();
  for (size_t at = 0; at < in.size() && r && !*r; at += piece) r = reader.Feed(in.substr(at, piece), false);
  if (r && !*r) r = reader.Feed({}, closed);

  if (reader.Consumed() > maxBody + socks5tun::HTTPReplyReader::kMaxFraming) std::abort();
  if (bool(r) != bool(whole)) std::abort();
  if (!r) {
    if (r.error().Text() != whole.error().Text()) std::abort();
    return 0;
  }
  if (bool(*r) != bool(*whole)) std::abort();
  if (*r && ((*r)->status != (*whole)->status || (*r)->body != (*whole)->body || (*r)->body.size() > maxBody))
    std::abort();
  return 0;
}
