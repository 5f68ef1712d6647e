// What the handler's files share: socket helpers for its dials. Not for
// use outside the handler.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "cmd/socks5tun/handler.h"
#include "base/unique_fd.h"

namespace socks5tun {

using netstack::Endpoint;
using SteadyClock = std::chrono::steady_clock;

errs::Error SysErr(const std::string& op, int e);
sockaddr_storage SockOf(const IPv4& ip, uint16_t port);
std::optional<std::pair<IPv4, uint16_t>> SplitTarget(const std::string& t);
// Binds fd to the physical address. The simulated Windows host may report
// an address this machine lacks; with tolerant the socket then stays
// unbound, as it would where the address is simply unknown.
errs::Error BindPhysical(int fd, const IPv4& ip, bool tolerant);
// A TCP connect within limit, from local when given; blocking on return.
errs::Result<int> DialFrom(const std::string& target, std::optional<IPv4> local, bool tolerant, Ms limit);
std::string LocalAddrText(int fd);
std::string PeerAddrText(int fd);
std::string LocalIPText(const std::optional<IPv4>& ip);

}  // namespace socks5tun
