// Restore, gateway refresh, rule switching and the IPv6 protection.
#include "cmd/tun/net_journal.h"
#include "cmd/tun/network_manager.h"
#include "pkg/cip/cip.h"
#include "pkg/elog/elog.h"
#include "pkg/hostnet/iphelper_ops.h"
#include "pkg/hostnet/loopback_repair.h"
#include "pkg/lifecycle/panic_handler.h"
#include "base/ipaddr.h"
#include "platform/iphelper.h"
#include "base/strs.h"

namespace tun {

using anyvalue::AnyValue;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

constexpr milliseconds kCommandLimit = seconds(5);       // one netsh, route or ipconfig command
constexpr milliseconds kIpv6SettingLimit = seconds(30);  // the IPv6 prefix policy and switch-off commands
// The add and the delete commands must name the same interface, because the delete finds only
// routes that sit on it.
const char* kLoopbackIface = "interface=Loopback Pseudo-Interface 1";
// The name is the only key by which the rule is looked up, added and deleted. Changing it would
// leave a rule from an earlier run in place, unseen by all three.
const char* kFirewallName = "name=BrimoVPN-Block-IPv6";
// The IPv4-mapped range, which stands for IPv4 destinations in the Windows prefix policy table.
const char* kMappedPrefix = "::ffff:0:0/96";

using strs::Trim;

// Error text and trimmed output together, because netsh prints its reason to the output while the
// error tells little more than that it failed.
std::string OutErr(const cmds::Output& r) { return r.err.Text() + " " + Trim(r.output); }

// A removal that found nothing to remove.
bool Absent(const cmds::Output& r) {
  // netsh reports both cases as an error, so the text decides. A failure with neither phrase
  // counts as a real one and keeps the change in the journal.
  return r.output.find("Element not found") != std::string::npos ||
         r.output.find("No rules match") != std::string::npos;
}

}  // namespace

// A runner from the options takes precedence, which lets tests stand in for the host. disableIpv6
// and setIpv4Priority call cmds directly and do not pass through here.
cmds::Output WindowsNetworkManager::execCmd(milliseconds limit, const std::string& program,
                                            const std::vector<std::string>& args) {
  if (opts_.execCmdTimeout) return opts_.execCmdTimeout(limit, program, args);
  return cmds::ExecuteCommandWithTimeout(limit, program, args);
}

// Returns the whole output and not just an error, because callers need the text to tell an absent
// entry from a failed removal.
cmds::Output WindowsNetworkManager::execRestoreCommand(const std::string& program,
                                                       const std::vector<std::string>& args) {
  return execCmd(kCommandLimit, program, args);
}

errs::Error WindowsNetworkManager::setDnsServerDHCPWithTimeout(const std::string& iface, milliseconds limit) {
  // No adapter name means there is nothing to reset, which counts as success.
  if (Trim(iface).empty()) return {};
  return run(limit, "netsh", {"interface", "ipv4", "set", "dnsservers", "name=" + iface, "source=dhcp"});
}

errs::Error WindowsNetworkManager::flushDnsWithTimeout(milliseconds limit) {
  return run(limit, "ipconfig", {"/flushdns"});
}

errs::Error WindowsNetworkManager::restoreDnsServer() {
  // The flush comes after the reset, so that answers cached from the tunnel's DNS are not used
  // afterwards. A failure of either is returned and makes RestoreNetwork try dnsDhcpViaApi.
  if (auto e = setDnsServerDHCPWithTimeout(device_, kCommandLimit)) return e;
  return flushDnsWithTimeout(kCommandLimit);
}

// ---- IPv6 protection ----------------------------------------------------------

void WindowsNetworkManager::nukeIpv6OnConnect() {
  // The watchdog waits a full period before its first re-apply, so the routes have to be added
  // here first.
  applyIpv6Blackhole();
  startIpv6Watchdog();
}

