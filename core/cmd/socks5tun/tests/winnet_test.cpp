// The SOCKS5 mode's Windows routes and DNS on the simulated host: the whole
// host after set-up equals the documented connected state, after restore
// the pre-connect host but for the documented leftovers; route lists;
// failures; the journal after a killed run.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "cmd/socks5tun/handler.h"
#include "cmd/socks5tun/winnet.h"
#include "base/settings.h"
#include "platform/tests/test_host.h"

using namespace socks5tun;
using platform::HostState;

namespace {

// Interface indexes on the simulated host. Expected routes name their interface by these numbers,
// while the commands under test name it by text.
constexpr uint32_t kTap = 12, kEth = 7;
const char* kTapName = "Local Area Connection";

// A parse error is reported but does not end the test: the value is returned either way, so later
// failures may stem from a typo in the JSON.
anyvalue::AnyValue Rules(const std::string& json) {
  anyvalue::AnyValue v;
  EXPECT_FALSE(v.UnmarshalJSON(json));
  return v;
}

class SocksWinNet : public platform_test::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    // The process id in the name keeps test processes that run side by side from sharing one
    // ledger file.
    journal_ = ::testing::TempDir() + "s5journal_" + std::to_string(getpid()) + ".json";
    ::setenv("BRIMO_LEDGER", journal_.c_str(), 1);
    // Comes after setenv, so that the reload can pick up the ledger path of this test.
    settings::Reload();
    ::unlink(journal_.c_str());
    // The adapter as the runtime leaves it: opened, its /30 given.
    host().Modify([](HostState& s) {
      s.SetIPv4Address(kTap, *platform::IpAddr::Parse("10.88.0.2"), 30);
      s.SetUp(kTap, true);
    });
    // Taken last, so the adapter's address and up state belong to the pre-connect host and do not
    // show up later as changes.
    pre_ = state();
  }
  // The connected state built from the pre-connect host.
  HostState Connected(const std::vector<std::string>& tun, const std::vector<std::string>& bypass,
                      const std::vector<std::string>& hosts) {
    // Starting from the full pre-connect state means that a change not listed below appears as a
    // difference, even one in a part of the host this function never mentions.
    HostState s = pre_;
    auto* tap = s.ByIndex(kTap);
    tap->v4.metric = 10;
    tap->v4.automaticMetric = false;
    tap->dnsServers = {"198.18.0.53"};
    tap->dnsSource = "static";
    tap->dnsRegister = false;
    tap->dnsRegisterAdapterName = false;
    auto* eth = s.ByIndex(kEth);
    eth->v4.metric = 20;
    eth->v4.automaticMetric = false;
    auto add = [&](const std::string& p, const char* via, uint32_t ifi, uint32_t metric) {
      platform::Route r;
      r.dest = *platform::IpPrefix::Parse(p);
      r.nextHop = *platform::IpAddr::Parse(via);
      r.ifIndex = ifi;
      r.metric = metric;
      s.routes.push_back(r);
    };
    for (auto& h : hosts) add(h + "/32", "192.168.1.1", kEth, 5);
    for (auto& b : bypass) add(b, "192.168.1.1", kEth, 5);
    for (auto& t : tun) add(t, "10.88.0.0", kTap, 256);
    // Longest prefix wins, so the two halves ::/1 and 8000::/1 beat another ::/0 route whatever
    // its metric. Interface 1 takes the traffic instead of a physical one.
    for (const char* p : {"::/0", "::/1", "8000::/1"}) {
      platform::Route r;
      r.dest = *platform::IpPrefix::Parse(p);
      r.nextHop = *platform::IpAddr::Parse("::");
      r.ifIndex = 1;
      r.metric = 1;
      s.routes.push_back(r);
    }
    return s;
  }
  // Compared as sets of changes: the order of rows is the workers'.
  static std::vector<std::string> Sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }
  std::vector<std::string> ResidueAfterRestore() {
    HostState post = state();
    // Documented leftovers: the adapter's own settings and the physical
    // interface at metric 20; the DNS flush counter.
    auto* tap = post.ByIndex(kTap);
    tap->v4 = pre_.ByIndex(kTap)->v4;
    auto* eth = post.ByIndex(kEth);
    // The physical interface is forgiven for metric 20 alone. With another value its settings stay
    // as found, and the comparison reports them.
    if (eth->v4.metric == 20) eth->v4 = pre_.ByIndex(kEth)->v4;
    post.dnsFlushCount = pre_.dnsFlushCount;
    // Adapter rows with protocol 2 are dropped here and from the pre-connect copy below, so their
    // presence or absence cannot decide the result.
    std::erase_if(post.routes, [](const platform::Route& r) { return r.ifIndex == kTap && r.protocol == 2; });
    HostState p = pre_;
    std::erase_if(p.routes, [](const platform::Route& r) { return r.ifIndex == kTap && r.protocol == 2; });
    return platform::Diff(p, post);
  }
  bool JournalExists() { return ::access(journal_.c_str(), F_OK) == 0; }
  HostState pre_;
  std::string journal_;
};

