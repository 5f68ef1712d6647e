// The simulated Windows host: one model of interfaces, routes, neighbours,
// DNS, firewall, IPv6 transition settings, registry and NAT, shared by every
// face (IP Helper, registry, commands, TAP). The model lives in a state file
// (setting BRIMO_HOST_STATE, default "winhost-state.json" beside the program)
// that is re-read when another process changed it and rewritten atomically
// after every change, so it outlives a crashed core as a real host does.
//
// Change it only inside Host::Modify (one transaction under a process lock
// and a file lock); read it with Host::Read or Host::Snapshot.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errs.h"
#include "platform/ip.h"

namespace platform {

// Windows-style GUID text form: "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (upper case).
std::string NewGuidText();

struct AddressEntry {
  IpAddr addr;
  int prefixLen = 0;
  uint32_t dadState = 4;  // 0 invalid, 1 tentative, 2 duplicate, 3 deprecated, 4 preferred
  bool operator==(const AddressEntry&) const = default;
};

struct FamilySettings {  // the per-family interface row
  uint32_t metric = 25;
  bool automaticMetric = true;
  uint32_t autoMetricValue = 25;  // what an automatic metric resolves to (link speed)
  uint32_t dadTransmits = 1;
  uint32_t sitePrefixLength = 0;
  bool operator==(const FamilySettings&) const = default;
};

struct Interface {
  uint32_t index = 0;
  uint64_t luid = 0;
  std::string guid;         // "{...}"
  std::string alias;        // connection name, e.g. "Ethernet"
  std::string description;  // adapter description
  bool up = false;          // media connected (the IPv4 row's connected flag)
  bool loopback = false;
  std::vector<uint8_t> mac;  // empty for the loopback pseudo-interface
  uint32_t mtu = 1500;
  FamilySettings v4;
  FamilySettings v6;
  std::vector<AddressEntry> addrs;          // IPv4 and IPv6
  bool dhcp = false;                        // IPv4 address from DHCP
  std::vector<std::string> dnsServers;      // what the interface uses now
  std::string dnsSource = "dhcp";           // "dhcp" or "static"
  std::vector<std::string> dhcpDnsServers;  // what DHCP hands out
  bool dnsRegister = true;                  // dynamic DNS registration
  bool dnsRegisterAdapterName = false;
  bool operator==(const Interface&) const = default;
};

struct Route {
  IpPrefix dest;   // family from dest.addr
  IpAddr nextHop;  // all-zero = on-link
  uint32_t ifIndex = 0;
  uint32_t metric = 0;           // route metric (interface metric comes on top)
  uint32_t protocol = 3;         // 2 local, 3 network management
  uint32_t origin = 0;           // 0 manual, 1 well-known, 2 DHCP, 3 router advertisement
  std::string store = "active";  // "active" or "persistent"
  bool operator==(const Route&) const = default;
};

struct Neighbor {
  uint32_t ifIndex = 0;
  IpAddr addr;
  std::vector<uint8_t> mac;
  uint32_t state = 5;  // 0 unreachable .. 4 stale, 5 reachable, 6 permanent
  bool operator==(const Neighbor&) const = default;
};

// A machine on an interface's link that answers address resolution.
struct LinkPeer {
  uint32_t ifIndex = 0;
  IpAddr addr;
  std::vector<uint8_t> mac;
  bool operator==(const LinkPeer&) const = default;
};

struct FirewallRule {
  std::string name, dir, action, remoteIp;
  bool operator==(const FirewallRule&) const = default;
};

struct PrefixPolicy {
  IpPrefix prefix;
  uint32_t precedence = 0;
  uint32_t label = 0;
  bool operator==(const PrefixPolicy&) const = default;
};

struct RegValue {
  enum Type { kString = 1, kDword = 4 } type = kString;
  std::string str;
  uint32_t dword = 0;
  bool operator==(const RegValue&) const = default;
};

struct RegKey {
  std::string path;                        // below HKEY_LOCAL_MACHINE, original case
  std::map<std::string, RegValue> values;  // value name -> value
  bool denied = false;                     // opening it fails with access denied (5)
  bool operator==(const RegKey&) const = default;
};

struct NatState {
  bool available = true;                          // the routing context exists (RRAS present)
  bool installed = false;                         // "netsh routing ip nat install" done, service running
  std::map<std::string, std::string> interfaces;  // name -> "full" / "private"
  bool operator==(const NatState&) const = default;
};

// Fault injection. `target` is an IP Helper/platform function name
// ("CreateIpForwardEntry2", "GetAdaptersAddresses"...) or a command prefix
// as a command key ("netsh interface ipv6 add route"; program base name,
// lower case, without ".exe", then the arguments joined by blanks).
struct Fault {
  std::string target;
  enum Kind { kCode, kExit, kHang, kUnresolvable } kind = kCode;
  uint32_t code = 0;   // kCode: the Windows result code returned
  int exitCode = 1;    // kExit
  std::string output;  // kExit: the command's output
  int remaining = -1;  // how many calls it hits; -1 = every call
  bool operator==(const Fault&) const = default;
};

struct HostState {
  std::vector<Interface> interfaces;  // system order
  std::vector<Route> routes;          // IPv4 and IPv6, table order
  std::vector<Neighbor> neighbors;
  std::vector<LinkPeer> linkPeers;
  std::vector<FirewallRule> firewallRules;
  std::vector<PrefixPolicy> prefixPolicies;
  std::string teredo = "default";  // "default", "disabled", "client", ...
  std::string sixToFour = "default";
  std::string isatap = "default";
  std::string privacy = "enabled";
  std::vector<RegKey> registry;  // every key, sorted by path (case ignored)
  NatState nat;
  uint64_t dnsFlushCount = 0;
  std::vector<Fault> faults;
  uint32_t nextIndex = 20;  // next interface index handed out
  bool operator==(const HostState&) const = default;

