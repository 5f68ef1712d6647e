// The route guard on an injected clock: the test moves time and waits until
// the guard thread has finished its check and sleeps again.
#include <gtest/gtest.h>

#include "cmd/tun/tests/netmgr_support.h"

using namespace netmgr_test;
using platform::HostState;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Strings = std::vector<std::string>;

namespace {

class FakeClock : public tun::Clock {
 public:
  tun::TimePoint Now() override {
    std::lock_guard lk(mu_);
    return now_;
  }
  bool Sleep(const tun::StopSignal& stop, tun::Duration d) override {
    std::unique_lock lk(mu_);
    auto until = now_ + d;
    ++sleeps_;
    cv_.notify_all();
    while (now_ < until) {
      if (stop.Fired()) return true;
      cv_.wait_for(lk, milliseconds(1));
    }
    return stop.Fired();
  }
  void Advance(tun::Duration d) {
    std::lock_guard lk(mu_);
    now_ += d;
    cv_.notify_all();
  }
  uint64_t Sleeps() {
    std::lock_guard lk(mu_);
    return sleeps_;
  }
  // Waits (real time, bounded) until the guard sleeps for the n-th time.
  bool AwaitSleeps(uint64_t n, milliseconds limit = milliseconds(3000)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return sleeps_ >= n; });
  }
  // Moves time by d; true when that woke the guard for a check. The wait ends
  // as soon as the guard sleeps again; its limit only bounds a failure (a
  // check that restores routes can take a while on a loaded machine).
  bool Step(tun::Duration d) {
    uint64_t n = Sleeps();
    Advance(d);
    return AwaitSleeps(n + 1, milliseconds(10000));
  }
  // Moves time by d where no check is due; true when none began within a
  // short window.
  bool StepWithoutCheck(tun::Duration d) {
    uint64_t n = Sleeps();
    Advance(d);
    return !AwaitSleeps(n + 1, milliseconds(300));
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  tun::TimePoint now_ = tun::TimePoint{} + std::chrono::hours(1);  // never the zero time
  uint64_t sleeps_ = 0;
};

class RouteGuard : public NetHostTest {
 protected:
  std::shared_ptr<tun::WindowsNetworkManager> Connect(const char* rules) {
    AdapterUp(host());
    clock_ = std::make_shared<FakeClock>();
    auto o = Options();
    o.clock = clock_;
    auto m = tun::MakeWindowsNetworkManager(o);
    EXPECT_FALSE(m->SetNetwork(kTapName, "10.8.0.6", kRemote, "", {}, Request(rules)));
    m->WaitBackground();
    EXPECT_TRUE(clock_->AwaitSleeps(1));
    return m;
  }
  int RoutesViaTun() {
    int n = 0;
    for (auto& r : state().routes) n += r.ifIndex == kTap && r.nextHop.String() == "10.8.0.4";
    return n;
  }
  std::shared_ptr<FakeClock> clock_;
};

TEST_F(RouteGuard, ChecksEvery300msForFifteenSecondsThenEvery3s) {
  auto m = Connect(R"({"filterIp":["1.0.0.0/8"]})");
  int base = m->Stats().checks;  // the set-up's own check
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(clock_->Step(milliseconds(300))) << i;
  EXPECT_EQ(m->Stats().checks - base, 50);
  EXPECT_TRUE(clock_->StepWithoutCheck(milliseconds(2900)));  // the slow phase has begun
  EXPECT_TRUE(clock_->Step(milliseconds(100)));
  EXPECT_EQ(m->Stats().checks - base, 51);
  m->RestoreNetwork();
}