TEST_F(SocksWinNet, ProxyAllSetUpAndRestore) {
  auto rules = Rules(R"({"def":9999,"lesgoIp":["203.0.113.9","127.0.0.1","10.0.0.0/8"]})");
  {
    windowsNetworkManager m;
    auto cfg =
        m.SetNetwork(kTapName, "10.88.0.2", "198.51.100.7", {"198.51.100.8", "198.51.100.7"}, &rules, "");
    ASSERT_TRUE(cfg) << cfg.error().Text();
    EXPECT_EQ(cfg->DNSIP, "198.18.0.53");
    EXPECT_EQ(cfg->UpstreamDNS, "8.8.8.8");
    EXPECT_EQ(m.Gateway(), "10.88.0.0");
    EXPECT_EQ(m.LocalDevice(), "Ethernet");
    EXPECT_TRUE(JournalExists());
    // Order matters in this comparison: the four fixed ranges, then the caller's bypass addresses
    // as given, then what is left of the rules' list.
    std::vector<std::string> bypass = {"10.0.0.0/8",     "100.64.0.0/10",   "172.16.0.0/12",
                                       "192.168.0.0/16", "198.51.100.8/32", "198.51.100.7/32",
                                       "203.0.113.9/32"};
    EXPECT_EQ(m.BypassRoutes(), bypass);
    // The proxy's /32 is the host route; its duplicate in the bypass list
    // already exists and is tolerated.
    bypass.erase(std::find(bypass.begin(), bypass.end(), "198.51.100.7/32"));
    bypass.erase(std::find(bypass.begin(), bypass.end(), "198.51.100.8/32"));
    // Both /32 addresses are passed as host routes, having been taken out of the bypass list
    // above, so each is expected on the host exactly once.
    auto want = Connected({"0.0.0.0/1", "128.0.0.0/1"}, bypass, {"198.51.100.7", "198.51.100.8"});
    auto now = state();
    now.dnsFlushCount = want.dnsFlushCount;  // the flush after set-up runs in the background
    EXPECT_EQ(Sorted(platform::Diff(want, now)), std::vector<std::string>{});
    m.RestoreNetwork();
  }
  EXPECT_EQ(ResidueAfterRestore(), std::vector<std::string>{});
  EXPECT_FALSE(JournalExists());
}

TEST_F(SocksWinNet, SmartSplitRoutesLeaveTheProxyAndResolversOut) {
  auto rules = Rules(R"({"def":1,"filterIp":["10.20.0.0/16"],"lesgoIp":["8.8.4.0/24"]})");
  windowsNetworkManager m;
  // The last argument holds two resolvers; the first becomes the upstream and is the one kept off
  // the adapter.
  auto cfg = m.SetNetwork(kTapName, "10.88.0.2", "1.2.3.4", {}, &rules, "9.9.9.9, 1.1.1.1");
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(cfg->UpstreamDNS, "9.9.9.9");
  auto s = state();
  // True when a route on the adapter with a protocol other than 2 contains the address. It asks
  // about coverage, so the test does not depend on how the split cuts its prefixes.
  auto covered = [&](const char* addr) {
    auto a = *platform::IpAddr::Parse(addr);
    for (auto& r : s.routes)
      if (r.ifIndex == kTap && r.protocol != 2 && r.dest.Contains(a)) return true;
    return false;
  };
  for (const char* in : {"8.8.8.8", "198.18.0.53", "1.2.3.5", "100.0.0.1"}) EXPECT_TRUE(covered(in)) << in;
  for (const char* out : {"1.2.3.4", "9.9.9.9", "223.5.5.5", "119.29.29.29", "8.8.4.4", "203.0.113.1",
                          "10.1.1.1", "192.168.1.20", "127.0.0.1"})
    EXPECT_FALSE(covered(out)) << out;
  // A split has its exclusions subtracted from the adapter's routes, so they follow the existing
  // default route and need no routes of their own.
  EXPECT_TRUE(m.BypassRoutes().empty());
  m.RestoreNetwork();
  EXPECT_EQ(ResidueAfterRestore(), std::vector<std::string>{});
}

