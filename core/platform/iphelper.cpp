/*
 * Simulates the Windows IP Helper calls, plus a few network lookups built on them, against the
 * shared host model instead of the real system. A call checks its pointers, enters one
 * Host::Modify transaction, lets an injected fault answer first, then validates the row, finds the
 * interface and reads or edits the model. Even plain lookups use Modify, because taking a fault
 * counts it down in the saved state. Modify keeps whatever its callback changed, whatever code is
 * returned, so the setters here finish validating before they write. Rows and model entries are
 * translated by a small set of helpers, which keeps keys and address forms the same across calls.
 */
#include "platform/iphelper.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <set>

#include "platform/host.h"

namespace platform {

namespace {

// Tables handed out and not yet freed. It is atomic because FreeMibTable changes it without
// holding the host's lock.
std::atomic<int> gLiveTables{0};

// A non-zero LUID wins and the index is then ignored, even if the two name different interfaces;
// the index counts only when the LUID is 0. The result points into the state, so it is valid only
// inside the current transaction.
Interface* Find(HostState& s, const NetLuid& luid, uint32_t index) {
  return luid.value ? s.ByLuid(luid.value) : s.ByIndex(index);
}

bool Fam(uint16_t f) { return f == kAfInet || f == kAfInet6; }

// A call's injected code, if any (counted down in the state).
std::optional<uint32_t> Injected(HostState& s, std::string_view fn) {
  // The name must match the fault's target exactly, since command is false. Callers run this after
  // their null checks but before the other checks, so a call with a null pointer uses up no fault,
  // while one with a bad family does.
  if (auto f = s.TakeFault(fn, false)) return f->code;
  return std::nullopt;
}

MibIpForwardRow2 RowOf(const HostState& s, const Route& r) {
  MibIpForwardRow2 row;
  // Starting from the initialised row gives the fields the model does not store, such as the
  // lifetimes, their usual values.
  InitializeIpForwardEntry(&row);
  row.interfaceIndex = r.ifIndex;
  // A route may name an interface that is no longer in the model; its row then keeps the index and
  // the LUID stays at its initial value.
  if (auto* i = s.ByIndex(r.ifIndex)) row.interfaceLuid.value = i->luid;
  row.destinationPrefix.prefix = ToSockaddr(r.dest.addr);
  row.destinationPrefix.prefixLength = uint8_t(r.dest.len);
  row.nextHop = ToSockaddr(r.nextHop);
  row.metric = r.metric;
  row.protocol = r.protocol;
  row.origin = r.origin;
  row.loopback = r.dest.addr.Is4() && r.dest.addr.b[0] == 127;
  return row;
}

// Route key of a row: interface, destination, next hop (as Windows keys them).
std::optional<std::tuple<uint32_t, IpPrefix, IpAddr>> KeyOf(HostState& s, const MibIpForwardRow2& row) {
  // The key carries the index found in the model, not the one in the row, so a row filled in with
  // only a LUID still matches stored routes.
  Interface* i = Find(s, row.interfaceLuid, row.interfaceIndex);
  if (!i) return std::nullopt;
  IpAddr d = FromSockaddr(row.destinationPrefix.prefix);
  IpAddr nh = FromSockaddr(row.nextHop);
  // An unset next hop comes back from FromSockaddr with family 0. It is turned into the all-zero
  // address of the destination's family, the form in which the model stores on-link routes, so
  // that both spellings give the same key.
  if (nh.family == 0) nh = IpAddr::Any(d.family);
  return std::make_tuple(i->index, IpPrefix{d, row.destinationPrefix.prefixLength}, nh);
}

}  // namespace

// Gives fixed English texts in place of the system's message lookup, so results do not depend on
// the machine or its language. Codes not listed get a numbered text, for example 1234 gives
// "Winapi error #1234".
std::string ErrorText(uint32_t code) {
  switch (code) {
    case 0: return "The operation completed successfully.";
    case 2: return "The system cannot find the file specified.";
    case 5: return "Access is denied.";
    case 13: return "The data is invalid.";
    case 50: return "The request is not supported.";
    case 67: return "The network name cannot be found.";
    case 87: return "The parameter is incorrect.";
    case 1168: return "Element not found.";
    case 1231:
      return "The network location cannot be reached. For information about network troubleshooting, see Windows Help.";
    case 1460: return "This operation returned because the timeout period expired.";
    case 5010: return "The object already exists.";
    default: {
      char b[64];
      std::snprintf(b, sizeof b, "Winapi error #%u", code);
      return b;
    }
  }
}

// Code 0 becomes the empty error, not an error carrying the success text.
errs::Error CodeError(uint32_t code) { return code == 0 ? errs::Error() : errs::Error(ErrorText(code)); }

std::string GuidText(const Guid& g) {
  // The text takes 38 characters plus the terminating zero. Bytes are printed in array order with
  // no swapping, which ParseGuid relies on to read them back unchanged.
  char b[40];
  const auto& x = g.b;
  std::snprintf(b, sizeof b, "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}", x[0],
                x[1], x[2], x[3], x[4], x[5], x[6], x[7], x[8], x[9], x[10], x[11], x[12], x[13], x[14],
                x[15]);
  return b;
}

bool ParseGuid(std::string_view t, Guid* out) {
  // Braces are optional: 38 characters with both braces are cut to the inner 36, and any other
  // length fails below.
  if (t.size() == 38 && t.front() == '{' && t.back() == '}') t = t.substr(1, 36);
  if (t.size() != 36) return false;
  Guid g;
  int n = 0;
  for (size_t i = 0; i < t.size();) {
    // The groups between dashes have 8, 4, 4, 4 and 12 digits. All are even, so a digit pair never
    // spans a dash position and t[i + 1] stays inside the 36 characters.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (t[i] != '-') return false;
      ++i;
      continue;
    }
    auto hex = [](char c) {
      return c >= '0' && c <= '9'   ? c - '0'
             : c >= 'a' && c <= 'f' ? c - 'a' + 10
             : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                    : -1;
    };
    int h = hex(t[i]), l = hex(t[i + 1]);
    // The caller's Guid is untouched on failure, because digits are collected in a local copy that
    // is assigned only after the whole text has parsed.
    if (h < 0 || l < 0) return false;
    g.b[n++] = uint8_t(h * 16 + l);
    i += 2;
  }
  *out = g;
  return n == 16;
}

