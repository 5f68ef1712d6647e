/*
 * Runs the route repairs against a simulated host and checks what they leave in its routing table.
 * Each test edits the host state, may inject a fault into a named API call or command, calls the
 * repair and compares the routes or a diff of the whole state. Faults on the API calls push the
 * repairs onto their script or command form, which has to reach the same result. Injected faults
 * stay in the host state, so tests that go on after one clear it or limit how often it strikes.
 */
#include "pkg/hostnet/loopback_repair.h"

#include <gtest/gtest.h>

#include "pkg/cmds/cmds.h"
#include "pkg/hostnet/iphelper_ops.h"
#include "platform/registry.h"
#include "platform/tests/test_host.h"

using namespace platform;
using namespace platform_test;
using namespace utils;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

using Strings = std::vector<std::string>;

class Repair : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    // Bindings outlast a test: one test below rebinds while an entry point is unresolvable, and
    // that must not carry over.
    ResetIpHelperBindings();
  }
  static void Add(HostState& s, const char* prefix, const char* nh, uint32_t ifIndex, uint32_t metric) {
    Route r;
    // The parse results are dereferenced unchecked, so callers must pass literals that parse.
    r.dest = *IpPrefix::Parse(prefix);
    r.nextHop = *IpAddr::Parse(nh);
    r.ifIndex = ifIndex;
    r.metric = metric;
    s.routes.push_back(r);
  }
  // Lists IPv4 routes to 127.x.x.x on any interface, so a stray one on another adapter shows up
  // too. Sorting makes the comparison independent of the table's order.
  Strings LoopbackRoutes() {
    Strings out;
    for (auto& r : state().routes)
      if (r.dest.addr.Is4() && r.dest.addr.b[0] == 127)
        out.push_back(r.dest.String() + " via " + r.nextHop.String() + " if " + std::to_string(r.ifIndex) +
                      " metric " + std::to_string(r.metric));
    std::sort(out.begin(), out.end());
    return out;
  }
};

// Records each command and its time limit, then hands it to the default executor. Only the residue
// script is answered with the prepared failure, so the loopback script still acts on the simulated
// host.
class FixedOutcome : public cmds::Executor {
 public:
  cmds::Outcome Run(const std::string& p, const Strings& a, milliseconds limit) override {
    calls.push_back(p + " " + (a.empty() ? "" : a.back().substr(0, 8)));
    limits.push_back(limit);
    // The size test guards a[5]; the residue script is told from the others by how its sixth
    // argument begins.
    if (a.size() == 6 && a[5].rfind("\n$guid", 0) == 0) return fail;
    return cmds::DefaultExecutor()->Run(p, a, limit);
  }
  cmds::Outcome fail;
  Strings calls;
  std::vector<milliseconds> limits;
};

