/*
 * Connects a TCP socket within a deadline: the socket starts non-blocking, poll waits for the
 * connect to end, and blocking mode is restored before the descriptor is handed over. The UniqueFd
 * owns the socket from its creation, so early returns need no close of their own.
 */
#include "base/dial.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

namespace base {

namespace {

socklen_t SockLen(const sockaddr_storage& a) {
  return a.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

errs::Error StepErr(const char* step, int e) {
  std::string text = std::string(step) + ": " + std::strerror(e);
  // A time-out reported by the kernel gets the same kind as a passed deadline, so callers test for
  // one kind.
  return e == ETIMEDOUT ? errs::Error(std::move(text), errs::kTimeout) : errs::Error(std::move(text));
}

}  // namespace

errs::Result<UniqueFd> DialTcp(const sockaddr_storage& addr, std::chrono::steady_clock::time_point deadline,
                               const DialOptions& opt) {
  using namespace std::chrono;
  UniqueFd fd(::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return StepErr("socket", errno);
  if (opt.local) {
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*opt.local), SockLen(*opt.local)) != 0 &&
        !(opt.localMayBeMissing && errno == EADDRNOTAVAIL))
      return StepErr("bind", errno);
  }
  if (opt.beforeConnect) opt.beforeConnect(fd.get());
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), SockLen(addr)) != 0) {
    if (errno != EINPROGRESS) return StepErr("connect", errno);
    for (;;) {
      // Asked ahead of the deadline check, so a stop wins when both apply.
      if (opt.stop && opt.stop()) return opt.stoppedError;
      auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
      if (left <= 0) return errs::Error("i/o timeout", errs::kTimeout);
      // Caps one wait, so that stop is asked again even if the socket stays silent.
      if (opt.stop) left = std::min<int64_t>(left, 100);
      pollfd p{fd.get(), POLLOUT, 0};
      int r = ::poll(&p, 1, int(left));
      if (r > 0) break;
      if (r < 0 && errno != EINTR) return StepErr("poll", errno);
    }
    int soerr = 0;
    socklen_t sl = sizeof soerr;
    // Being writable only means that the connect has ended; SO_ERROR tells whether it succeeded.
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soerr, &sl) != 0) soerr = errno;
    if (soerr != 0) return StepErr("connect", soerr);
  }
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  return fd;
}

}  // namespace base