TEST_F(RouteGuard, DeletedRuleRoutesComeBackWithinOnePeriod) {
  auto m = Connect(R"({"filterIp":["1.0.0.0/8","8.8.8.8"]})");
  int all = RoutesViaTun();
  ASSERT_EQ(all, 4);  // 1.0.0.0/8, 8.8.8.8/32, 11.11.11.53/32, 10.8.0.0/16
  auto dropTunRoutes = [&] {
    host().Modify([](HostState& s) {
      std::erase_if(s.routes, [](const platform::Route& r) {
        return r.ifIndex == kTap && r.nextHop.String() == "10.8.0.4" && r.dest.String() != "10.8.0.0/16";
      });
    });
  };
  dropTunRoutes();
  ASSERT_TRUE(clock_->Step(milliseconds(300)));
  EXPECT_EQ(RoutesViaTun(), all);
  EXPECT_EQ(m->Stats().restored, 3);
  for (auto& r : state().routes) {
    if (r.ifIndex == kTap && r.nextHop.String() == "10.8.0.4") {
      EXPECT_EQ(r.metric, 256u);
    }
  }

  // In the slow phase they come back at the next 3 s check, not before.
  for (int i = 0; i < 49; ++i) ASSERT_TRUE(clock_->Step(milliseconds(300)));
  dropTunRoutes();
  EXPECT_TRUE(clock_->StepWithoutCheck(milliseconds(2500)));
  EXPECT_EQ(RoutesViaTun(), 1);
  EXPECT_TRUE(clock_->Step(milliseconds(500)));
  EXPECT_EQ(RoutesViaTun(), all);
  EXPECT_EQ(m->Stats().restored, 6);
  m->RestoreNetwork();
}

TEST_F(RouteGuard, BypassIsRepinnedOnTheBackOffSchedule) {
  auto m = Connect(R"({"filterIp":["1.0.0.0/8"]})");
  EXPECT_EQ(m->Stats().bypass, 0);
  // Another program sends 1.0.0.0/24 (the probe 1.0.0.1) out of the
  // physical interface.
  host().Modify([](HostState& s) {
    platform::Route r;
    r.dest = *ipaddr::IpPrefix::Parse("1.0.0.0/24");
    r.nextHop = *ipaddr::IpAddr::Parse("192.168.1.1");
    r.ifIndex = kEth;
    r.metric = 1;
    s.routes.push_back(r);
  });
  // Checks every 300 ms; record the time of each re-pin since the first
  // check that saw the bypass.
  std::vector<int> repinAtMs;
  int last = 0;
  ASSERT_TRUE(clock_->Step(milliseconds(300)));
  auto begin = clock_->Now();
  for (int t = 0; t < 15000 / 300 - 1; ++t) {
    int tries = m->Stats().repinTries;
    if (tries != last) {
      repinAtMs.push_back(int(std::chrono::duration_cast<milliseconds>(clock_->Now() - begin).count()));
      last = tries;
    }
    ASSERT_TRUE(clock_->Step(milliseconds(300)));
  }
  // Then 3 s checks up to 2 minutes.
  while (clock_->Now() - begin < seconds(120)) {
    ASSERT_TRUE(clock_->Step(seconds(3)));
    int tries = m->Stats().repinTries;
    if (tries != last) {
      repinAtMs.push_back(int(std::chrono::duration_cast<milliseconds>(clock_->Now() - begin).count()));
      last = tries;
    }
  }
  // At once, then at the first check at or after 2 s, 5 s, 10 s (300 ms
  // checks), 40 s, 70 s and 100 s (3 s checks from 17.7 s on).
  EXPECT_EQ(repinAtMs, (std::vector<int>{0, 2100, 5100, 10200, 41700, 71700, 101700}));
  EXPECT_GT(m->Stats().bypass, 50);
  // Traffic back on the adapter ends the bypass.
  host().Modify([](HostState& s) {
    std::erase_if(s.routes, [](const platform::Route& r) { return r.dest.String() == "1.0.0.0/24"; });
  });
  int bypass = m->Stats().bypass;
  ASSERT_TRUE(clock_->Step(seconds(3)));
  EXPECT_EQ(m->Stats().bypass, bypass);
  m->RestoreNetwork();
}

TEST_F(RouteGuard, PrivateRoutesOnlyGiveNoProbesButAreStillRestored) {
  auto m = Connect("{}");
  host().Modify([](HostState& s) {
    std::erase_if(s.routes, [](const platform::Route& r) { return r.dest.String() == "11.11.11.53/32"; });
  });
  ASSERT_TRUE(clock_->Step(milliseconds(300)));
  EXPECT_EQ(RoutesViaTun(), 2);
  EXPECT_EQ(m->Stats().bypass, 0);
  m->RestoreNetwork();
}

}  // namespace