void WindowsNetworkManager::applyIpv6Blackhole() {
  const auto& prefixes = utils::IPv6BlackholePrefixes();
  std::vector<std::string> pending = prefixes;
  // The API form returns the prefixes it could not add, and only those go on to netsh. Without an
  // API form, pending stays the full list.
  if (opts_.ipv6RouteAdd) pending = opts_.ipv6RouteAdd(prefixes, 1).failed;
  std::vector<std::function<void()>> tasks;
  for (auto& p : pending)
    tasks.push_back([this, p] {
      // The result is dropped: on a re-apply the route is normally still there, and netsh reports
      // that as an error.
      execCmd(kCommandLimit, "netsh", {"interface", "ipv6", "add", "route", p, kLoopbackIface, "metric=1"});
    });
  runParallel(tasks);
}

void WindowsNetworkManager::startIpv6Watchdog() {
  std::lock_guard lk(ipv6WatchdogMu_);
  // An earlier watchdog is ended and joined first, so at most one runs. The thread never takes
  // ipv6WatchdogMu_, so joining it with the lock held cannot deadlock.
  if (ipv6WatchdogStop_) ipv6WatchdogStop_->Fire();
  if (ipv6WatchdogCancel_) ipv6WatchdogCancel_->Fire();
  if (ipv6Watchdog_.joinable()) ipv6Watchdog_.join();
  // Both signals stay fired once used, so each thread needs new ones; with the old ones it would
  // end at once.
  ipv6WatchdogStop_ = std::make_shared<StopSignal>();
  ipv6WatchdogCancel_ = std::make_shared<cmds::Cancel>();
  Duration period = opts_.ipv6WatchdogInterval;
  // The thread holds its own references to the signals, so resetting the members does not pull
  // them away. It holds the manager as a bare pointer, so it must be joined before the manager is
  // destroyed.
  ipv6Watchdog_ = std::thread([this, stop = ipv6WatchdogStop_, cancel = ipv6WatchdogCancel_, period] {
    utils::RunGuarded([&] {
      // The stop ends a re-apply's hung command instead of waiting for it.
      cmds::CancelScope scope(cancel);
      while (!stop->WaitFor(period)) applyIpv6Blackhole();
    });
  });
  elog::Info("v6 blackhole watchdog started (re-apply every " + DurationText(period) + ")");
}

void WindowsNetworkManager::stopIpv6Watchdog() {
  std::lock_guard lk(ipv6WatchdogMu_);
  bool had = ipv6WatchdogStop_ != nullptr;
  // Two signals are needed: the stop ends the wait between re-applies, the cancel ends a netsh
  // command under way. With no watchdog started, both are null and nothing happens.
  if (had) ipv6WatchdogStop_->Fire();
  if (ipv6WatchdogCancel_) ipv6WatchdogCancel_->Fire();
  // Waiting for the thread means a re-apply under way ends before the
  // caller removes the routes: it can never add them back afterwards.
  if (ipv6Watchdog_.joinable()) ipv6Watchdog_.join();
  ipv6WatchdogStop_.reset();
  if (had) elog::Info("v6 blackhole watchdog stopped");
}

bool WindowsNetworkManager::restoreIpv6OnDisconnect() {
  stopIpv6Watchdog();
  bool apiOk = false;
  if (opts_.ipv6RouteDel) {
    // A failed API delete is only logged, since the netsh deletes below run in either case.
    if (auto e = opts_.ipv6RouteDel(utils::IPv6BlackholePrefixes()))
      elog::Info("restoreIpv6OnDisconnect api delete: " + e.Text());
    else
      apiOk = true;
  }
  std::vector<std::function<void()>> tasks;
  std::atomic<bool> cmdOk{true};
  for (auto& p : utils::IPv6BlackholePrefixes())
    tasks.push_back([this, p, apiOk, &cmdOk] {
      auto r = execRestoreCommand("netsh", {"interface", "ipv6", "delete", "route", p, kLoopbackIface});
      // After a successful API delete netsh finds nothing, which Absent accepts. If the API failed
      // and one prefix times out here, cmdOk turns false and the ipv6Routes flag stays in the
      // journal.
      if (r.err && !Absent(r)) cmdOk = false;
      if (r.err && !apiOk)
        elog::Info("restoreIpv6OnDisconnect " + p + " (may be already absent): " + r.err.Text() + " " +
                   Trim(r.output));
    });
  runParallel(tasks);
  elog::Info("v6 blackhole routes removed, normal v6 routing restored");
  return apiOk || cmdOk;
}

