// 10,000 rule entries through the manager on the simulated host. Its own
// binary: the host model's route table costs grow with its size, so this
// stays out of the sanitizer run.
#include <gtest/gtest.h>

#include "cmd/tun/tests/netmgr_support.h"

using namespace netmgr_test;

namespace {

class NetworkManagerHost : public NetHostTest {};

}  // namespace

namespace {

// 10,000 rule entries (every other /24, nothing merges) set up and switched
// on a live session; no command runs into its limit.
TEST_F(NetworkManagerHost, TenThousandRuleRoutesSetUpAndSwitched) {
  auto entries = [](int base) {
    std::string json = "[";
    for (int i = 0; i < 10000; ++i) {
      int k = 2 * i;
      json += std::string(i ? "," : "") + "\"" + std::to_string(base + k / 65536) + "." +
              std::to_string((k / 256) % 256) + "." + std::to_string(k % 256) + ".0/24\"";
    }
    return json + "]";
  };
  AdapterUp(host());
  auto m = tun::MakeWindowsNetworkManager(Options());
  ASSERT_FALSE(
      m->SetNetwork(kTapName, "10.8.0.6", kRemote, "", {}, Request("{\"filterIp\":" + entries(1) + "}")));
  m->WaitBackground();
  auto count = [&] {
    int n = 0;
    for (auto& r : state().routes) n += r.ifIndex == kTap && r.nextHop.String() == "10.8.0.4";
    return n;
  };
  EXPECT_EQ(count(), 10002);
  anyvalue::AnyValue sw;
  ASSERT_FALSE(sw.UnmarshalJSON("{\"curr\":{\"filterIp\":" + entries(60) + "}}"));
  ASSERT_FALSE(m->SeRules(sw));
  EXPECT_EQ(count(), 10000);
  EXPECT_EQ(m->AppliedRoutes().front(), "60.0.0.0/24");
  EXPECT_EQ(log_->TimedOut(), 0);
  m->RestoreNetwork();
  EXPECT_EQ(count(), 0);
}

}  // namespace
