// Shared pieces of the network manager tests: a fresh simulated host and
// journal per test, the adapter as the runtime leaves it before the set-up,
// a command log, and the host comparison with the documented leftovers.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "cmd/tun/net_journal.h"
#include "cmd/tun/network_manager.h"
#include "pkg/cmds/cmds.h"
#include "pkg/hostnet/loopback_repair.h"
#include "platform/commands.h"
#include "platform/tests/test_host.h"

namespace netmgr_test {

using platform::HostState;
using platform_test::kEth;
using platform_test::kLo;
using platform_test::kTap;

inline constexpr const char* kTapName = "Local Area Connection";
inline constexpr const char* kRemote = "198.51.100.7";

// Every command the core runs, as its command key ("netsh interface ...").
class CommandLog : public cmds::Executor {
 public:
  explicit CommandLog(std::shared_ptr<cmds::Executor> next) : next_(std::move(next)) {}
  cmds::Outcome Run(const std::string& program, const std::vector<std::string>& args,
                    std::chrono::milliseconds limit) override {
    auto o = next_->Run(program, args, limit);
    std::lock_guard lk(mu_);
    lines_.push_back(platform::CommandKey(program, args));
    if (o.timedOut) ++timedOut_;
    if (o.cancelled) ++cancelled_;
    return o;
  }
  std::vector<std::string> Lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }
  int TimedOut() {
    std::lock_guard lk(mu_);
    return timedOut_;
  }
  int Cancelled() {
    std::lock_guard lk(mu_);
    return cancelled_;
  }
  void Clear() {
    std::lock_guard lk(mu_);
    lines_.clear();
  }

 private:
  std::shared_ptr<cmds::Executor> next_;
  std::mutex mu_;
  std::vector<std::string> lines_;
  int timedOut_ = 0;
  int cancelled_ = 0;
};

// The host as the runtime leaves it for the set-up: the adapter opened
// (media up) with the allocated /30.
inline void AdapterUp(platform::Host& h, const std::string& tunIP = "10.8.0.6") {
  h.Modify([&](HostState& s) {
    s.SetIPv4Address(kTap, *ipaddr::IpAddr::Parse(tunIP), 30);
    s.SetUp(kTap, true);
  });
}

// Leftovers that a restore keeps by design, taken out of the comparison:
// the adapter's own settings (address, media, metric, DAD: the adapter is
// the core's and every set-up sets them again), the physical interface at
// metric 20, Teredo and privacy addresses off, the DNS flush counter.
inline HostState WithoutLeftovers(HostState s, const HostState& pre) {
  auto* tap = s.ByIndex(kTap);
  const auto* ptap = pre.ByIndex(kTap);
  if (tap && ptap) {
    tap->addrs = ptap->addrs;
    tap->up = ptap->up;
    tap->v4 = ptap->v4;
    tap->v6 = ptap->v6;
    tap->dhcp = ptap->dhcp;
  }
  std::erase_if(s.routes, [](const platform::Route& r) { return r.ifIndex == kTap && r.protocol == 2; });
  auto* eth = s.ByIndex(kEth);
  const auto* peth = pre.ByIndex(kEth);
  if (eth && peth && eth->v4.metric == 20 && !eth->v4.automaticMetric) eth->v4 = peth->v4;
  if (s.teredo == "disabled") s.teredo = pre.teredo;
  if (s.privacy == "disabled") s.privacy = pre.privacy;
  s.dnsFlushCount = pre.dnsFlushCount;
  s.faults.clear();
  return s;
}

inline std::vector<std::string> ResidueDiff(const HostState& pre, const HostState& post) {
  HostState p = pre;
  std::erase_if(p.routes, [](const platform::Route& r) { return r.ifIndex == kTap && r.protocol == 2; });
  p.faults.clear();
  return platform::Diff(p, WithoutLeftovers(post, pre));
}

