/*
 * Checks the IPv4 route, interface, DNS and neighbour functions against a simulated host. Tests
 * set up the host's state directly, call the function, and compare the resulting state and the
 * exact error texts. Injected faults make a named API call return a chosen code, for a given
 * number of calls or until the faults are cleared, which opens the error and fallback paths. The
 * looked-up function names outlive a single test, so the fixture clears them before each one. A
 * count of live MIB tables shows whether each table fetched was freed.
 */
#include "pkg/hostnet/iphelper_ops.h"

#include <gtest/gtest.h>

#include "pkg/cmds/cmds.h"
#include "pkg/hostnet/loopback_repair.h"
#include "platform/tests/test_host.h"

using namespace platform;
using namespace platform_test;
using namespace utils;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

using Strings = std::vector<std::string>;

// The TAP interface starts without an address and down; tests that need it call TapUp first.
class IpHelperOps : public HostTest {
 protected:
  // Names found by an earlier test would otherwise still count as found, and an injected lookup
  // failure would not be noticed.
  void SetUp() override {
    HostTest::SetUp();
    ResetIpHelperBindings();
  }
  // Writes into the host state directly, so no API call is made and no injected fault is used up.
  void AddRoute(const char* prefix, const char* nh, uint32_t ifIndex, uint32_t metric) {
    host().Modify([&](HostState& s) {
      Route r;
      r.dest = *IpPrefix::Parse(prefix);
      r.nextHop = *IpAddr::Parse(nh);
      r.ifIndex = ifIndex;
      r.metric = metric;
      s.routes.push_back(r);
    });
  }
  void TapUp() {
    host().Modify([](HostState& s) {
      s.SetIPv4Address(kTap, *IpAddr::Parse("10.8.0.2"), 30);
      s.SetUp(kTap, true);
    });
  }
};

// Records the command and answers with a fixed outcome.
class Recorder : public cmds::Executor {
 public:
  explicit Recorder(cmds::Outcome o) : out_(std::move(o)) {}
  // Keeps only the latest call; an earlier one is overwritten.
  cmds::Outcome Run(const std::string& p, const Strings& a, milliseconds limit) override {
    program = p;
    args = a;
    this->limit = limit;
    return out_;
  }
  cmds::Outcome out_;
  std::string program;
  Strings args;
  milliseconds limit{0};
};

