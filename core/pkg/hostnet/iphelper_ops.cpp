/*
 * Reads and changes Windows IPv4 interface metrics, DNS servers, routes and neighbor entries
 * through the IP Helper calls. Most operations first check with findProcs that the calls they need
 * exist, then turn the interface name into an index and the address text into an IpAddr, and only
 * then fill a row and pass it to the system. Nothing is cached between calls, so each one looks up
 * the interface again. Failures come back as values that carry the failed call's name in most
 * cases, and clearing an interface's routes has a PowerShell script as its second way.
 */
#include "pkg/hostnet/iphelper_ops.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <set>

#include "pkg/cmds/cmds.h"
#include "pkg/hostnet/loopback_repair.h"
#include "base/winscripts.h"
#include "base/strs.h"

namespace utils {

using namespace platform;

namespace {

using strs::Trim;

// Surrounding spaces are accepted, but a valid IPv6 address is refused just like malformed text,
// so callers can copy four bytes from the result.
std::optional<IpAddr> ParseV4(std::string_view text) {
  auto a = IpAddr::Parse(Trim(text));
  if (!a || !a->Is4()) return std::nullopt;
  return a;
}

errs::Error Wrapf(const std::string& prefix, uint32_t code) { return errs::Error(prefix + ErrorText(code)); }

// The length comes from a system row, so it is capped at the 32 bytes the array holds. Bytes 0, 26
// and 255 give "00:1a:ff", and length 0 gives an empty string.
std::string MacText(const std::array<uint8_t, 32>& b, uint32_t len) {
  std::string r;
  char x[4];
  for (uint32_t i = 0; i < std::min<uint32_t>(len, 32); ++i) {
    std::snprintf(x, sizeof x, "%02x", b[i]);
    if (i) r += ":";
    r += x;
  }
  return r;
}

// The route identity "%s/%d" of a row.
std::string RowIdentity(const MibIpForwardRow2& r) {
  return FromSockaddr(r.destinationPrefix.prefix).String() + "/" +
         std::to_string(r.destinationPrefix.prefixLength);
}

// Frees the system-allocated table on each way out of a scope. Pointers to its rows are valid only
// while the guard lives.
struct TableGuard {
  MibIpForwardTable2* t = nullptr;
  ~TableGuard() { FreeMibTable(t); }
};

// Deletes each matching IPv4 row and carries on after a failure, keeping only the first error. The
// result can therefore hold both a nonzero count and an error.
DeleteCount DeleteRows(const std::function<bool(const MibIpForwardRow2&)>& match) {
  DeleteCount out;
  TableGuard g;
  if (uint32_t rc = GetIpForwardTable2(kAfInet, &g.t); rc != 0) {
    out.err = Wrapf("GetIpForwardTable2: ", rc);
    return out;
  }
  for (auto& row : g.t->table) {
    if (!match(row)) continue;
    uint32_t rc = DeleteIpForwardEntry2(&row);
    if (rc == 0)
      ++out.deleted;
    else if (!out.err)
      out.err = Wrapf("DeleteIpForwardEntry2: ", rc);
  }
  return out;
}

}  // namespace

// Works on bytes, not characters: control bytes without a short escape become \x and two hex
// digits, such as \x01, while bytes from 0x80 up pass unchanged, which keeps UTF-8 text readable.
// The unsigned loop variable matters, since a signed char would make those bytes negative and less
// than 0x20.
std::string QuoteText(std::string_view s) {
  std::string r = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': r += "\\\""; break;
      case '\\': r += "\\\\"; break;
      case '\n': r += "\\n"; break;
      case '\r': r += "\\r"; break;
      case '\t': r += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char b[8];
          std::snprintf(b, sizeof b, "\\x%02x", c);
          r += b;
        } else {
          r += char(c);
        }
    }
  }
  return r + "\"";
}

// The whole structure is reset first, so no old port or address remains. An address that is not
// IPv4 leaves the address bytes at their defaults while the family still says IPv4.
void setSockaddrInet4(SockaddrInet* sa, const IpAddr& addr) {
  *sa = SockaddrInet{};
  sa->family = kAfInet;
  if (addr.Is4()) std::copy_n(addr.b.begin(), 4, sa->v4.begin());
}

std::string normalizeIPv4CIDR(std::string_view route) {
  std::string t = Trim(route);
  if (t.find('/') == std::string::npos) t += "/32";
  return t;
}

errs::Result<uint32_t> windowsIPv4InterfaceIndex(const std::string& iface) {
  auto ni = InterfaceByName(Trim(iface));
  if (!ni.ok()) return ni.error();
  return ni->index;
}