TEST_F(Repair, LoopbackRoutesFromBrokenStates) {
  struct Case {
    const char* name;
    std::function<void(HostState&)> breakIt;
    Strings want;
  };
  // In the expected lists metric 256 marks a route the repair left alone, and metric 1 one that it
  // created.
  const Strings healthy = {"127.0.0.0/8 via 0.0.0.0 if 1 metric 256",
                           "127.0.0.1/32 via 0.0.0.0 if 1 metric 256",
                           "127.255.255.255/32 via 0.0.0.0 if 1 metric 256"};
  const Case cases[] = {
      {"healthy host unchanged", [](HostState&) {}, healthy},
      {"127/8 moved to the physical interface",
       [](HostState& s) {
         std::erase_if(s.routes, [](const Route& r) { return r.ifIndex == kLo && r.dest.len == 8; });
         Add(s, "127.0.0.0/8", "192.168.1.1", kEth, 0);
       },
       {"127.0.0.0/8 via 0.0.0.0 if 1 metric 1", "127.0.0.1/32 via 0.0.0.0 if 1 metric 256",
        "127.255.255.255/32 via 0.0.0.0 if 1 metric 256"}},
      {"both loopback routes gone, stray 127 route on TAP",
       [](HostState& s) {
         std::erase_if(s.routes, [](const Route& r) {
           return r.ifIndex == kLo && r.dest.addr.Is4() && r.dest.len != 32;
         });
         std::erase_if(s.routes, [](const Route& r) { return r.dest.String() == "127.0.0.1/32"; });
         Add(s, "127.1.0.0/16", "10.8.0.1", kTap, 1);
       },
       {"127.0.0.0/8 via 0.0.0.0 if 1 metric 1", "127.0.0.1/32 via 0.0.0.0 if 1 metric 1",
        "127.255.255.255/32 via 0.0.0.0 if 1 metric 256"}},
      {"loopback route with a next hop",
       [](HostState& s) {
         std::erase_if(s.routes, [](const Route& r) { return r.dest.String() == "127.0.0.1/32"; });
         // The right interface but the wrong next hop: the repair must replace it by an on-link
         // route, not accept it for its destination.
         Add(s, "127.0.0.1/32", "192.168.1.1", kLo, 1);
       },
       {"127.0.0.0/8 via 0.0.0.0 if 1 metric 256", "127.0.0.1/32 via 0.0.0.0 if 1 metric 1",
        "127.255.255.255/32 via 0.0.0.0 if 1 metric 256"}},
  };
  for (bool fallback : {false, true}) {
    for (auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (fallback ? " (script)" : " (API)"));
      host().Reset();
      host().Modify(c.breakIt);
      // With the route table unreadable the API path fails, and the repair has to go through its
      // script.
      if (fallback) Inject(Code("GetIpForwardTable2", 5));
      RepairWindowsLoopbackRoute();
      // Cleared before the second run, which therefore takes the API path in both modes and must
      // find the script's result complete.
      host().Modify([](HostState& s) { s.faults.clear(); });
      EXPECT_EQ(LoopbackRoutes(), c.want);
      // A second run on the repaired host changes nothing.
      HostState once = state();
      RepairWindowsLoopbackRoute();
      EXPECT_EQ(Diff(once, state()), Strings{});
    }
  }
  // No loopback interface: the API reports it and the fallback's failure stays quiet.
  host().Modify([](HostState& s) { s.ByIndex(kLo)->loopback = false; });
  EXPECT_EQ(repairWindowsLoopbackRouteAPI().Text(), "loopback interface not found");
  // A hung shell must not hold up the caller; there is no result to check beyond the call coming
  // back.
  Inject(Hang("powershell"));
  RepairWindowsLoopbackRoute();  // returns after the 4 s limit
}