TEST_F(IpHelperOps, AddRoutes) {
  TapUp();
  struct Case {
    const char* name;
    std::string iface, gateway;
    Strings routes;
    Strings failed;
    std::string err;
  };
  const Case cases[] = {
      {"empty list needs no interface", "No Such", "x", {}, {}, "<nil>"},
      {"host and network texts",
       "Local Area Connection",
       "10.8.0.1",
       {"10.1.2.3", " 10.1.2.3/24 ", "1.0.0.0/8"},
       {},
       "<nil>"},
      {"an existing route is no failure", "Local Area Connection", "10.8.0.1", {"1.0.0.0/8"}, {}, "<nil>"},
      {"IPv6 and junk texts are reported, the rest added",
       "Local Area Connection",
       "10.8.0.1",
       {"2001:db8::/32", "8.8.8.8", "nope"},
       {"2001:db8::/32", "nope"},
       "invalid route \"2001:db8::/32\""},
      {"IPv6 gateway",
       "Local Area Connection",
       "fe80::1",
       {"9.9.9.9", "1.1.1.1"},
       {"9.9.9.9", "1.1.1.1"},
       "invalid ipv4 gateway: fe80::1"},
      {"unknown interface",
       "No Such",
       "10.8.0.1",
       {"9.9.9.9"},
       {"9.9.9.9"},
       "route ip+net: no such network interface"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = AddWindowsIPv4Routes(c.iface, c.gateway, c.routes, 256);
    EXPECT_EQ(r.routes, c.failed);
    EXPECT_EQ(r.err.Text(), c.err);
  }
  EXPECT_EQ(RoutesOn(kTap),
            (Strings{"10.8.0.0/30 via 0.0.0.0 metric 256", "10.8.0.2/32 via 0.0.0.0 metric 256",
                     "10.8.0.3/32 via 0.0.0.0 metric 256", "224.0.0.0/4 via 0.0.0.0 metric 256",
                     "255.255.255.255/32 via 0.0.0.0 metric 256", "10.1.2.3/32 via 10.8.0.1 metric 256",
                     "10.1.2.0/24 via 10.8.0.1 metric 256", "1.0.0.0/8 via 10.8.0.1 metric 256",
                     "8.8.8.8/32 via 10.8.0.1 metric 256"}));
  // The fault covers one call, so the first route fails and the second is still added. The failed
  // route is reported as the caller wrote it, with its host bits.
  Inject(Code("CreateIpForwardEntry2", 5, 1));
  auto r = AddWindowsIPv4Routes("Local Area Connection", "10.8.0.1", {"10.9.2.3/24", "4.4.4.4"}, 256);
  EXPECT_EQ(r.routes, Strings{"10.9.2.3/24"});
  EXPECT_EQ(r.err.Text(), "CreateIpForwardEntry2 10.9.2.3/24: Access is denied.");
  Inject(Unresolvable("CreateIpForwardEntry2"));
  // The name was found earlier in this test, so without the reset the failing lookup would not be
  // tried.
  ResetIpHelperBindings();
  r = AddWindowsIPv4Routes("Local Area Connection", "10.8.0.1", {"5.5.5.5"}, 256);
  EXPECT_EQ(r.routes, Strings{"5.5.5.5"});
  EXPECT_NE(r.err.Text().find("Failed to find CreateIpForwardEntry2 procedure"), std::string::npos);
}

TEST_F(IpHelperOps, MissingRoutes) {
  TapUp();
  AddRoute("1.0.0.0/8", "10.8.0.1", kTap, 256);
  AddRoute("2.0.0.0/8", "10.8.0.3", kTap, 256);
  auto r = MissingWindowsIPv4Routes("Local Area Connection", "10.8.0.1",
                                    {"1.2.3.4/8", "2.0.0.0/8", "bad", "3.3.3.3", "::/0"});
  EXPECT_EQ(r.routes, (Strings{"2.0.0.0/8", "3.3.3.3"}));
  EXPECT_FALSE(r.err);
  // The message repeats the gateway exactly as given, spaces included.
  EXPECT_EQ(MissingWindowsIPv4Routes("Local Area Connection", " x ", {"1.0.0.0/8"}).err.Text(),
            "invalid ipv4 gateway:  x ");
  Inject(Code("GetIpForwardTable2", 8));
  EXPECT_EQ(MissingWindowsIPv4Routes("Local Area Connection", "10.8.0.1", {"1.0.0.0/8"}).err.Text(),
            "GetIpForwardTable2: Winapi error #8");
  EXPECT_EQ(LiveMibTables(), 0);
}

TEST_F(IpHelperOps, DeleteRoutes) {
  // A 127.x route must survive the clearing, even on the interface being cleared.
  AddRoute("127.5.0.0/16", "0.0.0.0", kEth, 1);
  AddRoute("1.0.0.0/8", "192.168.1.1", kEth, 1);
  auto d = DeleteWindowsIPv4RoutesOnInterface("Ethernet");
  EXPECT_FALSE(d.err);
  EXPECT_EQ(d.deleted, 7);  // default, on-link and 1.0.0.0/8
  EXPECT_EQ(RoutesOn(kEth), Strings{"127.5.0.0/16 via 0.0.0.0 metric 1"});
  EXPECT_EQ(LiveMibTables(), 0);

  host().Reset();
  AddRoute("1.0.0.0/8", "10.8.0.1", kTap, 1);
  AddRoute("2.0.0.0/8", "10.8.0.1", kEth, 1);
  // The gateway alone decides: one route is on the TAP adapter and the other on Ethernet, and both
  // go.
  d = DeleteWindowsIPv4RoutesViaGateway("10.8.0.1");
  EXPECT_EQ(d.deleted, 2);
  // The gateway has to be a bare address; a prefix length is refused even when it is 32.
  EXPECT_EQ(DeleteWindowsIPv4RoutesViaGateway("10.8.0.1/32").err.Text(), "invalid ipv4 gateway: 10.8.0.1/32");
  Inject(Code("DeleteIpForwardEntry2", 5, 1));
  d = DeleteWindowsIPv4RoutesViaGateway("192.168.1.1");
  EXPECT_EQ(d.err.Text(), "DeleteIpForwardEntry2: Access is denied.");
  // A delete that fails is not counted.
  EXPECT_EQ(d.deleted, 0);
}

TEST_F(IpHelperOps, ClearInterfaceFallsBackToPowerShell) {
  // The same routes go, through the API or through the script.
  auto build = [&] {
    host().Reset();
    // The apostrophe in the name tests the quoting in the PowerShell script.
    host().Modify([](HostState& s) { s.ByIndex(kTap)->alias = "Bob's LAN"; });
    TapUp();
    AddRoute("1.0.0.0/8", "10.8.0.1", kTap, 256);
    AddRoute("8.8.8.8/32", "10.8.0.1", kTap, 256);
  };
  build();
  // The on-link rows go too, not just the two routes through the gateway.
  ASSERT_FALSE(ClearWindowsIPv4RoutesForInterface("Bob's LAN", seconds(5)));
  HostState viaApi = state();
  EXPECT_TRUE(RoutesOn(kTap).empty());
  build();
  // Without a count the fault stays, so every API delete fails and the script has to do the work.
  // The spaces around the name in the next call are ignored.
  Inject(Code("DeleteIpForwardEntry2", 5));
  ASSERT_FALSE(ClearWindowsIPv4RoutesForInterface(" Bob's LAN ", seconds(5)));
  // Faults are part of the host state; this one is removed before the two end states are compared.
  host().Modify([](HostState& s) { s.faults.clear(); });
  EXPECT_EQ(Diff(viaApi, state()), Strings{});

  // What the fallback sends, and how its failure reads.
  cmds::Outcome denied;
  denied.output = "  denied \r\n";
  denied.exitCode = 1;
  auto rec = std::make_shared<Recorder>(denied);
  // The previous executor is put back right after the call, ahead of the checks, so a failed check
  // cannot leave the recorder in place.
  auto old = cmds::SetExecutor(rec);
  Inject(Code("DeleteIpForwardEntry2", 5));
  // The script has already emptied the interface. This route gives the API something to delete, so
  // that the fault is met and the fallback starts.
  AddRoute("9.0.0.0/8", "10.8.0.1", kTap, 256);
  auto e = ClearWindowsIPv4RoutesForInterface("Bob's LAN", milliseconds(0));
  cmds::SetExecutor(old);
  // The output follows the comma untrimmed, unlike in RepairWindowsNetworkResidue.
  EXPECT_EQ(e.Text(), "exit status 1,  denied \r\n");
  // The limit of 0 passed above became the default of 5 seconds.
  EXPECT_EQ(rec->limit, seconds(5));
  EXPECT_EQ(rec->program, "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe");
  ASSERT_EQ(rec->args.size(), 6u);
  // The script is the sixth argument. The apostrophe is doubled, as a single-quoted PowerShell
  // string needs.
  EXPECT_EQ(rec->args[5].substr(0, 24), "\n$alias = 'Bob''s LAN'\nG");
  // A blank name means nothing to clear and succeeds, although the delete fault is still set.
  EXPECT_FALSE(ClearWindowsIPv4RoutesForInterface("  ", seconds(1)));
}

TEST_F(IpHelperOps, DefaultRoute) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    Strings exclude;
    std::string want;  // gateway|local|iface or the error
  };
  const Case cases[] = {
      {"the physical default", [] {}, {}, "192.168.1.1|192.168.1.100|Ethernet"},
      {"lower route + interface metric wins",
       [&] {
         TapUp();
         host().Modify([](HostState& s) {
           // The tunnel totals 10 for the interface plus 10 for the route, which is 20. Ethernet's
           // interface metric of 25 is already higher before its route metric is added.
           s.ByIndex(kTap)->v4 = FamilySettings{10, false, 10, 1, 0};
           s.ByIndex(kEth)->v4 = FamilySettings{25, false, 25, 1, 0};
         });
         AddRoute("0.0.0.0/0", "10.8.0.1", kTap, 10);
       },
       {},
       "10.8.0.1|10.8.0.2|Local Area Connection"},
      {"left-out interface",
       [&] {
         TapUp();
         // At metric 0 this route would be a strong candidate, so the result shows that the
         // exclusion works. The blank and unknown names in the list are ignored.
         AddRoute("0.0.0.0/0", "10.8.0.1", kTap, 0);
       },
       {"Local Area Connection", " ", "Nope"},
       "192.168.1.1|192.168.1.100|Ethernet"},
      {"on-link default and disconnected interface ignored",
       [&] {
         // Has the lowest possible route metric but no gateway, so it must not be chosen.
         AddRoute("0.0.0.0/0", "0.0.0.0", kEth, 0);
         host().Modify([](HostState& s) {
           // Gives the TAP interface an address without bringing it up, so its default route is
           // passed over for being disconnected and not for lacking an address.
           s.ByIndex(kTap)->addrs.push_back({*IpAddr::Parse("10.8.0.2"), 30, 4});
         });
         AddRoute("0.0.0.0/0", "10.8.0.1", kTap, 0);
       },
       {},
       "192.168.1.1|192.168.1.100|Ethernet"},
      {"address in the gateway's network preferred",
       [&] {
         host().Modify([](HostState& s) {
           auto& a = s.ByIndex(kEth)->addrs;
           a.insert(a.begin(), {*IpAddr::Parse("169.254.3.4"), 16, 4});
           a.insert(a.begin() + 1, {*IpAddr::Parse("172.16.0.9"), 24, 4});
         });
       },
       {},
       "192.168.1.1|192.168.1.100|Ethernet"},
      {"no default route",
       [&] {
         host().Modify(
             [](HostState& s) { std::erase_if(s.routes, [](const Route& r) { return r.dest.len == 0; }); });
       },
       {},
       "no ipv4 default route found"},
      {"no usable address",
       [&] {
         // The default route stays, so the search gets as far as the address and the error can
         // name the interface.
         host().Modify([](HostState& s) {
           std::erase_if(s.ByIndex(kEth)->addrs, [](auto& a) { return a.addr.Is4(); });
         });
       },
       {},
       "no ipv4 address on Ethernet"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The setups change routes, addresses and metrics, so each case starts from a fresh host.
    host().Reset();
    c.setup();
    auto r = WindowsIPv4DefaultRoute(c.exclude);
    EXPECT_EQ(r.ok() ? r->gateway + "|" + r->localIp + "|" + r->iface : r.error().Text(), c.want);
  }
  EXPECT_EQ(LiveMibTables(), 0);
}

