// Races the manager closes by design: a stop while the set-up runs (with the
// background IPv6 settings still at work), and the IPv6 watchdog re-applying
// while a restore removes the blackhole routes. Run under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "cmd/tun/tests/netmgr_support.h"

using namespace netmgr_test;
using platform::HostState;
using std::chrono::milliseconds;
using Strings = std::vector<std::string>;

namespace {

class NetworkRace : public NetHostTest {
 protected:
  int BlackholeRoutes() {
    int n = 0;
    for (auto& r : state().routes) n += r.ifIndex == kLo && r.dest.addr.Is6() && r.dest.len <= 1;
    return n;
  }
};

const char* kRules = R"({"filterIp":["1.0.0.0/8","9.9.9.0/24"]})";

TEST_F(NetworkRace, StopDuringSetUpLeavesNothingBehind) {
  // The stop lands at several points of the set-up.
  for (const char* at : {"wait-adapter", "server-route", "disable-ipv6", "pin-gateway", "guard"}) {
    SCOPED_TRACE(at);
    host().Reset();
    HostState pre = state();
    AdapterUp(host());
    std::promise<void> reached;
    std::once_flag once;
    auto o = Options();
    o.ipv6WatchdogInterval = milliseconds(1);
    o.stepHook = [&](const std::string& s) {
      if (s == at) std::call_once(once, [&] { reached.set_value(); });
    };
    {
      auto m = tun::MakeWindowsNetworkManager(o);
      std::thread setUp([&] { m->SetNetwork(kTapName, "10.8.0.6", kRemote, "", {}, Request(kRules)); });
      reached.get_future().wait();
      m->RestoreNetwork();  // waits for the set-up, then undoes all of it
      setUp.join();
      EXPECT_FALSE(m->RouteGuardRunning());
      EXPECT_EQ(BlackholeRoutes(), 0);
    }
    EXPECT_EQ(ResidueDiff(pre, state()), Strings{});
    EXPECT_TRUE(journal_->Records().empty());
  }
}

TEST_F(NetworkRace, WatchdogNeverReAddsWhatARestoreRemoved) {
  AdapterUp(host());
  auto o = Options();
  o.ipv6WatchdogInterval = milliseconds(1);
  for (int round = 0; round < 5; ++round) {
    auto m = tun::MakeWindowsNetworkManager(o);
    ASSERT_FALSE(m->SetNetwork(kTapName, "10.8.0.6", kRemote, "", {}, Request(kRules)));
    // The watchdog puts back what someone else removes.
    host().Modify([](HostState& s) {
      std::erase_if(s.routes, [](const platform::Route& r) {
        return r.ifIndex == kLo && r.dest.addr.Is6() && r.dest.len <= 1;
      });
    });
    for (int k = 0; k < 200 && BlackholeRoutes() < 3; ++k) std::this_thread::sleep_for(milliseconds(5));
    EXPECT_EQ(BlackholeRoutes(), 3);
    m->RestoreNetwork();
    EXPECT_EQ(BlackholeRoutes(), 0);
    std::this_thread::sleep_for(milliseconds(20));
    EXPECT_EQ(BlackholeRoutes(), 0) << round;
  }
}

TEST_F(NetworkRace, OperationsFromSeveralThreadsNeverOverlap) {
  HostState pre = state();
  AdapterUp(host());
  auto m = tun::MakeWindowsNetworkManager(Options());
  ASSERT_FALSE(m->SetNetwork(kTapName, "10.8.0.6", kRemote, "", {}, Request(kRules)));
  anyvalue::AnyValue sw;
  ASSERT_FALSE(sw.UnmarshalJSON(R"({"curr":{"filterIp":["7.0.0.0/8"]}})"));
  std::vector<std::thread> ts;
  for (int i = 0; i < 3; ++i) {
    ts.emplace_back([&] { m->SeRules(sw); });
    ts.emplace_back([&] { m->DelRules(anyvalue::AnyValue()); });
    ts.emplace_back([&] { m->RefreshDefaultGateway(); });
  }
  for (auto& t : ts) t.join();
  m->RestoreNetwork();
  m->WaitBackground();
  EXPECT_EQ(ResidueDiff(pre, state()), Strings{});
}

}  // namespace