// Puts leftovers of a killed tunnel beside adapters that belong to others. The diff may hold
// nothing but removed routes, and each route of the old table is then checked for being gone or
// kept as its owner demands.
TEST_F(Repair, ResidueClearsOnlyTheCoresOwnRoutes) {
  uint32_t wg = 0, cn = 0;
  host().Modify([&](HostState& s) {
    // What a killed tunnel leaves: TAP up with routes, IPv6 blackhole routes.
    s.SetIPv4Address(kTap, *IpAddr::Parse("10.8.0.2"), 30);
    s.SetUp(kTap, true);
    // Three of the eight TAP routes expected to go are added here; the others come with the
    // simulated adapter and its address.
    Add(s, "0.0.0.0/1", "10.8.0.1", kTap, 1);
    Add(s, "10.8.0.0/16", "10.8.0.1", kTap, 256);
    Add(s, "127.0.0.1/32", "0.0.0.0", kTap, 1);
    for (const char* p : {"::/0", "::/1", "8000::/1"}) Add(s, p, "::", kLo, 1);
    // Another VPN and a physical adapter with a Chinese connection name keep theirs.
    wg = AddAdapter(s, "WireGuard Tunnel", "WireGuard Tunnel", "wireguard", {}, 5);
    s.SetIPv4Address(wg, *IpAddr::Parse("10.66.0.2"), 32);
    s.SetUp(wg, true);
    Add(s, "0.0.0.0/0", "10.66.0.1", wg, 0);
    cn = AddAdapter(s, "本地连接", "Realtek PCIe GbE Family Controller", "pci\\ven_10ec", {0, 1, 2, 3, 4, 5},
                    25);
    s.SetIPv4Address(cn, *IpAddr::Parse("192.168.50.2"), 24);
    s.SetUp(cn, true);
    Add(s, "0.0.0.0/0", "192.168.50.1", cn, 0);
  });
  HostState before = state();
  // A zero limit selects the default, which the next test sees as 8 seconds.
  ASSERT_FALSE(RepairWindowsNetworkResidue(milliseconds(0)));
  HostState after = state();
  Strings removed;
  for (auto& line : Diff(before, after)) {
    ASSERT_EQ(line.substr(0, 8), "- route ") << line;
    removed.push_back(line);
  }
  for (auto& r : before.routes) {
    // A 127 route on TAP is kept by the script and then removed by the loopback repair.
    bool tapV4 = r.ifIndex == kTap && r.dest.addr.Is4();
    // ::1/128 and ff00::/8 are the loopback's own IPv6 routes and must survive.
    bool blackhole = r.ifIndex == kLo && r.dest.addr.Is6() && r.dest.String() != "::1/128" &&
                     r.dest.String() != "ff00::/8";
    bool gone = std::find(after.routes.begin(), after.routes.end(), r) == after.routes.end();
    EXPECT_EQ(gone, tapV4 || blackhole) << r.dest.String() << " if " << r.ifIndex;
  }
  EXPECT_EQ(removed.size(), 11u);  // 8 on the TAP adapter, 3 IPv6 blackhole routes
}

TEST_F(Repair, ResidueLimitAndFailure) {
  auto rec = std::make_shared<FixedOutcome>();
  rec->fail.output = "\r\n  Get-NetAdapter : access denied  \r\n";
  rec->fail.exitCode = 1;
  auto old = cmds::SetExecutor(rec);
  // Gives the loopback repair something to do, so that its run can be seen in the table.
  host().Modify([](HostState& s) {
    std::erase_if(s.routes, [](const Route& r) { return r.dest.String() == "127.0.0.0/8"; });
  });
  // Fails a single call, enough to send the loopback repair to its script.
  Inject(Code("GetIpForwardTable2", 5, 1));
  auto e = RepairWindowsNetworkResidue(milliseconds(0));
  // Put back before the first ASSERT, which would leave the test with the recorder still
  // installed.
  cmds::SetExecutor(old);
  EXPECT_EQ(e.Text(), "exit status 1,Get-NetAdapter : access denied");
  ASSERT_EQ(rec->limits.size(), 2u);
  EXPECT_EQ(rec->limits[0], seconds(8));
  EXPECT_EQ(rec->limits[1], seconds(4));  // the loopback repair ran anyway, through its script
  EXPECT_EQ(LoopbackRoutes().front(), "127.0.0.0/8 via 0.0.0.0 if 1 metric 1");
  EXPECT_EQ(tapAdapterGuid(), state().ByIndex(kTap)->guid);
  // Checked after the adapter lookup, so a registry key left open by it would be counted.
  EXPECT_EQ(reg::OpenKeys(), 0);
}