SockaddrInet ToSockaddr(const IpAddr& a) {
  SockaddrInet s;
  // The family is copied as it is, and only the array belonging to that family is filled in. An
  // address of neither family therefore yields a socket address with no address bytes set.
  s.family = a.family;
  if (a.Is4()) std::copy_n(a.b.begin(), 4, s.v4.begin());
  if (a.Is6()) s.v6 = a.b;
  return s;
}

IpAddr FromSockaddr(const SockaddrInet& s) {
  IpAddr a;
  // An unknown family becomes 0, which KeyOf reads as "no next hop given".
  a.family = Fam(s.family) ? s.family : 0;
  if (s.family == kAfInet) std::copy_n(s.v4.begin(), 4, a.b.begin());
  if (s.family == kAfInet6) a.b = s.v6;
  return a;
}

errs::Error FindProc(std::string_view library, std::string_view name) {
  // The transparent comparator lets count() take the string_view directly. Procedure names are
  // matched with exact case, while library names ignore case.
  static const std::set<std::string, std::less<>> kIphlpapi = {"GetIpInterfaceEntry",
                                                               "SetIpInterfaceEntry",
                                                               "ConvertInterfaceIndexToLuid",
                                                               "ConvertInterfaceLuidToGuid",
                                                               "SetInterfaceDnsSettings",
                                                               "GetIpForwardTable2",
                                                               "FreeMibTable",
                                                               "GetBestRoute2",
                                                               "ResolveIpNetEntry2",
                                                               "CreateIpNetEntry2",
                                                               "SetIpNetEntry2",
                                                               "GetIpNetEntry2",
                                                               "DeleteIpNetEntry2",
                                                               "InitializeIpForwardEntry",
                                                               "CreateIpForwardEntry2",
                                                               "DeleteIpForwardEntry2",
                                                               "GetIpForwardEntry2",
                                                               "GetUnicastIpAddressEntry"};
  static const std::set<std::string, std::less<>> kKernel32 = {
      "CreateEventW",    "ResetEvent", "WaitForSingleObject", "CloseHandle",         "CreateFileW",
      "DeviceIoControl", "ReadFile",   "WriteFile",           "GetOverlappedResult", "CancelIoEx"};
  std::string lib(library);
  // The cast matters because std::tolower has undefined behaviour for negative char values.
  for (auto& c : lib) c = char(std::tolower(static_cast<unsigned char>(c)));
  const auto* known = lib == "iphlpapi.dll" ? &kIphlpapi : lib == "kernel32.dll" ? &kKernel32 : nullptr;
  bool missing = !known || !known->count(name);
  // Only a procedure that would otherwise be found asks for a resolution fault, so looking up an
  // unknown name does not count one down.
  if (!missing)
    missing = Host::Get().Modify([&](HostState& s) { return s.TakeFault(name, false, true).has_value(); });
  if (!missing) return {};
  // An unknown library and a missing procedure give different texts; an injected fault always
  // reports a missing procedure.
  if (!known)
    return errs::Error("Failed to load " + std::string(library) +
                       ": The specified module could not be found.");
  return errs::Error("Failed to find " + std::string(name) + " procedure in " + std::string(library) +
                     ": The specified procedure could not be found.");
}

