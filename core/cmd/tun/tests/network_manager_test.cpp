/*
 * Runs the network manager against a simulated host and checks the host's state before, during and
 * after a session. The helper tests feed literals to free functions; the host tests share one
 * path: take a snapshot, bring the adapter up, call SetNetwork, wait for its background work,
 * compare with the expected connected state, then restore and compare with the snapshot. Injected
 * faults push the manager onto its fallback paths, and the command log shows which commands were
 * run. The snapshot has to come before AdapterUp, because the comparison takes the adapter's own
 * settings from it. The journal must be empty after a full restore and keep a record where a step
 * failed.
 */
#include "cmd/tun/network_manager.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "cmd/tun/tests/netmgr_support.h"

using namespace netmgr_test;
using platform::HostState;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Strings = std::vector<std::string>;

namespace {

// ---- pure helpers -------------------------------------------------------------------

TEST(NetworkManagerHelpers, TunGateway) {
  struct Case {
    const char* tunIP;
    const char* want;  // "" = error
  } cases[] = {{"10.8.0.6", "10.8.0.4"}, {"10.8.0.4", "10.8.0.5"}, {"10.8.0.5", "10.8.0.4"},
               {"fe80::1", ""},          {"10.8.0", ""},           {"", ""}};
  for (auto& c : cases) {
    auto r = tun::brimoWindowsTunGateway(c.tunIP);
    if (*c.want) {
      ASSERT_TRUE(r.ok()) << c.tunIP;
      EXPECT_EQ(*r, c.want) << c.tunIP;
    } else {
      EXPECT_FALSE(r.ok()) << c.tunIP;
    }
  }
  EXPECT_EQ(tun::brimoWindowsTunGateway("fe80::1").error().Text(), "invalid tun ip: fe80::1");
}

TEST(NetworkManagerHelpers, GuardProbesSkipPrivateAndTakeWidestFirst) {
  EXPECT_EQ(tun::routeGuardProbes({"1.0.0.0/8", "8.8.8.8/32", "10.0.0.0/8", "11.11.11.53/32", "128.0.0.0/1"}),
            (Strings{"128.0.0.1", "1.0.0.1", "8.8.8.8"}));
  // Every entry falls in a skipped range. An empty result is valid and makes the guard's egress
  // check report no bypass.
  EXPECT_TRUE(
      tun::routeGuardProbes({"10.8.0.0/16", "11.11.11.53/32", "172.16.0.0/12", "224.0.0.0/4"}).empty());
  // The three /8 routes tie and keep their order. They fill the limit of three, so the single host
  // address, being narrower, is left out.
  EXPECT_EQ(
      tun::routeGuardProbes({" 9.9.9.9 ", "bad", "2001:db8::/32", "5.0.0.0/8", "6.0.0.0/8", "7.0.0.0/8"}),
      (Strings{"5.0.0.1", "6.0.0.1", "7.0.0.1"}));
}

TEST(NetworkManagerHelpers, RepinScheduleAndDurationText) {
  std::vector<int> secs;
  // Seven values cover the whole table and the first three of the formula, so the step from 10 to
  // 40 s is checked too.
  for (int n = 0; n < 7; ++n)
    secs.push_back(int(std::chrono::duration_cast<seconds>(tun::repinThreshold(n)).count()));
  EXPECT_EQ(secs, (std::vector<int>{0, 2, 5, 10, 40, 70, 100}));
  EXPECT_EQ(tun::DurationText(milliseconds(300)), "300ms");
  EXPECT_EQ(tun::DurationText(milliseconds(1500)), "1.5s");
  EXPECT_EQ(tun::DurationText(seconds(100)), "1m40s");
  EXPECT_EQ(tun::DurationText(std::chrono::nanoseconds(0)), "0s");
}

TEST(NetworkManagerHelpers, CompactSnapshot) {
  EXPECT_EQ(tun::compactWindowsSnapshot("  \r\n", 10), "");
  // A limit of 0 means no cut. Blanks at the end of a line and empty lines go, but the tab that
  // starts a line stays.
  EXPECT_EQ(tun::compactWindowsSnapshot("a  \r\n\r\n\tb\t\r\nc", 0), "a\n\tb\nc");
  std::string big(5000, 'x');
  // The limit counts the kept text only; the marker comes on top, so this result is 4014
  // characters long.
  EXPECT_EQ(tun::compactWindowsSnapshot(big, 4000), std::string(4000, 'x') + "...(truncated)");
}

TEST(NetworkManagerHelpers, InputChecks) {
  for (const char* ok : {"8.8.8.8", "0.0.0.0", "255.255.255.255"}) EXPECT_TRUE(tun::IsDottedIPv4(ok)) << ok;
  // Entries can end up in command lines, so the check takes nothing beyond four plain octets:
  // trailing text, a quote, a blank at the end, a leading zero and a value above 255 are all
  // refused.
  for (const char* bad : {"8.8.8.8 & calc", "1.2.3.4\"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "01.2.3.4", "::1",
                          "", "1.2.3.4 ", "a.b.c.d"})
    EXPECT_FALSE(tun::IsDottedIPv4(bad)) << bad;
  // A rule entry may be a bare address, a prefix or a range with both ends given; a range or
  // prefix with its second half absent is refused below.
  for (const char* ok : {"10.0.0.0/8", "1.2.3.4", "10.0.0.1-10.0.0.6", "0.0.0.0/0"})
    EXPECT_TRUE(tun::IsIPv4RuleEntry(ok)) << ok;
  for (const char* bad : {"10.0.0.0/33", "10.0.0.0/", "2001:db8::/32", "1.2.3.4/8;calc", "10.0.0.1-", "x"})
    EXPECT_FALSE(tun::IsIPv4RuleEntry(bad)) << bad;
  for (const char* ok : {"example.com", "a-b.example_x.org", "localhost"})
    EXPECT_TRUE(tun::IsDomainRuleEntry(ok)) << ok;
  // The 254 letters are one more than the 253 characters a DNS name may have in text form.
  for (const std::string& bad :
       {std::string("a..b"), std::string(".x"), std::string("-x.com"), std::string("x y"),
        std::string("x;calc"), std::string("x\""), std::string(254, 'a')})
    EXPECT_FALSE(tun::IsDomainRuleEntry(bad)) << bad;
}

TEST(NetworkManagerHelpers, RouteJobsTryEveryItemOnBoundedWorkers) {
  Strings items;
  for (int i = 0; i < 20; ++i) items.push_back(std::to_string(i));
  // The job runs on several threads at once, so the counters are atomic.
  std::atomic<int> running{0}, peak{0}, seen{0};
  auto err = tun::runWindowsRouteJobs(items, 8, [&](const std::string& it) -> errs::Error {
    int now = ++running;
    // Raises peak to now unless another worker has already set it higher. A failed exchange
    // reloads p, so the loop ends as soon as peak is at least now.
    for (int p = peak; now > p && !peak.compare_exchange_weak(p, now);) {
    }
    // The short sleep makes jobs overlap; without it peak could stay low whatever the worker
    // limit.
    std::this_thread::sleep_for(milliseconds(2));
    --running;
    ++seen;
    return it == "7" || it == "13" ? errs::Error("fail " + it) : errs::Error();
  });
  // All 20 items are seen although two of them fail: an error doesn't stop the remaining jobs.
  EXPECT_EQ(seen, 20);
  EXPECT_LE(peak, 8);
  ASSERT_TRUE(err);
  // Which of the two errors is returned depends on how the workers are scheduled, so either is
  // accepted.
  EXPECT_TRUE(err.Text() == "fail 7" || err.Text() == "fail 13");
  // With no items the job must not run at all, or its error would come back.
  EXPECT_FALSE(tun::runWindowsRouteJobs({}, 8, [](const std::string&) { return errs::Error("x"); }));
}

// ---- set-up and restore on the simulated host ---------------------------------------

class NetworkManagerHost : public NetHostTest {};

// The lesgoIp range is cut out of filterIp, so one /8 turns into several routes around the hole.
const char* kRules = R"({"filterIp":["1.0.0.0/8","8.8.8.0/24"],"lesgoIp":["1.2.0.0/16"],"dnsip":"8.8.8.8"})";
const Strings kWantRoutes = {"1.0.0.0/15",  "1.3.0.0/16",     "1.4.0.0/14",  "1.8.0.0/13",
                             "1.16.0.0/12", "1.32.0.0/11",    "1.64.0.0/10", "1.128.0.0/9",
                             "8.8.8.0/24",  "11.11.11.53/32", "10.8.0.0/16"};

struct FaultCase {
  const char* name;
  std::vector<platform::Fault> faults;
  // When set, only the error text and the state after the restore are checked, as there is no
  // connected state to compare.
  bool setUpFails = false;
  bool viaCommands = false;  // the adapter metric went by netsh (DAD transmits untouched)
};

std::vector<FaultCase> FaultCases() {
  using T = NetHostTest;
  // With these calls refused the same connected state has to be reached through commands.
  FaultCase api{"ip-helper-api-failing", {}, false, true};
  for (const char* fn : {"CreateIpForwardEntry2", "DeleteIpForwardEntry2", "SetInterfaceDnsSettings",
                         "SetIpInterfaceEntry", "GetIpForwardTable2"})
    api.faults.push_back(T::Code(fn, 50));
  // The reverse case: the commands fail, so the result has to come without them.
  FaultCase cmd{"commands-failing", {}};
  for (const char* c :
       {"route delete", "netsh interface ipv4 set dnsservers", "netsh interface ipv6 delete route"})
    cmd.faults.push_back(T::Exit(c, 1, "The requested operation requires elevation."));
  // Both commands remove routes, one the server route and one an IPv6 blackhole half, so the hang
  // must not keep the restore from finishing its work.
  FaultCase hang{"command-hanging",
                 {T::Hang("route delete " + std::string(kRemote) + "/32"),
                  T::Hang("netsh interface ipv6 delete route ::/1")}};
  // The one case in which the set-up itself fails: there is no way on when setting the address
  // hangs.
  FaultCase addr{"address-command-hanging", {T::Hang("netsh interface ip set address")}, true};
  return {{"clean", {}}, api, cmd, hang, addr};
}

TEST_F(NetworkManagerHost, ConnectedStateThenRestoreLeavesOnlyTheDocumentedLeftovers) {
  for (auto& fc : FaultCases()) {
    SCOPED_TRACE(fc.name);
    host().Reset();
    HostState pre = state();
    AdapterUp(host());
    for (auto& f : fc.faults) Inject(f);
    {
      auto m = tun::MakeWindowsNetworkManager(Options());
      auto err = m->SetNetwork(kTapName, "10.8.0.6", kRemote, "8.8.8.8", {}, Request(kRules));
      // Without this wait the comparison could catch the host halfway through the background
      // steps.
      m->WaitBackground();
      if (fc.setUpFails) {
        ASSERT_TRUE(err);
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test.
        EXPECT_EQ(err.Text().rfind("set address fail,", 0), 0u) << err.Text();
      } else {
        ASSERT_FALSE(err) << err.Text();
        HostState want = ConnectedState(pre, "10.8.0.4", kWantRoutes);
        // ConnectedState expects DAD transmits of 0. The netsh path doesn't touch them, so the
        // expectation goes back to the value in the snapshot.
        if (fc.viaCommands) want.ByIndex(kTap)->v4.dadTransmits = pre.ByIndex(kTap)->v4.dadTransmits;
        EXPECT_EQ(ConnectedDiff(want, state()), Strings{});
        EXPECT_EQ(m->AppliedRoutes(), kWantRoutes);
        EXPECT_TRUE(m->RouteGuardRunning());
        EXPECT_FALSE(journal_->Records().empty());
      }
      // Runs after a failed set-up as well: whatever it changed before failing has to go too.
      m->RestoreNetwork();
      EXPECT_FALSE(m->RouteGuardRunning());
    }
    // Compared after the manager is destroyed, so anything its destructor does is covered as well.
    EXPECT_EQ(ResidueDiff(pre, state()), Strings{});
    EXPECT_TRUE(journal_->Records().empty());
  }
}

// A hung IPv6 switch of the background set-up (limit 30 s) holds back
// neither the firewall rule and the prefix policy nor the restore: by the
// time the switch runs both are in place, and the restore ends the hung
// command instead of waiting out its limit.
TEST_F(NetworkManagerHost, AHungIpv6SwitchHoldsBackNeitherTheProtectionNorTheRestore) {
  for (const char* hung : {"netsh interface ipv6 set teredo", "netsh interface ipv6 set privacy"}) {
    SCOPED_TRACE(hung);
    host().Reset();
    HostState pre = state();
    AdapterUp(host());
    auto f = Hang(hung);
    f.remaining = 1;  // gone from the host once the command runs
    Inject(f);
    // The log's counters run on through both rounds of the loop, so each round compares
    // differences.
    int cancelledBefore = log_->Cancelled(), timedOutBefore = log_->TimedOut();
    {
      auto m = tun::MakeWindowsNetworkManager(Options());
      // There is no WaitBackground here, since it could sit behind the hung command. The loop
      // below polls until the fault is used up, which shows that the command has started.
      ASSERT_FALSE(m->SetNetwork(kTapName, "10.8.0.6", kRemote, "", {}, Request(kRules)));
      while (!state().faults.empty()) std::this_thread::sleep_for(milliseconds(5));
      auto s = state();
      EXPECT_EQ(
          std::count_if(s.firewallRules.begin(), s.firewallRules.end(),
                        [](const platform::FirewallRule& r) { return r.name == "BrimoVPN-Block-IPv6"; }),
          1);
      auto mapped = *ipaddr::IpPrefix::Parse("::ffff:0:0/96");
      EXPECT_TRUE(std::any_of(s.prefixPolicies.begin(), s.prefixPolicies.end(), [&](const auto& e) {
        return e.prefix == mapped && e.precedence == 100 && e.label == 4;
      }));
      m->RestoreNetwork();
      // The log counts a command only once it has returned, so a count of 1 right after the
      // restore also shows that the hung command has ended by then.
      EXPECT_EQ(log_->Cancelled() - cancelledBefore, 1);
      EXPECT_EQ(log_->TimedOut() - timedOutBefore, 0);
      EXPECT_EQ(ResidueDiff(pre, state()), Strings{});
    }
    EXPECT_TRUE(journal_->Records().empty());
  }
}

TEST_F(NetworkManagerHost, NoRulesStillRoutesThePoolAndTheTunnelDns) {
  HostState pre = state();
  AdapterUp(host());
  auto m = tun::MakeWindowsNetworkManager(Options());
  ASSERT_FALSE(m->SetNetwork(kTapName, "10.8.0.6", kRemote, "", {}, anyvalue::AnyValue::New()));
  m->WaitBackground();
  // Even without rules the tunnel DNS and the address pool need their routes; the pool route comes
  // last, as in the longer list.
  EXPECT_EQ(m->AppliedRoutes(), (Strings{"11.11.11.53/32", "10.8.0.0/16"}));
  EXPECT_EQ(ConnectedDiff(ConnectedState(pre, "10.8.0.4", {"11.11.11.53/32", "10.8.0.0/16"}), state()),
            Strings{});
  m->RestoreNetwork();
}

TEST_F(NetworkManagerHost, SecondSetUpClearsTheOldGatewayAndKeepsOneFirewallRule) {
  HostState pre = state();
  AdapterUp(host());
  auto m = tun::MakeWindowsNetworkManager(Options());
  ASSERT_FALSE(m->SetNetwork(kTapName, "10.8.0.6", kRemote, "", {}, Request(kRules)));
  m->WaitBackground();
  AdapterUp(host(), "10.8.0.10");
  ASSERT_FALSE(m->SetNetwork(kTapName, "10.8.0.10", kRemote, "", {}, Request(kRules)));
  m->WaitBackground();
  EXPECT_EQ(m->Gateway(), "10.8.0.8");
  auto s = state();
  // Both set-ups route the same destinations, so any route left from the first would compete with
  // its twin through a gateway that is no longer used.
  EXPECT_EQ(std::count_if(s.routes.begin(), s.routes.end(),
                          [](const platform::Route& r) { return r.nextHop.String() == "10.8.0.4"; }),
            0);
  // Exactly one is wanted: a set-up that only adds would leave two rules of the same name.
  EXPECT_EQ(std::count_if(s.firewallRules.begin(), s.firewallRules.end(),
                          [](const platform::FirewallRule& r) { return r.name == "BrimoVPN-Block-IPv6"; }),
            1);
  // The prefix policy goes back to the default table's entry, not away.
  m->RestoreNetwork();
  EXPECT_EQ(ResidueDiff(pre, state()), Strings{});
}

TEST_F(NetworkManagerHost, ServerRouteFallsBackToNetshThenToNoMetric) {
  AdapterUp(host());
  // Refusing the API call sends the server route to netsh, and the next fault refuses the netsh
  // form with a metric.
  Inject(Code("CreateIpForwardEntry2", 50));
  Inject(
      Exit("netsh interface ip add route prefix=" + std::string(kRemote) + "/32 interface=Ethernet metric=5",
           1, "The parameter is incorrect."));
  auto m = tun::MakeWindowsNetworkManager(Options());
  ASSERT_FALSE(m->SetNetwork(kTapName, "10.8.0.6", kRemote, "", {}, anyvalue::AnyValue::New()));
  m->WaitBackground();
  // The log records a command whether or not it succeeds, so refused attempts are in these lines
  // too.
  auto lines = log_->Lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("metric=5") != std::string::npos; }),
            2);
  auto s = state();
  auto it = std::find_if(s.routes.begin(), s.routes.end(), [](const platform::Route& r) {
    return r.dest.String() == std::string(kRemote) + "/32";
  });
  ASSERT_NE(it, s.routes.end());
  EXPECT_EQ(it->metric, 256u);  // the command form without a metric
  m->RestoreNetwork();

  // All three forms refused: the set-up fails with both errors.
  host().Reset();
  AdapterUp(host());
  Inject(Code("CreateIpForwardEntry2", 50));
  // This key stops before the metric, so the one fault refuses both netsh forms, which is why the
  // expected text holds the same error twice.
  Inject(Exit("netsh interface ip add route prefix=" + std::string(kRemote) + "/32 interface=Ethernet", 1,
              "Access is denied."));
  auto m2 = tun::MakeWindowsNetworkManager(Options());
  auto err = m2->SetNetwork(kTapName, "10.8.0.6", kRemote, "", {}, anyvalue::AnyValue::New());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(),
            "add route fail,exit status 1,Access is denied., retry=exit status 1,Access is denied.");
  m2->RestoreNetwork();
}