TEST_F(Repair, Ipv6BlackholeThroughApiAndFallback) {
  const Strings& three = IPv6BlackholePrefixes();
  auto r = AddWindowsIPv6LoopbackRoutes(three, 1);
  EXPECT_TRUE(r.failed.empty()) << r.err.Text();
  HostState viaApi = state();
  EXPECT_EQ(RoutesOn(kLo, kAfInet6),
            (Strings{"::1/128 via :: metric 256", "ff00::/8 via :: metric 256", "::/0 via :: metric 1",
                     "::/1 via :: metric 1", "8000::/1 via :: metric 1"}));
  // Again: existing routes with the wanted metric are no failure.
  EXPECT_TRUE(AddWindowsIPv6LoopbackRoutes(three, 1).failed.empty());
  EXPECT_FALSE(DeleteWindowsIPv6LoopbackRoutes(three));
  EXPECT_EQ(RoutesOn(kLo, kAfInet6).size(), 2u);
  EXPECT_FALSE(DeleteWindowsIPv6LoopbackRoutes(three));  // absent is fine

  // API unavailable: everything fails, and the command form lands on the same host.
  Inject(Unresolvable("CreateIpForwardEntry2"));
  // Binds again so that the missing entry point is noticed; the function bound earlier would still
  // work.
  ResetIpHelperBindings();
  r = AddWindowsIPv6LoopbackRoutes(three, 1);
  EXPECT_EQ(r.failed, three);
  EXPECT_NE(r.err.Text().find("CreateIpForwardEntry2"), std::string::npos);
  for (auto& p : r.failed)
    ASSERT_FALSE(cmds::ExecuteCommandWithTimeout(seconds(5), "netsh",
                                                 {"interface", "ipv6", "add", "route", p,
                                                  "interface=Loopback Pseudo-Interface 1", "metric=1"})
                     .err);
  host().Modify([](HostState& s) { s.faults.clear(); });
  // The snapshot dates from before the deletion, so the commands must rebuild exactly what the API
  // had made.
  EXPECT_EQ(Diff(viaApi, state()), Strings{});
  // Removal by command, as the restore does after the API.
  for (auto& p : three)
    EXPECT_FALSE(cmds::ExecuteCommandWithTimeout(
                     seconds(5), "netsh",
                     {"interface", "ipv6", "delete", "route", p, "interface=Loopback Pseudo-Interface 1"})
                     .err);
  EXPECT_EQ(RoutesOn(kLo, kAfInet6).size(), 2u);
}

TEST_F(Repair, Ipv6BlackholeVerifyAndBadPrefixes) {
  // A route that exists with another metric passes the add step and is caught only when the metric
  // is read back.
  host().Modify([](HostState& s) { Add(s, "::/1", "::", kLo, 256); });
  auto r = AddWindowsIPv6LoopbackRoutes(
      {"::/0", "::/1", "8000::/1", " 10.0.0.0/8", "::ffff:10.0.0.0/104", "nope"}, 1);
  // Failures keep the order of the input, and the two good prefixes are added in spite of the bad
  // ones. An IPv4-mapped prefix counts as invalid.
  EXPECT_EQ(r.failed, (Strings{"::/1", " 10.0.0.0/8", "::ffff:10.0.0.0/104", "nope"}));
  EXPECT_EQ(r.err.Text(), "verify ::/1: metric 256, want 1");
  EXPECT_EQ(ipv6LoopbackRouteRow(1, " 10.0.0.0/8").error().Text(), "invalid ipv6 prefix \" 10.0.0.0/8\"");
  Inject(Code("GetIpForwardEntry2", 1168, 1));
  r = AddWindowsIPv6LoopbackRoutes({"::/0"}, 1);
  EXPECT_EQ(r.err.Text(), "verify ::/0: Element not found.");
  // The first deletion fails, yet the second prefix is still tried: ::1/128, ff00::/8, ::/0 and
  // 8000::/1 remain, hence four.
  Inject(Code("DeleteIpForwardEntry2", 5, 1));
  EXPECT_EQ(DeleteWindowsIPv6LoopbackRoutes({"::/0", "::/1"}).Text(),
            "DeleteIpForwardEntry2 ::/0: Access is denied.");
  EXPECT_EQ(RoutesOn(kLo, kAfInet6).size(), 4u);  // ::/1 still went
}

TEST_F(Repair, DefaultInterfaceAddress) {
  ASSERT_TRUE(GetDefaultInterfaceIP());
  EXPECT_EQ(GetDefaultInterfaceIP()->String(), "192.168.1.100");
  host().Modify(
      [](HostState& s) { std::erase_if(s.routes, [](const Route& r) { return r.dest.len == 0; }); });
  EXPECT_FALSE(GetDefaultInterfaceIP());
}

}  // namespace