uint32_t GetIpInterfaceEntry(MibIpInterfaceRow* row) {
  if (!row) return kErrorInvalidParameter;
  return Host::Get().Modify([&](HostState& s) -> uint32_t {
    if (auto c = Injected(s, "GetIpInterfaceEntry")) return *c;
    if (!Fam(row->family)) return kErrorInvalidParameter;
    // The row is both key and result: the caller sets the family and a LUID or index, and the
    // remaining fields are filled in once the interface is found.
    Interface* i = Find(s, row->interfaceLuid, row->interfaceIndex);
    if (!i) return kErrorNotFound;
    const auto& f = row->family == kAfInet ? i->v4 : i->v6;
    row->interfaceLuid.value = i->luid;
    row->interfaceIndex = i->index;
    row->useAutomaticMetric = f.automaticMetric;
    // This is the effective metric. With automatic on, a stored metric of 25 and an automatic
    // value of 20, the row shows 20.
    row->metric = s.InterfaceMetric(*i, row->family);
    row->dadTransmits = f.dadTransmits;
    row->sitePrefixLength = f.sitePrefixLength;
    row->nlMtu = i->mtu;
    // Loopback counts as connected even when its up flag is false.
    row->connected = i->up || i->loopback;
    return kNoError;
  });
}

uint32_t SetIpInterfaceEntry(MibIpInterfaceRow* row) {
  if (!row) return kErrorInvalidParameter;
  return Host::Get().Modify([&](HostState& s) -> uint32_t {
    if (auto c = Injected(s, "SetIpInterfaceEntry")) return *c;
    if (!Fam(row->family)) return kErrorInvalidParameter;
    Interface* i = Find(s, row->interfaceLuid, row->interfaceIndex);
    if (!i) return kErrorNotFound;
    // IPv4 rows must carry a site prefix length of 0, as on Windows.
    if (row->family == kAfInet && row->sitePrefixLength != 0) return kErrorInvalidParameter;
    auto& f = row->family == kAfInet ? i->v4 : i->v6;
    f.automaticMetric = row->useAutomaticMetric;
    // With automatic on, the row's metric is ignored. A caller that reads a row, changes another
    // field and writes it back thus does not overwrite the stored manual metric with the resolved
    // automatic one.
    if (!row->useAutomaticMetric) f.metric = row->metric;
    f.dadTransmits = row->dadTransmits;
    f.sitePrefixLength = row->sitePrefixLength;
    return kNoError;
  });
}

