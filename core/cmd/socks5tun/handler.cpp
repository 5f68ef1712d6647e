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

#include "pkg/elog/elog.h"
#include "pkg/settings/settings.h"
#include "pkg/utils/geoip.h"

namespace socks5tun {

using netstack::Endpoint;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr size_t kRelayBuf = 20480;

errs::Error SysErr(const std::string& op, int e) { return errs::Error(op + ": " + std::strerror(e)); }

sockaddr_storage SockOf(const IPv4& ip, uint16_t port) {
  sockaddr_storage ss{};
  auto* a = reinterpret_cast<sockaddr_in*>(&ss);
  a->sin_family = AF_INET;
  std::memcpy(&a->sin_addr, ip.data(), 4);
  a->sin_port = htons(port);
  return ss;
}

std::optional<std::pair<IPv4, uint16_t>> SplitTarget(const std::string& t) {
  auto c = t.rfind(':');
  if (c == std::string::npos) return std::nullopt;
  auto ip = ParseIPv4(t.substr(0, c));
  if (!ip) return std::nullopt;
  char* end = nullptr;
  long port = std::strtol(t.c_str() + c + 1, &end, 10);
  if (end == t.c_str() + c + 1 || *end || port < 0 || port > 65535) return std::nullopt;
  return std::make_pair(*ip, uint16_t(port));
}

// Binds fd to the physical address. The simulated Windows host may report
// an address this machine lacks; with tolerant the socket then stays
// unbound, as it would where the address is simply unknown.
errs::Error BindPhysical(int fd, const IPv4& ip, bool tolerant) {
  auto la = SockOf(ip, 0);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&la), sizeof(sockaddr_in)) == 0) return {};
  if (tolerant && errno == EADDRNOTAVAIL) return {};
  return SysErr("bind", errno);
}

// A TCP connect within limit, from local when given; blocking on return.
errs::Result<int> DialFrom(const std::string& target, std::optional<IPv4> local, bool tolerant, Ms limit) {
  auto t = SplitTarget(target);
  if (!t) return errs::Error("dial tcp " + target + ": invalid address");
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return SysErr("dial tcp " + target + ": socket", errno);
  if (local) {
    if (auto e = BindPhysical(fd, *local, tolerant)) {
      ::close(fd);
      return errs::Error("dial tcp " + target + ": " + e.Text());
    }
  }
  auto sa = SockOf(t->first, t->second);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sockaddr_in)) != 0) {
    if (errno != EINPROGRESS) {
      int e = errno;
      ::close(fd);
      return SysErr("dial tcp " + target + ": connect", e);
    }
    auto end = SteadyClock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<Ms>(end - SteadyClock::now()).count();
      if (left <= 0) {
        ::close(fd);
        return errs::Error("dial tcp " + target + ": i/o timeout");
      }
      pollfd p{fd, POLLOUT, 0};
      int r = ::poll(&p, 1, int(left));
      if (r > 0) break;
      if (r < 0 && errno != EINTR) {
        int e = errno;
        ::close(fd);
        return SysErr("dial tcp " + target + ": poll", e);
      }
    }
    int soerr = 0;
    socklen_t sl = sizeof soerr;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl);
    if (soerr != 0) {
      ::close(fd);
      return SysErr("dial tcp " + target + ": connect", soerr);
    }
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

std::string LocalAddrText(int fd) {
  sockaddr_storage ss{};
  socklen_t l = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &l) != 0) return "";
  return AddrString(AddrFromSockaddr(ss));
}
std::string PeerAddrText(int fd) {
  sockaddr_storage ss{};
  socklen_t l = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &l) != 0) return "";
  return AddrString(AddrFromSockaddr(ss));
}

std::string LocalIPText(const std::optional<IPv4>& ip) { return ip ? IPv4Text(*ip) : "<nil>"; }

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

bool IsIPv4Mapped(std::span<const uint8_t> ip) {
  static const uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return ip.size() == 16 && std::memcmp(ip.data(), prefix, 12) == 0;
}

}  // namespace

