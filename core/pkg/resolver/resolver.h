// Name resolution of the core: the fixed resolver (every query over UDP to
// one configured server, whatever the host's DNS settings), the tunnel
// endpoint lookups that use it, the reachability probe and the rule-domain
// route entries (which use the host's own resolver).
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/errs.h"

namespace utils {

class Resolver {
 public:
  // server: "ip:port" or "[ipv6]:port". dialTimeout bounds opening the socket.
  explicit Resolver(std::string server, std::chrono::milliseconds dialTimeout = std::chrono::seconds(3));

  // A records of host, in the order of the answer, dotted decimal. limit
  // bounds the whole lookup. An answer without A records is an empty list.
  errs::Result<std::vector<std::string>> LookupIPv4(std::string_view host,
                                                    std::chrono::milliseconds limit) const;
  // AAAA records, same rules.
  errs::Result<std::vector<std::string>> LookupIPv6(std::string_view host,
                                                    std::chrono::milliseconds limit) const;
  // IPv4 then IPv6 addresses; an error only when neither lookup answered.
  errs::Result<std::vector<std::string>> LookupIP(std::string_view host,
                                                  std::chrono::milliseconds limit) const;

  const std::string& Server() const { return server_; }

 private:
  errs::Result<std::vector<std::string>> lookup(std::string_view host, int qtype,
                                                std::chrono::milliseconds limit) const;
  std::string server_;
  std::chrono::milliseconds dialTimeout_;
};

// The process-wide fixed resolver: made at first use from the setting
// BRIMO_FIXED_RESOLVER (default 223.5.5.5:53) and kept until the end.
const Resolver& fixedResolver();

// Host of an endpoint URL, without port and without the brackets of an
// IPv6 literal. A URL that does not parse is an error.
errs::Result<std::string> GetHostByEndpoint(std::string_view endpoint);

// The endpoint's address: an address literal unchanged, otherwise the first
// A record through fixedResolver (5 s for the whole lookup); an answer
// without one gives "no IPv4 resolved for " + host.
errs::Result<std::string> GetRemoteIPByEndpoint(std::string_view endpoint);

// True when a UDP socket towards the setting BRIMO_REACHABILITY_TARGET
// (default 1.1.1.1:53) can be opened within 2 s. Nothing is sent.
bool IsNetworkReachable();

// Each name through the host's own resolver; every IPv4 answer as
// "a.b.c.d/32" in answer order (duplicates kept). Failing names add nothing.
std::vector<std::string> GetRouteIpsFromDomain(const std::vector<std::string>& domains);

}  // namespace utils
