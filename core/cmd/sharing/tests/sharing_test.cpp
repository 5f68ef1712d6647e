#include "cmd/sharing/sharing.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "pkg/cmds/cmds.h"
#include "platform/tests/test_host.h"

using namespace platform;
using namespace platform_test;
using namespace std::chrono_literals;
using sharing::GetLANInfo;
using Strings = std::vector<std::string>;

namespace {

const std::string kTapName = "Local Area Connection";  // the default host's TAP adapter alias

// The clock an enable's limit is measured on. It stands still unless a
// test moves it, so commands that are slow on a loaded machine never run an
// enable out of time; a hung command still waits out its limit for real.
struct TestClock {
  std::atomic<int64_t> ms{0};
  sharing::SteadyNow Now() {
    return [this] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(ms.load())); };
  }
};

// Every command line the sharer runs, passed on to the simulated host.
class Recorder : public cmds::Executor {
 public:
  cmds::Outcome Run(const std::string& p, const Strings& a, std::chrono::milliseconds limit) override {
    std::string line = a.size() == 2 ? a[1] : p;
    {
      std::lock_guard<std::mutex> l(mu);
      lines.push_back(line);
    }
    auto o = cmds::DefaultExecutor()->Run(p, a, limit);
    if (afterRun) afterRun(line);
    return o;
  }
  Strings Lines() {
    std::lock_guard<std::mutex> l(mu);
    return lines;
  }
  std::mutex mu;
  Strings lines;
  std::function<void(const std::string&)> afterRun;  // set before the sharer runs
};

class Sharing : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    ledgerPath = ::testing::TempDir() + "sharing_ledger_" + std::to_string(::getpid()) + ".json";
    ::unlink(ledgerPath.c_str());
    ::setenv("BRIMO_LEDGER", ledgerPath.c_str(), 1);
    rec = std::make_shared<Recorder>();
    cmds::SetExecutor(rec);
    // Connected: the adapter is up with its tunnel address.
    host().Modify([](HostState& s) {
      s.SetUp(platform_test::kTap, true);
      s.SetIPv4Address(platform_test::kTap, IpAddr::V4(10, 8, 0, 2), 30);
    });
    mgr = sharing::NewManager(NewSharer(300ms));
  }
  void TearDown() override {
    cmds::SetExecutor(nullptr);
    ::unlink(ledgerPath.c_str());
  }
  bool LedgerEmpty() { return !std::ifstream(ledgerPath).good(); }
  std::shared_ptr<sharing::Sharer> NewSharer(std::chrono::milliseconds limit) {
    return sharing::NewPlatformSharer(limit, clock.Now());
  }
  std::string ledgerPath;
  uint32_t RouterValue() {
    auto s = state();
    return s.Key(kTcpipParametersKey)->values.at("IPEnableRouter").dword;
  }
  TestClock clock;
  std::shared_ptr<Recorder> rec;
  std::shared_ptr<sharing::Manager> mgr;
};

TEST(LanInfo, PicksTheFirstPrivateAddressOfARealLan) {
  struct Case {
    const char* name;
    std::function<void(HostState&)> edit;
    std::string exclude;
    std::string want;  // "iface subnet ip" or the error text
  } cases[] = {
      {"default PC", [](HostState&) {}, "", "Ethernet 192.168.1.0/24 192.168.1.100"},
      {"odd mask and address", [](HostState& s) { s.SetIPv4Address(kEth, IpAddr::V4(192, 168, 1, 23), 24); },
       "", "Ethernet 192.168.1.0/24 192.168.1.23"},
      {"public address only", [](HostState& s) { s.SetIPv4Address(kEth, IpAddr::V4(203, 0, 113, 5), 24); },
       "", "no active LAN interface found"},
      {"LAN down", [](HostState& s) { s.SetUp(kEth, false); }, "", "no active LAN interface found"},
      {"virtual names skipped", [](HostState& s) { s.ByIndex(kEth)->alias = "vEthernet (docker-nat)"; }, "",
       "no active LAN interface found"},
      // The letters "lo" in a name do not make an interface loopback.
      {"Local Area Connection is a LAN",
       [](HostState& s) {
         s.ByIndex(kEth)->alias = "Local Area Connection 2";
         s.SetIPv4Address(kEth, IpAddr::V4(172, 20, 3, 4), 16);
       },
       "", "Local Area Connection 2 172.20.0.0/16 172.20.3.4"},
      {"never the shared adapter itself",
       [](HostState& s) {
         s.SetUp(kEth, false);
         s.SetUp(platform_test::kTap, true);
         s.SetIPv4Address(platform_test::kTap, IpAddr::V4(10, 8, 0, 2), 30);
       },
       kTapName, "no active LAN interface found"},
  };
  for (auto& c : cases) {
    StatePath();
    Host::Get().Reset();
    Host::Get().Modify([&](HostState& s) { c.edit(s); });
    auto r = GetLANInfo(c.exclude);
    std::string got = r.ok() ? r->IfaceName + " " + r->Subnet + " " + r->LocalIP : r.error().Text();
    EXPECT_EQ(got, c.want) << c.name;
  }
  Host::Get().Modify([](HostState& s) {
    Fault f;
    f.target = "Interfaces";
    f.kind = Fault::kCode;
    f.code = 5;
    s.faults.push_back(f);
  });
  auto r = GetLANInfo();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text().rfind("list interfaces: route ip+net: ", 0), 0u) << r.error().Text();
}