std::string DurationText(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  if (ns < 0) ns = -ns;
  char buf[64];
  if (ns < 1000) return sign + std::to_string(ns) + "ns";
  if (ns < 1000000) {
    std::snprintf(buf, sizeof buf, "%.3f", double(ns) / 1e3);
  } else if (ns < 1000000000) {
    std::snprintf(buf, sizeof buf, "%.6f", double(ns) / 1e6);
  } else {
    std::snprintf(buf, sizeof buf, "%.9f", double(ns) / 1e9);
  }
  std::string s = buf;
  while (!s.empty() && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  const char* unit = ns < 1000000 ? "µs" : ns < 1000000000 ? "ms" : "s";
  return sign + s + unit;
}

std::optional<IPv4> ParseIPv4(const std::string& s) {
  in_addr a{};
  if (::inet_pton(AF_INET, s.c_str(), &a) != 1) return std::nullopt;
  IPv4 r;
  std::memcpy(r.data(), &a, 4);
  return r;
}

std::string IPv4Text(const IPv4& a) {
  char b[INET_ADDRSTRLEN];
  ::inet_ntop(AF_INET, a.data(), b, sizeof b);
  return b;
}

bool isExpectedNetworkClose(const errs::Error& err) {
  if (!err) return false;
  std::string t = err.Text();
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::tolower(c); });
  return t.find("connection closed") != std::string::npos ||
         t.find("use of closed network connection") != std::string::npos || t.find("i/o timeout") != std::string::npos;
}

DNSOptions DNSOptions::FromSettings() {
  DNSOptions o;
  auto list = [](std::string_view key, std::string_view def) {
    std::vector<std::string> out;
    std::string v = settings::Get(key, def);
    for (auto& piece : splitDNSList(v)) out.push_back(piece);
    return out;
  };
  o.chinaResolvers = list("BRIMO_SOCKS5_CHINA_DNS", "223.5.5.5:53,119.29.29.29:53");
  o.remoteResolver = settings::Get("BRIMO_SOCKS5_REMOTE_DNS", "8.8.8.8:53");
  for (auto& row : list("BRIMO_SOCKS5_DOH", "1.1.1.1:443=cloudflare-dns.com,8.8.8.8:443=dns.google")) {
    auto eq = row.find('=');
    if (eq == std::string::npos || eq == 0 || eq + 1 == row.size()) continue;
    o.doh.push_back({row.substr(0, eq), row.substr(eq + 1)});
  }
  o.dohCAFile = settings::Get("BRIMO_SOCKS5_DOH_CA", "");
  return o;
}

// ------------------------------------------------------------------ handler

struct handler::udpElement {
  std::string remoteAddr;  // the relay, or the flow's first target for a direct socket
  std::shared_ptr<socksUDPConn> socks;
  int fd = -1;  // direct socket
  std::atomic<bool> closed{false};
  ~udpElement() {
    if (fd >= 0) ::close(fd);
  }
  void Close() {
    if (closed.exchange(true)) return;
    if (socks) socks->Close();
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);  // wakes the reader; the descriptor goes with the element
  }
};

handler::handler(Params p) : p_(std::move(p)) {
  localIP_ = p_.localIP;
  ifaceIdx_ = p_.ifaceIdx;
}

handler::~handler() = default;

errs::Result<std::shared_ptr<handler>> handler::New(Params p) {
  auto t = SplitTarget(p.proxyAddr);
  if (!t) return errs::Error("invalid socks5 proxy address: " + p.proxyAddr);
  std::shared_ptr<handler> h(new handler(std::move(p)));
  h->proxySock_ = SockOf(t->first, t->second);
  return h;
}

void handler::Register() {
  std::weak_ptr<handler> weak = weak_from_this();
  netstack::RegisterTcpHandler([weak](std::shared_ptr<netstack::TcpConn> c, Endpoint t) -> errs::Error {
    auto self = weak.lock();
    if (!self) return errs::Error("socks5 handler is unavailable");
    return self->Handle(std::move(c), t);
  });
  netstack::RegisterUdpHandler(shared_from_this());
}

std::pair<std::optional<IPv4>, int> handler::physicalInterface() const {
  std::shared_lock l(physicalMu_);
  return {localIP_, ifaceIdx_};
}

void handler::SetPhysicalInterface(std::optional<IPv4> ip, int ifindex) {
  std::unique_lock l(physicalMu_);
  localIP_ = ip;
  ifaceIdx_ = ifindex;
}

void handler::SetDNSUpstream(const std::string& upstream) {
  std::string v = upstream;
  auto b = v.find_first_not_of(" \t\r\n");
  auto e = v.find_last_not_of(" \t\r\n");
  v = b == std::string::npos ? "" : v.substr(b, e - b + 1);
  {
    std::unique_lock l(dnsMu_);
    dnsUpstream_ = v;
  }
  elog::Infof("socks5 dns upstream set trace=%s capture=%s upstream=%s", p_.traceID, kCaptureDNS, v);
}