TEST_F(IpHelperOps, BestRouteMetricDnsAndDad) {
  auto b = WindowsIPv4BestRoute(" 8.8.8.8 ");
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->ifIndex, kEth);
  EXPECT_EQ(b->nextHop, "192.168.1.1");
  // A destination on the local network has no gateway, which shows as the next hop 0.0.0.0.
  EXPECT_EQ(WindowsIPv4BestRoute("192.168.1.5")->nextHop, "0.0.0.0");
  EXPECT_EQ(WindowsIPv4BestRoute("::1").error().Text(), "invalid ipv4: ::1");
  Inject(Code("GetBestRoute2", 1231, 1));
  EXPECT_EQ(WindowsIPv4BestRoute("8.8.8.8").error().Text().substr(0, 46),
            "GetBestRoute2 8.8.8.8: The network location ca");

  ASSERT_FALSE(PrepareWindowsTunInterface("Local Area Connection", 10));
  ASSERT_FALSE(SetWindowsIPv4InterfaceMetric("Ethernet", 20));
  HostState s = state();
  // Both calls set the metric and leave the second setting false. The fourth value is 0 on the
  // tunnel interface and 1 on Ethernet, where only the metric was set.
  EXPECT_EQ(s.ByIndex(kTap)->v4, (FamilySettings{10, false, 35, 0, 0}));
  EXPECT_EQ(s.ByIndex(kEth)->v4, (FamilySettings{20, false, 25, 1, 0}));
  EXPECT_EQ(*WindowsIPv4InterfaceConnected("Ethernet"), true);
  EXPECT_EQ(*WindowsIPv4InterfaceConnected("Local Area Connection"), false);
  Inject(Code("SetIpInterfaceEntry", 5, 1));
  EXPECT_EQ(SetWindowsIPv4InterfaceMetric("Ethernet", 30).Text(),
            "SetIpInterfaceEntry(Ethernet): Access is denied.");
  Inject(Code("GetIpInterfaceEntry", 1168, 1));
  // The 7 is Ethernet's interface index; the read error names the index, while the write error
  // above names the interface.
  EXPECT_EQ(SetWindowsIPv4InterfaceMetric("Ethernet", 30).Text(),
            "GetIpInterfaceEntry(7): Element not found.");
  EXPECT_EQ(SetWindowsIPv4InterfaceMetric("Nope", 30).Text(), "route ip+net: no such network interface");

  // The first server is valid and the second is not. The unchanged state shows that the whole list
  // is checked before anything is written.
  HostState before = state();
  EXPECT_EQ(SetWindowsIPv4DnsServers("Ethernet", {"11.11.11.53", " x "}).Text(),
            "invalid ipv4 dns server:  x ");
  EXPECT_EQ(Diff(before, state()), Strings{});
  ASSERT_FALSE(SetWindowsIPv4DnsServers("Ethernet", {"11.11.11.53", "1.1.1.1"}));
  s = state();
  EXPECT_EQ(s.ByIndex(kEth)->dnsServers, (Strings{"11.11.11.53", "1.1.1.1"}));
  EXPECT_FALSE(s.ByIndex(kEth)->dnsRegister);
  // An empty list is a request to go back to DHCP, not an error.
  ASSERT_FALSE(SetWindowsIPv4DnsServers("Ethernet", {}));
  EXPECT_EQ(state().ByIndex(kEth)->dnsSource, "dhcp");
  Inject(Code("ConvertInterfaceLuidToGuid", 2, 1));
  EXPECT_EQ(SetWindowsIPv4DnsServers("Ethernet", {"1.1.1.1"}).Text(),
            "ConvertInterfaceLuidToGuid: The system cannot find the file specified.");

  EXPECT_EQ(*WindowsIPv4AddressDadState("Ethernet", "192.168.1.100"), 4u);
  EXPECT_EQ(WindowsIPv4AddressDadState("Ethernet", "192.168.1.101").error().Text(), "Element not found.");
  EXPECT_EQ(WindowsIPv4AddressDadState("Ethernet", "bad").error().Text(), "invalid ipv4: bad");
}

