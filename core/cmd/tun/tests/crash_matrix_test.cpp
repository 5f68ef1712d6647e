// Crash matrix: a core killed (SIGKILL) at each set-up and restore step, and
// at each step of turning LAN sharing on and off, then the next start's
// ledger repair: the host equals the pre-connect snapshot but for the
// documented leftovers.
#include <gtest/gtest.h>
#include <fstream>
#include <spawn.h>
#include <sys/wait.h>

#include "cmd/tun/tests/netmgr_support.h"

extern char** environ;

using namespace netmgr_test;
using platform::HostState;
using Strings = std::vector<std::string>;

namespace {

// Runs the driver; the wait status.
int Driver(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::string prog = BRIMO_CRASH_DRIVER;
  argv.push_back(prog.data());
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, prog.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

class CrashMatrix : public NetHostTest {
 protected:
  void SetUp() override {
    NetHostTest::SetUp();
    ::setenv("BRIMO_LEDGER", journalPath_.c_str(), 1);
  }
};

TEST_F(CrashMatrix, KilledAtEveryStepTheNextStartLeavesNoResidue) {
  struct Case {
    const char* mode;
    const char* step;
  };
  std::vector<Case> cases;
  for (const char* s : {"stop-guard", "wait-adapter", "preflight", "default-route", "prepare-tun",
                        "set-tun-address", "physical-metric", "ipv6-blackhole", "server-route",
                        "disable-ipv6", "ipv6-firewall", "ipv6-prefixpolicy", "tun-metric", "pin-gateway",
                        "rule-routes+dns", "dns", "flush-dns", "guard", "connected"})
    cases.push_back({"setup", s});
  for (const char* s : {"restore", "restore-clear-routes", "restore-server-route", "restore-dns",
                        "restore-ipv6", "restore-loopback-repair", "restore-journal"})
    cases.push_back({"restore", s});
  for (const char* s : {"router", "nat-install", "nat-full", "nat-private", "shared"})
    cases.push_back({"share", s});
  for (const char* s : {"unshare-nat", "unshare-router"}) cases.push_back({"unshare", s});
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.step);
    host().Reset();
    HostState pre = state();
    AdapterUp(host());
    int st = Driver({c.mode, c.step});
    ASSERT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) << "status " << st;
    if (std::string(c.step) == "connected") {
      // The route-only residue repair leaves the firewall rule, the prefix
      // policy and the transition states behind: the journal is what
      // removes them.
      utils::RepairWindowsNetworkResidue(std::chrono::seconds(8));
      auto left = ResidueDiff(pre, state());
      EXPECT_NE(
          std::find(
              left.begin(), left.end(),
              "+ firewall rule name=BrimoVPN-Block-IPv6 dir=out action=block remoteip=::-ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"),
          left.end())
          << ::testing::PrintToString(left);
    }
    st = Driver({"repair"});
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "status " << st;
    EXPECT_EQ(ResidueDiff(pre, state()), Strings{});
    EXPECT_TRUE(journal_->Records().empty());
    EXPECT_FALSE(std::ifstream(journalPath_).good()) << "the ledger keeps a record";
  }
}

}  // namespace