TEST_F(Sharing, EnableThenDisablePutsTheHostBack) {
  auto before = state();
  ASSERT_FALSE(mgr->Enable(kTapName)) << "enable";
  auto on = state();
  EXPECT_EQ(RouterValue(), 1u);
  EXPECT_TRUE(on.nat.installed);
  EXPECT_EQ(on.nat.interfaces,
            (std::map<std::string, std::string>{{kTapName, "full"}, {"Ethernet", "private"}}));
  EXPECT_TRUE(mgr->IsEnabled());
  EXPECT_TRUE(mgr->IsActive());
  ASSERT_TRUE(mgr->GetLANInfoCached());
  EXPECT_EQ(mgr->GetLANInfoCached()->Subnet, "192.168.1.0/24");

  EXPECT_FALSE(mgr->Disable());
  EXPECT_FALSE(mgr->IsEnabled());
  EXPECT_FALSE(mgr->IsActive());
  EXPECT_EQ(Diff(before, state()), Strings{});
}

TEST_F(Sharing, AnEarlierRoutingAndNatSetUpSurvives) {
  // The user already routes and runs NAT for another interface.
  host().Modify([](HostState& s) {
    s.EnsureKey(kTcpipParametersKey).values["IPEnableRouter"].dword = 1;
    s.nat.installed = true;
    s.nat.interfaces["Ethernet"] = "private";
  });
  auto before = state();
  ASSERT_FALSE(mgr->Enable(kTapName));
  EXPECT_EQ(state().nat.interfaces.at(kTapName), "full");
  EXPECT_FALSE(mgr->Disable());
  EXPECT_EQ(Diff(before, state()), Strings{});
}

// A session whose sharer went without a tear-down (what a killed core
// leaves) is undone from its ledger entries alone: the NAT it installed
// goes, or, when the NAT was there before, only the interfaces it added.
TEST_F(Sharing, ASessionLeftBehindIsUndoneFromTheLedger) {
  for (bool natBefore : {false, true}) {
    SCOPED_TRACE(natBefore ? "nat installed before" : "no nat before");
    host().Modify([&](HostState& s) {
      s.EnsureKey(kTcpipParametersKey).values["IPEnableRouter"].dword = natBefore ? 1 : 0;
      s.nat.installed = natBefore;
      s.nat.interfaces.clear();
      if (natBefore) s.nat.interfaces["Other LAN"] = "private";
    });
    auto before = state();
    ASSERT_FALSE(mgr->Enable(kTapName));
    EXPECT_FALSE(LedgerEmpty());
    mgr = sharing::NewManager(NewSharer(300ms));  // the old one is gone, its host changes stay
    EXPECT_NE(Diff(before, state()), Strings{});
    auto r = ledger::Repair({{sharing::kLedgerKind, sharing::SharingUndo(300ms)}});
    EXPECT_EQ(r.repaired, 1);
    EXPECT_EQ(Diff(before, state()), Strings{});
    EXPECT_TRUE(LedgerEmpty());
  }
}