uint32_t ConvertInterfaceIndexToLuid(uint32_t index, NetLuid* luid) {
  if (!luid) return kErrorInvalidParameter;
  return Host::Get().Modify([&](HostState& s) -> uint32_t {
    if (auto c = Injected(s, "ConvertInterfaceIndexToLuid")) return *c;
    Interface* i = s.ByIndex(index);
    // An unknown interface gives "file not found" (2) in the conversion, DNS and route calls, but
    // "element not found" (1168) in the interface, neighbour and address calls. Callers that test
    // for a code depend on the difference.
    if (!i) return kErrorFileNotFound;
    luid->value = i->luid;
    return kNoError;
  });
}

uint32_t ConvertInterfaceLuidToGuid(const NetLuid* luid, Guid* guid) {
  if (!luid || !guid) return kErrorInvalidParameter;
  return Host::Get().Modify([&](HostState& s) -> uint32_t {
    if (auto c = Injected(s, "ConvertInterfaceLuidToGuid")) return *c;
    Interface* i = s.ByLuid(luid->value);
    if (!i) return kErrorFileNotFound;
    // ParseGuid writes the output only on success, so a malformed GUID in the state file leaves
    // the caller's value alone.
    return ParseGuid(i->guid, guid) ? kNoError : kErrorInvalidParameter;
  });
}

uint32_t SetInterfaceDnsSettings(const Guid& guid, const DnsInterfaceSettings* st) {
  if (!st) return kErrorInvalidParameter;
  return Host::Get().Modify([&](HostState& s) -> uint32_t {
    if (auto c = Injected(s, "SetInterfaceDnsSettings")) return *c;
    if (st->version < 1 || st->version > 3) return kErrorInvalidParameter;
    // The GUID is looked up by its braced text, the form the model stores; that comparison ignores
    // case.
    Interface* i = s.ByGuid(GuidText(guid));
    if (!i) return kErrorFileNotFound;
    // Only settings whose flag is set are applied; the others keep their present value.
    if (st->flags & kDnsSettingNameServer) {
      std::vector<std::string> servers;
      std::string cur;
      for (char c : st->nameServer + ",") {
        if (c == ',' || c == ' ') {
          if (!cur.empty()) {
            // Returning here leaves the interface as it was, since servers are gathered in a local
            // list and the registration flags are handled later.
            if (!IpAddr::Parse(cur)) return kErrorInvalidParameter;
            servers.push_back(cur);
          }
          cur.clear();
        } else {
          cur += c;
        }
      }
      // An empty list, or one of separators only, means "go back to DHCP": the servers DHCP handed
      // out come into use again.
      if (servers.empty()) {
        i->dnsSource = "dhcp";
        i->dnsServers = i->dhcpDnsServers;
      } else {
        i->dnsSource = "static";
        i->dnsServers = servers;
      }
    }
    if (st->flags & kDnsSettingRegistrationEnabled) i->dnsRegister = st->registrationEnabled != 0;
    if (st->flags & kDnsSettingRegisterAdapterName) i->dnsRegisterAdapterName = st->registerAdapterName != 0;
    return kNoError;
  });
}

uint32_t GetIpForwardTable2(uint16_t family, MibIpForwardTable2** table) {
  if (!table) return kErrorInvalidParameter;
  *table = nullptr;
  return Host::Get().Modify([&](HostState& s) -> uint32_t {
    if (auto c = Injected(s, "GetIpForwardTable2")) return *c;
    if (family != 0 && !Fam(family)) return kErrorInvalidParameter;
    // The caller owns the table and must give it back to FreeMibTable. It is a copy, so later
    // route changes do not show in it. Family 0 asks for both families.
    auto* t = new MibIpForwardTable2;
    for (auto& r : s.routes)
      if (r.store == "active" && (family == 0 || r.dest.addr.family == family))
        t->table.push_back(RowOf(s, r));
    // Set after the loop so that it equals the number of rows that passed the filter.
    t->numEntries = uint32_t(t->table.size());
    ++gLiveTables;
    *table = t;
    return kNoError;
  });
}