std::string handler::DNSUpstream() const {
  std::shared_lock l(dnsMu_);
  return dnsUpstream_;
}

bool handler::shouldProxyTarget(std::span<const uint8_t> ip) const {
  IPv4 v;
  if (ip.size() == 4) {
    std::memcpy(v.data(), ip.data(), 4);
  } else if (IsIPv4Mapped(ip)) {
    std::memcpy(v.data(), ip.data() + 12, 4);
  } else {
    return true;
  }
  uint8_t a = v[0], b = v[1];
  bool local = a == 10 || (a == 172 && (b & 0xf0) == 16) || (a == 192 && b == 168) || a == 127 ||
               (a == 169 && b == 254) || (a & 0xf0) == 224 || (v == IPv4{0, 0, 0, 0});
  if (local) return false;
  if (p_.proxyAll) return true;
  if (!p_.attr) return true;
  return !p_.attr->IsChinaIP(std::span<const uint8_t>(v.data(), 4));
}

std::string handler::routeForTarget(const Endpoint& t) const {
  return shouldProxyTarget(std::span<const uint8_t>(t.ip.data(), 4)) ? "proxy" : "direct";
}

// ------------------------------------------------------------------ TCP

errs::Error handler::Handle(std::shared_ptr<netstack::TcpConn> conn, Endpoint target) {
  std::string t = target.String();
  if (t == p_.proxyAddr) {
    errs::Error err("socks5 proxy loop detected");
    elog::Error("socks5 tcp dial reject trace=", p_.traceID, " target=", t, " proxy=", p_.proxyAddr, " err=", err);
    conn->Close();
    return err;
  }
  std::string route = routeForTarget(target);
  auto [lip, idx] = physicalInterface();
  elog::Debugf("socks5 tcp dial queued target=%s route=%s proxy=%s localIP=%v ifindex=%d", t, route, p_.proxyAddr,
               LocalIPText(lip), idx);
  auto remote = dialTCPByRoute(t, route);
  if (!remote) {
    tcpDialErrors_++;
    elog::Error("socks5 tcp dial fail trace=", p_.traceID, " target=", t, " route=", route, " proxy=", p_.proxyAddr,
                " err=", remote.error());
    return remote.error();
  }
  elog::Debugf("socks5 tcp dial ok target=%s route=%s proxy=%s local=%s", t, route, p_.proxyAddr,
               LocalAddrText(*remote));
  activeTCP_++;
  tcpOpened_++;
  // The stack gave this connection a thread of its own: the relay's down
  // direction runs on it.
  relayTCP(std::move(conn), *remote, t);
  return {};
}

uint64_t TcpBytesSent(int fd);  // tcp_activity.cpp

namespace {
int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now().time_since_epoch()).count();
}
}  // namespace

void handler::relayTCP(std::shared_ptr<netstack::TcpConn> local, int remote, const std::string& target) {
  uint64_t id = ++tcpConnSeq_;
  tcpRelayConn rc{target, local, remote, SteadyClock::now(), std::make_shared<std::once_flag>(),
                  std::make_shared<std::atomic<int64_t>>(SteadyNs()), std::make_shared<std::atomic<uint64_t>>(0)};
  {
    std::lock_guard l(tcpMu_);
    tcpConns_[id] = rc;
  }
  auto closeOnce = rc.closeOnce;
  // Closing both ends; the descriptor itself is released only after both
  // directions ended, so no other socket can take its number meanwhile.
  auto closeBoth = [local, remote, closeOnce] {
    std::call_once(*closeOnce, [&] {
      local->Close();
      ::shutdown(remote, SHUT_RDWR);
    });
  };
  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  auto up = std::make_shared<Done>();
  // Upward, the stack itself sends what the host sends straight to the
  // socket, from its own buffers and without a thread of ours.
  local->SinkTo(remote, [remote, target, up](bool eof) {
    // The stack does not count what it sent: -1.
    elog::Debugf("socks5 tcp relay up done target=%s bytes=%d err=%v", target, -1, eof ? "<nil>" : "closed");
    // A broken direction ends the other one too: the receive below wakes.
    ::shutdown(remote, eof ? SHUT_WR : SHUT_RDWR);
    std::lock_guard l(up->mu);
    up->done = true;
    up->cv.notify_all();
  });
  std::unique_ptr<uint8_t[]> buf(new uint8_t[kRelayBuf]);
  uint64_t total = 0;
  errs::Error err;
  auto lastDown = rc.lastDown;
  auto sentAtDown = rc.sentAtDown;
  for (;;) {
    ssize_t n = ::recv(remote, buf.get(), kRelayBuf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) break;
    if (n < 0) {
      err = SysErr("read", errno);
      break;
    }
    // For the stall rules: when the last answer came, and how much had
    // gone up by then.
    lastDown->store(SteadyNs());
    sentAtDown->store(TcpBytesSent(remote));
    if (auto e = local->Write(std::span<const uint8_t>(buf.get(), size_t(n)))) {
      err = e;
      break;
    }
    total += uint64_t(n);
  }
  buf.reset();
  elog::Debugf("socks5 tcp relay down done target=%s bytes=%d err=%v", target, total, err ? err.Text() : "<nil>");
  if (err)
    closeBoth();
  else
    (void)local->CloseWrite();
  {
    std::unique_lock l(up->mu);
    up->cv.wait(l, [&] { return up->done; });
  }
  closeBoth();
  {
    std::lock_guard l(tcpMu_);
    tcpConns_.erase(id);
  }
  ::close(remote);
  activeTCP_--;
  tcpClosed_++;
}

