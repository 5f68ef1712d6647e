/*
 * Exercises the simulated Windows host model, both as a plain HostState value and as a Host backed
 * by a JSON state file. Tests of pure logic edit a local copy from DefaultHostState(), while tests
 * of storage go through Host::Modify and read the result back with state(), a second Host or the
 * raw file. Several Host objects, in threads or forked processes, may share one path, so the file
 * is the common truth between them. Expected values lean on the default PC, with its loopback,
 * Ethernet and TAP adapters, so a change to that default shifts many of the numbers here.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "platform/tests/test_host.h"

using namespace platform;
using namespace platform_test;

namespace {

// Both Parse results are dereferenced unchecked, so callers must pass valid text. Fields not set
// here keep the defaults of Route.
Route R(const char* prefix, const char* nh, uint32_t ifIndex, uint32_t metric) {
  Route r;
  r.dest = *IpPrefix::Parse(prefix);
  r.nextHop = *IpAddr::Parse(nh);
  r.ifIndex = ifIndex;
  r.metric = metric;
  return r;
}

class HostModelTest : public HostTest {};

// Inside a batch the model changes at once and the file once at the end.
TEST_F(HostModelTest, BatchWritesTheStateFileOnceAtItsEnd) {
  // Reads the file directly instead of asking host(), so it sees only what has really been
  // written. Text that fails to parse counts as 0 routes, which cannot pass for base + 50.
  auto onFile = [&] {
    std::ifstream in(host().Path());
    std::string text((std::istreambuf_iterator<char>(in)), {});
    auto s = FromJson(text);
    return s.ok() ? s->routes.size() : size_t(0);
  };
  size_t base = state().routes.size();
  {
    // The inner scope matters: the write happens when the batch is destroyed at the closing brace,
    // so the two checks before it see 50 new routes in memory and none on disk.
    HostBatch batch(host());
    for (int i = 0; i < 50; ++i)
      host().Modify([&](HostState& s) {
        s.routes.push_back(R(("10.9." + std::to_string(i) + ".0/24").c_str(), "10.8.0.4", kTap, 256));
      });
    EXPECT_EQ(state().routes.size(), base + 50);
    EXPECT_EQ(onFile(), base);
  }
  EXPECT_EQ(onFile(), base + 50);
}

TEST_F(HostModelTest, DefaultStateIsATypicalPc) {
  HostState s = state();
  ASSERT_NE(s.ByIndex(kLo), nullptr);
  EXPECT_EQ(s.ByIndex(kLo)->alias, "Loopback Pseudo-Interface 1");
  EXPECT_TRUE(s.ByIndex(kLo)->loopback);
  const Interface* eth = s.ByAlias("ethernet");
  ASSERT_NE(eth, nullptr);
  EXPECT_TRUE(eth->up);
  EXPECT_EQ(eth->dnsSource, "dhcp");
  const Interface* tap = s.ByIndex(kTap);
  ASSERT_NE(tap, nullptr);
  EXPECT_FALSE(tap->up);
  // Both lookups return pointers into the same copy s, so equal pointers mean the very same
  // interface and not just one with equal fields.
  EXPECT_EQ(s.ByGuid(tap->guid), s.ByIndex(kTap));
  // The TAP adapter is findable as a driver would be: class subkey -> Connection name.
  bool found = false;
  for (auto& sub : s.SubKeyNames(kAdapterClassKey)) {
    const RegKey* k = s.Key(std::string(kAdapterClassKey) + "\\" + sub);
    // The order of these tests matters: the pointer is checked first, then denied keys are passed
    // over, and count() guards at(), which throws when the value is absent.
    if (!k || k->denied || !k->values.count("ComponentId") || k->values.at("ComponentId").str != "tap0901")
      continue;
    std::string guid = k->values.at("NetCfgInstanceId").str;
    EXPECT_EQ(guid, tap->guid);
    const RegKey* c = s.Key(std::string(kNetworkConnectionsKey) + "\\" + guid + "\\Connection");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->values.at("Name").str, tap->alias);
    found = true;
  }
  // Without this flag the test would pass when no subkey matched, since the checks in the loop
  // would not run.
  EXPECT_TRUE(found);
  const Route* def = s.BestRoute(*IpAddr::Parse("8.8.8.8"));
  ASSERT_NE(def, nullptr);
  EXPECT_EQ(def->nextHop.String(), "192.168.1.1");
  EXPECT_EQ(s.Key(kTcpipParametersKey)->values.at("IPEnableRouter").dword, 0u);
}

// The physical adapter's address and gateway come from settings; the rest of
// the default PC follows them, and a bad value keeps the built-in PC.
TEST_F(HostModelTest, LanSetupFromSettings) {
  struct Case {
    const char *addr, *gw, *want;  // want "addr/len via gw" or the start of the error
  } cases[] = {
      {"192.168.1.100/24", "", "192.168.1.100/24 via 192.168.1.1"},
      {"10.77.0.1/24", "", "10.77.0.1/24 via 10.77.0.2"},
      {"172.20.3.9/16", "172.20.0.254", "172.20.3.9/16 via 172.20.0.254"},
      {"192.168.1.100", "", "setting BRIMO_HOST_LAN_ADDR=\"192.168.1.100\": not an IPv4 address with"},
      {"fd00::5/64", "", "setting BRIMO_HOST_LAN_ADDR=\"fd00::5/64\": not an IPv4"},
      {"192.168.1.100/31", "", "setting BRIMO_HOST_LAN_ADDR=\"192.168.1.100/31\": the prefix length"},
      {"192.168.1.0/24", "", "setting BRIMO_HOST_LAN_ADDR=\"192.168.1.0/24\": not a usable host"},
      {"127.0.0.5/8", "", "setting BRIMO_HOST_LAN_ADDR=\"127.0.0.5/8\": not a usable host"},
      {"192.168.1.100/24", "192.168.2.1",
       "setting BRIMO_HOST_LAN_GATEWAY=\"192.168.2.1\": not another host address of 192.168.1.0/24"},
      {"192.168.1.100/24", "192.168.1.100", "setting BRIMO_HOST_LAN_GATEWAY=\"192.168.1.100\": not another"},
      {"192.168.1.100/24", "junk", "setting BRIMO_HOST_LAN_GATEWAY=\"junk\": not an IPv4 address"},
  };
  for (auto& c : cases) {
    auto r = ParseLanSetup(c.addr, c.gw);
    std::string got =
        r.ok() ? r->addr.String() + "/" + std::to_string(r->prefixLen) + " via " + r->gateway.String()
               : r.error().Text();
    // A search by rfind from position 0 can match only at the very start, so this is a starts-with
    // test and the error rows need to give just the beginning of the message.
    EXPECT_EQ(got.rfind(c.want, 0), 0u) << c.addr << " " << c.gw << ": " << got;
  }

  ::setenv("BRIMO_HOST_LAN_ADDR", "10.77.0.5/24", 1);
  ::setenv("BRIMO_HOST_LAN_GATEWAY", "10.77.0.254", 1);
  // The settings take effect when the host is reset, so Reset() has to come after setenv().
  host().Reset();
  HostState s = state();
  const Interface* eth = s.ByAlias("Ethernet");
  ASSERT_NE(eth, nullptr);
  EXPECT_EQ(s.SourceFor(*IpAddr::Parse("203.0.113.1"))->String(), "10.77.0.5");
  EXPECT_EQ(s.BestRoute(*IpAddr::Parse("8.8.8.8"))->nextHop.String(), "10.77.0.254");
  EXPECT_EQ(s.BestRoute(*IpAddr::Parse("10.77.0.9"))->nextHop.String(), "0.0.0.0");  // on-link
  EXPECT_EQ(eth->dhcpDnsServers, std::vector<std::string>{"10.77.0.254"});
  ASSERT_EQ(s.neighbors.size(), 1u);
  EXPECT_EQ(s.neighbors[0].addr.String(), "10.77.0.254");

  ::setenv("BRIMO_HOST_LAN_ADDR", "10.77.0.5", 1);
  host().Reset();
  // The snapshot is taken while the bad value, which lacks its prefix length, is still set. The
  // comparison with DefaultHostState() waits until both variables are gone.
  HostState fallback = state();
  EXPECT_NE(host().LastError().Text().find("BRIMO_HOST_LAN_ADDR"), std::string::npos);
  ::unsetenv("BRIMO_HOST_LAN_ADDR");
  ::unsetenv("BRIMO_HOST_LAN_GATEWAY");
  EXPECT_EQ(fallback, DefaultHostState());
  // Environment variables belong to the whole process, so the host is rebuilt once more after they
  // are unset, leaving none of these settings in its state.
  host().Reset();
}

TEST_F(HostModelTest, BestRouteRanksAsWindows) {
  struct Case {
    const char* name;
    std::vector<Route> extra;
    bool tapUp;
    const char* dest;
    uint32_t wantIf;
    const char* wantNextHop;
  };
  // The rows check the ranking one step at a time: prefix length first, then the sum of route and
  // interface metric, then table order. In the third row both routes are /1; Ethernet costs 20 +
  // 25 = 45, so the TAP route with metric 1 wins while its interface metric stays below 44. In the
  // second row the TAP route loses even with a route metric of 0.
  const Case cases[] = {
      {"longest prefix beats lower metric",
       {R("8.0.0.0/8", "10.8.0.1", kTap, 500)},
       true,
       "8.8.8.8",
       kTap,
       "10.8.0.1"},
      {"route plus interface metric decides",
       {R("0.0.0.0/0", "10.8.0.1", kTap, 0)},
       true,
       "8.8.8.8",
       kEth,
       "192.168.1.1"},
      {"low route metric overcomes interface metric",
       {R("0.0.0.0/1", "10.8.0.1", kTap, 1), R("0.0.0.0/1", "192.168.1.1", kEth, 20)},
       true,
       "8.8.8.8",
       kTap,
       "10.8.0.1"},
      {"disconnected interface never chosen",
       {R("8.8.8.8/32", "10.8.0.1", kTap, 1)},
       false,
       "8.8.8.8",
       kEth,
       "192.168.1.1"},
      {"equal cost keeps table order",
       {R("9.0.0.0/8", "192.168.1.1", kEth, 10), R("9.0.0.0/8", "192.168.1.2", kEth, 10)},
       true,
       "9.1.1.1",
       kEth,
       "192.168.1.1"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case builds its own state, so routes added by one row cannot influence the next, and
    // the state file is not involved.
    HostState s = DefaultHostState();
    s.SetIPv4Address(kTap, *IpAddr::Parse("10.8.0.2"), 30);
    s.SetUp(kTap, c.tapUp);
    for (auto& r : c.extra) s.routes.push_back(r);
    // The result points into the state it was asked of, so s must outlive b and its routes must
    // not change while b is in use.
    const Route* b = s.BestRoute(*IpAddr::Parse(c.dest));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->ifIndex, c.wantIf);
    EXPECT_EQ(b->nextHop.String(), c.wantNextHop);
  }
  HostState s = DefaultHostState();
  EXPECT_EQ(s.SourceFor(*IpAddr::Parse("203.0.113.1"))->String(), "192.168.1.100");
  std::erase_if(s.routes, [](const Route& r) { return r.dest.len == 0; });
  EXPECT_EQ(s.BestRoute(*IpAddr::Parse("8.8.8.8")), nullptr);
}

TEST_F(HostModelTest, AddressChangesMaintainOnLinkRoutes) {
  HostState s = DefaultHostState();
  s.SetIPv4Address(kTap, *IpAddr::Parse("10.8.0.2"), 30);
  s.SetIPv4Address(kTap, *IpAddr::Parse("10.88.0.2"), 30);
  std::vector<std::string> got;
  for (auto& r : s.routes)
    if (r.ifIndex == kTap && r.dest.addr.Is4()) got.push_back(r.dest.String());
  EXPECT_EQ(got, (std::vector<std::string>{"10.88.0.0/30", "10.88.0.2/32", "10.88.0.3/32", "224.0.0.0/4",
                                           "255.255.255.255/32"}));
  ASSERT_EQ(s.ByIndex(kTap)->addrs.size(), 1u);
}

TEST_F(HostModelTest, StateFileRoundTripAndChangesFromOtherProcesses) {
  // Outside a batch, Modify has written the file by the time it returns, so it can be read
  // straight afterwards.
  host().Modify([](HostState& s) { s.routes.push_back(R("1.2.3.0/24", "192.168.1.1", kEth, 7)); });
  // What is on disk is the whole state.
  std::ifstream in(StatePath());
  std::string text((std::istreambuf_iterator<char>(in)), {});
  auto parsed = FromJson(text);
  ASSERT_TRUE(parsed.ok()) << parsed.error().Text();
  EXPECT_EQ(parsed.value(), state());
  EXPECT_EQ(FromJson(ToJson(DefaultHostState())).value(), DefaultHostState());

  // A separate process changes the host; this one sees it, as after a restart.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child opens its own Host on the shared path, as an unrelated process would. It leaves
    // through _exit, so it runs none of the parent's remaining tests, fixture teardown or exit
    // handlers.
    Host other(StatePath());
    other.Modify([](HostState& s) {
      s.routes.push_back(R("5.6.7.0/24", "192.168.1.1", kEth, 9));
      s.dnsFlushCount = 41;
    });
    ::_exit(other.LastError() ? 1 : 0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A failed expectation inside the child would not reach this process, so the exit status carries
  // the child's LastError() back.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // No Reset() or reopening comes before this: state() itself has to notice that the file was
  // changed elsewhere.
  HostState now = state();
  EXPECT_EQ(now.dnsFlushCount, 41u);
  EXPECT_EQ(RoutesOn(kEth).back(), "5.6.7.0/24 via 192.168.1.1 metric 9");
  Host fresh(StatePath());
  EXPECT_EQ(fresh.Snapshot(), now);
}

TEST_F(HostModelTest, ConcurrentWritersFromThreadsAndProcessesLoseNothing) {
  auto addMany = [](Host& h, int base) {
    for (int i = 0; i < 40; ++i)
      h.Modify([&](HostState& s) {
        // Each writer has its own second octet (100, 101, 1 or 2) and i gives the third, so all
        // the prefixes differ and a lost update shows up as a missing route.
        s.routes.push_back(R(("10." + std::to_string(base) + "." + std::to_string(i) + ".0/24").c_str(),
                             "192.168.1.1", kEth, 1));
      });
  };
  std::vector<pid_t> kids;
  // The children are forked before the thread starts. fork() copies only the calling thread, so a
  // lock held by another one at that moment would stay locked in the child for good.
  for (int k = 0; k < 2; ++k) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      Host other(StatePath());
      addMany(other, 100 + k);
      ::_exit(0);
    }
    kids.push_back(pid);
  }
  std::thread t([&] { addMany(host(), 1); });
  addMany(host(), 2);
  t.join();
  for (pid_t pid : kids) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // Counted only after the thread is joined and both children have exited: 6 default Ethernet
  // routes plus 4 writers of 40 routes make 166.
  EXPECT_EQ(RoutesOn(kEth).size(), 6u + 4 * 40);
}

TEST_F(HostModelTest, CorruptStateFileIsKeptAsideNotLost) {
  // A path of its own, with the process id in it, keeps the broken file away from the fixture's
  // state file and from test runs in parallel.
  std::string path = ::testing::TempDir() + "winhost_corrupt_" + std::to_string(::getpid()) + ".json";
  { std::ofstream(path) << "{\"interfaces\": [ broken"; }
  Host h(path);
  HostState s = h.Snapshot();
  EXPECT_EQ(s, DefaultHostState());
  ASSERT_TRUE(h.LastError());
  EXPECT_NE(h.LastError().Text().find("unreadable"), std::string::npos);
  // The unreadable text must survive byte for byte under the .bad name, so that falling back to
  // the default state destroys nothing.
  std::ifstream bad(path + ".bad");
  std::string kept((std::istreambuf_iterator<char>(bad)), {});
  EXPECT_EQ(kept, "{\"interfaces\": [ broken");
  ::unlink((path + ".bad").c_str());
  ::unlink((path + ".lock").c_str());
}

TEST_F(HostModelTest, DiffNamesEveryChange) {
  HostState a = DefaultHostState();
  HostState b = a;
  b.routes.push_back(R("1.0.0.0/8", "192.168.1.1", kEth, 5));
  b.ByIndex(kEth)->v4.metric = 20;
  b.ByIndex(kEth)->v4.automaticMetric = false;
  b.neighbors.clear();
  b.firewallRules.push_back(
      FirewallRule{"BrimoVPN-Block-IPv6", "out", "block", "::-ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"});
  // The same rule is added twice on purpose: duplicates must not be merged, and the second is told
  // apart by the suffix #2.
  b.firewallRules.push_back(b.firewallRules.back());
  auto d = Diff(a, b);
  // The order is that of the report and not of the edits: the route was added first, yet interface
  // and neighbor lines precede it.
  std::vector<std::string> want = {
      "~ interface 7 v4.metric: 25 -> 20",
      "~ interface 7 v4.automaticMetric: true -> false",
      "- neighbor 192.168.1.1 if 7 mac 00-11-22-33-44-55 state 5",
      "+ route 1.0.0.0/8 via 192.168.1.1 if 7 metric 5 proto 3 origin 0",
      "+ firewall rule name=BrimoVPN-Block-IPv6 dir=out action=block remoteip=::-ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
      "+ firewall rule name=BrimoVPN-Block-IPv6 dir=out action=block remoteip=::-ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff #2",
  };
  EXPECT_EQ(d, want);
  EXPECT_TRUE(Diff(a, a).empty());
}

TEST_F(HostModelTest, FaultsMatchAndCountDown) {
  HostState s = DefaultHostState();
  Fault f = Code("CreateIpForwardEntry2", 5, 2);
  // Error code 5, to be delivered twice. The Exit fault below gives no count and so does not run
  // out.
  s.faults.push_back(f);
  Fault e = Exit("netsh interface ipv6", 1, "boom");
  s.faults.push_back(e);
  // The second argument tells a command line (true) from an API call (false). API names must match
  // in full, and these two misses must not use up either of the two deliveries.
  EXPECT_FALSE(s.TakeFault("CreateIpForwardEntry2x", false));
  EXPECT_FALSE(s.TakeFault("CreateIpForwardEntry2", true));
  EXPECT_TRUE(s.TakeFault("CreateIpForwardEntry2", false));
  EXPECT_TRUE(s.TakeFault("CreateIpForwardEntry2", false));
  EXPECT_FALSE(s.TakeFault("CreateIpForwardEntry2", false));     // used up
  EXPECT_FALSE(s.TakeFault("netsh interface ipv6x add", true));  // word boundary
  EXPECT_FALSE(s.TakeFault("netsh interface ipv6", false));
  // A command fault matches as a prefix that ends at a word boundary, so further arguments may
  // follow, whereas ipv6x above does not match.
  auto got = s.TakeFault("netsh interface ipv6 add route ::/0", true);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->output, "boom");
  EXPECT_TRUE(s.TakeFault("netsh interface ipv6 add route ::/0", true));  // unlimited
}

}  // namespace
