// The manager's fields, host commands and the set-up at each allocation.
//
// Locking (annotated in the header, checked by clang): opMu_ is held by
// every operation that changes the host (SetNetwork, RestoreNetwork,
// RefreshDefaultGateway, SeRules, DelRules) and guards the host state; the
// guard thread works on its own copy of the adapter, gateway and address, and
// the rule routes and the guard's counters live under guardCheckMu_.
#include "cmd/tun/network_manager.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <regex>
#include <set>

#include "cmd/tun/net_journal.h"
#include "base/domain.h"
#include "pkg/cip/cip.h"
#include "pkg/elog/elog.h"
#include "pkg/hostnet/iphelper_ops.h"
#include "pkg/lifecycle/panic_handler.h"
#include "pkg/resolver/resolver.h"
#include "platform/host.h"
#include "platform/iphelper.h"
#include "base/ipaddr.h"
#include "base/strs.h"

namespace tun {

using anyvalue::AnyValue;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

constexpr milliseconds kCommandLimit = seconds(5);  // one netsh, route or ipconfig command
// Set as the adapter's DNS server and also added to the tunnel's routes at set-up, so the queries
// themselves go through the tunnel.
const char* kTunDns = "11.11.11.53";
// Added to the routes of each set-up, so the list to apply is not empty even when the rules yield
// nothing.
const char* kTunPool = "10.8.0.0/16";

using strs::Trim;

std::string ErrText(const errs::Error& e) { return e ? e.Text() : "<nil>"; }

// Uses the steady clock, so a change of the system time does not stretch or shorten waits and
// costs. Sleep returns true when the stop signal ended it and false when the time ran out.
class RealClock : public Clock {
 public:
  TimePoint Now() override { return std::chrono::steady_clock::now(); }
  bool Sleep(const StopSignal& stop, Duration d) override { return stop.WaitFor(d); }
};

}  // namespace

// ---- small pieces -----------------------------------------------------------

void StopSignal::Fire() {
  std::lock_guard lk(mu_);
  // Set under the mutex, so a thread about to wait in WaitFor cannot miss it between its check and
  // its sleep.
  fired_ = true;
  cv_.notify_all();
}

bool StopSignal::Fired() const {
  std::lock_guard lk(mu_);
  return fired_;
}

bool StopSignal::WaitFor(Duration d) const {
  std::unique_lock lk(mu_);
  // The predicate is tested before the first wait, so a signal that has already fired returns true
  // at once.
  return cv_.wait_for(lk, d, [&] { return fired_; });
}

std::shared_ptr<Clock> SystemClock() {
  static auto c = std::make_shared<RealClock>();
  return c;
}

// Picks the unit by size and drops trailing zeros: 1500000 ns gives "1.5ms", 90 seconds "1m30s"
// and exactly one hour "1h0m0s". Minutes are printed whenever hours are, even when zero.
std::string DurationText(Duration d) {
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  uint64_t u = uint64_t(ns < 0 ? -ns : ns);
  auto frac = [](uint64_t v, uint64_t unit, const char* suffix) {
    char b[64];
    std::snprintf(b, sizeof b, "%.9f", double(v) / double(unit));
    std::string s = b;
    while (s.back() == '0') s.pop_back();
    // The zeros are stripped from the right and stop at the point, so "0.000000000" ends as "0"
    // and not as an empty text.
    if (s.back() == '.') s.pop_back();
    return s + suffix;
  };
  if (u < 1000) return sign + std::to_string(u) + "ns";
  // The two escaped bytes are the UTF-8 form of the micro sign.
  if (u < 1000000) return sign + frac(u, 1000, "\xC2\xB5s");
  if (u < 1000000000) return sign + frac(u, 1000000, "ms");
  std::string out = sign;
  uint64_t h = u / 3600000000000ull, m = (u / 60000000000ull) % 60;
  uint64_t rest = u % 60000000000ull;
  if (h) out += std::to_string(h) + "h";
  if (h || m) out += std::to_string(m) + "m";
  return out + frac(rest, 1000000000, "s");
}

// Accepts exactly four decimal parts of 0 to 255 and nothing around them. SetNetwork relies on
// this before it puts addresses into command lines, so loosening it widens what can get there.
bool IsDottedIPv4(const std::string& s) {
  int parts = 0;
  size_t i = 0;
  // The bound includes the end of the text, so an empty text or a trailing dot still gets a pass
  // that finds no digits and fails.
  while (i <= s.size()) {
    size_t j = i;
    while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) ++j;
    // The length test comes before stoi, which therefore sees one to three digits and cannot
    // throw.
    if (j == i || j - i > 3 || std::stoi(s.substr(i, j - i)) > 255) return false;
    if (j - i > 1 && s[i] == '0') return false;  // no octal-looking parts
    ++parts;
    if (j == s.size()) break;
    if (s[j] != '.') return false;
    i = j + 1;
  }
  return parts == 4;
}