TEST_F(NetworkManagerHost, DefaultRouteFromRoutePrintWhenTheApiFails) {
  AdapterUp(host());
  Inject(Code("GetIpForwardTable2", 50));
  auto m = tun::MakeWindowsNetworkManager(Options());
  ASSERT_FALSE(m->SetNetwork(kTapName, "10.8.0.6", kRemote, "", {}, anyvalue::AnyValue::New()));
  // The values have to match what the table would have given, though here they come from the
  // printed text.
  EXPECT_EQ(m->DefaultGateway(), "192.168.1.1");
  EXPECT_EQ(m->LocalDevice(), "Ethernet");
  m->RestoreNetwork();

  host().Reset();
  AdapterUp(host());
  Inject(Code("GetIpForwardTable2", 50));
  // With both sources gone there is no default route to work from, and the set-up returns the
  // command's own error.
  Inject(Exit("route print", 1, "boom"));
  auto m2 = tun::MakeWindowsNetworkManager(Options());
  auto err = m2->SetNetwork(kTapName, "10.8.0.6", kRemote, "", {}, anyvalue::AnyValue::New());
  EXPECT_EQ(err.Text(), "exit status 1,boom");
}

// Bad input never reaches a command line: the API is failing, so every
// change goes by command and the command log shows all of them.
TEST_F(NetworkManagerHost, BadDnsIpAndRuleEntriesNeverReachACommand) {
  AdapterUp(host());
  for (const char* fn : {"CreateIpForwardEntry2", "SetInterfaceDnsSettings", "SetIpInterfaceEntry"})
    Inject(Code(fn, 50));
  const char* bad = R"({"filterIp":["8.8.8.8 & calc","1.2.3.4\"","2001:db8::/32","9.9.9.0/24"],
                        "filterDomain":["x.example & calc","a\"b"],"lesgoIp":["1.1.1.1 | calc"]})";
  auto m = tun::MakeWindowsNetworkManager(Options());
  ASSERT_FALSE(m->SetNetwork(kTapName, "10.8.0.6", kRemote, "8.8.8.8 & calc", {}, Request(bad)));
  m->WaitBackground();
  EXPECT_EQ(m->AppliedRoutes(), (Strings{"9.9.9.0/24", "11.11.11.53/32", "10.8.0.0/16"}));
  anyvalue::AnyValue sw;
  ASSERT_FALSE(sw.UnmarshalJSON(R"({"curr":{"filterIp":["1.2.3.4\"","7.7.7.0/24"]}})"));
  auto err = m->SeRules(sw);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "invalid rule entry in filterIp: \"1.2.3.4\\\"\"");
  EXPECT_EQ(m->AppliedRoutes(), (Strings{"9.9.9.0/24", "11.11.11.53/32", "10.8.0.0/16"}));  // unchanged
  m->RestoreNetwork();
  // Read after the restore, so the commands that undo the routes are checked along with those that
  // add them.
  auto lines = log_->Lines();
  // An empty log would let the loop below pass without checking anything.
  ASSERT_FALSE(lines.empty());
  for (auto& l : lines) {
    EXPECT_EQ(l.find("calc"), std::string::npos) << l;
    EXPECT_EQ(l.find('"'), std::string::npos) << l;
    EXPECT_EQ(l.find("2001:db8"), std::string::npos) << l;
    EXPECT_EQ(l.find("1.2.3.4"), std::string::npos) << l;
  }
  // A bad server address ends the set-up before any change.
  log_->Clear();
  auto m2 = tun::MakeWindowsNetworkManager(Options());
  EXPECT_EQ(m2->SetNetwork(kTapName, "10.8.0.6", "1.2.3.4 & calc", "", {}, Request(kRules)).Text(),
            "invalid remote ip: \"1.2.3.4 & calc\"");
  EXPECT_EQ(log_->Lines(), Strings{});
}