  // Lookups; nullptr when absent. Alias and GUID compare without case.
  Interface* ByIndex(uint32_t index);
  Interface* ByLuid(uint64_t luid);
  Interface* ByGuid(std::string_view guid);
  Interface* ByAlias(std::string_view alias);
  const Interface* ByIndex(uint32_t index) const;
  const Interface* ByAlias(std::string_view alias) const;
  const Interface* ByGuid(std::string_view guid) const;
  const Interface* Loopback() const;  // the first loopback interface

  RegKey* Key(std::string_view path);  // case ignored
  const RegKey* Key(std::string_view path) const;
  RegKey& EnsureKey(std::string_view path);
  std::vector<std::string> SubKeyNames(std::string_view path) const;  // sorted, case ignored

  // What the stack does when media or addresses change: on-link routes
  // (subnet, host, broadcast) follow the interface's IPv4 addresses.
  void SetUp(uint32_t index, bool up);
  void SetIPv4Address(uint32_t index, const IpAddr& addr, int prefixLen);  // replaces all IPv4 addresses
  void AddIPv4Address(uint32_t index, const IpAddr& addr, int prefixLen);
  void RemoveRoutesOf(uint32_t index, uint16_t family);

  // Effective interface metric of a family (automatic -> autoMetricValue).
  uint32_t InterfaceMetric(const Interface& ifc, uint16_t family) const;

  // Windows route choice: longest prefix, then route metric + interface
  // metric, connected interfaces only; ties keep table order.
  const Route* BestRoute(const IpAddr& dest) const;
  // The local address the stack picks for dest (first address of the best
  // route's interface in the destination's family), or none.
  std::optional<IpAddr> SourceFor(const IpAddr& dest) const;