TEST_F(Sharing, WantedSharingFollowsTheTunnel) {
  auto before = state();
  ASSERT_FALSE(mgr->Enable(kTapName));
  mgr->OnVPNStop();
  EXPECT_TRUE(mgr->IsEnabled());
  EXPECT_FALSE(mgr->IsActive());
  EXPECT_EQ(Diff(before, state()), Strings{});

  ASSERT_FALSE(mgr->OnVPNReconnected(kTapName));
  EXPECT_TRUE(mgr->IsActive());
  EXPECT_EQ(RouterValue(), 1u);
  // Already in force: a second allocation runs nothing.
  size_t n = rec->Lines().size();
  EXPECT_FALSE(mgr->OnVPNReconnected(kTapName));
  EXPECT_EQ(rec->Lines().size(), n);
  EXPECT_FALSE(mgr->Disable());
  EXPECT_EQ(Diff(before, state()), Strings{});
}

TEST_F(Sharing, NothingRunsWhenNeverEnabled) {
  EXPECT_FALSE(mgr->Disable());
  mgr->OnVPNStop();
  EXPECT_FALSE(mgr->OnVPNReconnected(kTapName));
  EXPECT_FALSE(mgr->IsActive());
  EXPECT_EQ(rec->Lines(), Strings{});
}

TEST_F(Sharing, ActiveIsCheckedAgainstTheHost) {
  ASSERT_FALSE(mgr->Enable(kTapName));
  host().Modify([](HostState& s) { s.EnsureKey(kTcpipParametersKey).values["IPEnableRouter"].dword = 0; });
  EXPECT_FALSE(mgr->IsActive());
  EXPECT_TRUE(mgr->IsEnabled());
  EXPECT_FALSE(mgr->IsActive());
}

TEST_F(Sharing, FailuresAreNeverReportedAsSharing) {
  struct Case {
    const char* name;
    Fault fault;
    std::string wantPrefix;
  } cases[] = {
      {"registry write refused", Exit("cmd /C reg add", 1, "ERROR: Access is denied.\r\n"),
       "enable ip routing: "},
      {"adapter NAT fails",
       Exit("cmd /C netsh routing ip nat add interface \"" + kTapName + "\"", 1, "fail\r\n"),
       "add nat interface full: "},
      {"LAN NAT fails", Exit("cmd /C netsh routing ip nat add interface \"Ethernet\"", 1, "fail\r\n"),
       "add nat interface private: "},
      {"NAT command hangs", Hang("cmd /C netsh routing ip nat add interface"), "add nat interface full: "},
  };
  for (auto& c : cases) {
    host().Reset();
    host().Modify([](HostState& s) {
      s.SetUp(platform_test::kTap, true);
      s.SetIPv4Address(platform_test::kTap, IpAddr::V4(10, 8, 0, 2), 30);
    });
    auto before = state();
    Inject(c.fault);
    auto m = sharing::NewManager(NewSharer(300ms));
    auto e = m->Enable(kTapName);
    ASSERT_TRUE(e) << c.name;
    EXPECT_EQ(e.Text().rfind(c.wantPrefix, 0), 0u) << c.name << ": " << e.Text();
    EXPECT_FALSE(m->IsEnabled()) << c.name;
    EXPECT_FALSE(m->IsActive()) << c.name;
    auto after = state();
    after.faults = before.faults;
    EXPECT_EQ(Diff(before, after), Strings{}) << c.name;
  }
}

// One limit for all of an enable's commands: once a command has used it up,
// the later ones are not run, the enable fails and the host is put back.
TEST_F(Sharing, AnEnablesCommandsShareOneLimit) {
  auto before = state();
  rec->afterRun = [this](const std::string& line) {
    if (line.rfind("reg add", 0) == 0) clock.ms += 300;
  };
  auto e = mgr->Enable(kTapName);
  rec->afterRun = nullptr;
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "add nat interface full: timed out after 300ms");
  EXPECT_FALSE(mgr->IsEnabled());
  for (auto& l : rec->Lines()) {
    EXPECT_EQ(l.find("nat install"), std::string::npos) << l;
    EXPECT_EQ(l.find("nat add interface"), std::string::npos) << l;
  }
  EXPECT_EQ(Diff(before, state()), Strings{});
  EXPECT_TRUE(LedgerEmpty());
}