// Takes a single address, a CIDR block or a range of two addresses. This is a check of form: host
// bits set in a block and a range whose end lies below its start both pass. The slash is looked
// for first, so a range followed by a prefix length fails on its address part.
bool IsIPv4RuleEntry(const std::string& s) {
  if (auto sl = s.find('/'); sl != std::string::npos) {
    std::string len = s.substr(sl + 1);
    if (len.empty() || len.size() > 2 || !std::all_of(len.begin(), len.end(), ::isdigit) ||
        std::stoi(len) > 32)
      return false;
    return IsDottedIPv4(s.substr(0, sl));
  }
  if (auto d = s.find('-'); d != std::string::npos)
    return IsDottedIPv4(s.substr(0, d)) && IsDottedIPv4(s.substr(d + 1));
  return IsDottedIPv4(s);
}

bool IsDomainRuleEntry(const std::string& s) { return base::IsDomainName(s); }

// The gateway is the base address of the /30 that holds tunIP, or the next one when tunIP is the
// base itself. A tunIP ending in .6 gives .4, and one ending in .4 gives .5, so the two are never
// equal.
errs::Result<std::string> brimoWindowsTunGateway(const std::string& tunIP) {
  auto p = ipaddr::IpPrefix::Parse(tunIP + "/30");
  if (!p) return errs::Error("invalid CIDR address: " + tunIP + "/30");
  if (!p->addr.Is4()) return errs::Error("invalid tun ip: " + tunIP);
  ipaddr::IpAddr net = p->addr.Masked(30);
  // The base of a /30 ends in 252 at most, so adding one cannot overflow the byte.
  if (net.String() == tunIP) net.b[3] += 1;
  return net.String();
}

// Drops blank lines and trailing white space so that a command's table fits in the log, and keeps
// the indentation of every line but the first. A limit of 0 means no limit.
std::string compactWindowsSnapshot(const std::string& text, size_t limit) {
  std::string t = Trim(text);
  if (t.empty()) return "";
  std::string out;
  size_t i = 0;
  while (i <= t.size()) {
    size_t j = t.find('\n', i);
    if (j == std::string::npos) j = t.size();
    std::string line = t.substr(i, j - i);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
      line.pop_back();
    if (!Trim(line).empty()) out += (out.empty() ? "" : "\n") + line;
    // After the last line j is the text's size, so i passes it and the loop ends.
    i = j + 1;
  }
  // The limit counts bytes, and the marker comes on top of it.
  if (limit > 0 && out.size() > limit) out = out.substr(0, limit) + "...(truncated)";
  return out;
}

// Runs job for every item on a pool of threads and returns when all are done. An error does not
// stop the remaining items; the one returned is the first to occur in time, not in list order.
// With 8 workers and 3 items three threads start, and workers of 0 or less means one thread per
// item.
errs::Error runWindowsRouteJobs(const std::vector<std::string>& items, int workers,
                                const std::function<errs::Error(const std::string&)>& job) {
  if (items.empty()) return {};
  size_t n = workers <= 0 || size_t(workers) > items.size() ? items.size() : size_t(workers);
  std::atomic<size_t> next{0};
  std::mutex mu;
  errs::Error first;
  std::vector<std::thread> pool;
  pool.reserve(n);
  auto cancel = cmds::CurrentCancel();  // the workers' commands answer to the caller's
  for (size_t w = 0; w < n; ++w)
    pool.emplace_back([&] {
      cmds::CancelScope scope(cancel);
      // The atomic counter hands each index to one worker, so the list itself needs no lock.
      for (size_t k; (k = next.fetch_add(1)) < items.size();) {
        errs::Error e;
        try {
          e = job(items[k]);
        } catch (const std::exception& ex) {
          // An exception leaving a thread function would end the process, so it is turned into an
          // ordinary error.
          e = errs::Error(std::string("route job: ") + ex.what());
        }
        if (e) {
          std::lock_guard lk(mu);
          if (!first) first = e;
        }
      }
    });
  for (auto& t : pool) t.join();
  return first;
}

// Blocks until each task has ended. Callers depend on that: their tasks capture local variables by
// reference, and the threads refer to the entries of this list.
void runParallel(const std::vector<std::function<void()>>& tasks) {
  std::vector<std::thread> ts;
  ts.reserve(tasks.size());
  auto cancel = cmds::CurrentCancel();  // the tasks' commands answer to the caller's
  for (auto& t : tasks)
    ts.emplace_back([&t, cancel] {
      cmds::CancelScope scope(cancel);
      utils::RunGuarded(t);
    });
  for (auto& t : ts) t.join();
}

// ---- construction -----------------------------------------------------------

ManagerOptions DefaultManagerOptions() {
  ManagerOptions o;
  o.execCmdTimeout = cmds::ExecuteCommandWithTimeout;
  o.ipv6RouteAdd = utils::AddWindowsIPv6LoopbackRoutes;
  o.ipv6RouteDel = utils::DeleteWindowsIPv6LoopbackRoutes;
  return o;
}