errs::Error WindowsNetworkManager::setIpv4Priority() {
  // The two numbers are precedence and label. 100 lies above the default 40 of native IPv6 (::/0),
  // so for a name with both kinds of address Windows prefers IPv4.
  auto r = cmds::ExecuteCommandWithTimeout(
      kIpv6SettingLimit, "netsh", {"interface", "ipv6", "set", "prefixpolicy", kMappedPrefix, "100", "4"});
  if (r.err) return errs::Error(r.err.Text() + "," + Trim(r.output));
  return {};
}

// Runs in the background during set-up and tests the cancel between commands, so that a restore
// waits for no further step. Each change that a restore undoes is noted in the journal before it
// is made. A cancelled run returns no error.
errs::Error WindowsNetworkManager::disableIpv6() {
  // A restore fires the cancel: the command under way ends at once.
  auto cancelled = [] { return cmds::CurrentCancel() && cmds::CurrentCancel()->Fired(); };
  auto netsh = [](std::vector<std::string> args) {
    return cmds::ExecuteCommandWithTimeout(kIpv6SettingLimit, "netsh", args);
  };
  // A step whose record cannot be written is not taken.
  auto note = [this](const std::function<void(JournalRecord&)>& fn) {
    auto e = journal_->Update(journalId_, fn);
    if (e) elog::Error("brimo windows network journal fail: ", e);
    return !e;
  };
  if (cancelled()) return {};
  // The firewall rule and the prefix policy come first: they protect the
  // tunnel, and a transition or privacy switch that hangs must not hold
  // them back until its limit.
  step("ipv6-firewall");
  // One rule, however many connections: add it only when it is not there.
  auto show = netsh({"advfirewall", "firewall", "show", "rule", kFirewallName});
  // A cancelled command also comes back as an error, which the next test would read as "no such
  // rule".
  if (cancelled()) return {};
  // netsh fails when no rule has this name. A rule that is already there is neither added nor
  // recorded again.
  if (show.err && note([](JournalRecord& j) { j.firewall = true; })) {
    // The range spans the whole IPv6 address space, so outgoing IPv6 is blocked even where a route
    // other than the blackhole ones applies.
    if (auto r = netsh({"advfirewall", "firewall", "add", "rule", kFirewallName, "dir=out", "action=block",
                        "remoteip=::-ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"});
        r.err)
      elog::Warn("add ipv6 firewall block rule fail: " + OutErr(r));
  }
  if (cancelled()) return {};
  step("ipv6-prefixpolicy");
  // Remember the entry the change replaces, so that the restore puts the
  // default table back instead of deleting its IPv4-mapped entry.
  if (!prefixChanged_) {
    // Read only while prefixChanged_ is false. Once the change is made the table shows this
    // manager's own 100 and 4, and a second read would lose the values to restore.
    auto pol = netsh({"interface", "ipv6", "show", "prefixpolicies"});
    bool had = false;
    uint32_t prec = 0, label = 0;
    if (!pol.err) {
      size_t i = 0;
      while (i < pol.output.size()) {
        size_t j = pol.output.find('\n', i);
        if (j == std::string::npos) j = pol.output.size();
        std::string line = Trim(pol.output.substr(i, j - i));
        unsigned p = 0, l = 0;
        char pre[64] = {0};
        // A row reads precedence, label, prefix: "35 4 ::ffff:0:0/96" gives prec 35 and label 4.
        // Headings and rulers do not start with a number and are skipped. Comparing parsed
        // prefixes accepts other spellings of the same range, and %63s leaves room in pre for the
        // terminator.
        if (std::sscanf(line.c_str(), "%u %u %63s", &p, &l, pre) == 3 &&
            ipaddr::IpPrefix::Parse(pre) == ipaddr::IpPrefix::Parse(kMappedPrefix)) {
          had = true, prec = p, label = l;
        }
        i = j + 1;
      }
    }
    if (!pol.err) {
      // The old values go to the journal first, and the members are set only if that worked.
      // prefixChanged_ therefore also means "recorded", which is why the change below depends on
      // it. A table without the entry gives had = false, and the restore then deletes it.
      if (note([&](JournalRecord& j) {
            j.prefixPolicy = true, j.hadPrefixPolicy = had, j.prefixPrecedence = prec, j.prefixLabel = label;
          }))
        prefixChanged_ = true, prefixHad_ = had, prefixPrec_ = prec, prefixLabel_ = label;
    } else if (!cancelled()) {
      // Without the entry it replaces the change could not be undone.
      elog::Warn("set ipv4 prefix policy fail: " + OutErr(pol));
    }
  }
  if (prefixChanged_ && !cancelled())
    if (auto e = setIpv4Priority(); e && !cancelled()) elog::Warn("set ipv4 prefix policy fail: " + e.Text());
  if (cancelled()) return {};
  // Teredo and privacy addresses stay off after a restore, so a failure
  // there does not hold back the steps that follow.
  if (auto r = netsh({"interface", "ipv6", "set", "teredo", "disabled"}); r.err && !cancelled())
    elog::Warn("disable teredo fail: " + OutErr(r));
  if (cancelled()) return {};
  // One flag covers both 6to4 and ISATAP. Without the record neither is touched and the run ends
  // here.
  if (!note([](JournalRecord& j) { j.transition = true; })) return errs::Error("network journal fail");
  if (auto r = netsh({"interface", "6to4", "set", "state", "state=disabled"}); r.err && !cancelled())
    elog::Info("disable 6to4 (may be unsupported on this Win version): " + OutErr(r));
  if (cancelled()) return {};
  if (auto r = netsh({"interface", "isatap", "set", "state", "state=disabled"}); r.err && !cancelled())
    elog::Info("disable isatap (may be unsupported on this Win version): " + OutErr(r));
  if (cancelled()) return {};
  if (auto r = netsh({"interface", "ipv6", "set", "privacy", "disabled"}); r.err && !cancelled())
    elog::Warn("disable ipv6 privacy addresses fail: " + OutErr(r));
  return {};
}