// An enable that fails while sharing is in force leaves the running session
// as it was: the router value, the NAT and both flags.
TEST_F(Sharing, AFailedEnableWhileSharingLeavesTheSessionAsItWas) {
  struct Case {
    const char* name;
    Fault fault;
    std::string wantPrefix;
  } cases[] = {
      {"registry write refused", Exit("cmd /C reg add", 1, "ERROR: Access is denied.\r\n"),
       "enable ip routing: "},
      {"adapter NAT fails",
       Exit("cmd /C netsh routing ip nat add interface \"" + kTapName + "\"", 1, "fail\r\n"),
       "add nat interface full: "},
      {"NAT command hangs", Hang("cmd /C netsh routing ip nat add interface"), "add nat interface full: "},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    host().Reset();
    host().Modify([](HostState& s) {
      s.SetUp(platform_test::kTap, true);
      s.SetIPv4Address(platform_test::kTap, IpAddr::V4(10, 8, 0, 2), 30);
    });
    auto before = state();
    auto m = sharing::NewManager(NewSharer(300ms));
    ASSERT_FALSE(m->Enable(kTapName));
    auto on = state();
    Inject(c.fault);
    auto e = m->Enable(kTapName);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.Text().rfind(c.wantPrefix, 0), 0u) << e.Text();
    auto after = state();
    after.faults = on.faults;
    EXPECT_EQ(Diff(on, after), Strings{});
    host().Modify([](HostState& s) { s.faults.clear(); });
    EXPECT_TRUE(m->IsEnabled());
    EXPECT_TRUE(m->IsActive());
    EXPECT_FALSE(LedgerEmpty());
    EXPECT_FALSE(m->Disable());
    EXPECT_EQ(Diff(before, state()), Strings{});
    EXPECT_TRUE(LedgerEmpty());
  }
}

// An enable whose NAT command hangs is ended by whoever turns sharing off
// or ends the tunnel, long before the command's limit, and the host is put
// back (the router value first).
TEST_F(Sharing, AHungEnableIsCancelledAndPutsTheHostBack) {
  struct Case {
    const char* name;
    std::function<void(sharing::Manager&)> act;
  } cases[] = {
      {"disableSharing arrives", [](sharing::Manager& m) { m.CancelEnable(); }},
      {"the tunnel ends", [](sharing::Manager& m) { m.OnVPNStop(); }},
      {"sharing turned off", [](sharing::Manager& m) { m.Disable(); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    host().Reset();
    host().Modify([](HostState& s) {
      s.SetUp(platform_test::kTap, true);
      s.SetIPv4Address(platform_test::kTap, IpAddr::V4(10, 8, 0, 2), 30);
    });
    auto before = state();
    auto hang = Hang("cmd /C netsh routing ip nat add interface");
    hang.remaining = 1;  // gone from the host once the command runs
    Inject(hang);
    auto m = sharing::NewManager(NewSharer(std::chrono::minutes(10)));
    errs::Error e;
    std::thread t([&] { e = m->Enable(kTapName); });
    while (!state().faults.empty()) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(RouterValue(), 1u);
    c.act(*m);
    t.join();
    ASSERT_TRUE(e);
    EXPECT_EQ(e.Text(), "add nat interface full: cancelled");
    EXPECT_FALSE(m->IsActive());
    EXPECT_EQ(Diff(before, state()), Strings{});
    EXPECT_TRUE(LedgerEmpty());
    // The next enable is not cancelled by the earlier request.
    EXPECT_FALSE(m->Enable(kTapName));
    EXPECT_TRUE(m->IsActive());
    EXPECT_FALSE(m->Disable());
  }
}

TEST_F(Sharing, HostileInterfaceNamesNeverReachACommand) {
  for (std::string bad : {"x\" & calc & \"", "a|b", "a^b", "%PATH%", "a>b", "a<b", "a\r\nb"}) {
    host().Modify([&](HostState& s) { s.ByIndex(platform_test::kTap)->alias = bad; });
    auto e = mgr->Enable(bad);
    ASSERT_TRUE(e) << bad;
    EXPECT_FALSE(mgr->IsEnabled());
    host().Modify([&](HostState& s) {
      s.ByIndex(kEth)->alias = bad;
      s.ByIndex(platform_test::kTap)->alias = kTapName;
    });
    EXPECT_TRUE(mgr->Enable(kTapName)) << bad;
    host().Modify([&](HostState& s) { s.ByIndex(kEth)->alias = "Ethernet"; });
  }
  for (auto& l : rec->Lines()) EXPECT_EQ(l.find("calc"), std::string::npos) << l;
  for (auto& l : rec->Lines()) EXPECT_EQ(l.find("PATH"), std::string::npos) << l;
}

}  // namespace
