// powershell: only the core's own scripts, matched byte for byte.
#include "platform/commands/interp.h"

namespace platform::cmdline {

namespace {

// ---- powershell ---------------------------------------------------------------

const char* kClearTail =
    "Get-NetRoute -AddressFamily IPv4 -InterfaceAlias $alias -PolicyStore ActiveStore -ErrorAction SilentlyContinue |\n"
    "  Where-Object {\n"
    "    $_.DestinationPrefix -ne '127.0.0.0/8' -and\n"
    "    $_.DestinationPrefix -ne '127.0.0.1/32'\n"
    "  } |\n"
    "  Remove-NetRoute -Confirm:$false -ErrorAction SilentlyContinue\n";

const char* kLoopbackScript =
    "\n"
    "$lo = Get-NetIPInterface -AddressFamily IPv4 -ErrorAction SilentlyContinue |\n"
    "  Where-Object { $_.InterfaceAlias -like '*Loopback*' -or $_.ifIndex -eq 1 } | Select-Object -First 1\n"
    "if ($lo) {\n"
    "  Get-NetRoute -AddressFamily IPv4 -ErrorAction SilentlyContinue |\n"
    "    Where-Object { $_.DestinationPrefix -like '127.*' -and ($_.ifIndex -ne $lo.ifIndex -or $_.NextHop -ne '0.0.0.0') } |\n"
    "    Remove-NetRoute -Confirm:$false -ErrorAction SilentlyContinue\n"
    "  foreach ($p in @('127.0.0.0/8', '127.0.0.1/32')) {\n"
    "    if (-not (Get-NetRoute -AddressFamily IPv4 -InterfaceIndex $lo.ifIndex -DestinationPrefix $p -NextHop '0.0.0.0' -ErrorAction SilentlyContinue)) {\n"
    "      New-NetRoute -AddressFamily IPv4 -InterfaceIndex $lo.ifIndex -DestinationPrefix $p -NextHop '0.0.0.0' -RouteMetric 1 -PolicyStore ActiveStore -ErrorAction SilentlyContinue | Out-Null\n"
    "    }\n"
    "  }\n"
    "}\n";

const char* kResidueTail =
    "if ($guid) {\n"
    "  Get-NetAdapter -ErrorAction SilentlyContinue | Where-Object { $_.InterfaceGuid -eq $guid } | ForEach-Object {\n"
    "    Get-NetRoute -AddressFamily IPv4 -InterfaceIndex $_.ifIndex -PolicyStore ActiveStore -ErrorAction SilentlyContinue |\n"
    "      Where-Object { $_.DestinationPrefix -ne '127.0.0.0/8' -and $_.DestinationPrefix -ne '127.0.0.1/32' } |\n"
    "      Remove-NetRoute -Confirm:$false -ErrorAction SilentlyContinue\n"
    "  }\n"
    "}\n"
    "foreach ($p in @('::/0', '::/1', '8000::/1')) {\n"
    "  netsh interface ipv6 delete route $p 'interface=Loopback Pseudo-Interface 1' 2>&1 | Out-Null\n"
    "}\n";

// "\n$name = '...'\n" with doubled quotes inside; returns the value and the rest.
std::optional<std::pair<std::string, std::string_view>> QuotedAssignment(std::string_view script, std::string_view var) {
  std::string head = "\n$" + std::string(var) + " = '";
  if (script.substr(0, head.size()) != head) return std::nullopt;
  std::string value;
  size_t k = head.size();
  for (; k < script.size(); ++k) {
    if (script[k] == '\'') {
      if (k + 1 < script.size() && script[k + 1] == '\'') {
        value += '\'';
        ++k;
        continue;
      }
      break;
    }
    value += script[k];
  }
  if (k >= script.size() || k + 1 >= script.size() || script[k + 1] != '\n') return std::nullopt;
  return std::make_pair(value, script.substr(k + 2));
}

void RemoveV4RoutesOn(HostState& s, uint32_t idx) {
  std::erase_if(s.routes, [&](const Route& r) {
    return r.ifIndex == idx && r.dest.addr.Is4() && r.store == "active" && r.dest.String() != "127.0.0.0/8" &&
           r.dest.String() != "127.0.0.1/32";
  });
}

}  // namespace

CommandOutcome PowerShell(HostState& s, const Args& a, const std::string& line) {
  static const Args kFlags = {"-NoLogo", "-NoProfile", "-ExecutionPolicy", "Bypass", "-Command"};
  if (a.size() != 6 || !std::equal(kFlags.begin(), kFlags.end(), a.begin())) return NotFound(line);
  std::string_view script = a[5];
  if (auto as = QuotedAssignment(script, "alias"); as && as->second == kClearTail) {
    if (Interface* i = s.ByAlias(as->first)) RemoveV4RoutesOn(s, i->index);
    return Ok("");
  }
  if (script == kLoopbackScript) {
    const Interface* lo = nullptr;
    for (auto& i : s.interfaces)
      if (Lower(i.alias).find("loopback") != std::string::npos || i.index == 1) { lo = &i; break; }
    if (!lo) return Ok("");
    uint32_t idx = lo->index;
    std::erase_if(s.routes, [&](const Route& r) {
      return r.dest.addr.Is4() && r.dest.addr.b[0] == 127 && (r.ifIndex != idx || !r.nextHop.IsUnspecified());
    });
    for (const char* p : {"127.0.0.0/8", "127.0.0.1/32"}) {
      auto pre = *IpPrefix::Parse(p);
      bool have = std::any_of(s.routes.begin(), s.routes.end(), [&](const Route& r) {
        return r.ifIndex == idx && r.dest == pre && r.nextHop.IsUnspecified();
      });
      if (!have) {
        Route r;
        r.dest = pre;
        r.nextHop = IpAddr::Any(kAfInet);
        r.ifIndex = idx;
        r.metric = 1;
        r.protocol = 3;
        s.routes.push_back(r);
      }
    }
    return Ok("");
  }
  if (auto as = QuotedAssignment(script, "guid"); as && as->second == kResidueTail) {
    if (!as->first.empty())
      if (Interface* i = s.ByGuid(as->first)) RemoveV4RoutesOn(s, i->index);
    if (const Interface* lo = s.ByAlias(kLoopbackAlias)) {
      uint32_t idx = lo->index;
      for (const char* p : {"::/0", "::/1", "8000::/1"}) {
        auto pre = *IpPrefix::Parse(p);
        std::erase_if(s.routes, [&](const Route& r) { return r.ifIndex == idx && r.dest == pre; });
      }
    }
    return Ok("");
  }
  return Fail("winhost: unrecognised PowerShell script: " + std::string(script) + "\r\n");
}

}  // namespace platform::cmdline