// Family and index are the lookup key and must be set before the call, which fills in the rest of
// the same row.
errs::Result<MibIpInterfaceRow> getIpInterfaceEntry(uint16_t family, uint32_t index) {
  MibIpInterfaceRow row;
  row.family = family;
  row.interfaceIndex = index;
  if (uint32_t rc = GetIpInterfaceEntry(&row); rc != 0)
    return Wrapf("GetIpInterfaceEntry(" + std::to_string(index) + "): ", rc);
  return row;
}

errs::Result<bool> WindowsIPv4InterfaceConnected(const std::string& iface) {
  if (auto e = findProcs({"GetIpInterfaceEntry"})) return e;
  auto idx = windowsIPv4InterfaceIndex(iface);
  if (!idx.ok()) return idx.error();
  auto row = getIpInterfaceEntry(kAfInet, *idx);
  if (!row.ok()) return row.error();
  return row->connected;
}

namespace {

// Reads the current row, changes a few fields and writes it back, so the interface's other
// settings keep their values.
errs::Error SetMetric(const std::string& iface, uint32_t metric, bool tun) {
  if (auto e = findProcs({"GetIpInterfaceEntry", "SetIpInterfaceEntry"})) return e;
  auto idx = windowsIPv4InterfaceIndex(iface);
  if (!idx.ok()) return idx.error();
  auto row = getIpInterfaceEntry(kAfInet, *idx);
  if (!row.ok()) return row.error();
  // Windows requires this field to be 0 when an IPv4 interface row is set.
  row->sitePrefixLength = 0;
  // With the automatic metric left on, Windows would choose its own value in place of the one
  // given.
  row->useAutomaticMetric = false;
  row->metric = metric;
  // Zero probes turn off duplicate address detection, so a new tunnel address need not wait for
  // it.
  if (tun) row->dadTransmits = 0;
  if (uint32_t rc = SetIpInterfaceEntry(&row.value()); rc != 0)
    return Wrapf("SetIpInterfaceEntry(" + iface + "): ", rc);
  return {};
}

}  // namespace

errs::Error SetWindowsIPv4InterfaceMetric(const std::string& iface, uint32_t metric) {
  return SetMetric(iface, metric, false);
}

errs::Error PrepareWindowsTunInterface(const std::string& iface, uint32_t metric) {
  return SetMetric(iface, metric, true);
}

errs::Error SetWindowsIPv4DnsServers(const std::string& iface, const std::vector<std::string>& servers) {
  if (auto e =
          findProcs({"ConvertInterfaceIndexToLuid", "ConvertInterfaceLuidToGuid", "SetInterfaceDnsSettings"}))
    return e;
  // All servers are checked before anything is looked up or changed, so one bad entry leaves the
  // interface's DNS settings as they were.
  for (auto& s : servers)
    if (!ParseV4(s)) return errs::Error("invalid ipv4 dns server: " + s);
  auto idx = windowsIPv4InterfaceIndex(iface);
  if (!idx.ok()) return idx.error();
  NetLuid luid;
  if (uint32_t rc = ConvertInterfaceIndexToLuid(*idx, &luid); rc != 0)
    return Wrapf("ConvertInterfaceIndexToLuid: ", rc);
  Guid guid;
  if (uint32_t rc = ConvertInterfaceLuidToGuid(&luid, &guid); rc != 0)
    return Wrapf("ConvertInterfaceLuidToGuid: ", rc);
  DnsInterfaceSettings st;
  st.version = 1;
  // Only fields whose flag is set are applied: 0x02 + 0x08 + 0x10 = 0x1A. The two zeros below
  // therefore take effect as "off" and are not ignored.
  st.flags = 0x1A;  // name server, registration enabled, register adapter name
  for (size_t i = 0; i < servers.size(); ++i) st.nameServer += (i ? "," : "") + servers[i];
  st.registrationEnabled = 0;
  st.registerAdapterName = 0;
  if (uint32_t rc = SetInterfaceDnsSettings(guid, &st); rc != 0)
    return Wrapf("SetInterfaceDnsSettings(" + iface + "): ", rc);
  return {};
}

