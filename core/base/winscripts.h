#pragma once
// The PowerShell scripts the core runs when an IP Helper call is not
// available. Defined once: the core builds its command lines from here and
// the simulated host (core/platform) recognises the same texts.
#include <string>
#include <string_view>
#include <vector>

namespace winscripts {

// powershell.exe's arguments before the script.
const std::vector<std::string>& PowerShellFlags();
// The full argument list for one script.
std::vector<std::string> PowerShellArgs(std::string script);

// "\n$var = 'value'\n", single quotes in the value doubled: a script's one
// parameter, set on its first line.
std::string Assignment(std::string_view var, std::string_view value);

// Removes the IPv4 routes of the interface named $alias, loopback's two kept.
extern const std::string_view kClearRoutesBody;
// Puts loopback's 127.0.0.0/8 and 127.0.0.1/32 back on the loopback
// interface and removes 127.* routes anywhere else.
extern const std::string_view kLoopbackRepair;
// Removes the IPv4 routes of the adapter whose GUID is $guid and the IPv6
// default routes on loopback.
extern const std::string_view kResidueRepairBody;

std::string ClearRoutes(std::string_view alias);      // Assignment("alias", ...) + kClearRoutesBody
std::string ResidueRepair(std::string_view tapGuid);  // Assignment("guid", ...) + kResidueRepairBody

}  // namespace winscripts