void WindowsNetworkManager::cancelDisableIpv6() {
  // Held across the join, so a second caller waits here and then finds no joinable thread.
  std::lock_guard lk(disableMu_);
  // The command under way is ended, not waited for, and the thread is gone
  // before anything is switched back on.
  if (disableCancel_) disableCancel_->Fire();
  if (disableThread_.joinable()) disableThread_.join();
}

WindowsNetworkManager::EnableResult WindowsNetworkManager::enableIpv6() {
  // Must come first: the background run could otherwise switch settings off again after they were
  // restored. It also writes prefixChanged_ and the old values without a lock, and the join is
  // what settles them for reading here.
  cancelDisableIpv6();
  // Each starts as true, so a part that has no task, such as an unchanged prefix policy, counts as
  // restored.
  std::atomic<bool> fw{true}, sixToFour{true}, isatap{true}, prefix{true};
  std::vector<std::function<void()>> tasks = {
      [&] {
        auto r = execRestoreCommand("netsh", {"advfirewall", "firewall", "delete", "rule", kFirewallName});
        fw = !r.err || Absent(r);
      },
      [&] {
        // This goes back to the Windows default, not to an earlier setting, since the journal
        // keeps no earlier state for 6to4 or ISATAP.
        sixToFour = !execRestoreCommand("netsh", {"interface", "6to4", "set", "state", "state=default"}).err;
      },
      [&] {
        isatap = !execRestoreCommand("netsh", {"interface", "isatap", "set", "state", "state=default"}).err;
      },
  };
  if (prefixChanged_) {
    if (prefixHad_)
      tasks.push_back([&] {
        // Puts back what disableIpv6 read, for example 35 and 4 in place of 100 and 4.
        prefix = !execRestoreCommand("netsh", {"interface", "ipv6", "set", "prefixpolicy", kMappedPrefix,
                                               std::to_string(prefixPrec_), std::to_string(prefixLabel_)})
                      .err;
      });
    else
      tasks.push_back([&] {
        auto r = execRestoreCommand("netsh", {"interface", "ipv6", "delete", "prefixpolicy", kMappedPrefix});
        prefix = !r.err || Absent(r);
      });
  }
  runParallel(tasks);
  // Kept set on failure, so that a later restore tries again with the same values. Clearing it
  // lets the next disableIpv6 read the table afresh.
  if (prefix) prefixChanged_ = false;
  return {fw, sixToFour && isatap, prefix};
}