// Picks the cheapest IPv4 default route through a connected interface that is not excluded, then
// finds that interface's name and a local address to go with the gateway.
errs::Result<DefaultRoute> WindowsIPv4DefaultRoute(const std::vector<std::string>& exclude) {
  if (auto e = findProcs({"GetIpForwardTable2", "GetIpInterfaceEntry"})) return e;
  std::set<uint32_t> skip;
  for (auto& n : exclude) {
    if (Trim(n).empty()) continue;
    // An excluded name that does not resolve is ignored, so a tunnel that is already gone does not
    // make the search fail.
    if (auto idx = windowsIPv4InterfaceIndex(n); idx.ok()) skip.insert(*idx);
  }
  TableGuard g;
  if (uint32_t rc = GetIpForwardTable2(kAfInet, &g.t); rc != 0) return Wrapf("GetIpForwardTable2: ", rc);
  const MibIpForwardRow2* best = nullptr;
  uint64_t bestCost = 0;
  for (auto& row : g.t->table) {
    if (row.destinationPrefix.prefixLength != 0 || skip.count(row.interfaceIndex)) continue;
    // An on-link default route has no gateway address to return, so it cannot be chosen.
    if (FromSockaddr(row.nextHop).IsUnspecified()) continue;
    auto ifr = getIpInterfaceEntry(kAfInet, row.interfaceIndex);
    if (!ifr.ok() || !ifr->connected) continue;
    // Windows ranks routes by the sum of route and interface metric: 0 + 25 beats 10 + 20. The
    // 64-bit sum cannot overflow, and the strict comparison below keeps the earlier row on a tie.
    uint64_t cost = uint64_t(row.metric) + ifr->metric;
    if (!best || cost < bestCost) {
      best = &row;
      bestCost = cost;
    }
  }
  if (!best) return errs::Error("no ipv4 default route found");
  IpAddr gw = FromSockaddr(best->nextHop);
  uint32_t index = best->interfaceIndex;
  auto all = Interfaces();
  if (!all.ok()) return all.error();
  std::string name;
  bool found = false;
  for (auto& n : all.value())
    if (n.index == index) {
      name = n.name;
      found = true;
    }
  if (!found) return errs::Error("route ip+net: no such network interface");
  auto addrs = InterfaceAddrs(index);
  if (!addrs.ok()) return addrs.error();
  std::string first, match;
  for (auto& t : addrs.value()) {
    auto p = IpPrefix::Parse(t);
    // Link-local 169.254.x.x addresses are passed over, as are IPv6 ones.
    if (!p || !p->addr.Is4() || (p->addr.b[0] == 169 && p->addr.b[1] == 254)) continue;
    if (first.empty()) first = p->addr.String();
    if (match.empty() && IpPrefix{p->addr.Masked(p->len), p->len}.Contains(gw)) match = p->addr.String();
  }
  std::string local = match.empty() ? first : match;
  if (local.empty()) return errs::Error("no ipv4 address on " + name);
  return DefaultRoute{gw.String(), local, name};
}

errs::Result<BestRouteInfo> WindowsIPv4BestRoute(const std::string& dest) {
  if (auto e = findProcs({"GetBestRoute2"})) return e;
  auto a = ParseV4(dest);
  if (!a) return errs::Error("invalid ipv4: " + dest);
  SockaddrInet dst, src;
  setSockaddrInet4(&dst, *a);
  MibIpForwardRow2 row;
  if (uint32_t rc = GetBestRoute2(nullptr, 0, nullptr, &dst, 0, &row, &src); rc != 0)
    return Wrapf("GetBestRoute2 " + dest + ": ", rc);
  IpAddr nh = FromSockaddr(row.nextHop);
  return BestRouteInfo{row.interfaceIndex, nh.family ? nh.String() : "0.0.0.0"};
}

// The returned routes are those that were not added, with the first error. A failure before the
// loop returns the whole list, while a bad route inside it does not stop the others.
RouteList AddWindowsIPv4Routes(const std::string& iface, const std::string& gateway,
                               const std::vector<std::string>& routes, uint32_t metric) {
  RouteList out;
  if (routes.empty()) return out;
  if (auto e = findProcs({"InitializeIpForwardEntry", "CreateIpForwardEntry2"})) return {routes, e};
  auto idx = windowsIPv4InterfaceIndex(iface);
  if (!idx.ok()) return {routes, idx.error()};
  auto gw = ParseV4(gateway);
  if (!gw) return {routes, errs::Error("invalid ipv4 gateway: " + gateway)};
  for (auto& r : routes) {
    auto p = IpPrefix::Parse(normalizeIPv4CIDR(r));
    if (!p || !p->addr.Is4()) {
      out.routes.push_back(r);
      if (!out.err) out.err = errs::Error("invalid route " + QuoteText(r));
      continue;
    }
    MibIpForwardRow2 row;
    // This call fills the row with defaults, so it has to come before the fields set below.
    InitializeIpForwardEntry(&row);
    row.interfaceIndex = *idx;
    setSockaddrInet4(&row.destinationPrefix.prefix, p->addr.Masked(p->len));
    row.destinationPrefix.prefixLength = uint8_t(p->len);
    setSockaddrInet4(&row.nextHop, *gw);
    row.metric = metric;
    row.protocol = 3;
    row.origin = 0;
    uint32_t rc = CreateIpForwardEntry2(&row);
    // A route that already exists counts as added. Its row is not updated, so it keeps the metric
    // it had.
    if (rc != 0 && rc != kErrorObjectAlreadyExists) {
      out.routes.push_back(r);
      if (!out.err) out.err = Wrapf("CreateIpForwardEntry2 " + r + ": ", rc);
    }
  }
  return out;
}