void FreeMibTable(void* table) {
  if (!table) return;
  // The pointer must come from GetIpForwardTable2 and be freed once, as the cast cannot check its
  // type. Null is ignored and leaves the count alone.
  delete static_cast<MibIpForwardTable2*>(table);
  --gLiveTables;
}

int LiveMibTables() { return gLiveTables.load(); }

uint32_t GetBestRoute2(const NetLuid* luid, uint32_t index, const SockaddrInet* source,
                       const SockaddrInet* destination, uint32_t, MibIpForwardRow2* best,
                       SockaddrInet* bestSource) {
  if (!destination || !best || !bestSource) return kErrorInvalidParameter;
  return Host::Get().Modify([&](HostState& s) -> uint32_t {
    if (auto c = Injected(s, "GetBestRoute2")) return *c;
    if (!Fam(destination->family)) return kErrorInvalidParameter;
    IpAddr dst = FromSockaddr(*destination);
    uint32_t only = 0;
    // A LUID or index limits the choice to that interface's routes; with neither, all routes
    // compete.
    if ((luid && luid->value) || index) {
      Interface* i = Find(s, luid ? *luid : NetLuid{}, index);
      if (!i) return kErrorNotFound;
      only = i->index;
    }
    (void)source;
    const Route* r = nullptr;
    if (only) {
      // The limited search runs the normal route choice on a scratch state. It needs the
      // interfaces too, as the choice depends on their connected state and metric, and it keeps
      // the routes in table order so ties fall the same way.
      HostState sub;
      sub.interfaces = s.interfaces;
      for (auto& x : s.routes)
        if (x.ifIndex == only) sub.routes.push_back(x);
      const Route* br = sub.BestRoute(dst);
      if (br)
        for (auto& x : s.routes)
          if (x == *br) {
            r = &x;
            break;
          }
    } else {
      r = s.BestRoute(dst);
    }
    if (!r) return kErrorNetworkUnreachable;
    *best = RowOf(s, *r);
    const Interface* i = s.ByIndex(r->ifIndex);
    // The source is the interface's first address in the destination's family, or the all-zero
    // address if it has none; that is not treated as a failure.
    IpAddr src = IpAddr::Any(dst.family);
    if (i)
      for (auto& a : i->addrs)
        if (a.addr.family == dst.family) {
          src = a.addr;
          break;
        }
    *bestSource = ToSockaddr(src);
    return kNoError;
  });
}

namespace {

Neighbor* FindNeighbor(HostState& s, uint32_t idx, const IpAddr& a) {
  for (auto& n : s.neighbors)
    if (n.ifIndex == idx && n.addr == a) return &n;
  return nullptr;
}

// Copies a neighbour entry into the caller's row.
void FillNeighborRow(MibIpNetRow2* row, const Interface& i, const Neighbor& n) {
  row->interfaceIndex = i.index;
  row->interfaceLuid.value = i.luid;
  // Clearing first removes bytes left over from a longer address. Lengths are capped at 32 bytes,
  // and the row's own IP address is left as the caller gave it.
  row->physicalAddress = {};
  std::copy_n(n.mac.begin(), std::min<size_t>(n.mac.size(), 32), row->physicalAddress.begin());
  row->physicalAddressLength = uint32_t(std::min<size_t>(n.mac.size(), 32));
  row->state = n.state;
}

}  // namespace

