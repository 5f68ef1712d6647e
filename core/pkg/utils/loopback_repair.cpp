/*
 * Keeps the loopback interface's routes in order on Windows, for IPv4 (127.x) and for chosen IPv6
 * prefixes, and removes leftover network state by script. The route functions share one path:
 * findProcs confirms the IP Helper functions, windowsLoopbackInterfaceIndex gives the interface,
 * then rows are built and created or deleted. A failing row doesn't stop the ones after it, and
 * the first error is the one reported. The IPv4 repair falls back to PowerShell when the API path
 * reports an error.
 */
#include "pkg/utils/loopback_repair.h"

#include <mutex>
#include <set>

#include "pkg/settings/settings.h"
#include "pkg/utils/cmds/cmds.h"
#include "pkg/utils/iphelper_ops.h"
#include "pkg/winscripts/winscripts.h"
#include "platform/host.h"
#include "platform/registry.h"
#include "pkg/strs/strs.h"

namespace utils {

using namespace platform;

namespace {

// Guards gBound and is held just for the set operations, not across a lookup.
std::mutex gBindMu;
// Holds names that FindProc has found. The transparent comparator std::less<> lets count take a
// string_view without building a string.
std::set<std::string, std::less<>> gBound;

using strs::Trim;

errs::Error Wrapf(const std::string& prefix, uint32_t code) { return errs::Error(prefix + ErrorText(code)); }

cmds::Output PowerShell(const std::string& script, std::chrono::milliseconds limit) {
  return cmds::ExecuteCommandWithTimeout(limit, "powershell", winscripts::PowerShellArgs(script));
}

}  // namespace

// Stops at the first name that can't be found. Names found before it stay recorded, while the
// missing one doesn't, so the next call looks it up again.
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

// After this, findProcs has to look up each name afresh, even those it found before.
void ResetIpHelperBindings() {
  std::lock_guard<std::mutex> l(gBindMu);
  gBound.clear();
}

errs::Result<uint32_t> windowsLoopbackInterfaceIndex() {
  auto all = Interfaces();
  if (!all.ok()) return all.error();
  for (auto& i : all.value())
    if (i.loopback) return i.index;
  return errs::Error("loopback interface not found");
}

// Works in two passes: the first deletes 127.x rows that don't belong and notes which of the two
// wanted routes exist, the second creates the absent ones. An error from a row call is kept and
// the work goes on, so a non-empty result can still mean that part of the repair took effect.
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
  // The table was allocated by GetIpForwardTable2 and must be freed here. The loop above has no
  // return, so this line is reached for each table obtained.
  FreeMibTable(t);
  for (auto [len, have] : {std::pair{8, have8}, std::pair{32, have32}}) {
    if (have) continue;
    MibIpForwardRow2 row;
    // Must come before the assignments, because it resets the row to its defaults and would wipe
    // them.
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
    // A route that already exists is what the repair wants, so that code isn't an error.
    if (rc != 0 && rc != kErrorObjectAlreadyExists && !first)
      first = Wrapf("CreateIpForwardEntry2 127/" + std::to_string(len) + ": ", rc);
  }
  return first;
}

std::string loopbackRepairScript() { return std::string(winscripts::kLoopbackRepair); }

// The script runs just when the API path returned an error, for at most 4 seconds. Its own result
// is dropped, so callers learn nothing about failure.
void RepairWindowsLoopbackRoute() {
  if (!repairWindowsLoopbackRouteAPI()) return;
  PowerShell(loopbackRepairScript(), std::chrono::seconds(4));
}

// Walks the subkeys of the adapter class key and returns the NetCfgInstanceId of the first one
// whose ComponentId is exactly "tap0901". The result is empty when the class key can't be opened
// or nothing matches; a subkey that can't be opened is skipped.
std::string tapAdapterGuid() {
  reg::Key cls;
  if (reg::OpenKey(kAdapterClassKey, reg::kKeyRead, &cls) != 0) return "";
  std::vector<std::string> subs;
  std::string found;
  if (reg::EnumSubKeyNames(cls, &subs) == 0) {
    for (auto& n : subs) {
      reg::Key k;
      if (reg::OpenKey(std::string(kAdapterClassKey) + "\\" + n, reg::kKeyRead, &k) != 0) continue;
      std::string comp, guid;
      if (reg::QueryString(k, "ComponentId", &comp) == 0 && comp == "tap0901" &&
          reg::QueryString(k, "NetCfgInstanceId", &guid) == 0)
        found = guid;
      // Closed before the break below, so leaving the loop early doesn't leak the key.
      reg::CloseKey(&k);
      if (!found.empty()) break;
    }
  }
  reg::CloseKey(&cls);
  return found;
}