// The documented connected state, built from the pre-connect host: adapter
// metric 10 and DNS 11.11.11.53; rule routes through the adapter gateway
// (metric 256); physical metric 20 and the server /32 with metric 5; the
// IPv6 blackhole on the loopback interface; the firewall rule; the IPv6
// transition states and privacy off; IPv4-mapped addresses preferred; the
// adapter gateway's neighbour entry pinned.
inline HostState ConnectedState(const HostState& pre, const std::string& gateway,
                                const std::vector<std::string>& tunRoutes,
                                const std::string& remote = kRemote) {
  HostState s = pre;
  auto* tap = s.ByIndex(kTap);
  tap->v4.metric = 10;
  tap->v4.automaticMetric = false;
  tap->v4.dadTransmits = 0;
  tap->dnsServers = {"11.11.11.53"};
  tap->dnsSource = "static";
  tap->dnsRegister = false;
  tap->dnsRegisterAdapterName = false;
  auto* eth = s.ByIndex(kEth);
  eth->v4.metric = 20;
  eth->v4.automaticMetric = false;
  auto gw = *ipaddr::IpAddr::Parse(gateway);
  for (auto& r : tunRoutes) {
    platform::Route x;
    x.dest = *ipaddr::IpPrefix::Parse(r);
    x.nextHop = gw;
    x.ifIndex = kTap;
    x.metric = 256;
    s.routes.push_back(x);
  }
  platform::Route sr;
  sr.dest = *ipaddr::IpPrefix::Parse(remote + "/32");
  sr.nextHop = *ipaddr::IpAddr::Parse("192.168.1.1");
  sr.ifIndex = kEth;
  sr.metric = 5;
  s.routes.push_back(sr);
  for (const char* p : {"::/0", "::/1", "8000::/1"}) {
    platform::Route v6;
    v6.dest = *ipaddr::IpPrefix::Parse(p);
    v6.nextHop = ipaddr::IpAddr::Any(ipaddr::kAfInet6);
    v6.ifIndex = kLo;
    v6.metric = 1;
    s.routes.push_back(v6);
  }
  s.firewallRules.push_back(
      {"BrimoVPN-Block-IPv6", "out", "block", "::-ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"});
  s.teredo = s.sixToFour = s.isatap = s.privacy = "disabled";
  for (auto& e : s.prefixPolicies)
    if (e.prefix == *ipaddr::IpPrefix::Parse("::ffff:0:0/96")) e.precedence = 100, e.label = 4;
  s.neighbors.push_back(platform::Neighbor{kTap, gw, {0x00, 0xff, 0x8a, 0x54, 0x41, 0x50}, 6});
  return s;
}

// The connected host compared with the expected one, the adapter's own
// settings aside.
inline std::vector<std::string> ConnectedDiff(const HostState& want, const HostState& got) {
  auto norm = [&](HostState s) {
    auto* tap = s.ByIndex(kTap);
    const auto* wtap = want.ByIndex(kTap);
    tap->addrs = wtap->addrs;
    tap->up = wtap->up;
    tap->dhcp = wtap->dhcp;
    std::erase_if(s.routes, [](const platform::Route& r) { return r.ifIndex == kTap && r.protocol == 2; });
    s.dnsFlushCount = 0;
    s.faults.clear();
    return s;
  };
  return platform::Diff(norm(want), norm(got));
}

class NetHostTest : public platform_test::HostTest {
 public:
  using platform_test::HostTest::Code;
  using platform_test::HostTest::Exit;
  using platform_test::HostTest::Hang;

 protected:
  void SetUp() override {
    platform_test::HostTest::SetUp();
    journalPath_ = ::testing::TempDir() + "netjournal_" + std::to_string(::getpid()) + ".json";
    ::unlink(journalPath_.c_str());
    journal_ = std::make_shared<tun::NetJournal>(journalPath_);
    utils::ResetIpHelperBindings();
    log_ = std::make_shared<CommandLog>(cmds::DefaultExecutor());
    prevExec_ = cmds::SetExecutor(log_);
  }
  void TearDown() override {
    cmds::SetExecutor(prevExec_);
    ::unlink(journalPath_.c_str());
  }
  tun::ManagerOptions Options() {
    auto o = tun::DefaultManagerOptions();
    o.journal = journal_;
    return o;
  }
  static anyvalue::AnyValue Request(const std::string& rulesJson) {
    anyvalue::AnyValue v;
    EXPECT_FALSE(v.UnmarshalJSON("{\"rules\":" + rulesJson + "}"));
    return v;
  }
  std::string journalPath_;
  std::shared_ptr<tun::NetJournal> journal_;
  std::shared_ptr<CommandLog> log_;
  std::shared_ptr<cmds::Executor> prevExec_;
};

}  // namespace netmgr_test