uint32_t ResolveIpNetEntry2(MibIpNetRow2* row, const SockaddrInet*) {
  if (!row) return kErrorInvalidParameter;
  return Host::Get().Modify([&](HostState& s) -> uint32_t {
    if (auto c = Injected(s, "ResolveIpNetEntry2")) return *c;
    if (!Fam(row->address.family)) return kErrorInvalidParameter;
    Interface* i = Find(s, row->interfaceLuid, row->interfaceIndex);
    if (!i) return kErrorNotFound;
    IpAddr a = FromSockaddr(row->address);
    // A configured link peer takes precedence over the TAP answer below.
    const LinkPeer* peer = nullptr;
    for (auto& p : s.linkPeers)
      if (p.ifIndex == i->index && p.addr == a) peer = &p;
    std::vector<uint8_t> mac;
    if (peer) mac = peer->mac;
    // A TAP-Windows adapter in TUN mode answers address resolution for every
    // other address of its own subnet, with the driver's fixed peer MAC.
    if (!peer && i->description.find("TAP-Windows") != std::string::npos && a.Is4())
      for (auto& e : i->addrs)
        if (e.addr.Is4() && !(e.addr == a) && a.InPrefix(e.addr.Masked(e.prefixLen), e.prefixLen)) {
          mac = {0x00, 0xff, 0x8a, 0x54, 0x41, 0x50};
          break;
        }
    // No answer and no media both end as "network name cannot be found" (67), before the neighbour
    // table is touched.
    if (mac.empty() || !i->up) return kErrorBadNetName;
    Neighbor* n = FindNeighbor(s, i->index, a);
    if (!n) {
      s.neighbors.push_back(Neighbor{i->index, a, mac, 5});
      // The pointer is taken after push_back, which may move the vector's elements.
      n = &s.neighbors.back();
    } else if (n->state != 6) {
      n->mac = mac;
      n->state = 5;
    }
    FillNeighborRow(row, *i, *n);
    return kNoError;
  });
}

uint32_t CreateIpNetEntry2(const MibIpNetRow2* row) {
  if (!row) return kErrorInvalidParameter;
  return Host::Get().Modify([&](HostState& s) -> uint32_t {
    if (auto c = Injected(s, "CreateIpNetEntry2")) return *c;
    // The length is checked before the copy below, which uses it as the end of the range to read.
    if (!Fam(row->address.family) || row->physicalAddressLength > 32) return kErrorInvalidParameter;
    Interface* i = Find(s, row->interfaceLuid, row->interfaceIndex);
    if (!i) return kErrorNotFound;
    IpAddr a = FromSockaddr(row->address);
    if (FindNeighbor(s, i->index, a)) return kErrorObjectAlreadyExists;
    std::vector<uint8_t> mac(row->physicalAddress.begin(),
                             row->physicalAddress.begin() + row->physicalAddressLength);
    s.neighbors.push_back(Neighbor{i->index, a, mac, 6});  // a created entry is permanent
    return kNoError;
  });
}

uint32_t SetIpNetEntry2(MibIpNetRow2* row) {
  if (!row) return kErrorInvalidParameter;
  return Host::Get().Modify([&](HostState& s) -> uint32_t {
    if (auto c = Injected(s, "SetIpNetEntry2")) return *c;
    if (!Fam(row->address.family) || row->physicalAddressLength > 32) return kErrorInvalidParameter;
    Interface* i = Find(s, row->interfaceLuid, row->interfaceIndex);
    if (!i) return kErrorNotFound;
    Neighbor* n = FindNeighbor(s, i->index, FromSockaddr(row->address));
    // Unlike CreateIpNetEntry2, this call does not add a missing entry. An existing one becomes
    // permanent, even if it was learned by resolution.
    if (!n) return kErrorNotFound;
    n->mac.assign(row->physicalAddress.begin(), row->physicalAddress.begin() + row->physicalAddressLength);
    n->state = 6;
    return kNoError;
  });
}

uint32_t GetIpNetEntry2(MibIpNetRow2* row) {
  if (!row) return kErrorInvalidParameter;
  return Host::Get().Modify([&](HostState& s) -> uint32_t {
    if (auto c = Injected(s, "GetIpNetEntry2")) return *c;
    if (!Fam(row->address.family)) return kErrorInvalidParameter;
    Interface* i = Find(s, row->interfaceLuid, row->interfaceIndex);
    if (!i) return kErrorNotFound;
    Neighbor* n = FindNeighbor(s, i->index, FromSockaddr(row->address));
    if (!n) return kErrorNotFound;
    FillNeighborRow(row, *i, *n);
    return kNoError;
  });
}

