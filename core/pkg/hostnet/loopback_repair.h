// Loopback route repair, residue repair after a killed tunnel, the IPv6
// loopback blackhole routes, and the shared IP Helper bindings.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errs.h"
#include "platform/iphelper.h"

namespace utils {

// Looks each IP Helper function up in "iphlpapi.dll" (once per name; a
// failed lookup is tried again next time); the first failure is returned.
errs::Error findProcs(std::initializer_list<std::string_view> names);
void ResetIpHelperBindings();  // forget resolved bindings (tests)

void RepairWindowsLoopbackRoute();
errs::Error repairWindowsLoopbackRouteAPI();

// Clears what a killed core leaves behind: the IPv4 routes on the TAP adapter
// this core opens (ComponentId "tap0901", found through the registry) and the
// three IPv6 blackhole routes; then repairs the loopback routes.
errs::Error RepairWindowsNetworkResidue(std::chrono::milliseconds limit);

struct PrefixResult {
  std::vector<std::string> failed;
  errs::Error err;
};
PrefixResult AddWindowsIPv6LoopbackRoutes(const std::vector<std::string>& prefixes, uint32_t metric);
errs::Error DeleteWindowsIPv6LoopbackRoutes(const std::vector<std::string>& prefixes);

errs::Result<uint32_t> windowsLoopbackInterfaceIndex();
errs::Result<platform::MibIpForwardRow2> ipv6LoopbackRouteRow(uint32_t index, const std::string& prefix);

// Local address the host routes internet traffic from, or none.
std::optional<ipaddr::IpAddr> GetDefaultInterfaceIP();
std::string NormalizeIPv4CIDR(std::string_view text);

// What the own tunnel, the SOCKS5 mode and sharing change on the host, put
// back to the system's defaults without a record of it (for when a ledger
// record could not be read): the IPv6 block rule, 6to4 and ISATAP, the
// IPv4-mapped prefix policy at 100/4, the TAP adapter's static DNS and its
// NAT with IP routing, and the metric-5 routes through a physical
// interface's default gateway. Each command has the limit (5 s for 0).
void RepairWindowsHostResidue(std::chrono::milliseconds limit = std::chrono::seconds(5));

// NetCfgInstanceId of the first adapter with ComponentId "tap0901", or "".
std::string tapAdapterGuid();

// The scripts as the fallbacks send them.
std::string loopbackRepairScript();
std::string residueRepairScript(const std::string& tapGuid);

inline const std::vector<std::string>& IPv6BlackholePrefixes() {
  static const std::vector<std::string> p = {"::/0", "::/1", "8000::/1"};
  return p;
}

}  // namespace utils