WindowsNetworkManager::WindowsNetworkManager(ManagerOptions o) : opts_(std::move(o)) {
  // A zero or negative interval would leave the watchdog without a pause.
  if (opts_.ipv6WatchdogInterval <= Duration::zero()) opts_.ipv6WatchdogInterval = seconds(5);
  clock_ = opts_.clock ? opts_.clock : SystemClock();
  journal_ = opts_.journal ? opts_.journal : NetJournal::Default();
  // The id names this manager's owner in the ledger. It counts as live from here on, so a repair
  // in this process does not take its record for residue.
  journalId_ = RegisterLiveManager();
}

// The order matters: the guard and the watchdog are stopped and the IPv6 work is cancelled before
// the threads are joined, and the id is released last, when the joined threads can no longer
// change the host.
WindowsNetworkManager::~WindowsNetworkManager() {
  stopRouteGuard();
  stopIpv6Watchdog();
  cancelDisableIpv6();
  WaitBackground();
  // A record left here (no restore ran) is residue from now on: the next
  // repair in this process or the next start undoes it.
  UnregisterLiveManager(journalId_);
}

std::shared_ptr<WindowsNetworkManager> MakeWindowsNetworkManager(ManagerOptions o) {
  return std::make_shared<WindowsNetworkManager>(std::move(o));
}

std::shared_ptr<interfaces::NetworkManager> NewWindowsNetworkManager(ManagerOptions o) {
  return MakeWindowsNetworkManager(std::move(o));
}

interfaces::NetworkManagerFactory WindowsNetworkManagerFactory() {
  return [] { return NewWindowsNetworkManager(); };
}

void WindowsNetworkManager::step(const std::string& name) {
  // Steps are also announced from the parallel tasks and the IPv6 thread, so a hook must cope with
  // calls from several threads at once.
  if (opts_.stepHook) opts_.stepHook(name);
}

void WindowsNetworkManager::background(std::function<void()> fn) {
  std::lock_guard lk(bgMu_);
  // The thread is stored so that WaitBackground can join it. A finished one stays in the list
  // until then, because destroying a thread that was not joined ends the process.
  bg_.emplace_back([fn = std::move(fn)] { utils::RunGuarded(fn); });
}

void WindowsNetworkManager::WaitBackground() {
  for (;;) {
    std::vector<std::thread> ts;
    {
      std::lock_guard lk(bgMu_);
      // The list is swapped out so the joins happen without bgMu_. A task may call background
      // itself in the meantime, so the loop repeats until it finds nothing new.
      ts.swap(bg_);
    }
    if (ts.empty()) break;
    for (auto& t : ts) t.join();
  }
  std::lock_guard lk(disableMu_);
  if (disableThread_.joinable()) disableThread_.join();
}

std::string WindowsNetworkManager::Gateway() {
  // The getters that take opMu_ wait until a running SetNetwork has returned, so they do not show
  // a half-made set-up.
  base::MutexLock lk(opMu_);
  return gateway_;
}
std::string WindowsNetworkManager::DefaultGateway() {
  base::MutexLock lk(opMu_);
  return defaultGateway_;
}
std::string WindowsNetworkManager::LocalDevice() {
  base::MutexLock lk(opMu_);
  return localDevice_;
}
std::vector<std::string> WindowsNetworkManager::AppliedRoutes() {
  // Takes the guard's lock and not opMu_, so the list can be read while a set-up is still running.
  base::MutexLock lk(guardCheckMu_);
  return appliedRoutes_;
}

// ---- host commands ----------------------------------------------------------

errs::Error WindowsNetworkManager::run(milliseconds limit, const std::string& program,
                                       const std::vector<std::string>& args) {
  auto r = cmds::ExecuteCommandWithTimeout(limit, program, args);
  if (!r.err) return {};
  // Windows says so when the route, rule or interface to change is not there.
  bool absent = r.output.find("Element not found") != std::string::npos;
  // The command's output is joined to the error, since the exit status alone seldom tells what
  // Windows objected to.
  std::string text = r.err.Text() + "," + Trim(r.output);
  return absent ? errs::Error(std::move(text), errs::kNotFound) : errs::Error(std::move(text));
}

errs::Error WindowsNetworkManager::setIPAddressAndEnable(const std::string& iface,
                                                         const std::string& address) {
  // With gateway=none the address brings no default route of its own; what enters the tunnel is
  // decided by the routes added later.
  return run(kCommandLimit, "netsh",
             {"interface", "ip", "set", "address", "name=" + iface, "source=static", "addr=" + address,
              "gateway=none"});
}

errs::Error WindowsNetworkManager::setDnsServer(const std::string& server, const std::string& iface) {
  auto e = utils::SetWindowsIPv4DnsServers(iface, {server});
  if (!e) return {};
  elog::Infof("brimo windows set dns api unavailable, using netsh: %v", e);
  // validate=no skips netsh's test of the server, and register=none keeps the adapter's address
  // out of dynamic DNS registration.
  return run(kCommandLimit, "netsh",
             {"interface", "ipv4", "set", "dnsservers", "name=" + iface, "source=static", "address=" + server,
              "register=none", "validate=no"});
}

