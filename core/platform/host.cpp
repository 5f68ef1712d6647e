/*
 * Keeps the state of a modelled Windows network host in memory and in a JSON file that several
 * processes can share. Host::Begin takes the locks and reloads the state if the file has changed,
 * the caller reads or edits it, Commit writes it back, and End releases the locks. The HostState
 * methods imitate a network stack: setting an address also creates its routes, and BestRoute and
 * SourceFor choose among them. DefaultHostState supplies a state when no readable file exists.
 * Items flattens a state into text lines, from which Diff and Describe are built.
 */
#include "platform/host.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>

#include "base/atomic_file.h"
#include "base/settings.h"
#include "base/strs.h"

// The JSON library finds these beside the address types.
namespace ipaddr {

void to_json(nlohmann::json& j, const IpAddr& a) { j = a.String(); }
// Text that does not parse as an address becomes a default IpAddr instead of an error, so one odd
// address does not make the whole state file unreadable. Prefixes are stricter, see below.
void from_json(const nlohmann::json& j, IpAddr& a) {
  auto p = IpAddr::Parse(j.get<std::string>());
  a = p ? *p : IpAddr{};
}
void to_json(nlohmann::json& j, const IpPrefix& p) { j = p.String(); }
// Throws on a bad prefix. FromJson catches it and returns an error, and Host::Begin then sets the
// whole file aside.
void from_json(const nlohmann::json& j, IpPrefix& p) {
  auto v = IpPrefix::Parse(j.get<std::string>());
  if (!v) throw std::runtime_error("bad prefix " + j.get<std::string>());
  p = *v;
}

}  // namespace ipaddr

namespace platform {

// ---- JSON ----------------------------------------------------------------

NLOHMANN_JSON_SERIALIZE_ENUM(Fault::Kind, {{Fault::kCode, "code"},
                                           {Fault::kExit, "exit"},
                                           {Fault::kHang, "hang"},
                                           {Fault::kUnresolvable, "unresolvable"}})
NLOHMANN_JSON_SERIALIZE_ENUM(RegValue::Type, {{RegValue::kString, "REG_SZ"}, {RegValue::kDword, "REG_DWORD"}})

NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(AddressEntry, addr, prefixLen, dadState)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(FamilySettings, metric, automaticMetric, autoMetricValue,
                                                dadTransmits, sitePrefixLength)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(Interface, index, luid, guid, alias, description, up,
                                                loopback, mac, mtu, v4, v6, addrs, dhcp, dnsServers,
                                                dnsSource, dhcpDnsServers, dnsRegister,
                                                dnsRegisterAdapterName)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(Route, dest, nextHop, ifIndex, metric, protocol, origin,
                                                store)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(Neighbor, ifIndex, addr, mac, state)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(LinkPeer, ifIndex, addr, mac)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(FirewallRule, name, dir, action, remoteIp)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(PrefixPolicy, prefix, precedence, label)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(RegValue, type, str, dword)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(RegKey, path, values, denied)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(NatState, available, installed, interfaces)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(Fault, target, kind, code, exitCode, output, remaining)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(HostState, interfaces, routes, neighbors, linkPeers,
                                                firewallRules, prefixPolicies, teredo, sixToFour, isatap,
                                                privacy, registry, nat, dnsFlushCount, faults, nextIndex)

// Routes are most of a state and written on every change: they are
// serialised by hand (same shape as the generic form), the rest generically.
std::string ToJson(const HostState& s) {
  // The copy exists so that routes can be emptied before the generic conversion, while s itself
  // stays untouched.
  HostState rest = s;
  rest.routes.clear();
  nlohmann::json j(rest);
  // The cleared list would still be written as an empty array, and the key would then appear twice
  // in the object.
  j.erase("routes");
  std::string out = j.dump();
  std::string routes = "\"routes\":[";
  for (size_t i = 0; i < s.routes.size(); ++i) {
    const Route& r = s.routes[i];
    if (i) routes += ',';
    // The two addresses are formatted text and go in as they are; store is a free string, so the
    // library quotes and escapes it.
    routes += "{\"dest\":\"" + r.dest.String() + "\",\"ifIndex\":" + std::to_string(r.ifIndex) +
              ",\"metric\":" + std::to_string(r.metric) + ",\"nextHop\":\"" + r.nextHop.String() +
              "\",\"origin\":" + std::to_string(r.origin) + ",\"protocol\":" + std::to_string(r.protocol) +
              ",\"store\":" + nlohmann::json(r.store).dump() + "}";
  }
  routes += "]";
  // Position 1 is just after the opening brace, so the routes become the first member. The comma
  // is added only if other members follow; without that test an otherwise empty object would end
  // in a stray comma.
  out.insert(1, routes + (j.empty() ? "" : ","));
  return out;
}

// Every failure comes back as an error, never as an exception: broken syntax, empty text, a wrong
// type or a bad prefix. A member missing from the text keeps its default value, so a file that
// lacks a field still loads.
errs::Result<HostState> FromJson(std::string_view text) {
  try {
    auto j = nlohmann::json::parse(text);
    if (!j.is_object()) return errs::Error("host state: not a JSON object");
    return j.get<HostState>();
  } catch (const std::exception& e) {
    return errs::Error(std::string("host state: ") + e.what());
  }
}

// ---- helpers ---------------------------------------------------------------

namespace {

using strs::Lower;

bool IEq(std::string_view a, std::string_view b) { return Lower(a) == Lower(b); }

// Two lower-case hex digits per byte joined by dashes: the bytes 0, 0x15, 0x5d give "00-15-5d". An
// empty address gives an empty string.
std::string MacText(const std::vector<uint8_t>& m) {
  std::string r;
  char b[4];
  for (size_t i = 0; i < m.size(); ++i) {
    std::snprintf(b, sizeof b, "%02x", m[i]);
    if (i) r += "-";
    r += b;
  }
  return r;
}

// The type sits in bits 48 to 63 and the index, cut to 24 bits, in bits 24 to 47; the low 24 bits
// stay zero. MakeLuid(6, 7) gives 0x0006000007000000.
uint64_t MakeLuid(uint32_t ifType, uint32_t netLuidIndex) {
  return (uint64_t(ifType) << 48) | (uint64_t(netLuidIndex & 0xFFFFFF) << 24);
}

}  // namespace

// Makes a random version 4 GUID in braces with upper-case digits. The generator is shared by all
// callers, hence the mutex. The masks fix the version and variant bits: the third group starts
// with 4, the fourth with 8, 9, A or B.
std::string NewGuidText() {
  static std::mutex m;
  static std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard<std::mutex> l(m);
  uint64_t a = rng(), b = rng();
  char buf[64];
  std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%04X-%012llX}", uint32_t(a >> 32),
                uint32_t((a >> 16) & 0xFFFF), uint32_t((a & 0x0FFF) | 0x4000),
                uint32_t(((b >> 48) & 0x3FFF) | 0x8000),
                static_cast<unsigned long long>(b & 0xFFFFFFFFFFFFull));
  return buf;
}

