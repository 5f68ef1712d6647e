// Pieces of the SOCKS5 mode's DNS answering that stand on their own.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/errs/errs.h"

namespace socks5tun {

struct HTTPReply {
  std::string status;  // "200 OK"
  std::string body;
};

// One HTTP/1.1 response read so far: none while more bytes are needed, the
// reply once complete (body by Content-Length, by chunks, or up to the
// close; at most maxBody bytes of it), or an error for a malformed one.
// closed says the peer has closed the connection.
errs::Result<std::optional<HTTPReply>> ParseHTTPReply(std::string_view data, bool closed, size_t maxBody);

}  // namespace socks5tun
