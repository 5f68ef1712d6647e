// WindowsNetworkManager: the host side of the own tunnel on Windows. At each
// address allocation it sends the rule's traffic into the adapter, keeps the
// tunnel server reachable over the physical network, blocks IPv6 past the
// tunnel and points the adapter's DNS at the tunnel; a guard thread keeps
// the rule routes in place; a restore undoes what was changed.
//
// Settings go through the IP Helper operations first, with netsh / route /
// ipconfig commands as the logged fallback. Every operation that changes the
// host holds one manager lock, so two of them never overlap. Before each
// change the manager writes what it is about to change into the network
// journal (net_journal.h), so that a core killed mid-way leaves nothing the
// next start cannot undo.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cmd/interfaces/interfaces.h"
#include "pkg/anyvalue/anyvalue.h"
#include "base/errs.h"
#include "base/mutex.h"
#include "pkg/cmds/cmds.h"
#include "pkg/hostnet/loopback_repair.h"

namespace tun {

class NetJournal;
struct JournalRecord;

using Duration = std::chrono::steady_clock::duration;
using TimePoint = std::chrono::steady_clock::time_point;

// Fires once; wakes every waiter.
class StopSignal {
 public:
  void Fire();
  bool Fired() const;
  // Waits at most d of real time; true when fired.
  bool WaitFor(Duration d) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool fired_ = false;
};

// Time as the guard and the watchdog see it. Tests hand in a clock they
// advance themselves.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() = 0;
  // Waits for d or for stop; true when stop fired.
  virtual bool Sleep(const StopSignal& stop, Duration d) = 0;
};
std::shared_ptr<Clock> SystemClock();

using CommandRunner = std::function<cmds::Output(std::chrono::milliseconds, const std::string&,
                                                 const std::vector<std::string>&)>;
using Ipv6RouteAdd = std::function<utils::PrefixResult(const std::vector<std::string>&, uint32_t)>;
using Ipv6RouteDel = std::function<errs::Error(const std::vector<std::string>&)>;
// Called at the start of each named set-up and restore step (the crash
// matrix kills the process there).
using StepHook = std::function<void(const std::string& step)>;

struct ManagerOptions {
  Duration ipv6WatchdogInterval = std::chrono::seconds(5);
  Duration routeGuardPeriod = std::chrono::seconds(3);
  CommandRunner execCmdTimeout;  // unset: cmds::ExecuteCommandWithTimeout
  Ipv6RouteAdd ipv6RouteAdd;     // unset: the command form alone
  Ipv6RouteDel ipv6RouteDel;
  std::shared_ptr<Clock> clock;         // unset: SystemClock()
  std::shared_ptr<NetJournal> journal;  // unset: the process journal (NetJournal::Default())
  StepHook stepHook;
  Duration tunWaitLimit = std::chrono::seconds(3);
};

// The options the request handler uses: 5 s watchdog, 3 s guard, the
// command runner and the IPv6 loopback route functions.
ManagerOptions DefaultManagerOptions();

// Guard statistics since the guard started.
struct GuardStats {
  int checks = 0, bypass = 0, restored = 0, repinTries = 0;
};

