// The route guard: puts missing rule routes back and re-pins the adapter's
// gateway when tunnel traffic would leave by the physical interface.
#include <algorithm>
#include <cmath>

#include "cmd/tun/network_manager.h"
#include "pkg/elog/elog.h"
#include "pkg/hostnet/iphelper_ops.h"
#include "pkg/hostnet/loopback_repair.h"
#include "pkg/lifecycle/panic_handler.h"
#include "platform/host.h"
#include "base/ipaddr.h"

namespace tun {

using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {
// A configured period shorter than this stays as it is: the fast phase only ever shortens the
// wait.
constexpr milliseconds kFast = milliseconds(300);
constexpr seconds kFastPhase = seconds(15);
}  // namespace

// The count n is the number of re-pins already made in this bypass, and the result is measured
// from the start of the bypass, not from the last try. The table gives 0, 2, 5 and 10 s; from n =
// 4 the formula gives 30 * 4 - 80 = 40, then 70, 100 and so on. A negative n would read outside
// the table.
Duration repinThreshold(int n) {
  static const Duration first[] = {seconds(0), seconds(2), seconds(5), seconds(10)};
  if (n < 4) return first[n];
  return seconds(30) * n - seconds(80);
}

// Takes one address from each usable route and keeps at most three, widest route first; the stable
// sort leaves routes of equal length in the order given. Entries that don't parse and IPv6 entries
// are passed over, so the result can be empty.
std::vector<std::string> routeGuardProbes(const std::vector<std::string>& routes) {
  struct Cand {
    std::string ip;
    int ones;
  };
  std::vector<Cand> cands;
  for (auto& r : routes) {
    auto p = ipaddr::IpPrefix::Parse(utils::NormalizeIPv4CIDR(r));
    if (!p || !p->addr.Is4()) continue;
    ipaddr::IpAddr net = p->addr.Masked(p->len);
    uint8_t a = net.b[0], b = net.b[1];
    if (a == 10 || a == 11 || a == 127 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168) ||
        (a == 100 && b >= 64 && b <= 127) || (a == 169 && b == 254) || a >= 224)
      continue;
    ipaddr::IpAddr probe = p->len == 32 ? p->addr : net;
    // Below /32 the masked address has its last bit clear, so adding 1 can't overflow the byte and
    // stays inside the route. A /32 has no second address and is probed as it is.
    if (p->len != 32) probe.b[3] += 1;
    cands.push_back({probe.String(), p->len});
  }
  std::stable_sort(cands.begin(), cands.end(), [](const Cand& x, const Cand& y) { return x.ones < y.ones; });
  std::vector<std::string> out;
  for (size_t i = 0; i < cands.size() && i < 3; ++i) out.push_back(cands[i].ip);
  return out;
}

// Starts no second thread while a guard runs, and none when the period is zero or negative or no
// routes are applied. Where both mutexes are held, routeGuardMu_ is taken first. Counters and
// bypass state begin anew with each guard.
void WindowsNetworkManager::startRouteGuard() {
  {
    // What the checks look at; it changes only while no guard runs.
    base::MutexLock ck(guardCheckMu_);
    guardTarget_ = {device_, gateway_, tunIP_};
  }
  std::lock_guard lk(routeGuardMu_);
  if (routeGuardStop_ || opts_.routeGuardPeriod <= Duration::zero()) return;
  {
    base::MutexLock ck(guardCheckMu_);
    if (appliedRoutes_.empty()) return;
    guardProbes_ = routeGuardProbes(appliedRoutes_);
    guardChecks_ = guardBypass_ = guardRestored_ = repinTries_ = 0;
    bypassSince_ = TimePoint{};
  }
  routeGuardStop_ = std::make_shared<StopSignal>();
  routeGuardDone_ = std::make_shared<StopSignal>();
  // Assigning to a std::thread that is still joinable ends the process, so an old thread is joined
  // first.
  if (routeGuard_.joinable()) routeGuard_.join();
  routeGuard_ =
      std::thread([this, stop = routeGuardStop_, done = routeGuardDone_] { guardLoop(stop, done); });
}