TEST_F(IpHelperOps, Neighbours) {
  auto n = WindowsIPv4NeighborState("Ethernet", "192.168.1.1");
  EXPECT_FALSE(n.err);
  EXPECT_EQ(n.state, 5u);
  EXPECT_EQ(n.mac, "00:11:22:33:44:55");
  auto p = PinWindowsIPv4Neighbor("Ethernet", "192.168.1.1");
  EXPECT_FALSE(p.err);
  EXPECT_EQ(p.mac, "00:11:22:33:44:55");
  // Pinning moved the entry from state 5 to 6 and kept its MAC address.
  EXPECT_EQ(WindowsIPv4NeighborState("Ethernet", "192.168.1.1").state, 6u);

  // A create that finds the entry rewrites it.
  Inject(Code("CreateIpNetEntry2", 5010, 1));
  EXPECT_FALSE(PinWindowsIPv4Neighbor("Ethernet", "192.168.1.1").err);
  // Create reports an existing entry and the rewrite then fails. The error carries the rewrite's
  // code under the name CreateIpNetEntry2, and the resolved MAC is still returned.
  Inject(Code("CreateIpNetEntry2", 5010, 1));
  Inject(Code("SetIpNetEntry2", 5, 1));
  p = PinWindowsIPv4Neighbor("Ethernet", "192.168.1.1");
  EXPECT_EQ(p.err.Text(), "CreateIpNetEntry2 192.168.1.1: Access is denied.");
  EXPECT_EQ(p.mac, "00:11:22:33:44:55");

  // An address that does not answer leaves no entry.
  host().Modify([](HostState& s) {
    // The stale entry has a MAC, but the pin must not rely on it: resolving fails, and the old
    // entry is gone afterwards.
    s.neighbors.push_back(Neighbor{kEth, *IpAddr::Parse("192.168.1.77"), {1, 2, 3, 4, 5, 6}, 4});
  });
  p = PinWindowsIPv4Neighbor("Ethernet", "192.168.1.77");
  EXPECT_EQ(p.err.Text(), "ResolveIpNetEntry2 192.168.1.77: The network name cannot be found.");
  EXPECT_EQ(WindowsIPv4NeighborState("Ethernet", "192.168.1.77").err.Text(),
            "GetIpNetEntry2: Element not found.");

  EXPECT_FALSE(UnpinWindowsIPv4Neighbor("Ethernet", "192.168.1.1"));
  EXPECT_FALSE(UnpinWindowsIPv4Neighbor("Ethernet", "192.168.1.1"));  // absent is fine
  // Code 2 is taken as "no such entry", so the unpin succeeds; code 5 below is a real failure and
  // is returned.
  Inject(Code("DeleteIpNetEntry2", 2, 1));
  EXPECT_FALSE(UnpinWindowsIPv4Neighbor("Ethernet", "192.168.1.1"));
  Inject(Code("DeleteIpNetEntry2", 5, 1));
  EXPECT_EQ(UnpinWindowsIPv4Neighbor("Ethernet", "192.168.1.1").Text(),
            "DeleteIpNetEntry2 192.168.1.1: Access is denied.");
  EXPECT_EQ(neighborRow("Ethernet", "fe80::1").error().Text(), "invalid ipv4: fe80::1");
}

TEST(IpHelperText, NormaliseAndQuote) {
  EXPECT_EQ(normalizeIPv4CIDR(" 8.8.8.8 "), "8.8.8.8/32");
  EXPECT_EQ(NormalizeIPv4CIDR("1.0.0.0/8"), "1.0.0.0/8");
  // Only trims and adds /32 where no length is given. It does not check the address, so junk has
  // to be refused by a later parse.
  EXPECT_EQ(normalizeIPv4CIDR(" junk "), "junk/32");
  EXPECT_EQ(QuoteText("a\"b\\c\n"), "\"a\\\"b\\\\c\\n\"");
  SockaddrInet sa;
  // The leftover port shows that the setter clears what the structure held before.
  sa.port = 9;
  setSockaddrInet4(&sa, *IpAddr::Parse("1.2.3.4"));
  EXPECT_EQ(sa.family, kAfInet);
  EXPECT_EQ(sa.port, 0);
  EXPECT_EQ(sa.v4, (std::array<uint8_t, 4>{1, 2, 3, 4}));
  setSockaddrInet4(&sa, *IpAddr::Parse("::1"));
  EXPECT_EQ(sa.v4, (std::array<uint8_t, 4>{0, 0, 0, 0}));
}

}  // namespace