class WindowsNetworkManager : public interfaces::NetworkManager,
                              public std::enable_shared_from_this<WindowsNetworkManager> {
 public:
  explicit WindowsNetworkManager(ManagerOptions o);
  ~WindowsNetworkManager() override;

  // NetworkManager
  errs::Error DelRules(const anyvalue::AnyValue& data) override;
  errs::Error RefreshDefaultGateway() override;
  void RestoreNetwork() override;
  errs::Error SeRules(const anyvalue::AnyValue& data) override;
  errs::Error SetNetwork(const std::string& iface, const std::string& tunIP, const std::string& remoteIP,
                         const std::string& dnsIP, const std::vector<std::string>& routes,
                         const anyvalue::AnyValue& data) override;

  // Route guard.
  void startRouteGuard() REQUIRES(opMu_);
  void stopRouteGuard();
  void verifyRuleRoutes(const std::string& stage);
  bool checkEgress(const std::string& stage) REQUIRES(guardCheckMu_);
  bool RouteGuardRunning();
  GuardStats Stats();

  // Waits for the background tasks of the set-up (loopback repair, IPv6
  // settings, DNS flush, snapshot). Tests and the destructor.
  void WaitBackground();

  // Adopts the record of a run that is gone and undoes what it names with
  // the restore's steps (journal repair).
  void UndoRecord(const JournalRecord& rec);

  // Read-only views for tests and the snapshot line.
  std::string Gateway();
  std::string DefaultGateway();
  std::string LocalDevice();
  std::vector<std::string> AppliedRoutes();

 private:
  friend class ManagerAccess;

  // Host commands (each 5 s unless given).
  errs::Error run(std::chrono::milliseconds limit, const std::string& program,
                  const std::vector<std::string>& args);
  errs::Error setIPAddressAndEnable(const std::string& iface, const std::string& address);
  errs::Error setDnsServer(const std::string& server, const std::string& iface);
  errs::Error setInterfaceMetric(const std::string& iface, uint32_t metric);
  errs::Error flushDns();
  errs::Error addRoute(const std::string& prefix, const std::string& nexthop, const std::string& iface);
  errs::Error addRouteWithMetric(const std::string& prefix, const std::string& nexthop,
                                 const std::string& iface, uint32_t metric);
  errs::Error delRoute(const std::string& dest);
  errs::Error delRouteWithTimeout(const std::string& dest, std::chrono::milliseconds limit);
  errs::Error clearRoutesViaGatewayWithTimeout(const std::string& gateway, std::chrono::milliseconds limit);
  errs::Error clearRoute() REQUIRES(opMu_);
  errs::Error clearInterfaceRoutes(const std::string& iface);
  struct DefaultRouteInfo {
    std::string gateway, localIp, iface;
  };
  errs::Result<DefaultRouteInfo> resolveDefaultRoute() REQUIRES(opMu_);
  errs::Error addServerRoute(const std::string& iface) REQUIRES(opMu_);
  // Pins the gateway's neighbour entry; the outcome is logged with the stamps
  // of guardCheckMu_ (the guard holds it; the set-up takes it for the log).
  struct Pin {
    std::string mac, cost;  // cost empty: nothing to pin
    errs::Error err;
  };
  Pin pinNeighbor(const std::string& device, const std::string& gateway);
  void logPin(const std::string& stage, const std::string& gateway, const Pin& p) REQUIRES(guardCheckMu_);
  errs::Result<std::vector<std::string>> ruleRoutesFromData(const anyvalue::AnyValue& rules, bool setUp)
      REQUIRES(opMu_);
  errs::Error applyRuleRoutes(const std::vector<std::string>& routes) REQUIRES(opMu_);
  void logNetworkSnapshot(const std::string& stage);

  // IPv6 protection and restore.
  void nukeIpv6OnConnect();
  void applyIpv6Blackhole();
  void startIpv6Watchdog();
  void stopIpv6Watchdog();
  bool restoreIpv6OnDisconnect();  // true when the routes are gone
  errs::Error disableIpv6();
  errs::Error setIpv4Priority();
  struct EnableResult {
    bool firewall = true, transition = true, prefix = true;
  };
  EnableResult enableIpv6();
  errs::Error deleteServerRouteRow() REQUIRES(opMu_);
  errs::Error dnsDhcpViaApi(const std::string& iface);
  cmds::Output execRestoreCommand(const std::string& program, const std::vector<std::string>& args);
  cmds::Output execCmd(std::chrono::milliseconds limit, const std::string& program,
                       const std::vector<std::string>& args);
  errs::Error restoreDnsServer() REQUIRES(opMu_);
  errs::Error setDnsServerDHCPWithTimeout(const std::string& iface, std::chrono::milliseconds limit);
  errs::Error flushDnsWithTimeout(std::chrono::milliseconds limit);
  void cancelDisableIpv6();

  void step(const std::string& name);
  void background(std::function<void()> fn);
  void guardLoop(std::shared_ptr<StopSignal> stop, std::shared_ptr<StopSignal> done);

  ManagerOptions opts_;
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<NetJournal> journal_;
  std::string journalId_;

  base::Mutex opMu_;  // every operation that changes the host

  // The host state the operations set up and undo. The parallel steps of
  // an operation run while it holds opMu_ (they assert it); the route guard
  // reads its own copy (guardTarget_).
  std::string defaultGateway_ GUARDED_BY(opMu_);
  std::string remoteIp_ GUARDED_BY(opMu_);
  std::string gateway_ GUARDED_BY(opMu_);
  std::string localIp_ GUARDED_BY(opMu_);
  std::string device_ GUARDED_BY(opMu_);
  std::string localDevice_ GUARDED_BY(opMu_);
  std::string tunIP_ GUARDED_BY(opMu_);
  anyvalue::AnyValue data_ GUARDED_BY(opMu_);
  std::vector<std::string> routes_ GUARDED_BY(opMu_);

  std::mutex ipv6WatchdogMu_;
  std::shared_ptr<StopSignal> ipv6WatchdogStop_;
  std::shared_ptr<cmds::Cancel> ipv6WatchdogCancel_;  // ends a re-apply's commands at the stop
  std::thread ipv6Watchdog_;

  std::mutex routeGuardMu_;
  std::shared_ptr<StopSignal> routeGuardStop_, routeGuardDone_;
  std::thread routeGuard_;

  base::Mutex guardCheckMu_;  // serialises checks; guards the fields below
  std::vector<std::string> appliedRoutes_ GUARDED_BY(guardCheckMu_);
  std::vector<std::string> guardProbes_ GUARDED_BY(guardCheckMu_);
  TimePoint tunDownSince_ GUARDED_BY(guardCheckMu_){};
  TimePoint guardFailLogAt_ GUARDED_BY(guardCheckMu_){};
  TimePoint bypassLogAt_ GUARDED_BY(guardCheckMu_){};
  TimePoint bypassSince_ GUARDED_BY(guardCheckMu_){};
  TimePoint pinFailLogAt_ GUARDED_BY(guardCheckMu_){};
  struct GuardTarget {
    std::string device, gateway, tunIP;
  };
  GuardTarget guardTarget_ GUARDED_BY(guardCheckMu_);  // copied from the host state as the guard starts
  int guardChecks_ GUARDED_BY(guardCheckMu_) = 0;
  int guardBypass_ GUARDED_BY(guardCheckMu_) = 0;
  int guardRestored_ GUARDED_BY(guardCheckMu_) = 0;
  int repinTries_ GUARDED_BY(guardCheckMu_) = 0;

  // The background disableIpv6 run: a restore cancels its commands and
  // waits for the thread.
  std::mutex disableMu_;
  std::thread disableThread_;
  std::shared_ptr<cmds::Cancel> disableCancel_;

  // The IPv4-mapped prefix policy entry this manager replaced (restored as
  // it was, not deleted).
  bool prefixChanged_ = false, prefixHad_ = false;
  uint32_t prefixPrec_ = 0, prefixLabel_ = 0;
  // Set by UndoRecord: the restore undoes only what the dead run's record
  // names.
  std::shared_ptr<const JournalRecord> undo_;

  std::mutex bgMu_;
  std::vector<std::thread> bg_;
};