TEST_F(SocksWinNet, LoopbackProxyGetsNoHostRoute) {
  windowsNetworkManager m;
  // The loopback proxy is filtered out, yet the extra address beside it must still get its host
  // route. Null rules are accepted here too.
  ASSERT_TRUE(m.SetNetwork(kTapName, "10.88.0.2", "127.0.0.1", {"198.51.100.9"}, nullptr, ""));
  auto d = platform::Diff(pre_, state());
  std::string all;
  for (auto& l : d) all += l + "\n";
  EXPECT_NE(all.find("+ route 198.51.100.9/32 via 192.168.1.1 if 7 metric 5"), std::string::npos) << all;
  EXPECT_EQ(all.find("127.0.0.1/32"), std::string::npos) << all;
  m.RestoreNetwork();
  EXPECT_EQ(ResidueAfterRestore(), std::vector<std::string>{});
}

TEST_F(SocksWinNet, FailuresStopTheSetUpAndRestoreUndoesWhatWasReached) {
  // The cases fail at growing depth: before the physical interface is known, at the adapter's
  // address, at the first adapter route, and at DNS when the routes are in place. Restore thus
  // meets records filled to different degrees.
  struct Case {
    const char* fault;
    const char* prefix;
  } cases[] = {
      {"route print", "exit status 1,"},
      {"netsh interface ip set address", "set socks5 tun address fail,exit status 1,"},
      {"netsh interface ip add route prefix=0.0.0.0/1", "add socks5 tun route 0.0.0.0/1: exit status 1,"},
      {"netsh interface ipv4 set dnsservers name=Local Area Connection source=static",
       "set socks5 dns fail,exit status 1,"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.fault);
    // SetUp ran once for the whole test, so each case rebuilds the host and takes a new
    // pre-connect copy; otherwise leftovers of one case would count against the next.
    host().Reset();
    host().Modify([](HostState& s) {
      s.SetIPv4Address(kTap, *platform::IpAddr::Parse("10.88.0.2"), 30);
      s.SetUp(kTap, true);
    });
    pre_ = state();
    Inject(Exit(c.fault, 1, "injected"));
    windowsNetworkManager m;
    auto rules = Rules(R"({"def":9999})");
    auto cfg = m.SetNetwork(kTapName, "10.88.0.2", "198.51.100.7", {}, &rules, "");
    ASSERT_FALSE(cfg);
    // rfind with position 0 is a starts-with check; the command output that follows the comma is
    // left out of the comparison.
    EXPECT_EQ(cfg.error().Text().rfind(c.prefix, 0), 0u) << cfg.error().Text();
    // The fault must go before the restore, or it could also hit the commands that the restore
    // runs.
    host().Modify([](HostState& s) { s.faults.clear(); });
    m.RestoreNetwork();
    EXPECT_EQ(ResidueAfterRestore(), std::vector<std::string>{});
    EXPECT_FALSE(JournalExists());
  }
}

TEST_F(SocksWinNet, JournalOfAKilledRunIsRepaired) {
  auto rules = Rules(R"({"def":9999})");
  // A set-up whose process died: its record names another pid.
  {
    windowsNetworkManager m;
    ASSERT_TRUE(m.SetNetwork(kTapName, "10.88.0.2", "198.51.100.7", {}, &rules, ""));
    // Read while the manager is alive, because its destructor releases the record.
    std::ifstream f(journal_);
    std::string text((std::istreambuf_iterator<char>(f)), {});
    auto pid = std::to_string(getpid());
    size_t at = text.find("\"pid\": " + pid);
    ASSERT_NE(at, std::string::npos) << text;
    // The 7 is the length of the text "pid": with its quotes, colon and space, so the old number
    // is replaced as a whole whatever its digit count.
    text.replace(at, 7 + pid.size(), "\"pid\": 999999");
    std::ofstream(journal_) << text;
    // The manager goes without a restore (what a kill leaves).
  }
  // Shows that there is something to repair; without this check the test would pass even if the
  // set-up had changed nothing.
  EXPECT_NE(ResidueAfterRestore(), std::vector<std::string>{});
  RepairSocks5Journal();
  EXPECT_EQ(ResidueAfterRestore(), std::vector<std::string>{});
  EXPECT_FALSE(JournalExists());
}