uint32_t DeleteIpNetEntry2(const MibIpNetRow2* row) {
  if (!row) return kErrorInvalidParameter;
  return Host::Get().Modify([&](HostState& s) -> uint32_t {
    if (auto c = Injected(s, "DeleteIpNetEntry2")) return *c;
    if (!Fam(row->address.family)) return kErrorInvalidParameter;
    Interface* i = Find(s, row->interfaceLuid, row->interfaceIndex);
    if (!i) return kErrorNotFound;
    IpAddr a = FromSockaddr(row->address);
    auto n =
        std::erase_if(s.neighbors, [&](const Neighbor& x) { return x.ifIndex == i->index && x.addr == a; });
    // The erase count decides the result, so deleting an entry twice gives "not found" the second
    // time.
    return n ? kNoError : kErrorNotFound;
  });
}

void InitializeIpForwardEntry(MibIpForwardRow2* row) {
  if (!row) return;
  *row = MibIpForwardRow2{};
  // All bits set stands for an infinite lifetime.
  row->validLifetime = 0xFFFFFFFFu;
  row->preferredLifetime = 0xFFFFFFFFu;
  row->loopback = true;
  row->autoconfigureAddress = true;
  row->immortal = true;
  row->protocol = 3;
  row->metric = 0;
}

uint32_t CreateIpForwardEntry2(const MibIpForwardRow2* row) {
  if (!row) return kErrorInvalidParameter;
  return Host::Get().Modify([&](HostState& s) -> uint32_t {
    if (auto c = Injected(s, "CreateIpForwardEntry2")) return *c;
    uint16_t fam = row->destinationPrefix.prefix.family;
    if (!Fam(fam)) return kErrorInvalidParameter;
    if (row->nextHop.family != 0 && row->nextHop.family != fam) return kErrorInvalidParameter;
    IpAddr d = FromSockaddr(row->destinationPrefix.prefix);
    int len = row->destinationPrefix.prefixLength;
    if (len > d.Bits() || !(d.Masked(len) == d)) return kErrorInvalidParameter;  // host bits set
    auto key = KeyOf(s, *row);
    if (!key) return kErrorFileNotFound;
    auto [idx, dest, nh] = *key;
    for (auto& r : s.routes)
      if (r.ifIndex == idx && r.dest == dest && r.nextHop == nh) return kErrorObjectAlreadyExists;
    Route r;
    r.dest = dest;
    r.nextHop = nh;
    r.ifIndex = idx;
    r.metric = row->metric;
    r.protocol = row->protocol;
    r.origin = row->origin;
    // The store field is left at its default, so the new route is an active one, and going at the
    // end it loses ties to earlier routes.
    s.routes.push_back(r);
    return kNoError;
  });
}

uint32_t DeleteIpForwardEntry2(const MibIpForwardRow2* row) {
  if (!row) return kErrorInvalidParameter;
  return Host::Get().Modify([&](HostState& s) -> uint32_t {
    if (auto c = Injected(s, "DeleteIpForwardEntry2")) return *c;
    if (!Fam(row->destinationPrefix.prefix.family)) return kErrorInvalidParameter;
    auto key = KeyOf(s, *row);
    if (!key) return kErrorFileNotFound;
    auto [idx, dest, nh] = *key;
    auto n = std::erase_if(s.routes, [&](const Route& r) {
      return r.ifIndex == idx && r.dest == dest && r.nextHop == nh && r.store == "active";
    });
    return n ? kNoError : kErrorNotFound;
  });
}