TEST_F(NetworkManagerHost, SwitchAndDeleteRulesOnALiveSession) {
  HostState pre = state();
  AdapterUp(host());
  auto m = tun::MakeWindowsNetworkManager(Options());
  ASSERT_FALSE(m->SetNetwork(kTapName, "10.8.0.6", kRemote, "", {}, Request(kRules)));
  m->WaitBackground();
  // Lists what goes through the tunnel gateway. Filtering on the next hop leaves out routes that
  // come with the adapter's address; sorting makes the result independent of the table's order.
  auto viaGateway = [&] {
    Strings out;
    for (auto& r : state().routes)
      if (r.ifIndex == kTap && r.nextHop.String() == "10.8.0.4") out.push_back(r.dest.String());
    std::sort(out.begin(), out.end());
    return out;
  };
  anyvalue::AnyValue sw;
  ASSERT_FALSE(sw.UnmarshalJSON(R"({"curr":{"filterIp":["9.0.0.0/8"],"lesgoIp":["9.9.0.0/16"]}})"));
  ASSERT_FALSE(m->SeRules(sw));
  Strings want = {"9.0.0.0/13",  "9.128.0.0/9", "9.10.0.0/15", "9.12.0.0/14",
                  "9.16.0.0/12", "9.32.0.0/11", "9.64.0.0/10", "9.8.0.0/16"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(viaGateway(), want);
  EXPECT_TRUE(m->RouteGuardRunning());

  // No "curr": no rule routes, and that is no failure.
  ASSERT_FALSE(m->SeRules(anyvalue::AnyValue::New()));
  EXPECT_EQ(viaGateway(), Strings{});

  // Puts routes back first, so that DelRules has something to remove.
  ASSERT_FALSE(m->SeRules(sw));
  ASSERT_FALSE(m->DelRules(anyvalue::AnyValue()));
  EXPECT_EQ(viaGateway(), Strings{});
  // Without applied routes there is nothing to watch, so the guard has to stop along with them.
  EXPECT_FALSE(m->RouteGuardRunning());
  EXPECT_TRUE(m->AppliedRoutes().empty());
  m->RestoreNetwork();
  EXPECT_EQ(ResidueDiff(pre, state()), Strings{});
}

TEST_F(NetworkManagerHost, RestoreWithoutSetUpRunsEveryStepAndChangesNothing) {
  HostState pre = state();
  auto m = tun::MakeWindowsNetworkManager(Options());
  m->RestoreNetwork();
  EXPECT_EQ(ResidueDiff(pre, state()), Strings{});
  auto lines = log_->Lines();
  // The delete is issued although this manager never added the rule, so the restore doesn't rely
  // on what the manager remembers doing.
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "netsh advfirewall firewall delete rule name=BrimoVPN-Block-IPv6"),
            lines.end());
  EXPECT_TRUE(journal_->Records().empty());
}