// ---- restore --------------------------------------------------------------------

// The server route as a row: the exact route the set-up added.
errs::Error WindowsNetworkManager::deleteServerRouteRow() {
  // The row can only be named with all three. An error from this method is not final:
  // RestoreNetwork also judges by the route commands.
  if (remoteIp_.empty() || localDevice_.empty() || defaultGateway_.empty())
    return errs::Error("no server route");
  if (auto e = utils::findProcs({"InitializeIpForwardEntry", "DeleteIpForwardEntry2"})) return e;
  auto idx = utils::windowsIPv4InterfaceIndex(localDevice_);
  if (!idx.ok()) return idx.error();
  auto dst = ipaddr::IpAddr::Parse(remoteIp_);
  auto gw = ipaddr::IpAddr::Parse(defaultGateway_);
  if (!dst || !gw || !dst->Is4() || !gw->Is4()) return errs::Error("invalid server route");
  platform::MibIpForwardRow2 row;
  // This fills the row with defaults, so it has to run before the fields are set. Interface, /32
  // destination and next hop together pick out one route; another route to the same server stays.
  platform::InitializeIpForwardEntry(&row);
  row.interfaceIndex = *idx;
  utils::setSockaddrInet4(&row.destinationPrefix.prefix, *dst);
  row.destinationPrefix.prefixLength = 32;
  utils::setSockaddrInet4(&row.nextHop, *gw);
  uint32_t rc = platform::DeleteIpForwardEntry2(&row);
  // A route that is already gone is the wanted result, not a failure.
  if (rc != 0 && rc != platform::kErrorFileNotFound && rc != platform::kErrorNotFound)
    return platform::CodeError(rc);
  return {};
}

// The adapter's DNS back to DHCP (with registration on) through the API,
// for when netsh cannot do it.
errs::Error WindowsNetworkManager::dnsDhcpViaApi(const std::string& iface) {
  // SetInterfaceDnsSettings takes a GUID, which is reached from the name in steps: index, then
  // LUID, then GUID.
  if (auto e = utils::findProcs(
          {"ConvertInterfaceIndexToLuid", "ConvertInterfaceLuidToGuid", "SetInterfaceDnsSettings"}))
    return e;
  auto idx = utils::windowsIPv4InterfaceIndex(iface);
  if (!idx.ok()) return idx.error();
  platform::NetLuid luid;
  if (uint32_t rc = platform::ConvertInterfaceIndexToLuid(*idx, &luid); rc != 0)
    return platform::CodeError(rc);
  platform::Guid guid;
  if (uint32_t rc = platform::ConvertInterfaceLuidToGuid(&luid, &guid); rc != 0)
    return platform::CodeError(rc);
  platform::DnsInterfaceSettings st;
  st.version = 1;
  // Only flagged fields take effect. The name server field is flagged but not filled in here,
  // which drops the static server and lets DHCP's apply again.
  st.flags = platform::kDnsSettingNameServer | platform::kDnsSettingRegistrationEnabled |
             platform::kDnsSettingRegisterAdapterName;
  st.registrationEnabled = 1;
  st.registerAdapterName = 0;
  if (uint32_t rc = platform::SetInterfaceDnsSettings(guid, &st); rc != 0) return platform::CodeError(rc);
  return {};
}