errs::Error WindowsNetworkManager::setInterfaceMetric(const std::string& iface, uint32_t metric) {
  auto e = utils::SetWindowsIPv4InterfaceMetric(iface, metric);
  if (!e) return {};
  elog::Infof("brimo windows set metric api fail iface=%s, using netsh: %v", iface, e);
  return run(
      kCommandLimit, "netsh",
      {"interface", "ipv4", "set", "interface", "interface=" + iface, "metric=" + std::to_string(metric)});
}

errs::Error WindowsNetworkManager::flushDns() { return run(kCommandLimit, "ipconfig", {"/flushdns"}); }

errs::Error WindowsNetworkManager::addRoute(const std::string& prefix, const std::string& nexthop,
                                            const std::string& iface) {
  // store=active keeps the route out of the persistent store, so it does not survive a reboot.
  return run(kCommandLimit, "netsh",
             {"interface", "ip", "add", "route", "prefix=" + prefix, "interface=" + iface, "store=active",
              "nexthop=" + nexthop});
}

errs::Error WindowsNetworkManager::addRouteWithMetric(const std::string& prefix, const std::string& nexthop,
                                                      const std::string& iface, uint32_t metric) {
  return run(kCommandLimit, "netsh",
             {"interface", "ip", "add", "route", "prefix=" + prefix, "interface=" + iface,
              "metric=" + std::to_string(metric), "store=active", "nexthop=" + nexthop});
}

errs::Error WindowsNetworkManager::delRoute(const std::string& dest) {
  return delRouteWithTimeout(dest, kCommandLimit);
}

errs::Error WindowsNetworkManager::delRouteWithTimeout(const std::string& dest, milliseconds limit) {
  return run(limit, "route", {"delete", dest});
}

errs::Error WindowsNetworkManager::clearRoutesViaGatewayWithTimeout(const std::string& gatewayIn,
                                                                    milliseconds limit) {
  std::string gateway = Trim(gatewayIn);
  // This return is essential: the fallback below deletes with a wildcard destination, and the
  // gateway is what limits it to our routes.
  if (gateway.empty()) return {};
  utils::DeleteCount r;
  {
    platform::HostBatch batch;  // one host write for the whole table
    r = utils::DeleteWindowsIPv4RoutesViaGateway(gateway);
  }
  if (!r.err) return {};
  // Reached after the batch has been closed by its scope, so route.exe does not run inside it.
  elog::Infof("brimo windows clear gateway routes api fail gateway=%s, using route.exe: %v", gateway, r.err);
  return run(limit, "route", {"delete", "*", gateway});
}

errs::Error WindowsNetworkManager::clearInterfaceRoutes(const std::string& iface) {
  if (Trim(iface).empty()) return {};
  {
    platform::HostBatch batch;
    // Success returns from inside the batch's scope; the slower per-interface clearing is for a
    // failed call.
    if (!utils::DeleteWindowsIPv4RoutesOnInterface(iface).err) return {};
  }
  return utils::ClearWindowsIPv4RoutesForInterface(iface, kCommandLimit);
}

errs::Error WindowsNetworkManager::clearRoute() {
  return clearRoutesViaGatewayWithTimeout(gateway_, kCommandLimit);
}

// Asks the system's API first and reads the output of "route print" when that fails. The fallback
// takes the first default route printed and does not compare metrics.
errs::Result<WindowsNetworkManager::DefaultRouteInfo> WindowsNetworkManager::resolveDefaultRoute() {
  auto api = utils::WindowsIPv4DefaultRoute({device_});
  if (api.ok()) return DefaultRouteInfo{api->gateway, api->localIp, api->iface};
  elog::Infof("brimo windows default route api fail, using route print: %v", api.error());
  auto out = cmds::ExecuteCommandWithTimeout(kCommandLimit, "route", {"print"});
  if (out.err) return errs::Error(out.err.Text() + "," + Trim(out.output));
  static const std::regex re(
      ".*?0.0.0.0.*?0.0.0.0.*?(([0-9]{1,3}[\\.]){3}[0-9]{1,3}).*?(([0-9]{1,3}[\\.]){3}[0-9]{1,3})");
  std::smatch m;
  if (!std::regex_search(out.output, m, re)) return errs::Error("cann't find any default gateway");
  // Groups 1 and 3 are the whole addresses, the gateway column and the interface column; groups 2
  // and 4 hold just a repeated octet.
  std::string gw = m[1].str(), local = m[3].str();
  auto list = platform::Interfaces();
  if (!list.ok()) return list.error();
  for (auto& ni : list.value()) {
    auto addrs = platform::InterfaceAddrs(ni.index);
    if (!addrs.ok()) return addrs.error();
    for (auto& a : addrs.value()) {
      auto p = ipaddr::IpPrefix::Parse(a);
      // The printout names an interface by its address, so the name is found by comparing that
      // address with those of each adapter.
      if (p && p->addr.String() == local) return DefaultRouteInfo{gw, local, ni.name};
    }
  }
  return errs::Error("can't find any interface by ip");
}