// Returns the given routes that have no row on this interface with this gateway, in their original
// text. On an error the list is empty, unlike in AddWindowsIPv4Routes, so the error has to be
// checked before an empty list is read as "nothing missing".
RouteList MissingWindowsIPv4Routes(const std::string& iface, const std::string& gateway,
                                   const std::vector<std::string>& routes) {
  RouteList out;
  if (auto e = findProcs({"GetIpForwardTable2"})) return {{}, e};
  auto idx = windowsIPv4InterfaceIndex(iface);
  if (!idx.ok()) return {{}, idx.error()};
  auto gw = ParseV4(gateway);
  if (!gw) return {{}, errs::Error("invalid ipv4 gateway: " + gateway)};
  std::set<std::string> present;
  {
    TableGuard g;
    if (uint32_t rc = GetIpForwardTable2(kAfInet, &g.t); rc != 0)
      return {{}, Wrapf("GetIpForwardTable2: ", rc)};
    for (auto& row : g.t->table)
      if (row.interfaceIndex == *idx && FromSockaddr(row.nextHop) == *gw) present.insert(RowIdentity(row));
  }
  for (auto& r : routes) {
    auto p = IpPrefix::Parse(normalizeIPv4CIDR(r));
    // Entries that do not parse as IPv4 are left out silently and are not reported as missing.
    if (!p || !p->addr.Is4()) continue;
    if (!present.count(p->addr.Masked(p->len).String() + "/" + std::to_string(p->len)))
      out.routes.push_back(r);
  }
  return out;
}

DeleteCount DeleteWindowsIPv4RoutesOnInterface(const std::string& iface) {
  if (auto e = findProcs({"GetIpForwardTable2", "DeleteIpForwardEntry2"})) return {0, e};
  if (auto e = FindProc("iphlpapi.dll", "GetIpForwardTable2")) return {0, e};
  auto idx = windowsIPv4InterfaceIndex(iface);
  if (!idx.ok()) return {0, idx.error()};
  uint32_t index = *idx;
  // Takes every route of the interface whatever its gateway or metric, except destinations that
  // begin with 127.
  return DeleteRows([&](const MibIpForwardRow2& r) {
    return r.interfaceIndex == index && r.destinationPrefix.prefix.v4[0] != 127;
  });
}

DeleteCount DeleteWindowsIPv4RoutesViaGateway(const std::string& gateway) {
  if (auto e = findProcs({"GetIpForwardTable2", "DeleteIpForwardEntry2"})) return {0, e};
  auto gw = ParseV4(gateway);
  if (!gw) return {0, errs::Error("invalid ipv4 gateway: " + gateway)};
  IpAddr g = *gw;
  // Matches on the next hop alone, so routes through this gateway go on all interfaces.
  return DeleteRows([&](const MibIpForwardRow2& r) { return FromSockaddr(r.nextHop) == g; });
}

std::string clearRoutesScript(const std::string& iface) { return winscripts::ClearRoutes(iface); }

errs::Error ClearWindowsIPv4RoutesForInterface(const std::string& ifaceIn, std::chrono::milliseconds limit) {
  std::string iface = Trim(ifaceIn);
  if (iface.empty()) return {};
  // Any error, even after some rows were deleted, leads on to the script. Success here means
  // PowerShell is never started.
  if (!DeleteWindowsIPv4RoutesOnInterface(iface).err) return {};
  // A zero or negative limit means five seconds, not an unlimited wait.
  if (limit.count() <= 0) limit = std::chrono::seconds(5);
  auto r = cmds::ExecuteCommandWithTimeout(limit, "powershell",
                                           winscripts::PowerShellArgs(clearRoutesScript(iface)));
  if (r.err) return errs::Error(r.err.Text() + "," + r.output);
  return {};
}