size_t handler::CloseActiveTCP(const std::string& reason) {
  std::vector<tcpRelayConn> all;
  {
    std::lock_guard l(tcpMu_);
    for (auto& [id, c] : tcpConns_) all.push_back(c);
  }
  auto now = SteadyClock::now();
  for (auto& c : all) {
    std::call_once(*c.closeOnce, [&] {
      c.localConn->Close();
      ::shutdown(c.remoteConn, SHUT_RDWR);
    });
    elog::Warn("socks5 tcp relay force close trace=", p_.traceID, " reason=", reason, " target=", c.target,
               " age=", DurationText(now - c.startedAt));
  }
  return all.size();
}

size_t handler::CloseStalledTCP(const std::string& reason, Ms quiet) {
  std::vector<tcpRelayConn> stalled;
  int64_t now = SteadyNs();
  int64_t q = std::chrono::duration_cast<std::chrono::nanoseconds>(quiet).count();
  {
    std::lock_guard l(tcpMu_);
    for (auto& [id, c] : tcpConns_) {
      // Waiting for an answer: data went up after the last that came down,
      // and nothing has come down for quiet.
      if (TcpBytesSent(c.remoteConn) > c.sentAtDown->load() && now - c.lastDown->load() >= q) stalled.push_back(c);
    }
  }
  auto t = SteadyClock::now();
  for (auto& c : stalled) {
    std::call_once(*c.closeOnce, [&] {
      c.localConn->Close();
      ::shutdown(c.remoteConn, SHUT_RDWR);
    });
    elog::Warn("socks5 tcp relay force close trace=", p_.traceID, " reason=", reason, " target=", c.target,
               " age=", DurationText(t - c.startedAt));
  }
  return stalled.size();
}

errs::Result<int> handler::dialTCPByRoute(const std::string& target, const std::string& route) {
  if (route == "direct") return dialDirectTCP(target);
  return dialTCP(target);
}

errs::Result<int> handler::dialDirectTCP(const std::string& target) {
  auto lip = physicalInterface().first;
  auto fd = DialFrom(target, lip, true, p_.options.directConnect);
  if (!fd) return fd;
  tcpKeepAlive(*fd);
  return fd;
}

errs::Result<int> handler::dialTCP(const std::string& target) {
  auto fd = dialProxyTCP();
  if (!fd) return errs::Error("connect socks5 proxy " + p_.proxyAddr + ": " + fd.error().Text());
  auto addr = ParseAddr(target);
  if (!addr) {
    ::close(*fd);
    return errs::Error("parse socks5 target address: " + target);
  }
  auto bound = clientHandshakeFd(*fd, *addr, kCmdConnect, p_.user, p_.pass, p_.options.handshake);
  if (!bound) {
    ::close(*fd);
    return bound.error();
  }
  tcpKeepAlive(*fd);
  return fd;
}

// ------------------------------------------------------------------ proxy dials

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