// ---- lookups ---------------------------------------------------------------

Interface* HostState::ByIndex(uint32_t index) {
  for (auto& i : interfaces)
    if (i.index == index) return &i;
  return nullptr;
}
// The const lookups borrow the search of the non-const ones. The cast does no harm because the
// search modifies nothing.
const Interface* HostState::ByIndex(uint32_t index) const {
  return const_cast<HostState*>(this)->ByIndex(index);
}
Interface* HostState::ByLuid(uint64_t luid) {
  for (auto& i : interfaces)
    if (i.luid == luid) return &i;
  return nullptr;
}
Interface* HostState::ByGuid(std::string_view guid) {
  for (auto& i : interfaces)
    if (IEq(i.guid, guid)) return &i;
  return nullptr;
}
const Interface* HostState::ByGuid(std::string_view guid) const {
  return const_cast<HostState*>(this)->ByGuid(guid);
}
Interface* HostState::ByAlias(std::string_view alias) {
  for (auto& i : interfaces)
    if (IEq(i.alias, alias)) return &i;
  return nullptr;
}
const Interface* HostState::ByAlias(std::string_view alias) const {
  return const_cast<HostState*>(this)->ByAlias(alias);
}
const Interface* HostState::Loopback() const {
  for (auto& i : interfaces)
    if (i.loopback) return &i;
  return nullptr;
}

RegKey* HostState::Key(std::string_view path) {
  for (auto& k : registry)
    if (IEq(k.path, path)) return &k;
  return nullptr;
}
const RegKey* HostState::Key(std::string_view path) const { return const_cast<HostState*>(this)->Key(path); }

// Finds the key without regard to case or inserts it in place. The binary search needs the
// registry sorted by lower-case path, so code that rewrites paths must sort again. The reference
// holds only until the next insertion: finish with one key before asking for another.
RegKey& HostState::EnsureKey(std::string_view path) {
  if (auto* k = Key(path)) return *k;
  RegKey k;
  k.path = std::string(path);
  auto at = std::lower_bound(registry.begin(), registry.end(), k,
                             [](const RegKey& a, const RegKey& b) { return Lower(a.path) < Lower(b.path); });
  return *registry.insert(at, std::move(k));
}

// Lists the direct children of a key, sorted without regard to case. A child counts even if only
// something below it is stored: with "X\0001\Y" in the registry, "X" has the child "0001". If
// spellings differ in case, the first one met is kept.
std::vector<std::string> HostState::SubKeyNames(std::string_view path) const {
  // The trailing backslash keeps a sibling whose name merely begins the same, such as "Foobar" for
  // "Foo", from passing as a child.
  std::string pre = Lower(path) + "\\";
  std::vector<std::string> names;
  std::set<std::string> seen;
  for (auto& k : registry) {
    std::string lp = Lower(k.path);
    if (lp.compare(0, pre.size(), pre) != 0) continue;
    std::string rest = k.path.substr(pre.size());
    auto bs = rest.find('\\');
    if (bs != std::string::npos) rest = rest.substr(0, bs);
    if (!rest.empty() && seen.insert(Lower(rest)).second) names.push_back(rest);
  }
  std::sort(names.begin(), names.end(), [](auto& a, auto& b) { return Lower(a) < Lower(b); });
  return names;
}