// Sends the server's own address through the physical gateway, so that the tunnel's packets do not
// enter the tunnel again. The ways are tried in order: the API, netsh with a metric, the same
// after deleting old routes, and netsh without a metric.
errs::Error WindowsNetworkManager::addServerRoute(const std::string& iface) {
  std::string route = remoteIp_ + "/32";
  auto api = utils::AddWindowsIPv4Routes(iface, defaultGateway_, {route}, 5);
  // The result lists the routes that could not be added, so an empty list is success.
  if (api.routes.empty()) return {};
  elog::Infof("brimo windows server route api fail, using netsh: %v", api.err);
  auto e = addRouteWithMetric(route, defaultGateway_, iface, 5);
  if (!e) return {};
  // A leftover route to the same address can make the add fail, so both spellings are deleted
  // before the retry. Their errors are ignored, as there may be nothing to delete.
  delRouteWithTimeout(remoteIp_, kCommandLimit);
  delRouteWithTimeout(route, kCommandLimit);
  auto retry = addRouteWithMetric(route, defaultGateway_, iface, 5);
  if (!retry) return {};
  elog::Warn("add server route with metric failed, retrying without metric: " + retry.Text());
  auto last = addRoute(route, defaultGateway_, iface);
  if (!last) return {};
  return errs::Error("add route fail," + last.Text() + ", retry=" + retry.Text());
}

WindowsNetworkManager::Pin WindowsNetworkManager::pinNeighbor(const std::string& device,
                                                              const std::string& gateway) {
  Pin p;
  // The cost stays empty here, which is how logPin knows that nothing was tried.
  if (device.empty() || gateway.empty()) return p;
  auto t0 = clock_->Now();
  auto r = utils::PinWindowsIPv4Neighbor(device, gateway);
  p.mac = r.mac;
  p.err = r.err;
  p.cost = DurationText(clock_->Now() - t0);
  return p;
}

// Reads and writes the log state kept under guardCheckMu_, so the caller holds that lock, as
// SetNetwork does.
void WindowsNetworkManager::logPin(const std::string& stage, const std::string& gateway, const Pin& p) {
  if (p.cost.empty()) return;
  if (p.err) {
    auto now = clock_->Now();
    // Limits the guard's failures to one line per 60 seconds; other stages log each failure. A
    // default TimePoint means no failure has been logged yet.
    if (stage == "guard" && pinFailLogAt_ != TimePoint{} && now - pinFailLogAt_ < seconds(60)) return;
    pinFailLogAt_ = now;
    elog::Error("brimo windows pin gateway stage=" + stage + " gw=" + gateway + " fail: " + p.err.Text() +
                " cost=" + p.cost);
    return;
  }
  // The guard logs a successful pin on the first try and stays quiet about the repeats.
  if (stage == "guard" && repinTries_ > 1) return;
  elog::Infof("brimo windows pin gateway stage=%s gw=%s mac=%s cost=%s", stage, gateway, p.mac, p.cost);
}

// Turns the four rule lists into the routes that go through the tunnel: the filter lists are sent
// into it and the lesgo lists stay outside. setUp decides whether a bad entry is skipped or fails
// the call, and whether the fixed addresses are added.
errs::Result<std::vector<std::string>> WindowsNetworkManager::ruleRoutesFromData(const AnyValue& rules,
                                                                                 bool setUp) {
  std::vector<std::string> lists[4];
  const char* names[4] = {"filterIp", "filterDomain", "lesgoIp", "lesgoDomain"};
  std::string refused;
  for (int k = 0; k < 4; ++k) {
    // The names alternate between addresses and domains, so an odd index is a domain list. The
    // order also fixes the uses of lists[0] to lists[3] below.
    bool domain = k % 2 == 1;
    for (auto& raw : rules.Get(names[k]).AsStrArr()) {
      std::string e = Trim(raw);
      if (e.empty()) continue;
      bool ok = domain ? IsDomainRuleEntry(e) : IsIPv4RuleEntry(e);
      if (!ok) {
        // Never handed to a resolver, an IP Helper call or a command line.
        elog::Error("brimo windows rule entry refused list=" + std::string(names[k]) +
                    " entry=" + utils::QuoteText(raw) +
                    (domain ? ": not a domain name" : ": not an IPv4 address, CIDR block or range"));
        // Each refused entry is logged, but the error returned names the first one.
        if (refused.empty())
          refused = "invalid rule entry in " + std::string(names[k]) + ": " + utils::QuoteText(raw);
        continue;
      }
      lists[k].push_back(e);
    }
  }
  // The set-up goes on without a refused entry (nothing can report it to
  // the client there); a rule switch refuses the whole request.
  if (!setUp && !refused.empty()) return errs::Error(refused);
  // Names are resolved after the check above, so a request that is refused costs no lookups.
  auto filterNames = utils::GetRouteIpsFromDomain(lists[1]);
  auto lesgoNames = utils::GetRouteIpsFromDomain(lists[3]);
  std::vector<std::string> direct = lists[2], tunnel = lists[0];
  // The server must stay outside the tunnel whatever the rules say, at set-up and on a rule switch
  // alike.
  direct.push_back(remoteIp_);
  if (setUp) {
    for (const char* a : {"203.0.113.1", "11.11.11.1", "223.5.5.5"}) direct.push_back(a);
    tunnel.push_back(kTunDns);
  }
  std::vector<std::string> out;
  // The generated routes pass the form check again, because applyRuleRoutes may put them on a
  // command line.
  for (auto& r : cip::GetRoutes(tunnel, filterNames, direct, lesgoNames))
    if (!r.empty() && IsIPv4RuleEntry(r)) out.push_back(r);
  return out;
}