// Waits before it checks, so the first check comes one period after the start. The signals are
// passed by value: stopRouteGuard empties the members while this loop still uses its copies.
void WindowsNetworkManager::guardLoop(std::shared_ptr<StopSignal> stop, std::shared_ptr<StopSignal> done) {
  utils::RunGuarded([&] {
    auto start = clock_->Now();
    for (;;) {
      Duration period = opts_.routeGuardPeriod;
      if (clock_->Now() - start < kFastPhase && period > kFast) period = kFast;
      if (clock_->Sleep(*stop, period)) break;
      verifyRuleRoutes("guard");
    }
  });
  done->Fire();
}

// Takes the signals and the thread out under the lock and waits outside it, so RouteGuardRunning
// turns false while the last check may still be going on. The guard thread must not call this, as
// it would wait for itself.
void WindowsNetworkManager::stopRouteGuard() {
  std::shared_ptr<StopSignal> stop, done;
  std::thread t;
  {
    std::lock_guard lk(routeGuardMu_);
    stop.swap(routeGuardStop_);
    done.swap(routeGuardDone_);
    t.swap(routeGuard_);
  }
  if (!stop) {
    if (t.joinable()) t.join();
    return;
  }
  stop->Fire();
  // The thread fires done on every way out, so this wait ends.
  while (!done->WaitFor(seconds(1))) {
  }
  if (t.joinable()) t.join();
  auto s = Stats();
  elog::Infof("brimo windows route guard summary checks=%d bypass=%d restored=%d", s.checks, s.bypass,
              s.restored);
}

bool WindowsNetworkManager::RouteGuardRunning() {
  std::lock_guard lk(routeGuardMu_);
  return routeGuardStop_ != nullptr;
}

// Waits for a check in progress, because verifyRuleRoutes holds the same mutex for its whole pass.
GuardStats WindowsNetworkManager::Stats() {
  base::MutexLock ck(guardCheckMu_);
  return {guardChecks_, guardBypass_, guardRestored_, repinTries_};
}

void WindowsNetworkManager::verifyRuleRoutes(const std::string& stage) {
  base::MutexLock ck(guardCheckMu_);
  if (appliedRoutes_.empty() || guardTarget_.device.empty() || guardTarget_.gateway.empty()) return;
  auto up = utils::WindowsIPv4InterfaceConnected(guardTarget_.device);
  if (up.ok()) {
    // A zero tunDownSince_ means that no disconnect is on record, so only changes are logged. A
    // failed query leaves the state alone.
    if (!*up && tunDownSince_ == TimePoint{}) {
      tunDownSince_ = clock_->Now();
      elog::Error("brimo windows route guard stage=" + stage +
                  " tun adapter disconnected iface=" + guardTarget_.device);
    } else if (*up && tunDownSince_ != TimePoint{}) {
      elog::Infof("brimo windows route guard stage=%s tun adapter connected again after %s", stage,
                  DurationText(clock_->Now() - tunDownSince_));
      tunDownSince_ = TimePoint{};
    }
  }
  ++guardChecks_;
  // Egress is looked at before the routes are put back, so a pass that finds a route missing can
  // count as a bypass even though it then restores it.
  if (!checkEgress(stage)) ++guardBypass_;
  auto missing = utils::MissingWindowsIPv4Routes(guardTarget_.device, guardTarget_.gateway, appliedRoutes_);
  if (missing.err || missing.routes.empty()) return;
  utils::RouteList add;
  {
    platform::HostBatch batch;
    add = utils::AddWindowsIPv4Routes(guardTarget_.device, guardTarget_.gateway, missing.routes, 256);
  }
  // The routes handed back by the add count as still absent: 11 missing with 2 handed back gives 9
  // restored.
  int restored = int(missing.routes.size() - add.routes.size());
  guardRestored_ += restored;
  if (restored == 0) {
    auto now = clock_->Now();
    // Passes that restore nothing log at most once in 5 s, which matters at the 300 ms period. The
    // counters are already updated by then.
    if (guardFailLogAt_ != TimePoint{} && now - guardFailLogAt_ < seconds(5)) return;
    guardFailLogAt_ = now;
  }
  std::string sample = "[";
  for (size_t i = 0; i < missing.routes.size() && i < 5; ++i) sample += (i ? " " : "") + missing.routes[i];
  sample += "]";
  elog::Infof("brimo windows route guard stage=%s missing=%d restored=%d sample=%v err=%v", stage,
              int(missing.routes.size()), restored, sample, add.err ? add.err.Text() : std::string("<nil>"));
}

