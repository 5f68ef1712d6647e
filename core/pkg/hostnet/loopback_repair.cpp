/*
 * Puts host networking back in order after a tunnel: the IPv4 loopback routes, the settings left
 * on the TAP adapter, and the IPv6 routes that point at the loopback interface. The IPv4 loopback
 * repair and the IPv6 route functions first have findProcs look their functions up, and the names
 * found are kept in one mutex-guarded set. The loopback repair tries the API and turns to a
 * PowerShell script when that reports an error; the two residue repairs send a script, or netsh
 * and cmd commands. Work on a list of routes goes on past a failed entry, and where an error is
 * returned it is the first one.
 */
#include "pkg/hostnet/loopback_repair.h"

#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "pkg/elog/elog.h"
#include "base/settings.h"
#include "pkg/cmds/cmds.h"
#include "pkg/hostnet/iphelper_ops.h"
#include "base/winscripts.h"
#include "platform/host.h"
#include "platform/registry.h"
#include "base/strs.h"

namespace utils {

using namespace platform;

namespace {

std::mutex gBindMu;
// Names already found in the DLL, guarded by gBindMu. The transparent comparator lets findProcs
// look up a string_view without building a string.
std::set<std::string, std::less<>> gBound;

using strs::Trim;

// Nothing is put between the two texts, so the prefix brings its own separator, as in
// "GetIpForwardTable2: ".
errs::Error Wrapf(const std::string& prefix, uint32_t code) { return errs::Error(prefix + ErrorText(code)); }

cmds::Output PowerShell(const std::string& script, std::chrono::milliseconds limit) {
  return cmds::ExecuteCommandWithTimeout(limit, "powershell", winscripts::PowerShellArgs(script));
}

}  // namespace

// Stops at the first name that cannot be found. The names before it stay recorded, so a later call
// goes straight to the one that failed.
errs::Error findProcs(std::initializer_list<std::string_view> names) {
  for (auto n : names) {
    {
      std::lock_guard<std::mutex> l(gBindMu);
      if (gBound.count(n)) continue;
    }
    // The lookup runs without the lock: it reaches the host, whose lock a
    // caller may hold already. Two threads may both look a name up; the
    // second lookup finds the same function.
    if (auto e = FindProc("iphlpapi.dll", n)) return e;
    std::lock_guard<std::mutex> l(gBindMu);
    gBound.insert(std::string(n));
  }
  return {};
}

void ResetIpHelperBindings() {
  std::lock_guard<std::mutex> l(gBindMu);
  gBound.clear();
}

// The first interface flagged as loopback wins. A failed listing returns its own error, apart from
// the "not found" one.
errs::Result<uint32_t> windowsLoopbackInterfaceIndex() {
  auto all = Interfaces();
  if (!all.ok()) return all.error();
  for (auto& i : all.value())
    if (i.loopback) return i.index;
  return errs::Error("loopback interface not found");
}

// One pass over the route table deletes the 127.x rows that do not belong and notes which of the
// two wanted routes are present; a second loop creates the missing ones. A failed row does not end
// either loop, but the returned error makes RepairWindowsLoopbackRoute run the script as well.
errs::Error repairWindowsLoopbackRouteAPI() {
  if (auto e = findProcs({"GetIpForwardTable2", "InitializeIpForwardEntry", "CreateIpForwardEntry2",
                          "DeleteIpForwardEntry2"}))
    return e;
  auto lo = windowsLoopbackInterfaceIndex();
  if (!lo.ok()) return lo.error();
  MibIpForwardTable2* t = nullptr;
  if (uint32_t rc = GetIpForwardTable2(kAfInet, &t); rc != 0) return Wrapf("GetIpForwardTable2: ", rc);
  errs::Error first;
  bool have8 = false, have32 = false;
  for (auto& row : t->table) {
    if (row.destinationPrefix.prefix.v4[0] != 127) continue;
    // On-link rows on the loopback interface stay. A 127.x row on another interface, or one with a
    // gateway, falls through to the delete below.
    if (row.interfaceIndex == *lo && FromSockaddr(row.nextHop).IsUnspecified()) {
      // Presence by the exact destination: the loopback interface always holds
      // 127.255.255.255/32, which must not stand in for 127.0.0.1/32.
      IpAddr d = FromSockaddr(row.destinationPrefix.prefix);
      if (row.destinationPrefix.prefixLength == 8 && d == IpAddr::V4(127, 0, 0, 0)) have8 = true;
      if (row.destinationPrefix.prefixLength == 32 && d == IpAddr::V4(127, 0, 0, 1)) have32 = true;
      continue;
    }
    if (uint32_t rc = DeleteIpForwardEntry2(&row); rc != 0 && !first)
      first = Wrapf("DeleteIpForwardEntry2: ", rc);
  }
  // The rows handed to DeleteIpForwardEntry2 live inside this table, so it is freed only after the
  // loop.
  FreeMibTable(t);
  for (auto [len, have] : {std::pair{8, have8}, std::pair{32, have32}}) {
    if (have) continue;
    MibIpForwardRow2 row;
    // Must come before the fields are set, because it fills the whole row with defaults.
    InitializeIpForwardEntry(&row);
    row.interfaceIndex = *lo;
    setSockaddrInet4(&row.destinationPrefix.prefix,
                     len == 8 ? IpAddr::V4(127, 0, 0, 0) : IpAddr::V4(127, 0, 0, 1));
    row.destinationPrefix.prefixLength = uint8_t(len);
    setSockaddrInet4(&row.nextHop, IpAddr::V4(0, 0, 0, 0));
    row.metric = 1;
    row.protocol = 3;
    row.origin = 0;
    uint32_t rc = CreateIpForwardEntry2(&row);
    // The route may have appeared since the table was read, so "already exists" counts as success.
    if (rc != 0 && rc != kErrorObjectAlreadyExists && !first)
      first = Wrapf("CreateIpForwardEntry2 127/" + std::to_string(len) + ": ", rc);
  }
  return first;
}

std::string loopbackRepairScript() { return std::string(winscripts::kLoopbackRepair); }

// The script runs only if the API repair returned an error. Its own outcome is dropped, so callers
// cannot tell whether the repair worked.
void RepairWindowsLoopbackRoute() {
  if (!repairWindowsLoopbackRouteAPI()) return;
  PowerShell(loopbackRepairScript(), std::chrono::seconds(4));
}

// Walks the subkeys of the adapter class key and needs both values from the same subkey: a
// matching ComponentId without a readable NetCfgInstanceId does not end the search.
std::string tapAdapterGuid() {
  reg::Key cls;
  if (reg::OpenKey(kAdapterClassKey, reg::kKeyRead, &cls) != 0) return "";
  std::vector<std::string> subs;
  std::string found;
  if (reg::EnumSubKeyNames(cls, &subs) == 0) {
    for (auto& n : subs) {
      reg::Key k;
      // A subkey that cannot be opened is passed over, so that it does not hide an adapter listed
      // after it.
      if (reg::OpenKey(std::string(kAdapterClassKey) + "\\" + n, reg::kKeyRead, &k) != 0) continue;
      std::string comp, guid;
      if (reg::QueryString(k, "ComponentId", &comp) == 0 && comp == "tap0901" &&
          reg::QueryString(k, "NetCfgInstanceId", &guid) == 0)
        found = guid;
      reg::CloseKey(&k);
      if (!found.empty()) break;
    }
  }
  reg::CloseKey(&cls);
  return found;
}

std::string residueRepairScript(const std::string& tapGuid) { return winscripts::ResidueRepair(tapGuid); }

// A limit of zero or less becomes 8 seconds. The loopback repair runs before the script's result
// is examined, so it happens even when the script failed; only the script's failure is returned,
// with its trimmed output after a comma.
errs::Error RepairWindowsNetworkResidue(std::chrono::milliseconds limit) {
  if (limit.count() <= 0) limit = std::chrono::seconds(8);
  auto r = PowerShell(residueRepairScript(tapAdapterGuid()), limit);
  RepairWindowsLoopbackRoute();
  if (r.err) return errs::Error(r.err.Text() + "," + Trim(r.output));
  return {};
}

namespace {

// The name of the interface of the TAP adapter, or "".
std::string TapInterfaceName() {
  std::string guid = tapAdapterGuid();
  auto ifs = Interfaces();
  if (guid.empty() || !ifs.ok()) return "";
  for (auto& i : *ifs) {
    // The registry names the adapter by GUID and the interface list by index, so each index is
    // turned into a LUID and then a GUID. Both texts are lowered because their case may differ.
    NetLuid luid;
    Guid g;
    if (ConvertInterfaceIndexToLuid(i.index, &luid) == 0 && ConvertInterfaceLuidToGuid(&luid, &g) == 0 &&
        strs::Lower(GuidText(g)) == strs::Lower(guid))
      return i.name;
  }
  return "";
}

// Routes the modes add beside the tunnel on the physical side: metric 5
// through the gateway of that interface's default route.
void DeletePhysicalBypassRoutes(uint32_t tapIndex) {
  MibIpForwardTable2* t = nullptr;
  if (GetIpForwardTable2(kAfInet, &t) != 0 || !t) return;
  // Works on a copy, so the table can be freed at once and the early exits in the loops need no
  // clean-up.
  std::vector<MibIpForwardRow2> rows = t->table;
  FreeMibTable(t);
  // Gateway of the first default route seen on each interface; emplace ignores later ones. On-link
  // defaults are left out, as they have no gateway to compare with.
  std::map<uint32_t, IpAddr> defaults;
  for (auto& r : rows)
    if (r.destinationPrefix.prefixLength == 0 && !FromSockaddr(r.nextHop).IsUnspecified())
      defaults.emplace(r.interfaceIndex, FromSockaddr(r.nextHop));
  for (auto& r : rows) {
    auto d = defaults.find(r.interfaceIndex);
    if (r.interfaceIndex == tapIndex || d == defaults.end() || r.metric != 5 ||
        r.destinationPrefix.prefixLength == 0 || !(FromSockaddr(r.nextHop) == d->second))
      continue;
    uint32_t rc = DeleteIpForwardEntry2(&r);
    elog::Infof("host residue repair route %s/%d via %s if %d: %s",
                FromSockaddr(r.destinationPrefix.prefix).String(), int(r.destinationPrefix.prefixLength),
                d->second.String(), int(r.interfaceIndex), rc == 0 ? "deleted" : ErrorText(rc));
  }
}

}  // namespace

// The steps are independent: a failed command is not reported and does not stop the steps after
// it.
void RepairWindowsHostResidue(std::chrono::milliseconds limit) {
  if (limit.count() <= 0) limit = std::chrono::seconds(5);
  auto netsh = [&](std::vector<std::string> args) {
    return cmds::ExecuteCommandWithTimeout(limit, "netsh", args);
  };
  auto cmd = [&](const std::string& line) {
    return cmds::ExecuteCommandWithTimeout(limit, "cmd", {"/C", line});
  };
  elog::Info("host residue repair: what no ledger record names");
  // IPv6 protection: the block rule goes, the transition states and the
  // IPv4-mapped prefix policy return to the system's defaults (Teredo and
  // privacy addresses stay off, as a restore leaves them).
  (void)netsh({"advfirewall", "firewall", "delete", "rule", "name=BrimoVPN-Block-IPv6"});
  (void)netsh({"interface", "6to4", "set", "state", "state=default"});
  (void)netsh({"interface", "isatap", "set", "state", "state=default"});
  // The policy is rewritten only if it is listed with precedence 100 and label 4. A line "100 4
  // ::ffff:0:0/96" leads to the set command with 35 and 4; with any other precedence the entry is
  // left as it is.
  auto pol = netsh({"interface", "ipv6", "show", "prefixpolicies"});
  if (!pol.err) {
    std::istringstream in(pol.output);
    std::string line;
    while (std::getline(in, line)) {
      unsigned prec = 0, label = 0;
      // One byte more than the 63 characters sscanf may store, for the terminator.
      char prefix[64] = {0};
      if (std::sscanf(Trim(line).c_str(), "%u %u %63s", &prec, &label, prefix) == 3 &&
          IpPrefix::Parse(prefix) == IpPrefix::Parse("::ffff:0:0/96") && prec == 100 && label == 4)
        (void)netsh({"interface", "ipv6", "set", "prefixpolicy", "::ffff:0:0/96", "35", "4"});
    }
  }
  std::string tap = TapInterfaceName();
  // Stays 0 if the TAP interface is not found; the physical routes are still cleaned up at the
  // end.
  uint32_t tapIndex = 0;
  if (!tap.empty()) {
    if (auto i = InterfaceByName(tap); i.ok()) {
      tapIndex = i->index;
      // The tunnel's gateway is pinned in the neighbour table: the first
      // (or second) address of the adapter's /30.
      for (auto& a : i->addrs) {
        auto p = IpPrefix::Parse(a);
        if (!p || !p->addr.Is4()) continue;
        IpAddr net = p->addr.Masked(30), next = net;
        next.b[3] = uint8_t(next.b[3] + 1);
        for (auto& gw : {net, next}) (void)UnpinWindowsIPv4Neighbor(tap, gw.String());
      }
    }
    // The adapter's DNS back to DHCP.
    auto dns = netsh({"interface", "ipv4", "show", "dnsservers", "name=" + tap});
    if (!dns.err && dns.output.find("Statically Configured") != std::string::npos)
      (void)netsh({"interface", "ipv4", "set", "dnsservers", "name=" + tap, "source=dhcp"});
    // Sharing: the adapter on the NAT is ours; its tear-down is the NAT's
    // uninstall and IP routing off.
    if (tap.find('"') == std::string::npos &&
        !cmd("netsh routing ip nat delete interface \"" + tap + "\"").err) {
      (void)cmd("netsh routing ip nat uninstall");
      (void)cmd(
          "reg add HKLM\\SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters /v IPEnableRouter /t REG_DWORD /d 0 /f");
    }
  }
  DeletePhysicalBypassRoutes(tapIndex);
}

// Builds the row that the add, verify and delete steps share, so that all of them name the same
// route. The text must contain a slash and be IPv6; a bare address is refused even if the parser
// takes it.
errs::Result<MibIpForwardRow2> ipv6LoopbackRouteRow(uint32_t index, const std::string& prefix) {
  auto p = IpPrefix::Parse(Trim(prefix));
  std::string t = Trim(prefix);
  // IPv4-mapped addresses have ten zero bytes and then FF FF. They are refused although they are
  // written as IPv6.
  bool mapped = p && p->addr.Is6() &&
                std::all_of(p->addr.b.begin(), p->addr.b.begin() + 10, [](uint8_t b) { return b == 0; }) &&
                p->addr.b[10] == 0xFF && p->addr.b[11] == 0xFF;
  if (!p || t.find('/') == std::string::npos || !p->addr.Is6() || mapped)
    return errs::Error("invalid ipv6 prefix " + QuoteText(prefix));
  MibIpForwardRow2 row;
  InitializeIpForwardEntry(&row);
  row.interfaceIndex = index;
  // Host bits are cleared: 2001:db8::1/32 becomes 2001:db8::/32.
  row.destinationPrefix.prefix = ToSockaddr(p->addr.Masked(p->len));
  row.destinationPrefix.prefixLength = uint8_t(p->len);
  row.nextHop = ToSockaddr(IpAddr::Any(kAfInet6));
  return row;
}

PrefixResult AddWindowsIPv6LoopbackRoutes(const std::vector<std::string>& prefixes, uint32_t metric) {
  PrefixResult out;
  errs::Error e = findProcs({"InitializeIpForwardEntry", "CreateIpForwardEntry2"});
  errs::Result<uint32_t> lo = e ? errs::Result<uint32_t>(e) : windowsLoopbackInterfaceIndex();
  // Nothing can be added without the functions or the loopback index, so every prefix is reported
  // as failed.
  if (!lo.ok()) return {prefixes, lo.error()};
  auto fail = [&](const std::string& p, errs::Error err) {
    out.failed.push_back(p);
    if (!out.err) out.err = err;
  };
  for (auto& p : prefixes) {
    auto row = ipv6LoopbackRouteRow(*lo, p);
    if (!row.ok()) {
      fail(p, row.error());
      continue;
    }
    row->metric = metric;
    row->protocol = 3;
    row->origin = 0;
    uint32_t rc = CreateIpForwardEntry2(&row.value());
    // An existing route is no failure here; the read-back below decides whether its metric is the
    // wanted one.
    if (rc != 0 && rc != kErrorObjectAlreadyExists) {
      fail(p, Wrapf("CreateIpForwardEntry2 " + p + ": ", rc));
      continue;
    }
    // A fresh row is used for the read-back, so the metric compared comes from the host and not
    // from the row just filled in.
    auto check = ipv6LoopbackRouteRow(*lo, p);
    if (!check.ok()) {
      fail(p, check.error());
      continue;
    }
    if (uint32_t vr = GetIpForwardEntry2(&check.value()); vr != 0) {
      fail(p, Wrapf("verify " + p + ": ", vr));
      continue;
    }
    // Catches a route that was there before with another metric: one at 50 when 1 is wanted is
    // reported as failed and is not changed.
    if (check->metric != metric)
      fail(p, errs::Error("verify " + p + ": metric " + std::to_string(check->metric) + ", want " +
                          std::to_string(metric)));
  }
  return out;
}

errs::Error DeleteWindowsIPv6LoopbackRoutes(const std::vector<std::string>& prefixes) {
  if (auto e = findProcs({"InitializeIpForwardEntry", "DeleteIpForwardEntry2"})) return e;
  auto lo = windowsLoopbackInterfaceIndex();
  if (!lo.ok()) return lo.error();
  errs::Error first;
  for (auto& p : prefixes) {
    auto row = ipv6LoopbackRouteRow(*lo, p);
    if (!row.ok()) {
      if (!first) first = row.error();
      continue;
    }
    uint32_t rc = DeleteIpForwardEntry2(&row.value());
    // Either not-found code means the route is already gone, so deleting twice is no error.
    if (rc != 0 && rc != kErrorFileNotFound && rc != kErrorNotFound && !first)
      first = Wrapf("DeleteIpForwardEntry2 " + p + ": ", rc);
  }
  return first;
}

std::optional<IpAddr> GetDefaultInterfaceIP() {
  std::string target = settings::Get(settings::kDefaultInterfaceProbe, "203.0.113.1:80");
  auto colon = target.rfind(':');
  auto a = IpAddr::Parse(target.substr(0, colon));
  if (!a) return std::nullopt;
  auto r = UdpLocalAddress(*a);
  if (!r.ok()) return std::nullopt;
  return r.value();
}

std::string NormalizeIPv4CIDR(std::string_view text) { return normalizeIPv4CIDR(text); }

}  // namespace utils