std::vector<proxyDialStrategy> handler::proxyDialStrategies() const {
  if (proxyAddrIsLoopback()) return {{2, "loopback", false, false}};
  static const std::vector<proxyDialStrategy> table = {
      {0, "local-ip+interface", true, true}, {1, "interface-only", false, true}, {2, "host-route", false, false}};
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

bool handler::waitProxyDialTurn() {
  std::unique_lock l(slotMu_);
  if (!slotCv_.wait_for(l, p_.options.slotWait, [&] { return slotsTaken_ < p_.options.dialSlots; })) return false;
  slotsTaken_++;
  return true;
}

void handler::releaseProxyDialTurn() {
  std::lock_guard l(slotMu_);
  if (slotsTaken_ > 0) slotsTaken_--;
  slotCv_.notify_one();
}

std::chrono::system_clock::time_point handler::backoffNow() const {
  return p_.options.backoffClock ? p_.options.backoffClock() : std::chrono::system_clock::now();
}

errs::Error handler::proxyBackoffError() {
  std::lock_guard l(backoffMu_);
  if (lastProxyErr_ && backoffNow() <= proxyUnavailableUntil_)
    return errs::Error("socks5 proxy temporarily unavailable until " + RFC3339(proxyUnavailableUntil_) + ": " +
                       lastProxyErr_.Text());
  return {};
}

void handler::markProxyBackoff(const errs::Error& err) {
  if (!err) return;
  proxyDialErrors_++;
  {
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
  elog::Warn("socks5 proxy backoff set trace=", p_.traceID, " proxy=", p_.proxyAddr, " until=", RFC3339(until),
             " err=", err);
}

void handler::clearProxyBackoff() {
  bool had;
  {
    std::lock_guard l(backoffMu_);
    had = bool(lastProxyErr_);
    lastProxyErr_ = {};
    proxyUnavailableUntil_ = {};
  }
  if (had) elog::Info("socks5 proxy backoff cleared trace=", p_.traceID, " proxy=", p_.proxyAddr);
}

errs::Result<int> handler::dialProxyTCP() {
  if (auto e = proxyBackoffError()) return e;
  if (!waitProxyDialTurn()) {
    size_t q;
    {
      std::lock_guard l(slotMu_);
      q = slotsTaken_;
    }
    elog::Warn("socks5 proxy dial queue timeout trace=", p_.traceID, " proxy=", p_.proxyAddr, " queue=", q);
    return errs::Error("socks5 proxy dial queue timeout");
  }
  std::unique_lock<std::mutex> probe(probeMu_, std::defer_lock);
  if (!hasKnownProxyDialStrategy()) {
    probe.lock();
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
      rememberProxyDialStrategy(s.index);
      clearProxyBackoff();
      if (probe.owns_lock()) probe.unlock();
      releaseProxyDialTurn();
      return fd;
    }
    last = fd.error();
  }
  markProxyBackoff(last);
  if (probe.owns_lock()) probe.unlock();
  releaseProxyDialTurn();
  return last;
}

errs::Result<int> handler::dialProxyTCPWithStrategy(const proxyDialStrategy& s) {
  auto start = SteadyClock::now();
  auto [lip, idx] = physicalInterface();
  if (s.localIP && !lip) return errs::Error("physical local ip is unavailable");
  if (s.ifaceIdx && idx <= 0) return errs::Error("physical interface index is unavailable");
  elog::Debugf("socks5 proxy connect start proxy=%s strategy=%s localIP=%v ifindex=%d", p_.proxyAddr, s.name,
               LocalIPText(lip), idx);
  auto fd = DialFrom(p_.proxyAddr, s.localIP ? lip : std::nullopt, false, p_.options.proxyConnect);
  auto cost = SteadyClock::now() - start;
  if (!fd) {
    elog::Error("socks5 proxy connect fail trace=", p_.traceID, " proxy=", p_.proxyAddr, " strategy=", s.name,
                " cost=", DurationText(cost), " err=", fd.error());
    if (cost > p_.options.stuckConnect) {
      size_t n = CloseActiveTCP("proxy-dial-stuck");
      elog::Warn("socks5 proxy connect stuck cleanup trace=", p_.traceID, " proxy=", p_.proxyAddr, " strategy=",
                 s.name, " cost=", DurationText(cost), " closed_tcp=", n);
    }
    return fd.error();
  }
  if (cost > p_.options.slowConnect)
    elog::Warn("socks5 proxy connect slow trace=", p_.traceID, " proxy=", p_.proxyAddr, " strategy=", s.name,
               " cost=", DurationText(cost));
  elog::Debugf("socks5 proxy connect ok proxy=%s strategy=%s local=%s remote=%s cost=%s", p_.proxyAddr, s.name,
               LocalAddrText(*fd), PeerAddrText(*fd), DurationText(cost));
  return fd;
}

errs::Error handler::ProbeProxy(const std::string& stage) {
  auto fd = dialProxyTCP();
  if (!fd) {
    elog::Error("socks5 proxy probe fail trace=", p_.traceID, " stage=", stage, " proxy=", p_.proxyAddr, " err=",
                fd.error());
    return fd.error();
  }
  elog::Infof("socks5 proxy probe ok trace=%s stage=%s proxy=%s local=%s remote=%s", p_.traceID, stage, p_.proxyAddr,
              LocalAddrText(*fd), PeerAddrText(*fd));
  ::close(*fd);
  return {};
}

handlerStats handler::Stats() const {
  handlerStats s;
  auto u = [](int64_t v) { return v < 0 ? uint64_t(0) : uint64_t(v); };
  s.activeTCP = u(activeTCP_.load());
  s.activeUDP = u(activeUDP_.load());
  s.activeQUIC = u(activeQUIC_.load());
  s.tcpOpened = tcpOpened_.load();
  s.tcpClosed = tcpClosed_.load();
  s.udpOpened = udpOpened_.load();
  s.udpClosed = udpClosed_.load();
  s.quicFlows = quicFlows_.load();
  s.quicPackets = quicPackets_.load();
  s.dnsQueries = dnsQueries_.load();
  s.tcpDialErrors = tcpDialErrors_.load();
  s.udpDialErrors = udpDialErrors_.load();
  s.proxyDialErrors = proxyDialErrors_.load();
  {
    std::lock_guard l(const_cast<std::mutex&>(slotMu_));
    s.dialQueue = slotsTaken_;
  }
  return s;
}

// ------------------------------------------------------------------ UDP

void handler::trackUDP(const std::shared_ptr<netstack::UdpFlow>& flow, const std::string& kind) {
  std::lock_guard l(udpMu_);
  if (udpTracked_.count(flow.get())) return;
  udpTracked_[flow.get()] = {kind};
  activeUDP_++;
  udpOpened_++;
  if (kind == "quic") activeQUIC_++;
}

void handler::Close(const std::shared_ptr<netstack::UdpFlow>& flow) {
  flow->Close();
  std::shared_ptr<udpElement> el;
  {
    std::lock_guard l(udpMu_);
    auto it = udpTracked_.find(flow.get());
    if (it != udpTracked_.end()) {
      if (it->second.kind == "quic") activeQUIC_--;
      udpTracked_.erase(it);
      activeUDP_--;
      udpClosed_++;
    }
    auto e = udpRemote_.find(flow.get());
    if (e != udpRemote_.end()) {
      el = e->second;
      udpRemote_.erase(e);
    }
  }
  if (el) el->Close();
}

errs::Error handler::Connect(std::shared_ptr<netstack::UdpFlow> flow, Endpoint target) {
  if (target.port == 0 && target.ip == IPv4{0, 0, 0, 0}) return errs::Error("udp target is unavailable");
  std::string t = target.String();
  auto [lip, idx] = physicalInterface();
  if (target.port == 53) {
    // The log names where the query would be forwarded; every datagram of
    // the flow is answered by ReceiveTo.
    Endpoint fwd = target;
    if (t.rfind(std::string(kCaptureDNS) + ":", 0) == 0) {
      if (auto up = ParseIPv4(DNSUpstream())) fwd.ip = *up, fwd.port = 53;
    }
    std::string route = routeForTarget(fwd);
    elog::Debugf("socks5 dns relay trace=%s target=%s upstream=%s route=%s protocol=%s proxy=%s localIP=%v ifindex=%d",
                 p_.traceID, t, fwd.String(), route, route == "proxy" ? "tcp" : "udp", p_.proxyAddr,
                 LocalIPText(lip), idx);
    trackUDP(flow, "dns");
    std::weak_ptr<handler> weak = weak_from_this();
    Ms life = p_.options.dnsFlowLife;
    std::thread([weak, flow, life] {
      std::this_thread::sleep_for(life);
      if (auto self = weak.lock()) self->Close(flow);
    }).detach();
    return {};
  }
  if (target.port == 443) {
    errs::Error err("udp/443 disabled to force browser tcp fallback");
    elog::Debug("socks5 udp/443 reject target=", t, " proxy=", p_.proxyAddr, " err=", err);
    quicFlows_++;
    flow->Close();
    return err;
  }
  std::string route = routeForTarget(target);
  elog::Debugf("socks5 udp associate target=%s route=%s proxy=%s localIP=%v ifindex=%d", t, route, p_.proxyAddr,
               LocalIPText(lip), idx);
  auto el = dialUDPByRoute(t, target, route);
  if (!el) {
    udpDialErrors_++;
    elog::Error("socks5 udp associate fail trace=", p_.traceID, " target=", t, " route=", route, " proxy=",
                p_.proxyAddr, " err=", el.error());
    return el.error();
  }
  elog::Debugf("socks5 udp associate ok target=%s route=%s proxy=%s relay=%s", t, route, p_.proxyAddr,
               (*el)->remoteAddr);
  trackUDP(flow, "udp");
  std::shared_ptr<udpElement> old;
  {
    std::lock_guard l(udpMu_);
    auto& slot = udpRemote_[flow.get()];
    old = slot;
    slot = *el;
  }
  if (old) old->Close();
  auto self = shared_from_this();
  auto elem = *el;
  netstack::SpawnSmall([self, flow, elem, t] { self->fetchUDPInput(flow, elem, t); });
  return {};
}

errs::Error handler::ReceiveTo(std::shared_ptr<netstack::UdpFlow> flow, std::span<const uint8_t> data,
                               Endpoint target) {
  if (target.port == 53) {
    dnsQueries_++;
    std::vector<uint8_t> copy(data.begin(), data.end());
    auto self = shared_from_this();
    std::thread([self, flow, copy = std::move(copy), target]() mutable {
      self->resolveDNS(flow, std::move(copy), target);
    }).detach();
    return {};
  }
  if (target.port == 443) {
    quicPackets_++;
    Close(flow);
    return errs::Error("udp/443 disabled to force browser tcp fallback");
  }
  std::shared_ptr<udpElement> el;
  {
    std::lock_guard l(udpMu_);
    auto it = udpRemote_.find(flow.get());
    if (it != udpRemote_.end()) el = it->second;
  }
  if (!el) return errs::Error("udp proxy connection " + flow->LocalAddr().String() + "->" + target.String() +
                              " does not exist");
  // Each datagram goes to its own destination, as on the direct path.
  errs::Error err;
  if (el->socks) {
    auto dest = ParseAddr(target.String());
    auto r = el->socks->WriteTo(data.data(), data.size(), dest ? *dest : SocksAddr{});
    if (!r) err = r.error();
  } else {
    auto sa = SockOf(target.ip, target.port);
    if (::sendto(el->fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&sa),
                 sizeof(sockaddr_in)) < 0)
      err = SysErr("write", errno);
  }
  if (err) {
    Close(flow);
    return errs::Error("write udp remote: " + err.Text());
  }
  return {};
}