// Adds all routes in one API call, then gives those that failed to netsh on up to 8 threads. With
// 300 routes and 4 failures the log shows added=296 failed=4, and four threads start. An error
// means at least one route is missing, not that none was added.
errs::Error WindowsNetworkManager::applyRuleRoutes(const std::vector<std::string>& routes) {
  if (routes.empty()) return {};
  auto t0 = clock_->Now();
  utils::RouteList api;
  {
    platform::HostBatch batch;
    api = utils::AddWindowsIPv4Routes(device_, gateway_, routes, 256);
  }
  elog::Infof("brimo windows rule routes api added=%d failed=%d cost=%s err=%v",
              int(routes.size() - api.routes.size()), int(api.routes.size()),
              DurationText(clock_->Now() - t0), ErrText(api.err));
  if (api.routes.empty()) return {};
  // Copies keep the worker threads away from fields that opMu_ guards.
  std::string gw = gateway_, dev = device_;
  return runWindowsRouteJobs(api.routes, 8, [&](const std::string& route) -> errs::Error {
    auto e = addRoute(route, gw, dev);
    if (!e) return {};
    // The route may exist already in another form, so it is removed once before the second try.
    delRouteWithTimeout(route, kCommandLimit);
    auto e2 = addRoute(route, gw, dev);
    if (!e2) return {};
    return errs::Error("add route " + route + ": " + e.Text() + ", retry=" + e2.Text());
  });
}

void WindowsNetworkManager::logNetworkSnapshot(const std::string& stage) {
  std::string dev, local, gw, dgw, lip, rip;
  size_t nroutes;
  {
    // The fields are copied and the lock is released before the commands run. There are up to four
    // of them with a limit of 5 seconds each, which would otherwise hold up every other operation.
    base::MutexLock lk(opMu_);
    dev = device_, local = localDevice_, gw = gateway_, dgw = defaultGateway_, lip = localIp_,
    rip = remoteIp_;
    nroutes = routes_.size();
  }
  struct Item {
    const char* label;
    std::string program;
    std::vector<std::string> args;
  };
  std::vector<Item> items = {{"interfaces", "netsh", {"interface", "ipv4", "show", "interfaces"}},
                             {"routes", "route", {"print", "-4"}}};
  if (!dev.empty())
    items.push_back({"tun-dns", "netsh", {"interface", "ipv4", "show", "dnsservers", "name=" + dev}});
  // Skipped when both names are the same adapter, which the query above has covered.
  if (!local.empty() && local != dev)
    items.push_back({"physical-dns", "netsh", {"interface", "ipv4", "show", "dnsservers", "name=" + local}});
  for (auto& it : items) {
    auto r = cmds::ExecuteCommandWithTimeout(kCommandLimit, it.program, it.args);
    elog::Infof("brimo windows snapshot stage=%s %s err=%v out=%s", stage, it.label, ErrText(r.err),
                compactWindowsSnapshot(r.output, 4000));
  }
  // The values we set are logged next to what the host reported, so that a difference can be found
  // in one place.
  elog::Infof(
      "brimo windows snapshot expected stage=%s tun=%s local=%s gateway=%s defaultGateway=%s localIP=%s remote=%s "
      "routes=%d",
      stage, dev, local, gw, dgw, lip, rip, int(nroutes));
}

// ---- set-up -------------------------------------------------------------------