TEST_F(NetworkManagerHost, GatewayRefreshFollowsANewDefaultRoute) {
  AdapterUp(host());
  auto m = tun::MakeWindowsNetworkManager(Options());
  ASSERT_FALSE(m->SetNetwork(kTapName, "10.8.0.6", kRemote, "", {}, anyvalue::AnyValue::New()));
  m->WaitBackground();
  // The router moves: a new gateway on the same link.
  host().Modify([](HostState& s) {
    // Moves only the IPv4 default route of the physical interface; the server route still points
    // at the old router until the refresh.
    for (auto& r : s.routes)
      if (r.dest.len == 0 && r.dest.addr.Is4() && r.ifIndex == kEth)
        r.nextHop = *ipaddr::IpAddr::Parse("192.168.1.254");
  });
  ASSERT_FALSE(m->RefreshDefaultGateway());
  EXPECT_EQ(m->DefaultGateway(), "192.168.1.254");
  auto s = state();
  Strings server;
  for (auto& r : s.routes)
    if (r.dest.String() == std::string(kRemote) + "/32")
      server.push_back(r.nextHop.String() + " " + std::to_string(r.metric));
  // One entry only: the route through the old router is replaced, not joined by a second, and the
  // metric of 5 is kept.
  EXPECT_EQ(server, Strings{"192.168.1.254 5"});
  m->RestoreNetwork();
}

