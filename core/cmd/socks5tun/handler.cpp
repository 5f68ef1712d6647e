/*
 * Holds the handler's set-up, teardown, route choice and counters, with the address, dial and text
 * helpers they rest on. New checks the proxy address and builds the handler, and Register then
 * hooks it into the network stack. For each target, shouldProxyTarget decides between proxy and
 * direct from the address, the proxyAll flag and the optional address table. The physical
 * interface and the DNS upstream can change while flows run, so each sits behind its own shared
 * mutex and is read as a copy.
 */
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
#include "base/dial.h"
#include "pkg/elog/elog.h"
#include "base/settings.h"
#include "pkg/geoip/geoip.h"

namespace socks5tun {

errs::Error SysErr(const std::string& op, int e) { return errs::Error(op + ": " + std::strerror(e)); }

// The address bytes are already in network order and are copied as they are; only the port needs
// htons.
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
  // Refuses an empty port, trailing characters as in "53x", and numbers outside 0 to 65535.
  if (end == t.c_str() + c + 1 || *end || port < 0 || port > 65535) return std::nullopt;
  return std::make_pair(*ip, uint16_t(port));
}

// Port 0 leaves the choice of local port to the kernel. With tolerant set, an address the machine
// does not have now counts as success and the socket stays unbound.
errs::Error BindPhysical(int fd, const IPv4& ip, bool tolerant) {
  auto la = SockOf(ip, 0);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&la), sizeof(sockaddr_in)) == 0) return {};
  if (tolerant && errno == EADDRNOTAVAIL) return {};
  return SysErr("bind", errno);
}

// The limit becomes one absolute deadline for the dial. On success the descriptor is released to
// the caller, who must close it.
errs::Result<int> DialFrom(const std::string& target, std::optional<IPv4> local, bool tolerant, Ms limit) {
  auto t = SplitTarget(target);
  if (!t) return errs::Error("dial tcp " + target + ": invalid address");
  base::DialOptions opt;
  if (local) opt.local = SockOf(*local, 0);
  opt.localMayBeMissing = tolerant;
  auto fd = base::DialTcp(SockOf(t->first, t->second), SteadyClock::now() + limit, opt);
  if (!fd.ok()) return errs::Error::Wrap("dial tcp " + target + ": ", fd.error());
  return fd->release();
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

namespace {

bool IsIPv4Mapped(std::span<const uint8_t> ip) {
  // The ::ffff:0:0/96 prefix, under which an IPv4 address sits in the last four bytes of an IPv6
  // one.
  static const uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return ip.size() == 16 && std::memcmp(ip.data(), prefix, 12) == 0;
}

}  // namespace

// Picks the largest unit that keeps the number at 1 or more, up to seconds, with enough decimals
// to lose no nanosecond. 1500000000 ns prints as "1.500000000" and is trimmed to "1.5s".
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
  // The decimal point stops the zero trimming, so "250.000000" becomes "250." and then "250", not
  // "25".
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
  return err.Is(errs::kClosed) || err.Is(errs::kTimeout);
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
    // A row without '=' or with either side empty is skipped, and the remaining rows still count.
    if (eq == std::string::npos || eq == 0 || eq + 1 == row.size()) continue;
    o.doh.push_back({row.substr(0, eq), row.substr(eq + 1)});
  }
  o.dohCAFile = settings::Get("BRIMO_SOCKS5_DOH_CA", "");
  return o;
}

// ------------------------------------------------------------------ handler

handler::handler(Params p)
    : p_(std::move(p)),
      dnsWork_(std::make_unique<DNSWorkers>(p_.options.dnsThreads, p_.options.dnsQueue, p_.options.dnsStale,
                                            p_.options.dnsClock)) {
  // The starting values are copied out of p_ because SetPhysicalInterface replaces them later
  // under physicalMu_.
  localIP_ = p_.localIP;
  ifaceIdx_ = p_.ifaceIdx;
}

handler::~handler() {
  std::vector<std::weak_ptr<socksUDPConn>> watched;
  {
    std::lock_guard lk(watchMu_);
    // The list is swapped out so that Close runs without watchMu_ held. Connections that are
    // already gone fail the weak lock and are passed over.
    watched.swap(watched_);
  }
  for (auto& w : watched)
    if (auto c = w.lock()) c->Close();
  // Must come after the closes, which are what let the watchers end; they have to finish before
  // the members go.
  watchers_.Wait();
}

errs::Result<std::shared_ptr<handler>> handler::New(Params p) {
  // Parsed before p is moved into the handler; a bad address fails here and no handler is made.
  auto t = SplitTarget(p.proxyAddr);
  if (!t) return errs::Error("invalid socks5 proxy address: " + p.proxyAddr);
  std::shared_ptr<handler> h(new handler(std::move(p)));
  h->proxySock_ = SockOf(t->first, t->second);
  return h;
}

void handler::Register() {
  // The TCP callback holds a weak reference, so it does not keep the handler alive; once the
  // handler is gone, new connections get an error. The handler must already be owned by a
  // shared_ptr, as New arranges.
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

// Address and index change under one lock, so a reader never pairs a new address with an old
// index.
void handler::SetPhysicalInterface(std::optional<IPv4> ip, int ifindex) {
  std::unique_lock l(physicalMu_);
  localIP_ = ip;
  ifaceIdx_ = ifindex;
}

void handler::SetDNSUpstream(const std::string& upstream) {
  std::string v = upstream;
  auto b = v.find_first_not_of(" \t\r\n");
  auto e = v.find_last_not_of(" \t\r\n");
  // Text of nothing but whitespace becomes an empty upstream.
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
    // Neither four bytes nor a mapped address, such as a native IPv6 one: it goes to the proxy
    // without a table lookup.
    return true;
  }
  uint8_t a = v[0], b = v[1];
  // Private, loopback, link-local, multicast and the zero address. The mask 0xf0 keeps the top
  // four bits: 172.20 gives 16 and matches, 172.32 gives 32 and does not.
  bool local = a == 10 || (a == 172 && (b & 0xf0) == 16) || (a == 192 && b == 168) || a == 127 ||
               (a == 169 && b == 254) || (a & 0xf0) == 224 || (v == IPv4{0, 0, 0, 0});
  // Decided before proxyAll is looked at, so local targets go direct even when everything else is
  // proxied.
  if (local) return false;
  if (p_.proxyAll) return true;
  if (!p_.attr) return true;
  return !p_.attr->IsChinaIP(std::span<const uint8_t>(v.data(), 4));
}

std::string handler::routeForTarget(const Endpoint& t) const {
  return shouldProxyTarget(std::span<const uint8_t>(t.ip.data(), 4)) ? "proxy" : "direct";
}

// Each counter is loaded on its own, so the numbers may be from slightly different moments and
// need not add up exactly.
handlerStats handler::Stats() const {
  handlerStats s;
  // The active counts are signed; a value below zero is shown as 0 instead of wrapping to a huge
  // unsigned number.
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
  s.dnsRefused = dnsRefused_.load();
  s.tcpDialErrors = tcpDialErrors_.load();
  s.udpDialErrors = udpDialErrors_.load();
  s.proxyDialErrors = proxyDialErrors_.load();
  {
    // slotMu_ is not declared mutable, so this const method has to cast to lock it; slotsTaken_ is
    // a plain integer and needs the lock.
    std::lock_guard l(const_cast<std::mutex&>(slotMu_));
    s.dialQueue = slotsTaken_;
  }
  return s;
}

}  // namespace socks5tun