// Needs guardCheckMu_ held. Returns false only on a proven bypass: with no probes, no adapter
// index or a failed lookup there is nothing to compare, and that counts as no bypass.
bool WindowsNetworkManager::checkEgress(const std::string& stage) {
  if (guardProbes_.empty()) return true;
  auto tunIndex = utils::windowsIPv4InterfaceIndex(guardTarget_.device);
  if (!tunIndex.ok()) return true;
  std::string bypass;
  for (auto& probe : guardProbes_) {
    auto br = utils::WindowsIPv4BestRoute(probe);
    if (!br.ok()) continue;
    if (br->ifIndex != *tunIndex) {
      char b[128];
      std::snprintf(b, sizeof b, "%s->if%u/%s", probe.c_str(), br->ifIndex, br->nextHop.c_str());
      bypass += (bypass.empty() ? "" : " ") + std::string(b);
    }
  }
  auto now = clock_->Now();
  if (!bypass.empty()) {
    bypass = "[" + bypass + "]";
    if (bypassSince_ == TimePoint{}) {
      bypassSince_ = bypassLogAt_ = now;
      // With the tries back at zero the threshold is 0 s, so the first re-pin happens in this same
      // pass.
      repinTries_ = 0;
      auto nb = utils::WindowsIPv4NeighborState(guardTarget_.device, guardTarget_.gateway);
      auto dad = utils::WindowsIPv4AddressDadState(guardTarget_.device, guardTarget_.tunIP);
      auto up = utils::WindowsIPv4InterfaceConnected(guardTarget_.device);
      elog::Error("brimo windows route guard stage=" + stage + " BYPASS " + bypass +
                  " tunIndex=" + std::to_string(*tunIndex) + " gwNeighborState=" + std::to_string(nb.state) +
                  " gwMac=" + nb.mac + " nbErr=" + (nb.err ? nb.err.Text() : "<nil>") +
                  " tunDad=" + std::to_string(dad.ok() ? *dad : 0) +
                  " dadErr=" + (dad.ok() ? "<nil>" : dad.error().Text()) + " tunConnected=" +
                  (up.ok() && *up ? "true" : "false") + " upErr=" + (up.ok() ? "<nil>" : up.error().Text()));
    } else if (now - bypassLogAt_ >= seconds(60)) {
      bypassLogAt_ = now;
      // Adding half a second before the cut rounds to the nearest second: 60.6 s becomes 61.1 and
      // prints as 61.
      auto secs = std::chrono::duration_cast<seconds>(now - bypassSince_ + milliseconds(500));
      elog::Error("brimo windows route guard BYPASS still active for " + DurationText(secs) +
                  " repin tries=" + std::to_string(repinTries_));
    }
    // One pass makes at most one try, even when the elapsed time has passed several thresholds.
    if (now - bypassSince_ >= repinThreshold(repinTries_)) {
      ++repinTries_;
      logPin("guard", guardTarget_.gateway, pinNeighbor(guardTarget_.device, guardTarget_.gateway));
    }
    return false;
  }
  if (bypassSince_ != TimePoint{}) {
    auto ms = std::chrono::duration_cast<milliseconds>(now - bypassSince_);
    elog::Infof("brimo windows route guard traffic back on tun after %s (repin tries=%d)", DurationText(ms),
                repinTries_);
    bypassSince_ = TimePoint{};
  }
  return true;
}

}  // namespace tun
