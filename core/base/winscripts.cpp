/*
 * Builds PowerShell scripts that remove or restore routes, and the argument list to run them with;
 * nothing here starts a process. The clear-routes and residue bodies each read one variable, so
 * ClearRoutes and ResidueRepair put an Assignment in front of them. kLoopbackRepair needs no
 * variable and stands alone. A finished script goes to PowerShellArgs.
 */
#include "base/winscripts.h"

namespace winscripts {

const std::vector<std::string>& PowerShellFlags() {
  static const std::vector<std::string> flags = {"-NoLogo", "-NoProfile", "-ExecutionPolicy", "Bypass",
                                                 "-Command"};
  return flags;
}

// Adds to a copy, so the shared flags stay unchanged. The script has to come last, since -Command
// takes what follows it as the command.
std::vector<std::string> PowerShellArgs(std::string script) {
  std::vector<std::string> a = PowerShellFlags();
  a.push_back(std::move(script));
  return a;
}

std::string Assignment(std::string_view var, std::string_view value) {
  std::string s = "\n$" + std::string(var) + " = '";
  // A single-quoted PowerShell text expands no $ and reads '' as one quote, so a'b is written as
  // 'a''b'. The variable name is put in unchanged.
  for (char c : value) s += c == '\'' ? std::string("''") : std::string(1, c);
  return s + "'\n";
}

const std::string_view kClearRoutesBody =
    "Get-NetRoute -AddressFamily IPv4 -InterfaceAlias $alias -PolicyStore ActiveStore -ErrorAction SilentlyContinue |\n"
    "  Where-Object {\n"
    "    $_.DestinationPrefix -ne '127.0.0.0/8' -and\n"
    "    $_.DestinationPrefix -ne '127.0.0.1/32'\n"
    "  } |\n"
    "  Remove-NetRoute -Confirm:$false -ErrorAction SilentlyContinue\n";

const std::string_view kLoopbackRepair =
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

// An empty $guid counts as false and skips the adapter part, while the IPv6 part runs regardless.
// ::/1 and 8000::/1 are the two halves of the address space and together act as a default route,
// so they go along with ::/0.
const std::string_view kResidueRepairBody =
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

std::string ClearRoutes(std::string_view alias) {
  return Assignment("alias", alias) + std::string(kClearRoutesBody);
}

std::string ResidueRepair(std::string_view tapGuid) {
  return Assignment("guid", tapGuid) + std::string(kResidueRepairBody);
}

}  // namespace winscripts