// ---- stack behaviour -------------------------------------------------------

namespace {

// Adds a route without a gateway, unless the interface already has one to the same prefix. The
// metric is not compared, so an existing route keeps its own. Protocol 2 is the mark by which
// SetIPv4Address later recognises these routes.
void AddOnLink(HostState& s, uint32_t index, const IpPrefix& p) {
  for (auto& r : s.routes)
    if (r.ifIndex == index && r.dest == p && r.nextHop.IsUnspecified()) return;
  Route r;
  r.dest = p;
  r.nextHop = IpAddr::Any(p.addr.family);
  r.ifIndex = index;
  r.metric = 256;
  r.protocol = 2;
  r.origin = 1;
  s.routes.push_back(r);
}

void AddAddressRoutes(HostState& s, uint32_t index, const IpAddr& a, int len) {
  AddOnLink(s, index, IpPrefix{a.Masked(len), len});
  if (len < 32) AddOnLink(s, index, IpPrefix{a, 32});
  if (len < 31) {
    IpAddr bc = a;
    // Sets all host bits to get the broadcast address: for /24 the mask is (1 << 8) - 1 = 0xFF.
    // Length 0 is handled apart because shifting a 32-bit value by 32 is undefined.
    uint32_t v = a.V4Value() | (len == 0 ? 0xFFFFFFFFu : ((1u << (32 - len)) - 1));
    bc = IpAddr::V4(v >> 24, (v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF);
    AddOnLink(s, index, IpPrefix{bc, 32});
  }
  AddOnLink(s, index, IpPrefix{IpAddr::V4(224, 0, 0, 0), 4});
  AddOnLink(s, index, IpPrefix{IpAddr::V4(255, 255, 255, 255), 32});
}

}  // namespace

// Only the flag changes and the routes stay; BestRoute passes over them while the interface is
// down. An unknown index is ignored.
void HostState::SetUp(uint32_t index, bool isUp) {
  if (auto* i = ByIndex(index)) i->up = isUp;
}

// Adds an address next to those present. One that is already there gets the new prefix length
// instead of a second entry. An unknown interface or an address that is not IPv4 changes nothing.
void HostState::AddIPv4Address(uint32_t index, const IpAddr& addr, int prefixLen) {
  auto* i = ByIndex(index);
  if (!i || !addr.Is4()) return;
  for (auto& a : i->addrs)
    if (a.addr == addr) {
      a.prefixLen = prefixLen;
      AddAddressRoutes(*this, index, addr, prefixLen);
      return;
    }
  i->addrs.push_back(AddressEntry{addr, prefixLen, 4});
  AddAddressRoutes(*this, index, addr, prefixLen);
}

// Makes addr the only IPv4 address of the interface and turns DHCP off. The old entries must go
// before AddIPv4Address runs, or the new routes would be erased with them.
void HostState::SetIPv4Address(uint32_t index, const IpAddr& addr, int prefixLen) {
  auto* i = ByIndex(index);
  if (!i || !addr.Is4()) return;
  // Drop the old addresses and the routes the stack made for them.
  std::erase_if(routes, [&](const Route& r) {
    // Routes through a gateway, or with another protocol value, survive the change of address; a
    // default route is one of these.
    return r.ifIndex == index && r.dest.addr.Is4() && r.protocol == 2 && r.nextHop.IsUnspecified();
  });
  std::erase_if(i->addrs, [](const AddressEntry& a) { return a.addr.Is4(); });
  i->dhcp = false;
  AddIPv4Address(index, addr, prefixLen);
}

// Removes every route of this family on the interface, whatever its protocol or store, unlike the
// narrower cleanup in SetIPv4Address.
void HostState::RemoveRoutesOf(uint32_t index, uint16_t family) {
  std::erase_if(routes, [&](const Route& r) { return r.ifIndex == index && r.dest.addr.family == family; });
}

// Any family other than kAfInet6 is answered from the IPv4 settings.
uint32_t HostState::InterfaceMetric(const Interface& ifc, uint16_t family) const {
  const auto& f = family == kAfInet6 ? ifc.v6 : ifc.v4;
  return f.automaticMetric ? f.autoMetricValue : f.metric;
}

const Route* HostState::BestRoute(const IpAddr& dest) const {
  const Route* best = nullptr;
  uint64_t bestCost = 0;
  for (auto& r : routes) {
    if (r.store != "active" || !r.dest.Contains(dest)) continue;
    const Interface* i = ByIndex(r.ifIndex);
    // Routes of an interface that is down or no longer exists do not count; loopback counts
    // whatever its up flag says.
    if (!i || !(i->up || i->loopback)) continue;
    uint64_t cost = uint64_t(r.metric) + InterfaceMetric(*i, dest.family);
    if (!best || r.dest.len > best->dest.len || (r.dest.len == best->dest.len && cost < bestCost)) {
      best = &r;
      bestCost = cost;
    }
  }
  return best;
}

std::optional<IpAddr> HostState::SourceFor(const IpAddr& dest) const {
  const Route* r = BestRoute(dest);
  if (!r) return std::nullopt;
  const Interface* i = ByIndex(r->ifIndex);
  if (!i) return std::nullopt;
  for (auto& a : i->addrs)
    if (a.addr.family == dest.family && !(a.addr.Is4() && a.addr.b[0] == 169 && a.addr.b[1] == 254))
      return a.addr;
  return std::nullopt;
}

// Finds the first fault that applies to target and uses up one of its occurrences. A positive
// remaining is counted down and the fault is deleted at zero; a fault whose remaining is not
// positive is left alone and hits again each time.
std::optional<Fault> HostState::TakeFault(std::string_view target, bool command, bool resolution) {
  std::string t = Lower(target);
  for (size_t k = 0; k < faults.size(); ++k) {
    auto& f = faults[k];
    std::string ft = Lower(f.target);
    bool isCommandFault = f.kind == Fault::kExit || f.kind == Fault::kHang;
    bool hit = command ? (isCommandFault && !ft.empty() && t.compare(0, ft.size(), ft) == 0 &&
                          (t.size() == ft.size() || t[ft.size()] == ' '))
                       : ft == t && (resolution ? f.kind == Fault::kUnresolvable : f.kind == Fault::kCode);
    if (!hit) continue;
    // Copied first, since erasing the fault below would invalidate f. The copy still holds the
    // count from before this use.
    Fault out = f;
    if (f.remaining > 0 && --f.remaining == 0) faults.erase(faults.begin() + long(k));
    return out;
  }
  return std::nullopt;
}

// ---- default host ----------------------------------------------------------

uint32_t AddAdapter(HostState& s, std::string alias, std::string description, std::string componentId,
                    std::vector<uint8_t> mac, uint32_t autoMetric) {
  Interface i;
  // The index comes from s.nextIndex, so a caller that wants a particular number sets that counter
  // beforehand, as DefaultHostState does.
  i.index = s.nextIndex++;
  i.luid = MakeLuid(6, i.index);
  i.guid = NewGuidText();
  i.alias = std::move(alias);
  i.description = std::move(description);
  i.mac = std::move(mac);
  i.v4.metric = i.v4.autoMetricValue = autoMetric;
  i.v6.metric = i.v6.autoMetricValue = autoMetric;
  // Class subkeys are numbered 0000, 0001, ... in install order.
  auto subs = s.SubKeyNames(kAdapterClassKey);
  // Takes the highest four-digit subkey plus one, or 0 if there is none. Other names, such as
  // "Properties", are skipped; the length and digit test also keeps std::stoi from throwing.
  int n = 0;
  for (auto& k : subs)
    if (k.size() == 4 && std::all_of(k.begin(), k.end(), ::isdigit)) n = std::max(n, std::stoi(k) + 1);
  char num[8];
  std::snprintf(num, sizeof num, "%04d", n);
  auto& ck = s.EnsureKey(std::string(kAdapterClassKey) + "\\" + num);
  ck.values["ComponentId"] = RegValue{RegValue::kString, componentId, 0};
  // The GUID ties the records together: this value, the path of the connection key below and the
  // interface entry must all carry the same one.
  ck.values["NetCfgInstanceId"] = RegValue{RegValue::kString, i.guid, 0};
  ck.values["DriverDesc"] = RegValue{RegValue::kString, i.description, 0};
  auto& nk = s.EnsureKey(std::string(kNetworkConnectionsKey) + "\\" + i.guid + "\\Connection");
  nk.values["Name"] = RegValue{RegValue::kString, i.alias, 0};
  uint32_t idx = i.index;
  s.interfaces.push_back(std::move(i));
  return idx;
}

// Checks the address and gateway settings and returns either a consistent pair or an error naming
// the setting and its text. The prefix length is mandatory and limited to 1 to 30, which leaves at
// least two host addresses: one for this host and one for the gateway.
errs::Result<LanSetup> ParseLanSetup(std::string_view addrText, std::string_view gatewayText) {
  auto bad = [](std::string_view key, std::string_view v, const std::string& why) {
    return errs::Error("setting " + std::string(key) + "=\"" + std::string(v) + "\": " + why);
  };
  auto slash = addrText.find('/');
  auto pre = IpPrefix::Parse(addrText);
  if (slash == std::string_view::npos || !pre || !pre->addr.Is4())
    return bad(settings::kHostLanAddr, addrText, "not an IPv4 address with a prefix length (a.b.c.d/n)");
  // The address keeps its host bits; the prefix parser may have cleared them.
  auto a = IpAddr::Parse(addrText.substr(0, slash));
  if (!a) return bad(settings::kHostLanAddr, addrText, "not an IPv4 address");
  LanSetup l{*a, pre->len, {}};
  if (l.prefixLen < 1 || l.prefixLen > 30)
    return bad(settings::kHostLanAddr, addrText, "the prefix length must be 1 to 30");
  uint32_t hostMask = l.prefixLen == 32 ? 0 : (0xffffffffu >> l.prefixLen);
  uint32_t net = l.addr.V4Value() & ~hostMask, bcast = net | hostMask;
  // Accepts an address of the same subnet other than its network and broadcast address. The
  // gateway is held to the same test.
  auto usable = [&](const IpAddr& x) {
    uint32_t v = x.V4Value();
    return (v & ~hostMask) == net && v != net && v != bcast;
  };
  uint8_t first = l.addr.b[0];
  if (first == 0 || first == 127 || first >= 224 || !usable(l.addr))
    return bad(settings::kHostLanAddr, addrText, "not a usable host address");
  if (gatewayText.empty()) {
    uint32_t g = net + 1 == l.addr.V4Value() ? net + 2 : net + 1;
    l.gateway = IpAddr::V4(uint8_t(g >> 24), uint8_t(g >> 16), uint8_t(g >> 8), uint8_t(g));
    return l;
  }
  auto g = IpAddr::Parse(gatewayText);
  if (!g || !g->Is4()) return bad(settings::kHostLanGateway, gatewayText, "not an IPv4 address");
  if (!usable(*g) || *g == l.addr)
    return bad(settings::kHostLanGateway, gatewayText,
               "not another host address of " + l.addr.Masked(l.prefixLen).String() + "/" +
                   std::to_string(l.prefixLen));
  l.gateway = *g;
  return l;
}

// Parses the settings again on each call. Begin and Reset rely on this to fetch the error that
// DefaultHostState passes over.
errs::Result<LanSetup> LanSetupFromSettings() {
  return ParseLanSetup(settings::Get(settings::kHostLanAddr, "192.168.1.100/24"),
                       settings::Get(settings::kHostLanGateway, ""));
}

// Builds the starting state: loopback with index 1, an Ethernet adapter with 7 and a TAP adapter
// with 12; later adapters count from 20. Bad LAN settings do not fail here but give way to fixed
// addresses, so a caller that wants to report them must ask LanSetupFromSettings itself.
HostState DefaultHostState() {
  auto lanSet = LanSetupFromSettings();
  const LanSetup lan =
      lanSet.ok() ? lanSet.value() : LanSetup{IpAddr::V4(192, 168, 1, 100), 24, IpAddr::V4(192, 168, 1, 1)};
  HostState s;
  s.nextIndex = 1;
  s.EnsureKey(kAdapterClassKey);
  s.EnsureKey(std::string(kAdapterClassKey) + "\\Properties").denied = true;

  Interface lo;
  lo.index = 1;
  lo.luid = MakeLuid(24, 0);
  lo.guid = "{6A2A5B1E-0F6D-11EB-9B5E-806E6F6E6963}";
  lo.alias = std::string(kLoopbackAlias);
  lo.description = "Software Loopback Interface 1";
  lo.up = true;
  lo.loopback = true;
  lo.mtu = 4294967295u;
  lo.v4.metric = lo.v4.autoMetricValue = 75;
  lo.v6.metric = lo.v6.autoMetricValue = 75;
  lo.v4.dadTransmits = lo.v6.dadTransmits = 0;
  lo.addrs = {{*IpAddr::Parse("127.0.0.1"), 8, 4}, {*IpAddr::Parse("::1"), 128, 4}};
  lo.dnsRegister = false;
  s.interfaces.push_back(lo);
  AddAddressRoutes(s, 1, *IpAddr::Parse("127.0.0.1"), 8);
  s.nextIndex = 7;

  uint32_t eth = AddAdapter(s, "Ethernet", "Intel(R) Ethernet Connection (7) I219-V",
                            "pci\\ven_8086&dev_15bc", {0x00, 0x15, 0x5d, 0x01, 0x02, 0x03}, 25);
  s.nextIndex = 12;
  uint32_t tap = AddAdapter(s, "Local Area Connection", "TAP-Windows Adapter V9", "tap0901",
                            {0x00, 0xff, 0x3a, 0x7c, 0x51, 0x9e}, 35);
  s.nextIndex = 20;
  // Fixed GUIDs keep the default state comparable across resets.
  auto fix = [&](uint32_t idx, const char* g) {
    auto* i = s.ByIndex(idx);
    std::string old = i->guid;
    for (auto& k : s.registry) {
      auto it = k.values.find("NetCfgInstanceId");
      if (it != k.values.end() && it->second.str == old) it->second.str = g;
      // The position found in the lower-case text is used on the original path, which works as
      // long as lower-casing keeps the length.
      auto p = Lower(k.path).find(Lower(old));
      if (p != std::string::npos) k.path.replace(p, old.size(), g);
    }
    i->guid = g;
  };
  fix(eth, "{3F1D2A4C-8B7E-4E21-9C55-0A1B2C3D4E5F}");
  fix(tap, "{B1E2A3C4-D5F6-4A7B-8C9D-E0F1A2B3C4D5}");
  // The keys were inserted in the order of their random GUIDs. The new paths may sort differently,
  // and EnsureKey needs the order for its binary search.
  std::sort(s.registry.begin(), s.registry.end(),
            [](auto& a, auto& b) { return Lower(a.path) < Lower(b.path); });

  // Taken only after both adapters exist, since adding an interface can move the list and leave
  // the pointer dangling.
  auto* e = s.ByIndex(eth);
  e->up = true;
  e->dhcp = true;
  e->dnsServers = e->dhcpDnsServers = {lan.gateway.String()};
  // This is the link-local address that follows from the adapter's MAC 00-15-5d-01-02-03: bit 0x02
  // of the first byte is flipped and ff:fe goes in the middle, giving 0215:5dff:fe01:0203. Change
  // the MAC and this text and its /128 route below must change too.
  e->addrs.push_back({*IpAddr::Parse("fe80::215:5dff:fe01:203"), 64, 4});
  s.AddIPv4Address(eth, lan.addr, lan.prefixLen);
  auto* t = s.ByIndex(tap);
  t->dnsRegister = true;

  Route def;
  def.dest = *IpPrefix::Parse("0.0.0.0/0");
  def.nextHop = lan.gateway;
  def.ifIndex = eth;
  def.metric = 0;
  def.protocol = 3;
  def.origin = 2;
  s.routes.insert(s.routes.begin(), def);
  // IPv6 routes are listed by hand because AddAddressRoutes deals only with IPv4. They carry the
  // same metric, protocol and origin as the ones AddOnLink makes.
  auto v6 = [&](const char* p, uint32_t idx) {
    Route r;
    r.dest = *IpPrefix::Parse(p);
    r.nextHop = IpAddr::Any(kAfInet6);
    r.ifIndex = idx;
    r.metric = 256;
    r.protocol = 2;
    r.origin = 1;
    s.routes.push_back(r);
  };
  v6("::1/128", 1);
  v6("ff00::/8", 1);
  v6("fe80::/64", eth);
  v6("fe80::215:5dff:fe01:203/128", eth);
  v6("ff00::/8", eth);

  std::vector<uint8_t> gwMac = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
  // The gateway is entered both as a neighbor and as a link peer, with the same MAC in each.
  s.neighbors.push_back(Neighbor{eth, lan.gateway, gwMac, 5});
  s.linkPeers.push_back(LinkPeer{eth, lan.gateway, gwMac});

  for (auto [p, prec, label] :
       std::vector<std::tuple<const char*, uint32_t, uint32_t>>{{"::1/128", 50, 0},
                                                                {"::/0", 40, 1},
                                                                {"::ffff:0:0/96", 35, 4},
                                                                {"2002::/16", 30, 2},
                                                                {"2001::/32", 5, 5},
                                                                {"fc00::/7", 3, 13},
                                                                {"fec0::/10", 1, 11},
                                                                {"3ffe::/16", 1, 12},
                                                                {"::/96", 1, 3}})
    s.prefixPolicies.push_back(PrefixPolicy{*IpPrefix::Parse(p), prec, label});

  auto& tcpip = s.EnsureKey(kTcpipParametersKey);
  tcpip.values["IPEnableRouter"] = RegValue{RegValue::kDword, "", 0};
  tcpip.values["Hostname"] = RegValue{RegValue::kString, "DESKTOP-BRIMO", 0};
  return s;
}

// ---- description and diff ----------------------------------------------------

namespace {

// Canonical "key" -> "value" items; list items have their whole text as key.
std::vector<std::pair<std::string, std::string>> Items(const HostState& s) {
  // Diff and Describe see only what is listed here. A new field of HostState needs its own line,
  // or changes to it will not show.
  std::vector<std::pair<std::string, std::string>> out;
  auto kv = [&](std::string k, std::string v) { out.emplace_back(std::move(k), std::move(v)); };
  std::map<std::string, int> seen;
  // Identical entries are numbered from the second on, for instance a route followed by the same
  // text with " #2". This keeps the keys distinct, as Diff looks them up in a map.
  auto item = [&](std::string k) {
    int n = ++seen[k];
    if (n > 1) k += " #" + std::to_string(n);
    out.emplace_back(std::move(k), "");
  };
  auto b = [](bool v) { return std::string(v ? "true" : "false"); };
  for (auto& i : s.interfaces) {
    std::string p = "interface " + std::to_string(i.index) + " ";
    kv(p + "alias", i.alias);
    kv(p + "description", i.description);
    kv(p + "guid", i.guid);
    kv(p + "luid", std::to_string(i.luid));
    kv(p + "up", b(i.up));
    kv(p + "loopback", b(i.loopback));
    kv(p + "mac", MacText(i.mac));
    kv(p + "mtu", std::to_string(i.mtu));
    for (auto [f, fs] : {std::pair{"v4", &i.v4}, std::pair{"v6", &i.v6}}) {
      std::string q = p + f + ".";
      kv(q + "metric", std::to_string(fs->metric));
      kv(q + "automaticMetric", b(fs->automaticMetric));
      kv(q + "dadTransmits", std::to_string(fs->dadTransmits));
      kv(q + "sitePrefixLength", std::to_string(fs->sitePrefixLength));
    }
    std::string addrs;
    for (auto& a : i.addrs)
      addrs += (addrs.empty() ? "" : " ") + a.addr.String() + "/" + std::to_string(a.prefixLen) +
               (a.dadState == 4 ? "" : "(dad " + std::to_string(a.dadState) + ")");
    kv(p + "addresses", addrs);
    kv(p + "dhcp", b(i.dhcp));
    std::string dns;
    for (auto& d : i.dnsServers) dns += (dns.empty() ? "" : " ") + d;
    kv(p + "dns", dns + " (" + i.dnsSource + ")");
    kv(p + "dnsRegister", b(i.dnsRegister));
  }
  for (auto& r : s.routes)
    item("route " + r.dest.String() + " via " + r.nextHop.String() + " if " + std::to_string(r.ifIndex) +
         " metric " + std::to_string(r.metric) + " proto " + std::to_string(r.protocol) + " origin " +
         std::to_string(r.origin) + (r.store == "active" ? "" : " store " + r.store));
  for (auto& n : s.neighbors)
    item("neighbor " + n.addr.String() + " if " + std::to_string(n.ifIndex) + " mac " + MacText(n.mac) +
         " state " + std::to_string(n.state));
  for (auto& l : s.linkPeers)
    item("link-peer " + l.addr.String() + " if " + std::to_string(l.ifIndex) + " mac " + MacText(l.mac));
  for (auto& f : s.firewallRules)
    item("firewall rule name=" + f.name + " dir=" + f.dir + " action=" + f.action +
         " remoteip=" + f.remoteIp);
  for (auto& p : s.prefixPolicies)
    item("prefix-policy " + p.prefix.String() + " precedence " + std::to_string(p.precedence) + " label " +
         std::to_string(p.label));
  kv("teredo", s.teredo);
  kv("6to4", s.sixToFour);
  kv("isatap", s.isatap);
  kv("privacy", s.privacy);
  for (auto& k : s.registry) {
    if (k.denied) kv("registry " + k.path + " (access denied)", "");
    // A key without values still gets a line, so that creating or deleting an empty key is visible
    // in Diff.
    if (k.values.empty() && !k.denied) kv("registry " + k.path, "");
    for (auto& [n, v] : k.values) {
      std::string text = v.str;
      if (v.type == RegValue::kDword) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "%x", v.dword);
        text = std::string("0x") + buf;
      }
      kv("registry " + k.path + " " + n, text);
    }
  }
  kv("nat available", b(s.nat.available));
  kv("nat installed", b(s.nat.installed));
  for (auto& [n, m] : s.nat.interfaces) kv("nat interface " + n, m);
  kv("dns flushes", std::to_string(s.dnsFlushCount));
  for (auto& f : s.faults) {
    // Indexed by the numeric value of the kind, so the texts must stay in the order of the enum.
    static const char* kinds[] = {"code", "exit", "hang", "unresolvable"};
    item("fault " + f.target + " " + kinds[f.kind] +
         (f.kind == Fault::kCode ? " " + std::to_string(f.code) : "") +
         (f.kind == Fault::kExit ? " " + std::to_string(f.exitCode) + " output=" + f.output : "") +
         (f.remaining >= 0 ? " times " + std::to_string(f.remaining) : ""));
  }
  return out;
}

}  // namespace