void WindowsNetworkManager::RestoreNetwork() {
  base::MutexLock op(opMu_);
  step("restore");
  // The guard goes first, since it would put the rule routes back while they are being cleared.
  stopRouteGuard();
  auto start = clock_->Now();
  elog::Info("restore network service");
  auto named = [this](const char* name, std::function<void()> fn) {
    return std::function<void()>([this, name, fn = std::move(fn)] {
      auto t0 = clock_->Now();
      step(std::string("restore-") + name);
      fn();
      elog::Infof("restore network step=%s done cost=%s", name, DurationText(clock_->Now() - t0));
    });
  };
  // What could not be undone stays in the journal for the next repair.
  std::atomic<bool> routesOk{true}, serverOk{true}, dnsOk{true};
  EnableResult v6{};
  bool v6RoutesOk = true;
  // Without an adopted record everything is undone. With one that names only the server route, the
  // other steps return at once and their results stay true.
  bool routes = !undo_ || undo_->tunRoutes, server = !undo_ || undo_->serverRoute;
  bool ipv6 = !undo_ || undo_->ipv6Routes || undo_->firewall || undo_->transition || undo_->prefixPolicy;
  runParallel({
      named("clear-routes",
            [&] {
              opMu_.AssertHeld();  // RestoreNetwork's, until every step has ended
              if (!routes) return;
              if (!device_.empty() && !gateway_.empty()) utils::UnpinWindowsIPv4Neighbor(device_, gateway_);
              if (!gateway_.empty() && clearRoutesViaGatewayWithTimeout(gateway_, kCommandLimit))
                routesOk = false;
              if (!device_.empty() && clearInterfaceRoutes(device_)) routesOk = false;
            }),
      named("server-route",
            [&] {
              opMu_.AssertHeld();
              if (!server) return;
              // An errs::Error tests true when it holds a failure, so the negation means the row
              // is gone.
              bool api = !deleteServerRouteRow();
              auto a = delRouteWithTimeout(remoteIp_, kCommandLimit);
              auto b = delRouteWithTimeout(remoteIp_ + "/32", kCommandLimit);
              auto gone = [](const errs::Error& e) { return !e || e.Is(errs::kNotFound); };
              // The address and its /32 form name the same route, so one removal that succeeds or
              // finds nothing is enough. With no server address there was nothing to remove.
              serverOk = remoteIp_.empty() || api || gone(a) || gone(b);
            }),
      named("dns",
            [&] {
              opMu_.AssertHeld();
              // The journal has no DNS flag of its own; tunRoutes stands for the adapter's routes
              // and its DNS together.
              if (!routes) return;
              // With no device name only the flush can have failed, and that does not count
              // against the restore.
              if (auto e = restoreDnsServer(); e && !Trim(device_).empty()) {
                if (auto e2 = dnsDhcpViaApi(device_)) {
                  elog::Warn("restore dns fail iface=" + device_ + " err=" + e.Text() + " api=" + e2.Text());
                  dnsOk = false;
                }
              }
            }),
      named("ipv6",
            [&] {
              if (!ipv6) return;
              // Independent halves: a hung settings command must not keep
              // the blackhole routes in place.
              runParallel({[&] { v6 = enableIpv6(); }, [&] { v6RoutesOk = restoreIpv6OnDisconnect(); }});
            }),
  });
  auto t0 = clock_->Now();
  step("restore-loopback-repair");
  utils::RepairWindowsLoopbackRoute();
  elog::Infof("restore network step=loopback-repair done cost=%s", DurationText(clock_->Now() - t0));
  step("restore-journal");
  // Judged only after every parallel step has ended. The journal is changed last, so a kill during
  // the restore leaves the record whole for the next repair.
  bool all = routesOk && serverOk && dnsOk && v6RoutesOk && v6.firewall && v6.transition && v6.prefix;
  errs::Error je;
  if (all) {
    je = journal_->Clear(journalId_);
  } else {
    je = journal_->Update(journalId_, [&](JournalRecord& r) {
      // A flag survives only if it was set and its part failed. With routesOk true and dnsOk false
      // tunRoutes stays, so the next repair repeats both the routes and the DNS.
      r.tunRoutes = r.tunRoutes && !(routesOk && dnsOk);
      r.serverRoute = r.serverRoute && !serverOk;
      r.ipv6Routes = r.ipv6Routes && !v6RoutesOk;
      r.firewall = r.firewall && !v6.firewall;
      r.transition = r.transition && !v6.transition;
      r.prefixPolicy = r.prefixPolicy && !v6.prefix;
    });
    elog::Warn("restore network incomplete, left in the network journal for the next repair");
  }
  if (je) elog::Error("brimo windows network journal fail: ", je);
  elog::Infof("restore network service done cost=%s", DurationText(clock_->Now() - start));
}

