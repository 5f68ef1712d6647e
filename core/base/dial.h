// A TCP connect bounded by a deadline. Errors read "<step>: <reason>"
// (socket, bind, connect, poll) or "i/o timeout"; the caller puts its own
// "dial tcp <address>: " in front. A deadline that passes, or a connect the
// network ends with a time-out, has kind errs::kTimeout.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <optional>

#include "base/unique_fd.h"
#include "base/errs.h"

namespace base {

struct DialOptions {
  // Bound to before connecting (port 0 picks one).
  std::optional<sockaddr_storage> local;
  // A local address this machine lacks (EADDRNOTAVAIL) is not an error: the
  // socket is left unbound.
  bool localMayBeMissing = false;
  // Socket options to set before the connect starts.
  std::function<void(int fd)> beforeConnect;
  // Asked about every 100 ms while waiting; true ends the dial with
  // stoppedError.
  std::function<bool()> stop;
  errs::Error stoppedError;
};

// Connects to addr (IPv4 or IPv6) by deadline; the descriptor is
// close-on-exec and blocking on return.
errs::Result<UniqueFd> DialTcp(const sockaddr_storage& addr, std::chrono::steady_clock::time_point deadline,
                               const DialOptions& opt = {});

}  // namespace base
