// Deployment settings of the core: a "brimocore.settings" file of KEY=VALUE
// lines beside the program, each key overridable by an environment variable
// of the same name. Values are never logged by this module.
#pragma once

#include <string>
#include <string_view>

namespace settings {

// Value of key, or def when neither the environment nor the file sets it.
std::string Get(std::string_view key, std::string_view def);
int GetInt(std::string_view key, int def);
// As Get, for the core installed in programDir when the caller is another
// program (the run.dll stand-in beside it); the file is read on every call.
std::string GetFor(std::string_view programDir, std::string_view key, std::string_view def);

// Folder of the running program (for files kept beside it).
std::string ProgramDir();

// Reloads the file (tests change the environment or the file between cases).
void Reload();

// Keys in use. Each caller passes the shipped default.
inline constexpr std::string_view kControlPassphrase =
    "BRIMO_CONTROL_PASSPHRASE";                                             // default "730648192qwtvnpzrxmly"
inline constexpr std::string_view kFixedResolver = "BRIMO_FIXED_RESOLVER";  // default "223.5.5.5:53"
inline constexpr std::string_view kReachabilityTarget = "BRIMO_REACHABILITY_TARGET";  // default "1.1.1.1:53"
// TLS server name of tunnel connections to an IP address; empty sends none.
inline constexpr std::string_view kTunnelTlsServerName = "BRIMO_TUNNEL_TLS_SNI";
inline constexpr std::string_view kDefaultTunnelTlsServerName = "tunnel.brimovpn.com";
inline constexpr std::string_view kHostStateFile = "BRIMO_HOST_STATE";  // simulated Windows host state
inline constexpr std::string_view kControlPort = "BRIMO_CONTROL_PORT";  // default 35999
inline constexpr std::string_view kBlockListTimeoutMs = "BRIMO_BLOCKLIST_TIMEOUT_MS";  // default 20000
inline constexpr std::string_view kBlockListMaxBytes = "BRIMO_BLOCKLIST_MAX_BYTES";    // default 33554432
inline constexpr std::string_view kLanProbeAddr = "BRIMO_LAN_PROBE_ADDR";  // default "203.0.113.1:80"
inline constexpr std::string_view kDefaultInterfaceProbe =
    "BRIMO_DEFAULT_INTERFACE_PROBE";  // default "203.0.113.1:80" (no packet is sent)
// Linux TUN device that backs the simulated "tap0901" adapter of the running
// core (made when missing); default "" keeps the in-memory pipe.
inline constexpr std::string_view kTapLinuxTun = "BRIMO_TAP_LINUX_TUN";
// "0" opens that TUN device without offloads (one kernel packet per read).
inline constexpr std::string_view kTapLinuxTunOffload = "BRIMO_TAP_LINUX_TUN_OFFLOAD";  // default "1"
// The simulated host's physical adapter ("Ethernet") when it starts from the
// default PC: its IPv4 address and gateway. Where the core binds real
// sockets to it, that address must exist (a test gives it to a veth end).
inline constexpr std::string_view kHostLanAddr = "BRIMO_HOST_LAN_ADDR";  // default "192.168.1.100/24"
inline constexpr std::string_view kHostLanGateway =
    "BRIMO_HOST_LAN_GATEWAY";  // default "": first other address of the subnet
// Absolute folder of libbrimo_chello.so; default "": beside the program.
inline constexpr std::string_view kChelloDir = "BRIMO_CHELLO_DIR";
inline constexpr std::string_view kTunnelTlsCa =
    "BRIMO_TUNNEL_TLS_CA";  // PEM trust anchors of the HTTP/3 tunnel; default "" (not verified)

}  // namespace settings