void handler::fetchUDPInput(std::shared_ptr<netstack::UdpFlow> flow, std::shared_ptr<udpElement> el,
                            std::string target) {
  std::vector<uint8_t> buf(65536);
  uint64_t packets = 0, bytes = 0;
  errs::Error err;
  for (;;) {
    size_t n = 0;
    Endpoint from;
    if (el->socks) {
      auto d = el->socks->ReadFrom(buf.data(), buf.size(), p_.options.udpTimeout);
      if (!d) {
        err = d.error();
        break;
      }
      // Replies carry their real source; a source the flow cannot speak
      // for (a name, IPv6) is dropped.
      if (d->from.size() != 7 || d->from[0] != 1) continue;
      std::memcpy(from.ip.data(), d->from.data() + 1, 4);
      from.port = uint16_t((d->from[5] << 8) | d->from[6]);
      n = d->n;
    } else {
      pollfd p{el->fd, POLLIN, 0};
      int r = ::poll(&p, 1, int(p_.options.udpTimeout.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r == 0) {
        err = errs::Error("read udp: i/o timeout");
        break;
      }
      if (el->closed) {
        err = errs::Error("use of closed network connection");
        break;
      }
      sockaddr_in src{};
      socklen_t sl = sizeof src;
      ssize_t got = ::recvfrom(el->fd, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&src), &sl);
      if (got < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        err = SysErr("read udp", errno);
        break;
      }
      if (el->closed) {
        err = errs::Error("use of closed network connection");
        break;
      }
      std::memcpy(from.ip.data(), &src.sin_addr, 4);
      from.port = ntohs(src.sin_port);
      n = size_t(got);
    }
    if (auto e = flow->WriteFrom(std::span<const uint8_t>(buf.data(), n), from)) {
      err = e;
      break;
    }
    packets++;
    bytes += n;
  }
  Close(flow);
  if (!isExpectedNetworkClose(err))
    elog::Warnf("socks5 udp relay down abnormal target=%s packets=%d bytes=%d err=%v", target, packets, bytes,
                err.Text());
}