// A restore step that fails keeps its part of the journal; the next repair
// undoes it.
TEST_F(NetworkManagerHost, FailedRestoreStepStaysInTheJournalForTheRepair) {
  HostState pre = state();
  AdapterUp(host());
  {
    auto m = tun::MakeWindowsNetworkManager(Options());
    ASSERT_FALSE(m->SetNetwork(kTapName, "10.8.0.6", kRemote, "", {}, Request(kRules)));
    m->WaitBackground();
    Inject(Exit("netsh advfirewall firewall delete rule", 1, "The service cannot be started."));
    m->RestoreNetwork();
  }
  // The manager is gone by now, so its record counts as residue that a repair may act on.
  auto recs = journal_->Records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_TRUE(recs[0].firewall);
  // Each part of the record is cleared by its own step, so one failure doesn't keep the finished
  // steps in the journal.
  EXPECT_FALSE(recs[0].tunRoutes);
  // The single difference is what the failed step left behind.
  EXPECT_EQ(ResidueDiff(pre, state()).size(), 1u);
  // The fault has to go first, or the repair would fail at the same command.
  host().Modify([](HostState& s) { s.faults.clear(); });
  EXPECT_EQ(tun::RepairNetworkJournal(journal_).repaired, 1);
  EXPECT_EQ(ResidueDiff(pre, state()), Strings{});
  EXPECT_TRUE(journal_->Records().empty());
}