void WindowsNetworkManager::UndoRecord(const JournalRecord& rec) {
  {
    // The lock covers only the adoption and is released at the end of the block, because
    // RestoreNetwork takes it itself.
    base::MutexLock op(opMu_);
    // Taking over the id makes the restore clear or update the dead run's record instead of one of
    // this manager's own.
    journalId_ = rec.id;
    device_ = rec.device;
    gateway_ = rec.gateway;
    tunIP_ = rec.tunIP;
    remoteIp_ = rec.remoteIp;
    localDevice_ = rec.localDevice;
    defaultGateway_ = rec.defaultGateway;
    prefixChanged_ = rec.prefixPolicy;
    prefixHad_ = rec.hadPrefixPolicy;
    prefixPrec_ = rec.prefixPrecedence;
    prefixLabel_ = rec.prefixLabel;
    undo_ = std::make_shared<const JournalRecord>(rec);
  }
  RestoreNetwork();
}

errs::Error WindowsNetworkManager::RefreshDefaultGateway() {
  base::MutexLock op(opMu_);
  // Resolved before anything changes: on failure the old gateway values and the server route stay
  // as they were.
  auto def = resolveDefaultRoute();
  if (!def.ok()) return def.error();
  defaultGateway_ = def->gateway;
  localIp_ = def->localIp;
  localDevice_ = def->iface;
  if (!remoteIp_.empty()) {
    // After a reconnect's restore the record is gone: this names the
    // server route again, with all it takes to remove it.
    std::string dg = defaultGateway_, ld = localDevice_, rip = remoteIp_, dev = device_, gw = gateway_,
                tip = tunIP_;
    // Written before the routes are touched; if it fails, the server route is left alone. The
    // lambda uses local copies because the thread-safety analysis does not see opMu_ as held
    // inside it.
    if (auto e = journal_->Update(journalId_, [&](JournalRecord& r) {
          r.defaultGateway = dg, r.localDevice = ld, r.remoteIp = rip, r.device = dev, r.gateway = gw;
          r.tunIP = tip, r.serverRoute = true;
        })) {
      elog::Error("brimo windows network journal fail: ", e);
      return e;
    }
  }
  // Deletes by destination alone, so a route through the former gateway goes too, although
  // defaultGateway_ already holds the new one. Results are ignored, as there may be no such route.
  delRoute(remoteIp_);
  delRoute(remoteIp_ + "/32");
  return addServerRoute(localDevice_);
}

// ---- rule switching -------------------------------------------------------------

errs::Error WindowsNetworkManager::SeRules(const AnyValue& data) {
  base::MutexLock op(opMu_);
  // A refused entry refuses the switch before anything changes.
  auto routes = ruleRoutesFromData(data.Get("curr"), false);
  if (!routes.ok()) {
    elog::Error("brimo windows switch rules refused: ", routes.error());
    return routes.error();
  }
  // Stopped before the routes are cleared, or the guard would restore the old ones in between.
  stopRouteGuard();
  clearRoute();
  {
    base::MutexLock ck(guardCheckMu_);
    // Set before the routes are applied, so the restarted guard works from the new list even if
    // applying it fails part way.
    appliedRoutes_ = *routes;
  }
  // Restarts the guard on every return from here on, including a failed one. Declared after op, it
  // is destroyed before it, so opMu_ is still held as startRouteGuard requires.
  struct Restart {
    WindowsNetworkManager* m;
    ~Restart() { m->startRouteGuard(); }
  } restart{this};
  if (routes->empty()) return {};
  if (auto e = applyRuleRoutes(*routes)) return errs::Error("add route fail," + e.Text());
  return {};
}

errs::Error WindowsNetworkManager::DelRules(const AnyValue&) {
  base::MutexLock op(opMu_);
  // Unlike SeRules, this does not start the guard again, as no rule routes are left to watch. The
  // server route, the DNS and the IPv6 protection stay as they are.
  stopRouteGuard();
  {
    base::MutexLock ck(guardCheckMu_);
    appliedRoutes_.clear();
  }
  clearRoute();
  return {};
}

}  // namespace tun