errs::Result<std::shared_ptr<handler::udpElement>> handler::dialUDPByRoute(const std::string& target,
                                                                           const Endpoint& t,
                                                                           const std::string& route) {
  if (route == "direct") return dialDirectUDP(t);
  return dialUDP(target);
}

namespace {
errs::Result<int> listenPacketOnInterface(const std::optional<IPv4>& lip) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return SysErr("listen udp", errno);
  if (lip) {
    if (auto e = BindPhysical(fd, *lip, true)) {
      ::close(fd);
      return errs::Error("listen udp: " + e.Text());
    }
  }
  return fd;
}
}  // namespace

errs::Result<std::shared_ptr<handler::udpElement>> handler::dialDirectUDP(const Endpoint& t) {
  auto fd = listenPacketOnInterface(physicalInterface().first);
  if (!fd) return fd.error();
  auto el = std::make_shared<udpElement>();
  el->fd = *fd;
  el->remoteAddr = t.String();
  return el;
}

errs::Result<std::shared_ptr<handler::udpElement>> handler::dialUDP(const std::string& target) {
  auto ctl = dialProxyTCP();
  if (!ctl) return errs::Error("connect socks5 proxy " + p_.proxyAddr + ": " + ctl.error().Text());
  tcpKeepAlive(*ctl);
  auto udp = listenPacketOnInterface(physicalInterface().first);
  if (!udp) {
    ::close(*ctl);
    return udp.error();
  }
  auto closeBoth = [&] {
    ::close(*ctl);
    ::close(*udp);
  };
  auto addr = ParseAddr(target);
  if (!addr) {
    closeBoth();
    return errs::Error("parse socks5 udp target address: " + target);
  }
  SocksAddr any = {1, 0, 0, 0, 0, 0, 0};
  auto bound = clientHandshakeFd(*ctl, any, kCmdUDPAssociate, p_.user, p_.pass, p_.options.handshake);
  if (!bound) {
    closeBoth();
    return bound.error();
  }
  auto relay = RelayAddress(*bound, proxySock_);
  if (!relay) {
    closeBoth();
    return relay.error();
  }
  auto el = std::make_shared<udpElement>();
  el->socks = std::make_shared<socksUDPConn>(*udp, *ctl, *addr, *relay);
  el->remoteAddr = AddrString(AddrFromSockaddr(*relay));
  // The association lives as long as its control connection: when the
  // proxy ends it, the flow ends too.
  auto conn = el->socks;
  std::thread([conn] {
    uint8_t b[512];
    for (;;) {
      ssize_t n = ::recv(conn->ControlFd(), b, sizeof b, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
    }
    conn->Close();
  }).detach();
  return el;
}

void handler::resolveDNS(std::shared_ptr<netstack::UdpFlow> flow, std::vector<uint8_t> query, Endpoint addr) {
  auto r = exchangeDNS(query, addr);
  std::string t = addr.String();
  if (r.err) {
    elog::Error("socks5 dns resolve fail trace=", p_.traceID, " target=", t, " route=", r.route, " protocol=",
                r.protocol, " proxy=", p_.proxyAddr, " err=", r.err);
    return;
  }
  auto e = flow->WriteFrom(r.answer, addr);
  if (!e) {
    elog::Debugf("socks5 dns resolved target=%s route=%s protocol=%s queryBytes=%d responseBytes=%d", t, r.route,
                 r.protocol, query.size(), r.answer.size());
  } else if (isExpectedNetworkClose(e)) {
    elog::Debug("socks5 dns writeback closed trace=", p_.traceID, " target=", t, " route=", r.route, " protocol=",
                r.protocol, " err=", e);
  } else {
    elog::Warn("socks5 dns writeback fail trace=", p_.traceID, " target=", t, " route=", r.route, " protocol=",
               r.protocol, " err=", e);
  }
}

}  // namespace socks5tun
