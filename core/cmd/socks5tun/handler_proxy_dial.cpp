// The handler's dials to the proxy: the strategies (bound to the physical
// address and interface or not), the one that worked remembered, dial
// slots, and the back-off after a dial in which every strategy failed.
#include "cmd/socks5tun/handler.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <thread>

#include "cmd/socks5tun/handler_internal.h"
#include "pkg/elog/elog.h"
#include "base/settings.h"
#include "pkg/geoip/geoip.h"

namespace socks5tun {

namespace {

// Local time with a numeric offset, or Z when the offset is zero. The sign is printed on its own
// and the offset split by absolute value, so a negative zone gets one minus: off = -12600 gives
// hours 12600 / 3600 = 3, minutes 1800 / 60 = 30, hence "-03:30".
std::string RFC3339(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  long off = tm.tm_gmtoff;
  std::string s = buf;
  if (off == 0) return s + "Z";
  char z[32];
  int hh = int(std::labs(off) / 3600 % 100), mm = int((std::labs(off) % 3600) / 60);
  std::snprintf(z, sizeof z, "%c%02d:%02d", off < 0 ? '-' : '+', hh, mm);
  return s + z;
}

}  // namespace

bool handler::proxyAddrIsLoopback() const {
  std::string host = p_.proxyAddr;
  auto c = host.rfind(':');
  if (c != std::string::npos && host.find(':') == c) host = host.substr(0, c);
  if (!host.empty() && host.front() == '[') {
    auto e = host.find(']');
    host = host.substr(1, e == std::string::npos ? std::string::npos : e - 1);
  }
  if (auto v4 = ParseIPv4(host)) return (*v4)[0] == 127;
  in6_addr a6{};
  return ::inet_pton(AF_INET6, host.c_str(), &a6) == 1 && IN6_IS_ADDR_LOOPBACK(&a6);
}

// The order in which dialProxyTCP tries things. The remembered strategy moves to the front and the
// others keep their table order behind it as fallbacks: with 1 remembered the result is 1, 0, 2. A
// loopback proxy gets the one unbound entry, since a socket bound to the physical address is of no
// use for reaching 127.0.0.1.
std::vector<proxyDialStrategy> handler::proxyDialStrategies() const {
  if (proxyAddrIsLoopback()) return {{2, "loopback", false, false}};
  static const std::vector<proxyDialStrategy> table = {{0, "local-ip+interface", true, true},
                                                       {1, "interface-only", false, true},
                                                       {2, "host-route", false, false}};
  int idx;
  {
    std::lock_guard l(strategyMu_);
    idx = strategyIdx_;
  }
  if (idx < 0) return table;
  std::vector<proxyDialStrategy> out;
  for (auto& s : table)
    if (s.index == idx) out.push_back(s);
  for (auto& s : table)
    if (s.index != idx) out.push_back(s);
  return out;
}

// A negative index means none is known, which is the state markProxyBackoff restores. The answer
// may be stale once the lock is gone, so dialProxyTCP uses it just to decide whether to queue on
// probeMu_.
bool handler::hasKnownProxyDialStrategy() const {
  std::lock_guard l(strategyMu_);
  return strategyIdx_ >= 0;
}
int handler::RememberedStrategy() const {
  std::lock_guard l(strategyMu_);
  return strategyIdx_;
}
void handler::rememberProxyDialStrategy(int index) {
  std::lock_guard l(strategyMu_);
  strategyIdx_ = index;
}

// Takes one of dialSlots slots, waiting at most slotWait. The predicate runs under slotMu_, so the
// test and the increment below are one step and the limit cannot be overshot. True obliges the
// caller to call releaseProxyDialTurn; false means that nothing was taken.
bool handler::waitProxyDialTurn() {
  std::unique_lock l(slotMu_);
  if (!slotCv_.wait_for(l, p_.options.slotWait, [&] { return slotsTaken_ < p_.options.dialSlots; }))
    return false;
  slotsTaken_++;
  return true;
}

void handler::releaseProxyDialTurn() {
  std::lock_guard l(slotMu_);
  // The guard keeps a surplus release from taking the count below zero. One release frees one
  // slot, so waking one waiter is enough.
  if (slotsTaken_ > 0) slotsTaken_--;
  slotCv_.notify_one();
}

// Called with backoffMu_ held, so a clock supplied through the options must not call back into the
// back-off methods.
std::chrono::system_clock::time_point handler::backoffNow() const {
  return p_.options.backoffClock ? p_.options.backoffClock() : std::chrono::system_clock::now();
}

// An empty error means that dialling is allowed. The deadline itself still counts as unavailable:
// with a 5 s back-off set at 12:00:00, a dial at 12:00:05 is refused. Expiry erases nothing; the
// stored error stays until a dial succeeds or another failure replaces it.
errs::Error handler::proxyBackoffError() {
  std::lock_guard l(backoffMu_);
  if (lastProxyErr_ && backoffNow() <= proxyUnavailableUntil_)
    return errs::Error("socks5 proxy temporarily unavailable until " + RFC3339(proxyUnavailableUntil_) +
                       ": " + lastProxyErr_.Text());
  return {};
}

void handler::markProxyBackoff(const errs::Error& err) {
  if (!err) return;
  proxyDialErrors_++;
  {
    // Forgetting the strategy sends the next dials back through probeMu_ one at a time, and they
    // start again from the table's own order.
    std::lock_guard l(strategyMu_);
    strategyIdx_ = -1;
  }
  std::chrono::system_clock::time_point until;
  {
    std::lock_guard l(backoffMu_);
    lastProxyErr_ = err;
    proxyUnavailableUntil_ = backoffNow() + p_.options.backoff;
    until = proxyUnavailableUntil_;
  }
  elog::Warn("socks5 proxy backoff set trace=", p_.traceID, " proxy=", p_.proxyAddr,
             " until=", RFC3339(until), " err=", err);
}

void handler::clearProxyBackoff() {
  bool had;
  {
    std::lock_guard l(backoffMu_);
    had = bool(lastProxyErr_);
    lastProxyErr_ = {};
    proxyUnavailableUntil_ = {};
  }
  // Runs after each successful dial, so it logs only if there was a failure to clear.
  if (had) elog::Info("socks5 proxy backoff cleared trace=", p_.traceID, " proxy=", p_.proxyAddr);
}

// Returns a connected descriptor that the caller must close. The checks go from cheap to costly:
// back-off, then a slot, then the probe lock. From the moment the slot is taken, each way out has
// to release it.
errs::Result<int> handler::dialProxyTCP() {
  if (auto e = proxyBackoffError()) return e;
  if (!waitProxyDialTurn()) {
    size_t q;
    {
      // Read again after the wait ended, so the figure is for the log and may differ from what the
      // wait saw.
      std::lock_guard l(slotMu_);
      q = slotsTaken_;
    }
    {
      static elog::Rare rare(elog::kWarn);
      rare.Write(elog::Text("socks5 proxy dial queue timeout trace=", p_.traceID, " proxy=", p_.proxyAddr,
                            " queue=", q));
    }
    return errs::Error("socks5 proxy dial queue timeout");
  }
  // Deferred, because the lock is wanted only while no strategy is known. With one remembered,
  // dials run side by side up to the slot limit.
  std::unique_lock<std::mutex> probe(probeMu_, std::defer_lock);
  if (!hasKnownProxyDialStrategy()) {
    probe.lock();
    // Another dial may have failed while this one waited for probeMu_. Without this second look,
    // each waiter in turn would go through all the strategies against a proxy just found dead.
    if (auto e = proxyBackoffError()) {
      probe.unlock();
      releaseProxyDialTurn();
      return e;
    }
  }
  errs::Error last;
  for (auto& s : proxyDialStrategies()) {
    auto fd = dialProxyTCPWithStrategy(s);
    if (fd) {
      // Remember and clear before unlocking the probe, so that the next waiter finds the working
      // strategy at the front of its list.
      rememberProxyDialStrategy(s.index);
      clearProxyBackoff();
      if (probe.owns_lock()) probe.unlock();
      releaseProxyDialTurn();
      return fd;
    }
    last = fd.error();
  }
  // Set before the probe lock is released; the waiters' second back-off check depends on that
  // order. The error kept is that of the last strategy tried.
  markProxyBackoff(last);
  if (probe.owns_lock()) probe.unlock();
  releaseProxyDialTurn();
  return last;
}

// One attempt. A strategy whose address or interface index is missing fails here without touching
// the network, and the caller goes on to the next.
errs::Result<int> handler::dialProxyTCPWithStrategy(const proxyDialStrategy& s) {
  auto start = SteadyClock::now();
  auto [lip, idx] = physicalInterface();
  if (s.localIP && !lip) return errs::Error("physical local ip is unavailable");
  if (s.ifaceIdx && idx <= 0) return errs::Error("physical interface index is unavailable");
  elog::Debugf("socks5 proxy connect start proxy=%s strategy=%s localIP=%v ifindex=%d", p_.proxyAddr, s.name,
               LocalIPText(lip), idx);
  // Not tolerant: if the physical address cannot be bound, this strategy fails rather than quietly
  // dialling unbound, which is what the host route strategy is for.
  auto fd = DialFrom(p_.proxyAddr, s.localIP ? lip : std::nullopt, false, p_.options.proxyConnect);
  auto cost = SteadyClock::now() - start;
  if (!fd) {
    {
      static elog::Rare rare(elog::kError);
      rare.Write(elog::Text("socks5 proxy connect fail trace=", p_.traceID, " proxy=", p_.proxyAddr,
                            " strategy=", s.name, " cost=", DurationText(cost), " err=", fd.error()));
    }
    // A failure that took this long is treated as a stuck network, and the open TCP relays are
    // closed with it. A quick refusal leaves them alone. This runs while the caller still holds
    // its dial slot and perhaps probeMu_, so nothing reached from here may dial the proxy and wait
    // for it.
    if (cost > p_.options.stuckConnect) {
      size_t n = CloseActiveTCP("proxy-dial-stuck");
      {
        static elog::Rare rare(elog::kWarn);
        rare.Write(elog::Text("socks5 proxy connect stuck cleanup trace=", p_.traceID,
                              " proxy=", p_.proxyAddr, " strategy=", s.name, " cost=", DurationText(cost),
                              " closed_tcp=", n));
      }
    }
    return fd.error();
  }
  if (cost > p_.options.slowConnect) {
    static elog::Rare rare(elog::kWarn);
    rare.Write(elog::Text("socks5 proxy connect slow trace=", p_.traceID, " proxy=", p_.proxyAddr,
                          " strategy=", s.name, " cost=", DurationText(cost)));
  }
  elog::Debugf("socks5 proxy connect ok proxy=%s strategy=%s local=%s remote=%s cost=%s", p_.proxyAddr,
               s.name, LocalAddrText(*fd), PeerAddrText(*fd), DurationText(cost));
  return fd;
}

// Checks the TCP connect and no more; no SOCKS negotiation takes place. Since it goes through
// dialProxyTCP, it obeys the back-off and the slots, and its outcome sets or clears the remembered
// strategy for later dials.
errs::Error handler::ProbeProxy(const std::string& stage) {
  auto fd = dialProxyTCP();
  if (!fd) {
    elog::Error("socks5 proxy probe fail trace=", p_.traceID, " stage=", stage, " proxy=", p_.proxyAddr,
                " err=", fd.error());
    return fd.error();
  }
  // Owns the descriptor from here, so the connection closes on return.
  base::UniqueFd probe(*fd);
  elog::Infof("socks5 proxy probe ok trace=%s stage=%s proxy=%s local=%s remote=%s", p_.traceID, stage,
              p_.proxyAddr, LocalAddrText(probe.get()), PeerAddrText(probe.get()));
  return {};
}

}  // namespace socks5tun