std::string residueRepairScript(const std::string& tapGuid) { return winscripts::ResidueRepair(tapGuid); }

// A limit of zero or less becomes 8 seconds. The loopback repair runs whether or not the script
// succeeded, and the returned error speaks for the script alone, with its trimmed output after a
// comma.
errs::Error RepairWindowsNetworkResidue(std::chrono::milliseconds limit) {
  if (limit.count() <= 0) limit = std::chrono::seconds(8);
  auto r = PowerShell(residueRepairScript(tapAdapterGuid()), limit);
  RepairWindowsLoopbackRoute();
  if (r.err) return errs::Error(r.err.Text() + "," + Trim(r.output));
  return {};
}

// Builds the key of a route: interface, destination and an unspecified next hop. Adding, verifying
// and deleting all use it, so they address the same route. The destination is masked to the prefix
// length, so fd00::5/64 becomes fd00::/64.
errs::Result<MibIpForwardRow2> ipv6LoopbackRouteRow(uint32_t index, const std::string& prefix) {
  auto p = IpPrefix::Parse(Trim(prefix));
  std::string t = Trim(prefix);
  bool mapped = p && p->addr.Is6() &&
                std::all_of(p->addr.b.begin(), p->addr.b.begin() + 10, [](uint8_t b) { return b == 0; }) &&
                p->addr.b[10] == 0xFF && p->addr.b[11] == 0xFF;
  // The test of p comes first because the later ones dereference it. A bare address without a
  // slash is refused too.
  if (!p || t.find('/') == std::string::npos || !p->addr.Is6() || mapped)
    return errs::Error("invalid ipv6 prefix " + QuoteText(prefix));
  MibIpForwardRow2 row;
  InitializeIpForwardEntry(&row);
  row.interfaceIndex = index;
  row.destinationPrefix.prefix = ToSockaddr(p->addr.Masked(p->len));
  row.destinationPrefix.prefixLength = uint8_t(p->len);
  row.nextHop = ToSockaddr(IpAddr::Any(kAfInet6));
  return row;
}

// Reports each prefix that could not be added or confirmed in failed, with the first error in err.
// When the functions or the loopback interface can't be found, all prefixes come back as failed.
PrefixResult AddWindowsIPv6LoopbackRoutes(const std::vector<std::string>& prefixes, uint32_t metric) {
  PrefixResult out;
  errs::Error e = findProcs({"InitializeIpForwardEntry", "CreateIpForwardEntry2"});
  errs::Result<uint32_t> lo = e ? errs::Result<uint32_t>(e) : windowsLoopbackInterfaceIndex();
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
    // An existing route goes on to the check below, which compares its metric: if it has metric 5
    // and 1 was asked for, the prefix is reported as failed.
    if (rc != 0 && rc != kErrorObjectAlreadyExists) {
      fail(p, Wrapf("CreateIpForwardEntry2 " + p + ": ", rc));
      continue;
    }
    // A fresh row carries just the key, so the metric compared below comes from the system and not
    // from the value set above.
    auto check = ipv6LoopbackRouteRow(*lo, p);
    if (!check.ok()) {
      fail(p, check.error());
      continue;
    }
    if (uint32_t vr = GetIpForwardEntry2(&check.value()); vr != 0) {
      fail(p, Wrapf("verify " + p + ": ", vr));
      continue;
    }
    if (check->metric != metric)
      fail(p, errs::Error("verify " + p + ": metric " + std::to_string(check->metric) + ", want " +
                          std::to_string(metric)));
  }
  return out;
}

// Deleting a route that isn't there counts as success, so the call can be repeated. A malformed
// prefix is recorded as an error and the rest are still deleted.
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