TEST(SocksRouteLists, Tables) {
  EXPECT_EQ(
      normalizeWindowsRoutePrefixes({"1.2.3.4", " 10.0.0.0/8 ", "127.0.0.1", "2001:db8::1", "", "1.2.3.4"}),
      (std::vector<std::string>{"1.2.3.4/32", "10.0.0.0/8"}));
  EXPECT_EQ(
      hostBypassIPs("198.51.100.7", {"198.51.100.7", " 203.0.113.5", "::1", "0.0.0.0", "127.0.0.1", "x"}),
      (std::vector<std::string>{"198.51.100.7", "203.0.113.5"}));
  EXPECT_TRUE(hostBypassIPs("127.0.0.1", {}).empty());
  // Clearing the low two bits of .2 gives .0, the network address of the /30. The next line starts
  // from .0 itself, so the result moves on to .1.
  EXPECT_EQ(*windowsTunGateway("10.88.0.2"), "10.88.0.0");
  EXPECT_EQ(*windowsTunGateway("10.88.0.0"), "10.88.0.1");
  EXPECT_FALSE(windowsTunGateway("nonsense"));
  EXPECT_TRUE(isLoopbackIPv4Route("127.5.0.0/16"));
  EXPECT_FALSE(isLoopbackIPv4Route("128.0.0.0/1"));
  auto none = windowsRoutesFromRules(nullptr, "1.2.3.4", {}, "198.18.0.53", false, "8.8.8.8");
  EXPECT_EQ(none.tun, (std::vector<std::string>{"0.0.0.0/1", "128.0.0.0/1"}));
  EXPECT_EQ(none.bypass.front(), "10.0.0.0/8");
  // A split whose subtraction leaves nothing falls back to the base list.
  auto all = Rules(R"({"def":1,"lesgoIp":["0.0.0.0/0"]})");
  EXPECT_EQ(routesFromRules(&all, "1.2.3.4", {}, "198.18.0.53", "").size(), 8u);
  std::string big;
  for (int i = 0; i < 100; ++i) big += "line " + std::to_string(i) + "   \r\n\r\n";
  auto c = compactWindowsSnapshot(big, 120);
  // The limit counts the text kept before the marker, so the result is longer than 120.
  EXPECT_EQ(c.size(), 120 + std::string("...(truncated)").size());
  EXPECT_EQ(c.find('\r'), std::string::npos);
  EXPECT_EQ(c.find("\n\n"), std::string::npos);
  EXPECT_EQ(compactWindowsSnapshot("  \r\n ", 10), "");
  auto d = parseRoutePrintDefault(
      "===\nInterface List\n 7...00 15 5d ......Ethernet\n===\nActive Routes:\nNetwork Destination        Netmask          "
      "Gateway       Interface  Metric\n          0.0.0.0          0.0.0.0      192.168.1.1    192.168.1.100     25\n");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->gateway, "192.168.1.1");
  EXPECT_EQ(d->localIP, "192.168.1.100");
  EXPECT_EQ(parseRoutePrintDefault("no routes").error().Text(), "can't find any default gateway");
  int n = 0;
  std::mutex mu;
  // Zero workers means one thread per item. The failure of b is returned but does not stop the
  // others, hence the count of 3 below.
  EXPECT_EQ(runWindowsRouteJobs({"a", "b", "c"}, 0,
                                [&](const std::string& s) {
                                  std::lock_guard l(mu);
                                  ++n;
                                  return s == "b" ? errs::Error("b failed") : errs::Error();
                                })
                .Text(),
            "b failed");
  EXPECT_EQ(n, 3);
}

}  // namespace