TEST_F(NetworkManagerHost, JournalOfALiveManagerIsNotResidue) {
  AdapterUp(host());
  auto m = tun::MakeWindowsNetworkManager(Options());
  ASSERT_FALSE(m->SetNetwork(kTapName, "10.8.0.6", kRemote, "", {}, Request(kRules)));
  m->WaitBackground();
  HostState connected = state();
  EXPECT_EQ(tun::RepairNetworkJournal(journal_).repaired, 0);
  // Uses the plain comparison without allowances for leftovers: a repair beside a live manager may
  // change nothing at all.
  EXPECT_EQ(platform::Diff(connected, state()), Strings{});
  m->RestoreNetwork();
}

}  // namespace

namespace {

// A journal that cannot be read is kept aside and reads as empty; the next
// record is written as usual.
TEST_F(NetworkManagerHost, UnreadableJournalIsKeptAsideAndNothingBreaks) {
  // Three ways to be unreadable: no JSON at all, valid JSON whose id is a number instead of a
  // string, and an empty file.
  for (const char* text : {"{not json", "{\"records\":[{\"id\":5}]}", ""}) {
    SCOPED_TRACE(text);
    { std::ofstream(journalPath_) << text; }
    EXPECT_TRUE(journal_->Records().empty());
    EXPECT_EQ(tun::RepairNetworkJournal(journal_).repaired, 0);
    ASSERT_FALSE(journal_->Update("1-1", [](tun::JournalRecord& r) { r.firewall = true; }));
    auto recs = journal_->Records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_TRUE(recs[0].firewall);
    // Update fills in the pid of the writing process itself; the callback sets only the flag.
    EXPECT_EQ(recs[0].pid, int(::getpid()));
    ASSERT_FALSE(journal_->Clear("1-1"));
    EXPECT_FALSE(std::ifstream(journalPath_).good());  // no records, no file
    ::unlink((journalPath_ + ".bad").c_str());
  }
}

}  // namespace