// Reports removed ("-") and changed ("~") items in the order of before, then new ones ("+") in the
// order of after. Only fields with a fixed key can show as changed, such as "~ interface 7 up:
// true -> false". A route with a new metric has a new key and shows as one removal and one
// addition.
std::vector<std::string> Diff(const HostState& before, const HostState& after) {
  auto a = Items(before), b = Items(after);
  // The maps serve for lookup only; the vectors are kept because they hold the order of the
  // report.
  std::map<std::string, std::string> ma(a.begin(), a.end()), mb(b.begin(), b.end());
  std::vector<std::string> out;
  auto show = [](const std::string& k, const std::string& v) { return v.empty() ? k : k + " = " + v; };
  for (auto& [k, v] : a) {
    auto it = mb.find(k);
    if (it == mb.end())
      out.push_back("- " + show(k, v));
    else if (it->second != v)
      out.push_back("~ " + k + ": " + v + " -> " + it->second);
  }
  for (auto& [k, v] : b)
    if (!ma.count(k)) out.push_back("+ " + show(k, v));
  return out;
}

std::string Describe(const HostState& s) {
  std::string out;
  for (auto& [k, v] : Items(s)) out += (v.empty() ? k : k + " = " + v) + "\n";
  return out;
}

// ---- the state file ----------------------------------------------------------