// Builds a row holding only the address and interface index, which identify a neighbor entry for
// the calls that query, resolve, create or delete it.
errs::Result<MibIpNetRow2> neighborRow(const std::string& iface, const std::string& addr) {
  auto idx = windowsIPv4InterfaceIndex(iface);
  if (!idx.ok()) return idx.error();
  auto a = ParseV4(addr);
  if (!a) return errs::Error("invalid ipv4: " + addr);
  MibIpNetRow2 row;
  setSockaddrInet4(&row.address, *a);
  row.interfaceIndex = *idx;
  return row;
}

// The system call fills the key row in place. On failure the state is 0 and the MAC empty, so the
// error must be checked before the state is used.
NeighborInfo WindowsIPv4NeighborState(const std::string& iface, const std::string& addr) {
  if (auto e = findProcs({"GetIpNetEntry2"})) return {0, "", e};
  auto row = neighborRow(iface, addr);
  if (!row.ok()) return {0, "", row.error()};
  if (uint32_t rc = GetIpNetEntry2(&row.value()); rc != 0) return {0, "", Wrapf("GetIpNetEntry2: ", rc)};
  return {row->state, MacText(row->physicalAddress, row->physicalAddressLength), {}};
}

// Resolves the neighbor's current MAC address and writes it back as an entry made from a new row.
PinResult PinWindowsIPv4Neighbor(const std::string& iface, const std::string& addr) {
  if (auto e = findProcs({"DeleteIpNetEntry2", "ResolveIpNetEntry2", "CreateIpNetEntry2", "SetIpNetEntry2"}))
    return {"", e};
  auto row = neighborRow(iface, addr);
  if (!row.ok()) return {"", row.error()};
  // Removing the old entry first makes the resolve below ask the network instead of starting from
  // a stale one. The result is ignored because there may be no entry to remove.
  DeleteIpNetEntry2(&row.value());
  if (uint32_t rc = ResolveIpNetEntry2(&row.value(), nullptr); rc != 0)
    return {"", Wrapf("ResolveIpNetEntry2 " + addr + ": ", rc)};
  if (row->physicalAddressLength == 0) return {"", errs::Error("ResolveIpNetEntry2 " + addr + ": no mac")};
  // Starting from a new row carries over just the MAC, not the state and flags that the resolve
  // left in the first one.
  auto fresh = neighborRow(iface, addr);
  if (!fresh.ok()) return {"", fresh.error()};
  fresh->physicalAddress = row->physicalAddress;
  fresh->physicalAddressLength = row->physicalAddressLength;
  std::string mac = MacText(fresh->physicalAddress, fresh->physicalAddressLength);
  uint32_t rc = CreateIpNetEntry2(&fresh.value());
  // The resolve itself can leave an entry in the table, so an existing one is overwritten. Should
  // this fail too, the MAC found is still returned beside the error.
  if (rc == kErrorObjectAlreadyExists) rc = SetIpNetEntry2(&fresh.value());
  if (rc != 0) return {mac, Wrapf("CreateIpNetEntry2 " + addr + ": ", rc)};
  return {mac, {}};
}

errs::Error UnpinWindowsIPv4Neighbor(const std::string& iface, const std::string& addr) {
  if (auto e = findProcs({"DeleteIpNetEntry2"})) return e;
  auto row = neighborRow(iface, addr);
  if (!row.ok()) return row.error();
  uint32_t rc = DeleteIpNetEntry2(&row.value());
  // An entry that is already absent counts as success, so unpinning can be repeated.
  if (rc != 0 && rc != kErrorFileNotFound && rc != kErrorNotFound)
    return Wrapf("DeleteIpNetEntry2 " + addr + ": ", rc);
  return {};
}

// Looks up the address on that one interface, so an address held by another adapter is an error. A
// failed lookup is returned through CodeError, without the call's name that other functions add.
errs::Result<uint32_t> WindowsIPv4AddressDadState(const std::string& iface, const std::string& addr) {
  auto a = ParseV4(addr);
  if (!a) return errs::Error("invalid ipv4: " + addr);
  auto idx = windowsIPv4InterfaceIndex(iface);
  if (!idx.ok()) return idx.error();
  MibUnicastIpAddressRow row;
  setSockaddrInet4(&row.address, *a);
  row.interfaceIndex = *idx;
  if (uint32_t rc = GetUnicastIpAddressEntry(&row); rc != 0) return CodeError(rc);
  return row.dadState;
}

}  // namespace utils
