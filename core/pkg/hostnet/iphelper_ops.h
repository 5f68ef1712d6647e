// IPv4 routes, interface settings, neighbour entries and per-interface DNS
// through the host's IP Helper API. Interfaces are named by the adapter name
// of the platform's interface list. No state is kept: every call looks the
// interface up and reads the tables afresh. Nothing here logs.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/errs.h"
#include "platform/iphelper.h"

namespace utils {

struct DefaultRoute {
  std::string gateway, localIp, iface;
};
struct BestRouteInfo {
  uint32_t ifIndex = 0;
  std::string nextHop;
};
struct RouteList {  // routes not added / missing, and the first error
  std::vector<std::string> routes;
  errs::Error err;
};
struct DeleteCount {
  int deleted = 0;
  errs::Error err;
};
struct NeighborInfo {
  uint32_t state = 0;
  std::string mac;
  errs::Error err;
};
struct PinResult {
  std::string mac;
  errs::Error err;
};

errs::Result<platform::MibIpInterfaceRow> getIpInterfaceEntry(uint16_t family, uint32_t index);
errs::Result<bool> WindowsIPv4InterfaceConnected(const std::string& iface);
errs::Error SetWindowsIPv4InterfaceMetric(const std::string& iface, uint32_t metric);
errs::Error PrepareWindowsTunInterface(const std::string& iface, uint32_t metric);
errs::Error SetWindowsIPv4DnsServers(const std::string& iface, const std::vector<std::string>& servers);
errs::Result<DefaultRoute> WindowsIPv4DefaultRoute(const std::vector<std::string>& exclude);
errs::Result<BestRouteInfo> WindowsIPv4BestRoute(const std::string& dest);
RouteList AddWindowsIPv4Routes(const std::string& iface, const std::string& gateway,
                               const std::vector<std::string>& routes, uint32_t metric);
RouteList MissingWindowsIPv4Routes(const std::string& iface, const std::string& gateway,
                                   const std::vector<std::string>& routes);
DeleteCount DeleteWindowsIPv4RoutesOnInterface(const std::string& iface);
DeleteCount DeleteWindowsIPv4RoutesViaGateway(const std::string& gateway);
errs::Error ClearWindowsIPv4RoutesForInterface(const std::string& iface, std::chrono::milliseconds limit);
NeighborInfo WindowsIPv4NeighborState(const std::string& iface, const std::string& addr);
PinResult PinWindowsIPv4Neighbor(const std::string& iface, const std::string& addr);
errs::Error UnpinWindowsIPv4Neighbor(const std::string& iface, const std::string& addr);
errs::Result<uint32_t> WindowsIPv4AddressDadState(const std::string& iface, const std::string& addr);

errs::Result<uint32_t> windowsIPv4InterfaceIndex(const std::string& iface);
errs::Result<platform::MibIpNetRow2> neighborRow(const std::string& iface, const std::string& addr);
void setSockaddrInet4(platform::SockaddrInet* sa, const ipaddr::IpAddr& addr);
std::string normalizeIPv4CIDR(std::string_view route);

// The PowerShell script of ClearWindowsIPv4RoutesForInterface for one name.
std::string clearRoutesScript(const std::string& iface);
// Go-style %q of a text.
std::string QuoteText(std::string_view s);

}  // namespace utils