  // Takes a matching fault (counting it down). Command faults (exit, hang)
  // match the command key by prefix at a word boundary; function faults
  // (code) and resolution faults (unresolvable) match the name exactly.
  std::optional<Fault> TakeFault(std::string_view target, bool command, bool resolution = false);
};

// Network adapter class and connection keys below HKEY_LOCAL_MACHINE.
inline constexpr std::string_view kAdapterClassKey =
    "SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E972-E325-11CE-BFC1-08002BE10318}";
inline constexpr std::string_view kNetworkConnectionsKey =
    "SYSTEM\\CurrentControlSet\\Control\\Network\\{4D36E972-E325-11CE-BFC1-08002BE10318}";
inline constexpr std::string_view kTcpipParametersKey =
    "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters";
inline constexpr std::string_view kLoopbackAlias = "Loopback Pseudo-Interface 1";

// The physical adapter's IPv4 set-up of the default PC.
struct LanSetup {
  IpAddr addr;
  int prefixLen = 0;
  IpAddr gateway;
};
// From settings BRIMO_HOST_LAN_ADDR ("a.b.c.d/n", default "192.168.1.100/24")
// and BRIMO_HOST_LAN_GATEWAY (default: the subnet's first address other than
// the adapter's own). An error names the setting and the value.
errs::Result<LanSetup> LanSetupFromSettings();
// The same checks for given texts (an empty gateway takes the default).
errs::Result<LanSetup> ParseLanSetup(std::string_view addr, std::string_view gateway);

// A typical Windows PC: loopback (index 1), "Ethernet" (index 7, the LAN
// set-up of the settings, by default 192.168.1.100/24 with gateway
// 192.168.1.1, the gateway's neighbour entry, DHCP DNS = the gateway), and an
// installed TAP-Windows adapter (ComponentId "tap0901", alias "Local Area
// Connection", index 12) that is down until opened. Invalid LAN settings
// leave the built-in set-up (Host::LastError says why).
HostState DefaultHostState();

// Adds an installed adapter with its registry entries (class subkey with
// ComponentId and NetCfgInstanceId, Connection\Name); returns its index.
uint32_t AddAdapter(HostState& s, std::string alias, std::string description, std::string componentId,
                    std::vector<uint8_t> mac, uint32_t autoMetric);

// One line per difference ("+ route 10.0.0.0/8 via 0.0.0.0 if 12 metric 1",
// "- ...", "~ interface 7 v4.metric 25 -> 20"); empty when equal.
std::vector<std::string> Diff(const HostState& before, const HostState& after);

// JSON text of a state (the state file's format) and back.
std::string ToJson(const HostState& s);
errs::Result<HostState> FromJson(std::string_view text);

// Human-readable dump (what "winhost print" shows).
std::string Describe(const HostState& s);

class Host {
 public:
  // The process-wide host bound to the state file of the settings.
  static Host& Get();
  // A host bound to another file (tests, the winhost tool).
  explicit Host(std::string statePath);

  const std::string& Path() const { return path_; }

  // Runs fn on the current state (re-read when the file changed), then
  // writes the state back atomically when fn changed it. Returns fn's result.
  template <class F>
  auto Modify(F&& fn) -> decltype(fn(std::declval<HostState&>()));
  template <class F>
  auto Read(F&& fn) -> decltype(fn(std::declval<const HostState&>()));

  HostState Snapshot();
  void Replace(const HostState& s);  // whole-state write (reset, tests)
  void Reset();                      // the default PC (LAN set-up from the settings)

  // Last state-file error (unreadable or corrupt file kept aside, write failure).
  errs::Error LastError();

 private:
  struct Locked;
  void Begin();  // takes locks and refreshes
  void Commit(bool changed);
  void End();
  std::string path_;
  std::recursive_mutex mu_;
  int lockFd_ = -1;
  int depth_ = 0;
  int batch_ = 0;  // open HostBatch scopes (on the thread holding the lock)
  bool batchDirty_ = false;
  HostState state_;
  bool loaded_ = false;
  struct Stamp {
    int64_t mtimeNs = -1;
    int64_t size = -1;
    uint64_t ino = 0;
  } stamp_;
  errs::Error lastError_;
  friend struct HostTxn;
  friend class HostBatch;
};

// One write of the state file for many changes: inside a batch every
// Modify of this thread changes the model in memory and the file is written
// once when the outermost batch ends. The batch holds the host's locks, so
// other threads and processes wait for it. A real host has no such thing; a
// process killed inside a batch loses the batch's changes (fewer changes,
// never a torn state). For calls that make thousands of small changes
// (rule routes), which would otherwise rewrite the whole file each time.
class HostBatch {
 public:
  explicit HostBatch(Host& h = Host::Get());
  ~HostBatch();
  HostBatch(const HostBatch&) = delete;
  HostBatch& operator=(const HostBatch&) = delete;

 private:
  Host& h_;
};

struct HostTxn {
  Host& h;
  explicit HostTxn(Host& host) : h(host) { h.Begin(); }
  ~HostTxn() { h.End(); }
};

template <class F>
auto Host::Modify(F&& fn) -> decltype(fn(std::declval<HostState&>())) {
  HostTxn txn(*this);
  if (batch_ > 0) {  // written once at the end of the batch
    batchDirty_ = true;
    return fn(state_);
  }
  HostState before = state_;
  if constexpr (std::is_void_v<decltype(fn(state_))>) {
    fn(state_);
    Commit(!(before == state_));
  } else {
    auto r = fn(state_);
    Commit(!(before == state_));
    return r;
  }
}

template <class F>
auto Host::Read(F&& fn) -> decltype(fn(std::declval<const HostState&>())) {
  HostTxn txn(*this);
  return fn(static_cast<const HostState&>(state_));
}

}  // namespace platform