namespace {

// A reconnect restores the host and then puts the server route back: a
// crash right after that still leaves a record that removes it.
TEST_F(NetworkManagerHost, ServerRouteAfterAReconnectRestoreIsJournalled) {
  HostState pre = state();
  AdapterUp(host());
  {
    auto m = tun::MakeWindowsNetworkManager(Options());
    ASSERT_FALSE(m->SetNetwork(kTapName, "10.8.0.6", kRemote, "", {}, Request(kRules)));
    m->WaitBackground();
    m->RestoreNetwork();
    EXPECT_TRUE(journal_->Records().empty());
    // The same manager still knows the server address after the restore, so the refresh adds that
    // route again and has to open a new record for it.
    ASSERT_FALSE(m->RefreshDefaultGateway());
    auto recs = journal_->Records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_TRUE(recs[0].serverRoute);
    EXPECT_EQ(recs[0].remoteIp, kRemote);
  }  // gone without a restore
  // The manager was destroyed with the route still in place, as after a crash, and the record
  // alone is enough to remove it.
  EXPECT_EQ(tun::RepairNetworkJournal(journal_).repaired, 1);
  EXPECT_EQ(ResidueDiff(pre, state()), Strings{});
}

}  // namespace

namespace {

// A journal an older core left (its own file and format) is read once at
// start-up into the ledger and repaired; the old file goes.
TEST_F(NetworkManagerHost, AnOlderCoresJournalIsImportedAndRepaired) {
  HostState pre = state();
  AdapterUp(host());
  // Declared outside the block because the old file is written from it after the manager is gone.
  tun::JournalRecord rec;
  {
    auto m = tun::MakeWindowsNetworkManager(Options());
    ASSERT_FALSE(m->SetNetwork(kTapName, "10.8.0.6", kRemote, "", {}, Request(kRules)));
    m->WaitBackground();
    auto recs = journal_->Records();
    ASSERT_EQ(recs.size(), 1u);
    rec = recs[0];
    // From here the host is still changed but the ledger knows nothing of it, so a later repair
    // can succeed only through the import.
    ASSERT_FALSE(journal_->Clear(rec.id));  // only the old file names it
  }
  std::string old = journalPath_ + ".old";
  ::setenv("BRIMO_NET_JOURNAL", old.c_str(), 1);
  {
    std::ofstream f(old);
    // boolalpha makes bool fields come out as true and false; the stream would otherwise write 1
    // and 0, which are numbers in JSON.
    f << std::boolalpha << "{\"version\":1,\"records\":[{\"id\":\"424242-1\",\"pid\":424242,\"device\":\""
      << rec.device << "\",\"gateway\":\"" << rec.gateway << "\",\"tunIP\":\"" << rec.tunIP
      << "\",\"remoteIp\":\"" << rec.remoteIp << "\",\"localDevice\":\"" << rec.localDevice
      << "\",\"defaultGateway\":\"" << rec.defaultGateway
      << "\",\"tunRoutes\":true,\"serverRoute\":true,\"ipv6Routes\":true,\"transition\":" << rec.transition
      << ",\"firewall\":" << rec.firewall << ",\"prefixPolicy\":" << rec.prefixPolicy
      << ",\"hadPrefixPolicy\":" << rec.hadPrefixPolicy << ",\"prefixPrecedence\":" << rec.prefixPrecedence
      << ",\"prefixLabel\":" << rec.prefixLabel << "}]}";
  }
  // Shows that there is something to repair, so the empty difference at the end means something.
  EXPECT_NE(ResidueDiff(pre, state()), Strings{});
  tun::ImportOldNetJournal(journal_->Ledger());
  EXPECT_FALSE(std::ifstream(old).good());
  // The import only moves the record into the ledger; the host is changed back by the repair that
  // follows.
  ASSERT_EQ(journal_->Records().size(), 1u);
  EXPECT_EQ(tun::RepairNetworkJournal(journal_).repaired, 1);
  EXPECT_EQ(ResidueDiff(pre, state()), Strings{});
  EXPECT_TRUE(journal_->Records().empty());
  ::unsetenv("BRIMO_NET_JOURNAL");
}

}  // namespace