errs::Error WindowsNetworkManager::SetNetwork(const std::string& iface, const std::string& tunIP,
                                              const std::string& remoteIP, const std::string& dnsIP,
                                              const std::vector<std::string>& routes, const AnyValue& data) {
  // Held until the return, also while the parallel steps run on other threads. Those steps must
  // therefore not lock opMu_ themselves; they assert that it is held.
  base::MutexLock op(opMu_);
  auto start = clock_->Now();
  auto mark = start;
  auto timer = [&](const char* name) {
    auto now = clock_->Now();
    elog::Infof("brimo windows network step=%s cost=%s total=%s", name, DurationText(now - mark),
                DurationText(now - start));
    // Each cost is measured from the previous call of timer, and the total from the start.
    mark = now;
  };
  // Wraps a step so that it announces itself to the hook and logs its own cost. The function is
  // moved in, but what it captures by reference must live until runParallel returns.
  auto task = [this](const char* name, std::function<void()> fn) {
    return std::function<void()>([this, name, fn = std::move(fn)] {
      auto t0 = clock_->Now();
      step(name);
      fn();
      elog::Infof("brimo windows network task=%s cost=%s", name, DurationText(clock_->Now() - t0));
    });
  };

  step("stop-guard");
  // Comes before any change: the guard works on its copy of the previous adapter and gateway and
  // would act against the steps below.
  stopRouteGuard();

  // The adapter's DNS is always the tunnel's; dnsIP is only checked, so a
  // bad text is logged here and never goes further.
  if (!dnsIP.empty() && !IsDottedIPv4(dnsIP))
    elog::Error("brimo windows dns ip refused " + utils::QuoteText(dnsIP) + ": not a dotted IPv4 address");
  // remoteIP and tunIP go into command lines below.
  if (!IsDottedIPv4(remoteIP)) return errs::Error("invalid remote ip: " + utils::QuoteText(remoteIP));
  // Both addresses are checked before routes or fields change, so a refused call leaves the
  // earlier routes alone, though the guard is already stopped.
  if (!IsDottedIPv4(tunIP)) return errs::Error("invalid tun ip: " + tunIP);

  step("wait-adapter");
  {
    // Real time: the adapter does not follow a test's clock.
    auto t0 = std::chrono::steady_clock::now();
    bool connected = false;
    for (;;) {
      auto c = utils::WindowsIPv4InterfaceConnected(iface);
      // A failed query counts as connected, because waiting on a state that cannot be read would
      // just use up the limit.
      if (!c.ok() || *c) {
        connected = true;
        break;
      }
      if (std::chrono::steady_clock::now() - t0 >= opts_.tunWaitLimit) break;
      // The pause between two queries. Waits up to this length are not logged below, as they are
      // no more than one round.
      std::this_thread::sleep_for(milliseconds(50));
    }
    auto waited = std::chrono::steady_clock::now() - t0;
    if (!connected)
      elog::Error("brimo windows tun adapter still disconnected after " + DurationText(waited) +
                  ", configuring anyway iface=" + iface);
    else if (waited > milliseconds(50))
      elog::Infof("brimo windows waited %s for tun adapter to connect", DurationText(waited));
  }

  // gateway_ is not replaced yet: the preflight still needs the previous one to find the routes
  // made through it.
  data_ = data;
  routes_ = routes;
  device_ = iface;
  remoteIp_ = remoteIP;

  step("preflight");
  // Empty on a manager's first set-up, where there is nothing of its own to clear.
  if (!Trim(gateway_).empty()) {
    // The old gateway's pinned entry goes with its routes.
    if (!device_.empty()) utils::UnpinWindowsIPv4Neighbor(device_, gateway_);
    if (auto e = clearRoutesViaGatewayWithTimeout(gateway_, kCommandLimit))
      elog::Warn("brimo windows preflight clear old gateway routes fail gateway=" + gateway_ +
                 " err=" + e.Text());
  }
  if (auto e = clearInterfaceRoutes(iface))
    elog::Warn("brimo windows preflight clear tun interface routes fail iface=" + iface + " err=" + e.Text());

  // No step below waits for this repair.
  background([] { utils::RepairWindowsLoopbackRoute(); });

  step("default-route");
  // Asked after the preflight, so that routes through the earlier tunnel gateway have been cleared
  // before the physical one is looked for.
  auto def = resolveDefaultRoute();
  if (!def.ok()) return def.error();
  defaultGateway_ = def->gateway;
  localIp_ = def->localIp;
  localDevice_ = def->iface;
  timer("default-route");

  auto gw = brimoWindowsTunGateway(tunIP);
  if (!gw.ok()) return gw.error();
  // Replaced late on purpose: a return before this line leaves the old gateway in place for the
  // next preflight.
  gateway_ = *gw;
  tunIP_ = tunIP;

  // Everything from here changes the host: the journal names it first.
  {
    // Copies, because clang's lock analysis treats the lambda as a separate function that does not
    // hold opMu_.
    std::string dev = device_, g = gateway_, tip = tunIP_, rip = remoteIp_, ld = localDevice_,
                dg = defaultGateway_;
    auto e = journal_->Update(journalId_, [&](JournalRecord& r) {
      r.device = dev, r.gateway = g, r.tunIP = tip, r.remoteIp = rip, r.localDevice = ld,
      r.defaultGateway = dg;
      // Announces the three kinds that the steps below change; the other flags of the record stay
      // as they were.
      r.tunRoutes = r.serverRoute = r.ipv6Routes = true;
    });
    // Unrecorded, a change could outlive a crash: none is made.
    if (e) {
      elog::Error("brimo windows network journal fail: ", e);
      return e;
    }
  }

  step("prepare-tun");
  // The error is kept, not returned: the "tun-metric" task below sets the same metric of 10 when
  // this call failed.
  auto prep = utils::PrepareWindowsTunInterface(iface, 10);
  if (prep) elog::Infof("brimo windows prepare tun interface api fail, metric via fallback: %v", prep);

  elog::Infof("set tun device %v ip as %v", iface, tunIP);

  // Each error is written by one task and read after all have been joined, so neither needs a
  // lock.
  errs::Error addrErr, serverErr;
  std::string localDev = localDevice_, gwNow = gateway_;
  // The first phase takes about as long as its slowest task. All four run to their end even when
  // one fails, and the errors are looked at afterwards.
  runParallel({
      task("set-tun-address",
           [&] {
             if (auto e = setIPAddressAndEnable(iface, tunIP))
               addrErr = errs::Error("set address fail," + e.Text());
           }),
      task("physical-metric",
           [&] {
             if (auto e = setInterfaceMetric(localDev, 20))
               elog::Warn("set physical interface metric fail iface=" + localDev + " err=" + e.Text());
           }),
      task("ipv6-blackhole",
           [&] {
             // Must be over before the rule routes are added, since those use this same gateway
             // and would be deleted with the rest. Placing it in the first phase ensures that.
             if (auto e = clearRoutesViaGatewayWithTimeout(gwNow, kCommandLimit))
               elog::Warn("brimo windows preflight clear current gateway routes fail gateway=" + gwNow +
                          " err=" + e.Text());
             nukeIpv6OnConnect();
           }),
      task("server-route",
           [&] {
             opMu_.AssertHeld();  // SetNetwork's, until every step has ended
             serverErr = addServerRoute(localDev);
           }),
  });
  if (addrErr) return addrErr;
  if (serverErr) return serverErr;
  timer("phase-tun");

  {
    std::lock_guard lk(disableMu_);
    // An earlier IPv6 thread has to be joined first, as assigning to a thread that is still
    // joinable ends the process.
    if (disableThread_.joinable()) disableThread_.join();
    disableCancel_ = std::make_shared<cmds::Cancel>();
    // Runs beside the second phase so that the connection does not wait for it. The thread holds
    // its own reference to the cancel token, which stays valid when a later set-up replaces the
    // member.
    disableThread_ = std::thread([this, cancel = disableCancel_] {
      utils::RunGuarded([this, &cancel] {
        cmds::CancelScope scope(cancel);
        step("disable-ipv6");
        disableIpv6();
      });
    });
  }

  runParallel({
      task("tun-metric",
           [&] {
             // Nothing to do when the prepare call succeeded, because the metric was part of it.
             if (!prep) return;
             if (auto e = setInterfaceMetric(iface, 10))
               elog::Warn("set tun interface metric fail iface=" + iface + " err=" + e.Text());
           }),
      task("pin-gateway",
           [&] {
             opMu_.AssertHeld();
             auto pin = pinNeighbor(device_, gateway_);
             // Taken after the pin, so a slow host call does not block the guard's lock; logPin
             // needs it for its log state.
             base::MutexLock lk(guardCheckMu_);
             logPin("set-network", gateway_, pin);
           }),
      task("rule-routes+dns",
           [&] {
             opMu_.AssertHeld();
             auto rules = ruleRoutesFromData(data_.IsNull() ? AnyValue() : data_.Get("rules"), true);
             // Should the rules fail as a whole, the set-up goes on with the tunnel's own range
             // alone.
             std::vector<std::string> list = rules.ok() ? *rules : std::vector<std::string>{};
             elog::Infof("brimo windows rule routes generated count=%d", int(list.size()));
             list.push_back(kTunPool);
             {
               base::MutexLock lk(guardCheckMu_);
               // Stored before the routes are applied, so it is the wanted list and includes
               // routes that the next call fails to add.
               appliedRoutes_ = list;
             }
             if (auto e = applyRuleRoutes(list))
               elog::Warn("apply brimo rule routes partial fail: " + e.Text());
             step("dns");
             // Set after the routes, because the server is reached through one of them. A failure
             // is logged and does not fail the set-up.
             if (auto e = setDnsServer(kTunDns, iface)) elog::Errorf("set dns server fail: %v", e);
           }),
  });

  // Started after the new DNS server was set, so that answers cached from the earlier one are
  // dropped and not asked for again there.
  background([this] {
    step("flush-dns");
    flushDns();
  });
  timer("phase-routes-dns");

  step("guard");
  // The guard starts when both phases have ended, so it does not take a half-made set-up for
  // damage.
  startRouteGuard();
  verifyRuleRoutes("set-network");

  // The snapshot locks opMu_, which is still held here, so it must run on its own thread and gets
  // the lock when this function returns. For the same reason WaitBackground must not be called
  // with opMu_ held.
  background([this] { logNetworkSnapshot("set-network"); });
  // Success means that the address and the server route are in place. Failed metrics, DNS or
  // single rule routes have been logged only.
  return {};
}

}  // namespace tun
