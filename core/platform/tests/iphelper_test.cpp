/*
 * Drives the IP Helper style calls, the adapter listing and the registry functions against the
 * simulated host. The row calls follow one pattern: the caller fills in the key fields, the call
 * looks them up in the shared host state, and a 32-bit status comes back, with 0 for success.
 * Effects are checked either through a matching Get call or by looking at state() directly. Many
 * tests build on the state left by their own earlier calls, so the order of statements and table
 * rows is part of what they check.
 */
#include "platform/iphelper.h"

#include "platform/registry.h"
#include "platform/tests/test_host.h"

using namespace platform;
using namespace platform_test;

namespace {

SockaddrInet SA(const char* a) { return ToSockaddr(*IpAddr::Parse(a)); }

MibIpForwardRow2 Row(uint32_t ifIndex, const char* prefix, const char* nh, uint32_t metric = 0) {
  MibIpForwardRow2 r;
  InitializeIpForwardEntry(&r);
  auto p = *IpPrefix::Parse(prefix);
  r.interfaceIndex = ifIndex;
  r.destinationPrefix.prefix = ToSockaddr(p.addr);
  r.destinationPrefix.prefixLength = uint8_t(p.len);
  r.nextHop = SA(nh);
  r.metric = metric;
  return r;
}

// Sets only the lookup key, interface and address; the hardware address and state are for the call
// or the test to fill in.
MibIpNetRow2 Nb(uint32_t ifIndex, const char* a) {
  MibIpNetRow2 r;
  r.interfaceIndex = ifIndex;
  r.address = SA(a);
  return r;
}

class IpHelperTest : public HostTest {};

TEST_F(IpHelperTest, InterfaceRows) {
  MibIpInterfaceRow row;
  row.family = kAfInet;
  row.interfaceIndex = kEth;
  ASSERT_EQ(GetIpInterfaceEntry(&row), 0u);
  EXPECT_TRUE(row.connected);
  EXPECT_TRUE(row.useAutomaticMetric);
  EXPECT_EQ(row.metric, 25u);
  // The row just read is edited and written back whole, so fields not touched here return with the
  // values the Get call supplied.
  row.useAutomaticMetric = false;
  row.metric = 20;
  row.dadTransmits = 0;
  ASSERT_EQ(SetIpInterfaceEntry(&row), 0u);
  EXPECT_EQ(state().ByIndex(kEth)->v4.metric, 20u);
  EXPECT_EQ(state().ByIndex(kEth)->v4.dadTransmits, 0u);

  struct Case {
    const char* name;
    uint16_t family;
    uint32_t index;
    uint32_t site;
    uint32_t getWant;
    uint32_t setWant;
  };
  // Get and Set have separate expectations because they validate differently: a site prefix length
  // of 64 on an IPv4 row is ignored when reading but refused when writing.
  const Case cases[] = {
      {"unknown index", kAfInet, 99, 0, kErrorNotFound, kErrorNotFound},
      {"bad family", 7, kEth, 0, kErrorInvalidParameter, kErrorInvalidParameter},
      {"IPv4 site prefix must be zero", kAfInet, kEth, 64, 0, kErrorInvalidParameter},
      {"disconnected TAP row reads", kAfInet, kTap, 0, 0, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    MibIpInterfaceRow r;
    r.family = c.family;
    r.interfaceIndex = c.index;
    EXPECT_EQ(GetIpInterfaceEntry(&r), c.getWant);
    // The Get call writes into the row, so the key and the site prefix length are put in place
    // again before Set sees them.
    r.family = c.family;
    r.interfaceIndex = c.index;
    r.sitePrefixLength = c.site;
    EXPECT_EQ(SetIpInterfaceEntry(&r), c.setWant);
  }
  MibIpInterfaceRow tap;
  tap.family = kAfInet;
  tap.interfaceIndex = kTap;
  GetIpInterfaceEntry(&tap);
  EXPECT_FALSE(tap.connected);
}

TEST_F(IpHelperTest, LuidGuidAndDnsSettings) {
  NetLuid luid;
  ASSERT_EQ(ConvertInterfaceIndexToLuid(kEth, &luid), 0u);
  EXPECT_EQ(ConvertInterfaceIndexToLuid(99, &luid), kErrorFileNotFound);
  // The failed lookup of index 99 was given the same luid, so it is fetched again before anything
  // relies on it. The GUID is refreshed below for the same reason.
  ConvertInterfaceIndexToLuid(kEth, &luid);
  Guid g;
  ASSERT_EQ(ConvertInterfaceLuidToGuid(&luid, &g), 0u);
  EXPECT_EQ(GuidText(g), state().ByIndex(kEth)->guid);
  NetLuid bad{12345};
  EXPECT_EQ(ConvertInterfaceLuidToGuid(&bad, &g), kErrorFileNotFound);
  ConvertInterfaceLuidToGuid(&luid, &g);

  struct Case {
    const char* name;
    uint32_t version;
    uint64_t flags;
    const char* servers;
    uint32_t want;
    const char* source;
    std::vector<std::string> dns;
    bool reg;
  };
  // A rejected call must change nothing: in the third row the first server is valid, yet the
  // source stays dhcp and registration stays on because the second one does not parse.
  const Case cases[] = {
      {"static servers, registration off",
       1,
       0x1A,
       "11.11.11.53,1.1.1.1",
       0,
       "static",
       {"11.11.11.53", "1.1.1.1"},
       false},
      {"empty list goes back to DHCP", 1, 0x1A, "", 0, "dhcp", {"192.168.1.1"}, false},
      {"bad server text", 1, 0x1A, "11.11.11.53,nope", kErrorInvalidParameter, "dhcp", {"192.168.1.1"}, true},
      {"bad version", 0, 0x1A, "1.1.1.1", kErrorInvalidParameter, "dhcp", {"192.168.1.1"}, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without the reset, the static servers of the first row would still be there when the later
    // rows expect the defaults. The GUID obtained above stays valid, since the default adapters
    // come back with the same one.
    host().Reset();
    DnsInterfaceSettings st;
    st.version = c.version;
    st.flags = c.flags;
    st.nameServer = c.servers;
    EXPECT_EQ(SetInterfaceDnsSettings(g, &st), c.want);
    // Kept in a named copy because e points into it; a pointer taken from the temporary that
    // state() returns would dangle after the statement.
    HostState now = state();
    auto* e = now.ByIndex(kEth);
    EXPECT_EQ(e->dnsSource, c.source);
    EXPECT_EQ(e->dnsServers, c.dns);
    EXPECT_EQ(e->dnsRegister, c.reg);
  }
  Guid unknown{};
  DnsInterfaceSettings st;
  // A valid version is set so that the unknown interface, and not the version check, decides the
  // result.
  st.version = 1;
  EXPECT_EQ(SetInterfaceDnsSettings(unknown, &st), kErrorFileNotFound);
}

TEST_F(IpHelperTest, ForwardEntries) {
  struct Case {
    const char* name;
    MibIpForwardRow2 row;
    uint32_t want;
  };
  auto v6nh = Row(kLo, "::/0", "::", 1);
  auto mixed = Row(kEth, "1.0.0.0/8", "192.168.1.1");
  mixed.nextHop = SA("fe80::1");
  const Case cases[] = {
      {"new route", Row(kEth, "1.0.0.0/8", "192.168.1.1", 5), 0},
      {"same key again", Row(kEth, "1.0.0.0/8", "192.168.1.1", 9), kErrorObjectAlreadyExists},
      {"same prefix other next hop", Row(kEth, "1.0.0.0/8", "192.168.1.2", 5), 0},
      {"host bits set", Row(kEth, "10.1.2.3/24", "192.168.1.1"), kErrorInvalidParameter},
      {"unknown interface", Row(99, "2.0.0.0/8", "192.168.1.1"), kErrorFileNotFound},
      {"next hop of another family", mixed, kErrorInvalidParameter},
      {"IPv6 blackhole on loopback", v6nh, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CreateIpForwardEntry2(&c.row), c.want);
  }
  // The query passes metric 0 and gets back 5, which shows that the metric is output here and that
  // the rejected duplicate did not overwrite the stored route with 9.
  MibIpForwardRow2 q = Row(kEth, "1.0.0.0/8", "192.168.1.1");
  ASSERT_EQ(GetIpForwardEntry2(&q), 0u);
  EXPECT_EQ(q.metric, 5u);
  EXPECT_EQ(q.protocol, 3u);
  MibIpForwardRow2 absent = Row(kEth, "3.0.0.0/8", "192.168.1.1");
  EXPECT_EQ(GetIpForwardEntry2(&absent), kErrorNotFound);

  // The call allocates the table and the caller owns it until FreeMibTable. LiveMibTables() counts
  // those outstanding, so it goes from 1 to 0 around the free, after which t must not be read.
  MibIpForwardTable2* t = nullptr;
  ASSERT_EQ(GetIpForwardTable2(kAfInet6, &t), 0u);
  bool sawBlackhole = false;
  for (auto& r : t->table) {
    EXPECT_EQ(r.destinationPrefix.prefix.family, kAfInet6);
    if (r.destinationPrefix.prefixLength == 0 && r.interfaceIndex == kLo) sawBlackhole = true;
  }
  EXPECT_TRUE(sawBlackhole);
  EXPECT_EQ(LiveMibTables(), 1);
  FreeMibTable(t);
  EXPECT_EQ(LiveMibTables(), 0);
  EXPECT_EQ(GetIpForwardTable2(99, &t), kErrorInvalidParameter);

  MibIpForwardRow2 del = Row(kEth, "1.0.0.0/8", "192.168.1.1");
  EXPECT_EQ(DeleteIpForwardEntry2(&del), 0u);
  EXPECT_EQ(DeleteIpForwardEntry2(&del), kErrorNotFound);
  // The 6 default routes plus 2 created minus 1 deleted leave 7; the IPv6 route sits on the
  // loopback interface and is not counted.
  EXPECT_EQ(RoutesOn(kEth).size(), 7u);  // default + on-link + the other next hop
}

TEST_F(IpHelperTest, BestRoute) {
  SockaddrInet dst = SA("8.8.8.8"), src;
  MibIpForwardRow2 best;
  ASSERT_EQ(GetBestRoute2(nullptr, 0, nullptr, &dst, 0, &best, &src), 0u);
  EXPECT_EQ(best.interfaceIndex, kEth);
  EXPECT_EQ(FromSockaddr(best.nextHop).String(), "192.168.1.1");
  EXPECT_EQ(FromSockaddr(src).String(), "192.168.1.100");
  SockaddrInet lan = SA("192.168.1.20");
  ASSERT_EQ(GetBestRoute2(nullptr, 0, nullptr, &lan, 0, &best, &src), 0u);
  EXPECT_TRUE(FromSockaddr(best.nextHop).IsUnspecified());
  // Index 0 in the calls above leaves the interface open. Naming the TAP adapter restricts the
  // search to it, and the Ethernet default route must not be used as a substitute.
  ASSERT_EQ(GetBestRoute2(nullptr, kTap, nullptr, &dst, 0, &best, &src), kErrorNetworkUnreachable);
  host().Modify(
      [](HostState& s) { std::erase_if(s.routes, [](const Route& r) { return r.dest.len == 0; }); });
  EXPECT_EQ(GetBestRoute2(nullptr, 0, nullptr, &dst, 0, &best, &src), kErrorNetworkUnreachable);
}

TEST_F(IpHelperTest, NeighbourEntries) {
  auto gw = Nb(kEth, "192.168.1.1");
  ASSERT_EQ(GetIpNetEntry2(&gw), 0u);
  EXPECT_EQ(gw.state, 5u);
  EXPECT_EQ(gw.physicalAddressLength, 6u);
  EXPECT_EQ(gw.physicalAddress[5], 0x55);
  // Create refuses an address that already has an entry, even with the same hardware address,
  // while Set overwrites it. The write turns state 5 into state 6.
  auto pin = Nb(kEth, "192.168.1.1");
  pin.physicalAddress = gw.physicalAddress;
  pin.physicalAddressLength = 6;
  EXPECT_EQ(CreateIpNetEntry2(&pin), kErrorObjectAlreadyExists);
  EXPECT_EQ(SetIpNetEntry2(&pin), 0u);
  auto after = Nb(kEth, "192.168.1.1");
  GetIpNetEntry2(&after);
  EXPECT_EQ(after.state, 6u);  // permanent once written

  struct Case {
    const char* name;
    uint32_t ifIndex;
    const char* addr;
    uint32_t resolve, get, del;
  };
  const Case cases[] = {
      {"gateway answers", kEth, "192.168.1.1", 0, 0, 0},
      {"silent address", kEth, "192.168.1.77", kErrorBadNetName, kErrorNotFound, kErrorNotFound},
      {"unknown interface", 99, "192.168.1.1", kErrorNotFound, kErrorNotFound, kErrorNotFound},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Nb(c.ifIndex, c.addr);
    EXPECT_EQ(ResolveIpNetEntry2(&r, nullptr), c.resolve);
    auto g2 = Nb(c.ifIndex, c.addr);
    EXPECT_EQ(GetIpNetEntry2(&g2), c.get);
    EXPECT_EQ(DeleteIpNetEntry2(&g2), c.del);
  }
  // The gateway row of the table ended with a delete, so the entry is missing here until the
  // resolve below learns it again.
  auto gone = Nb(kEth, "192.168.1.1");
  EXPECT_EQ(GetIpNetEntry2(&gone), kErrorNotFound);
  auto re = Nb(kEth, "192.168.1.1");
  ASSERT_EQ(ResolveIpNetEntry2(&re, nullptr), 0u);
  EXPECT_EQ(re.physicalAddressLength, 6u);
}

TEST_F(IpHelperTest, UnicastAddressDadState) {
  // The address is assigned first because that creates the entry at addrs[0]; the state is then
  // set by hand to check that the call reports it unchanged.
  host().Modify([](HostState& s) {
    s.SetIPv4Address(kTap, *IpAddr::Parse("10.8.0.2"), 30);
    s.ByIndex(kTap)->addrs[0].dadState = 1;
  });
  MibUnicastIpAddressRow r;
  r.interfaceIndex = kTap;
  r.address = SA("10.8.0.2");
  ASSERT_EQ(GetUnicastIpAddressEntry(&r), 0u);
  EXPECT_EQ(r.dadState, 1u);
  EXPECT_EQ(r.onLinkPrefixLength, 30);
  r.address = SA("10.8.0.3");
  EXPECT_EQ(GetUnicastIpAddressEntry(&r), kErrorNotFound);
}

TEST_F(IpHelperTest, FaultsAndBindings) {
  Inject(Code("CreateIpForwardEntry2", 5, 1));
  auto r = Row(kEth, "1.0.0.0/8", "192.168.1.1");
  EXPECT_EQ(CreateIpForwardEntry2(&r), 5u);
  EXPECT_EQ(CreateIpForwardEntry2(&r), 0u);  // the fault hit once
  // FindProc returns an error object that is true on failure, so false means the procedure was
  // found.
  EXPECT_FALSE(FindProc("iphlpapi.dll", "GetBestRoute2"));
  Inject(Unresolvable("GetBestRoute2"));
  auto e = FindProc("iphlpapi.dll", "GetBestRoute2");
  ASSERT_TRUE(e);
  EXPECT_EQ(
      e.Text(),
      "Failed to find GetBestRoute2 procedure in iphlpapi.dll: The specified procedure could not be found.");
  EXPECT_TRUE(FindProc("iphlpapi.dll", "NoSuchFunction"));
  EXPECT_EQ(ErrorText(1168), "Element not found.");
  EXPECT_EQ(ErrorText(5010), "The object already exists.");
  // Given without a count, so it keeps applying. This function reports failure through its result
  // object and not through a status code.
  Inject(Code("Interfaces", 5));
  EXPECT_FALSE(Interfaces().ok());
}

TEST_F(IpHelperTest, InterfaceListAndLocalAddress) {
  auto l = Interfaces();
  ASSERT_TRUE(l.ok());
  ASSERT_EQ(l->size(), 3u);
  EXPECT_TRUE((*l)[0].loopback);
  EXPECT_EQ((*l)[1].name, "Ethernet");
  // The list holds addresses of both families with their prefix lengths, IPv6 first, and the
  // comparison depends on that order.
  EXPECT_EQ((*l)[1].addrs, (std::vector<std::string>{"fe80::215:5dff:fe01:203/64", "192.168.1.100/24"}));
  EXPECT_EQ(InterfaceByName("Nope").error().Text(), "route ip+net: no such network interface");
  // The local address is the one the routing choice would use as source, so an outside destination
  // gives the Ethernet address and a loopback destination gives loopback.
  EXPECT_EQ(UdpLocalAddress(*IpAddr::Parse("203.0.113.1"))->String(), "192.168.1.100");
  EXPECT_EQ(UdpLocalAddress(*IpAddr::Parse("127.0.0.1"))->String(), "127.0.0.1");
}

TEST_F(IpHelperTest, RegistryFace) {
  reg::Key cls;
  ASSERT_EQ(reg::OpenKey(kAdapterClassKey, reg::kKeyRead, &cls), 0u);
  std::vector<std::string> subs;
  ASSERT_EQ(reg::EnumSubKeyNames(cls, &subs), 0u);
  // Enumeration lists Properties although opening it is denied, so code that walks the adapter
  // class has to cope with a subkey it cannot open.
  EXPECT_EQ(subs, (std::vector<std::string>{"0000", "0001", "Properties"}));
  reg::Key props;
  EXPECT_EQ(reg::OpenKey(std::string(kAdapterClassKey) + "\\Properties", reg::kKeyRead, &props),
            kErrorAccessDenied);
  reg::Key tap;
  ASSERT_EQ(reg::OpenKey(std::string(kAdapterClassKey) + "\\0001", reg::kKeyRead, &tap), 0u);
  std::string comp, guid;
  EXPECT_EQ(reg::QueryString(tap, "ComponentId", &comp), 0u);
  EXPECT_EQ(comp, "tap0901");
  EXPECT_EQ(reg::QueryString(tap, "NetCfgInstanceId", &guid), 0u);
  EXPECT_EQ(reg::QueryString(tap, "Missing", &comp), kErrorFileNotFound);
  EXPECT_EQ(reg::SetDword(tap, "X", 1), kErrorAccessDenied);  // opened for reading
  // Only cls and tap count as open. The refused open of Properties produced no handle, so there is
  // nothing to close for it.
  EXPECT_EQ(reg::OpenKeys(), 2);
  reg::CloseKey(&tap);
  reg::CloseKey(&cls);
  EXPECT_EQ(reg::OpenKeys(), 0);
  reg::Key nope;
  EXPECT_EQ(reg::OpenKey("SYSTEM\\Nope", reg::kKeyRead, &nope), kErrorFileNotFound);
  reg::Key tcp;
  // Writing needs a key opened with full access; the same kind of call on the read-only TAP key
  // was refused above.
  ASSERT_EQ(reg::OpenKey(kTcpipParametersKey, reg::kKeyAllAccess, &tcp), 0u);
  EXPECT_EQ(reg::SetDword(tcp, "IPEnableRouter", 1), 0u);
  uint32_t v = 0;
  EXPECT_EQ(reg::QueryDword(tcp, "IPEnableRouter", &v), 0u);
  EXPECT_EQ(v, 1u);
  // The value exists but is a dword, so reading it as a string fails with 13 and not with the
  // file-not-found code that a missing value gives.
  EXPECT_EQ(reg::QueryString(tcp, "IPEnableRouter", &comp), 13u);
  reg::CloseKey(&tcp);
}

}  // namespace