Host& Host::Get() {
  // Created on first use, which the language makes thread-safe, and never deleted, so it can still
  // be used while other static objects are being destroyed.
  static Host* h = [] {
    std::string def = settings::ProgramDir();
    if (!def.empty() && def.back() != '/') def += "/";
    return new Host(settings::Get(settings::kHostStateFile, def + "winhost-state.json"));
  }();
  return *h;
}

Host::Host(std::string statePath) : path_(std::move(statePath)) {}

// Opens a section on the state and may be nested within one thread. Each call locks mu_, but only
// the outermost takes the file lock and checks for a newer file. Each Begin needs its own End on
// the same thread.
void Host::Begin() {
  mu_.lock();
  if (depth_++ > 0) return;
  // The lock lives in a file of its own because Commit replaces the state file by renaming. A lock
  // on the state file would stay with the old one, and two processes could each hold a lock.
  lockFd_ = ::open((path_ + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lockFd_ >= 0)
    while (::flock(lockFd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) {
    // A stamp size of -1 marks a state that does not come from a file. Such a state is kept while
    // there is still no file; if a file was loaded before and is now gone, the host starts afresh.
    // Nothing is written here.
    if (!loaded_ || stamp_.size != -1) {
      state_ = DefaultHostState();
      if (auto lan = LanSetupFromSettings(); !lan.ok()) lastError_ = lan.error();
      loaded_ = true;
      stamp_ = Stamp{};
    }
    return;
  }
  Stamp now{int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec, int64_t(st.st_size),
            uint64_t(st.st_ino)};
  // An unchanged file is not parsed again. The inode is compared as well because a renamed-in file
  // normally has a new one, which reveals a write of equal size within the same clock tick.
  if (loaded_ && now.mtimeNs == stamp_.mtimeNs && now.size == stamp_.size && now.ino == stamp_.ino) return;
  std::ifstream in(path_, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  auto r = FromJson(ss.str());
  if (r.ok()) {
    state_ = std::move(r.value());
    stamp_ = now;
  } else {
    // Keep the unreadable file for inspection and carry on with a fresh host.
    std::string aside = path_ + ".bad";
    // The name is fixed, so a later unreadable file replaces the one kept before.
    std::rename(path_.c_str(), aside.c_str());
    lastError_ =
        errs::Error("host state file " + path_ + " unreadable (kept as " + aside + "): " + r.error().Text());
    state_ = DefaultHostState();
    stamp_ = Stamp{};
  }
  loaded_ = true;
}

// Must run between Begin and End, while the locks are held. If writing fails, the error is kept
// for LastError and the stamp stays as it was.
void Host::Commit(bool changed) {
  if (!changed) return;
  // Renamed into place, not synced: the host must outlive the core, not a
  // power cut, and route lists of thousands of entries are written one
  // change at a time.
  if (base::AtomicWriteFile(path_, ToJson(state_), base::Durability::kRenamed)) {
    lastError_ = errs::Error("host state file " + path_ + ": write failed");
    return;
  }
  struct stat st {};
  // Records the stamp of the file just written, so that the next Begin does not parse our own
  // output again.
  if (::stat(path_.c_str(), &st) == 0)
    stamp_ = Stamp{int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec, int64_t(st.st_size),
                   uint64_t(st.st_ino)};
}

// Undoes one Begin. The file lock goes with the outermost level, and mu_ is released last because
// it guards depth_ and lockFd_.
void Host::End() {
  if (--depth_ == 0 && lockFd_ >= 0) {
    ::flock(lockFd_, LOCK_UN);
    ::close(lockFd_);
    lockFd_ = -1;
  }
  mu_.unlock();
}

// Holds the section open for the lifetime of the object, so that many changes can end in a single
// write. Batches may nest; the counter is touched only after Begin has locked mu_.
HostBatch::HostBatch(Host& h) : h_(h) {
  h_.Begin();
  ++h_.batch_;
}

// The last batch to end writes the state once if something marked it dirty. This must come before
// End, which gives up the locks.
HostBatch::~HostBatch() {
  if (--h_.batch_ == 0 && h_.batchDirty_) {
    h_.batchDirty_ = false;
    h_.Commit(true);
  }
  h_.End();
}

HostState Host::Snapshot() {
  return Read([](const HostState& s) { return s; });
}

void Host::Replace(const HostState& s) {
  HostTxn txn(*this);
  state_ = s;
  Commit(true);
}

// The LAN settings are checked again after the replacement because DefaultHostState falls back
// silently. Coming last, their error takes the place of one from the write.
void Host::Reset() {
  HostTxn txn(*this);
  Replace(DefaultHostState());
  if (auto lan = LanSetupFromSettings(); !lan.ok()) lastError_ = lan.error();
}

// Takes only the mutex, not the file lock, and returns a copy, so asking for the error does not
// reload the state.
errs::Error Host::LastError() {
  std::lock_guard<std::recursive_mutex> l(mu_);
  return lastError_;
}

}  // namespace platform