// The manager the request handler stores for one own-tunnel start.
std::shared_ptr<WindowsNetworkManager> MakeWindowsNetworkManager(ManagerOptions o = DefaultManagerOptions());
std::shared_ptr<interfaces::NetworkManager> NewWindowsNetworkManager(
    ManagerOptions o = DefaultManagerOptions());
// The request handler's factory: one manager per own-tunnel start.
interfaces::NetworkManagerFactory WindowsNetworkManagerFactory();

// Pure helpers.
errs::Result<std::string> brimoWindowsTunGateway(const std::string& tunIP);
std::vector<std::string> routeGuardProbes(const std::vector<std::string>& routes);
std::string compactWindowsSnapshot(const std::string& text, size_t limit);
// Runs job for every item on up to `workers` threads; the first failure in
// the order failures happened, or none.
errs::Error runWindowsRouteJobs(const std::vector<std::string>& items, int workers,
                                const std::function<errs::Error(const std::string&)>& job);
void runParallel(const std::vector<std::function<void()>>& tasks);
// Time until re-pin number n + 1 of one bypass is due.
Duration repinThreshold(int n);
// Go-style duration text ("1.5s", "300ms").
std::string DurationText(Duration d);

// Input checks before anything reaches a command line or an IP Helper call.
bool IsDottedIPv4(const std::string& s);
// An IPv4 address, CIDR block (a.b.c.d/n) or range (a.b.c.d-e.f.g.h).
bool IsIPv4RuleEntry(const std::string& s);
// A host name of letters, digits, '-', '_' and dots (at most 253 bytes).
bool IsDomainRuleEntry(const std::string& s);

}  // namespace tun