uint32_t GetIpForwardEntry2(MibIpForwardRow2* row) {
  if (!row) return kErrorInvalidParameter;
  return Host::Get().Modify([&](HostState& s) -> uint32_t {
    if (auto c = Injected(s, "GetIpForwardEntry2")) return *c;
    if (!Fam(row->destinationPrefix.prefix.family)) return kErrorInvalidParameter;
    auto key = KeyOf(s, *row);
    if (!key) return kErrorFileNotFound;
    auto [idx, dest, nh] = *key;
    for (auto& r : s.routes)
      if (r.ifIndex == idx && r.dest == dest && r.nextHop == nh) {
        *row = RowOf(s, r);
        return kNoError;
      }
    return kErrorNotFound;
  });
}

uint32_t GetUnicastIpAddressEntry(MibUnicastIpAddressRow* row) {
  if (!row) return kErrorInvalidParameter;
  return Host::Get().Modify([&](HostState& s) -> uint32_t {
    if (auto c = Injected(s, "GetUnicastIpAddressEntry")) return *c;
    if (!Fam(row->address.family)) return kErrorInvalidParameter;
    Interface* i = Find(s, row->interfaceLuid, row->interfaceIndex);
    if (!i) return kErrorNotFound;
    IpAddr a = FromSockaddr(row->address);
    // The address must belong to the interface named in the row; the same address on another
    // interface is not found.
    for (auto& e : i->addrs)
      if (e.addr == a) {
        row->interfaceIndex = i->index;
        row->interfaceLuid.value = i->luid;
        row->onLinkPrefixLength = uint8_t(e.prefixLen);
        row->dadState = e.dadState;
        return kNoError;
      }
    return kErrorNotFound;
  });
}

namespace {

NetInterface ToNet(const Interface& i) {
  NetInterface n;
  n.index = i.index;
  n.name = i.alias;
  n.hardwareAddr = i.mac;
  n.mtu = i.mtu;
  n.up = i.up || i.loopback;
  n.loopback = i.loopback;
  for (auto& a : i.addrs) n.addrs.push_back(a.addr.String() + "/" + std::to_string(a.prefixLen));
  return n;
}

}  // namespace

errs::Result<std::vector<NetInterface>> Interfaces() {
  return Host::Get().Modify([&](HostState& s) -> errs::Result<std::vector<NetInterface>> {
    if (auto c = Injected(s, "Interfaces")) return errs::Error("route ip+net: " + ErrorText(*c));
    std::vector<NetInterface> out;
    for (auto& i : s.interfaces) out.push_back(ToNet(i));
    return out;
  });
}

errs::Result<NetInterface> InterfaceByName(std::string_view name) {
  // This goes through Interfaces, so a fault set for "Interfaces" also hits lookups by name. The
  // name is compared with exact case, unlike HostState::ByAlias.
  auto all = Interfaces();
  if (!all.ok()) return all.error();
  for (auto& n : all.value())
    if (n.name == name) return n;
  return errs::Error("route ip+net: no such network interface");
}

errs::Result<std::vector<std::string>> InterfaceAddrs(uint32_t index) {
  return Host::Get().Modify([&](HostState& s) -> errs::Result<std::vector<std::string>> {
    if (auto c = Injected(s, "InterfaceAddrs")) return errs::Error("route ip+net: " + ErrorText(*c));
    const Interface* i = s.ByIndex(index);
    if (!i) return errs::Error("route ip+net: no such network interface");
    return ToNet(*i).addrs;
  });
}

errs::Result<IpAddr> UdpLocalAddress(const IpAddr& dest) {
  return Host::Get().Modify([&](HostState& s) -> errs::Result<IpAddr> {
    if (auto c = Injected(s, "UdpLocalAddress")) return errs::Error("dial udp: " + ErrorText(*c));
    // No packet is sent: the answer is the address the model's route choice would use as source.
    // No usable route or no address of that family gives the unreachable error.
    auto a = s.SourceFor(dest);
    if (!a) return errs::Error("dial udp " + dest.String() + ": connect: network is unreachable");
    return *a;
  });
}

std::string SystemDirectory() { return "C:\\Windows\\System32"; }

}  // namespace platform
