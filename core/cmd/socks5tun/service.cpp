/*
 * Runs a tunnel that sends the host's traffic through a SOCKS5 proxy: packets read from a tun
 * device go into an lwIP stack, and what the stack puts out returns to the device through a
 * bounded writer queue. NewService checks the settings, Start brings the parts up in a fixed order
 * with the routes near the end, and Stop takes them down. state_ goes from 0 (new) to 1 (running)
 * to 2 (stopped) and never back, so a stopped service can't be started again. mu_ guards the state
 * and the parts that Stop takes away, while recoveryMu_ keeps a network recovery and a stop apart.
 * Background threads move packets, probe the proxy, look for stalled relays and watch for system
 * sleep.
 */
#include "cmd/socks5tun/service.h"

#include <arpa/inet.h>
#include <limits.h>
#include <netdb.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>

#include "cmd/packetpath/adapter_writer.h"
#include "cmd/packetpath/tunio.h"
#include "lwip/netstack.h"
#include "pkg/elog/elog.h"
#include "base/settings.h"
#include "pkg/lifecycle/run_with_deadline.h"
#include "pkg/geoip/geoip.h"
#include "pkg/hostnet/loopback_repair.h"
#include "pkg/lifecycle/panic_handler.h"
#include "pkg/resolver/resolver.h"
#include "pkg/lifecycle/self_exit.h"
#include "pkg/lifecycle/sleep_detector.h"
#include "platform/iphelper.h"
#include "base/strs.h"
#include "base/urls.h"

namespace socks5tun {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kTunIP = "10.88.0.2";
constexpr const char* kTunCIDR = "10.88.0.2/30";
constexpr const char* kMTU = "1420";
constexpr size_t kReadBuf = 1504;
constexpr size_t kReadBatch = 32;     // adapter reads in flight at once
constexpr size_t kWriteQueue = 4096;  // packets waiting for the adapter
// Number of active TCP relays from which silence counts as a stall. Tick and
// ChooseRecoverOnUIConnected share it.
constexpr uint64_t kStallRelays = 10;

// Wall-clock time, unlike Clock, which is steady and serves for measuring how long steps take.
int64_t UnixNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string Trim(std::string_view s) { return strs::Trim(s, strs::kSpaceTabCrLf); }

using strs::Lower;

// Clears *ok on a bad escape but never sets it, so one flag can cover several calls. "%41b" gives
// "Ab", while "%4" and "%zz" fail.
std::string PercentDecode(const std::string& s, bool* ok) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // Checking both digits first also keeps std::stoi below from throwing.
      if (i + 2 >= s.size() || !std::isxdigit((unsigned char)s[i + 1]) ||
          !std::isxdigit((unsigned char)s[i + 2])) {
        *ok = false;
        return "";
      }
      out.push_back(char(std::stoi(s.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

struct URL {
  std::string scheme, host, port;
  bool hasUser = false, hasPassword = false;
  std::string user, password;
};

// Splits the endpoint and checks its form alone; the scheme's name, an empty host and the port's
// range are left to NewService.
errs::Result<URL> ParseURL(const std::string& raw) {
  auto bad = [&](const std::string& why) { return errs::Error("parse \"" + raw + "\": " + why); };
  auto parts = urls::Split(raw);
  if (parts.fault != urls::Fault::kNone || parts.scheme.empty()) return bad("missing protocol scheme");
  URL u;
  u.scheme = std::string(parts.scheme);
  if (!urls::IsScheme(u.scheme, false)) return bad("first path segment in URL cannot contain colon");
  auto a = urls::SplitAuthority(parts.authority);
  if (a.hasUserinfo) {
    std::string info(a.userinfo);
    u.hasUser = true;
    bool ok = true;
    // The first colon divides the two, so "a:b:c" is user "a" with password "b:c". Splitting comes
    // before decoding, which lets a user name hold a colon written as "%3A".
    auto colon = info.find(':');
    u.user = PercentDecode(info.substr(0, colon), &ok);
    if (colon != std::string::npos) {
      u.hasPassword = true;
      u.password = PercentDecode(info.substr(colon + 1), &ok);
    }
    if (!ok) return bad("invalid userinfo");
  }
  if (a.fault == urls::Fault::kNoCloseBracket) return bad("missing ']' in host");
  if (a.fault == urls::Fault::kJunkAfterHost)
    return bad("invalid port \"" + std::string(a.afterHost) + "\" after host");
  u.host = std::string(a.host);
  u.port = std::string(a.port);
  if (!urls::IsDigits(u.port)) return bad("invalid port \":" + u.port + "\" after host");
  return u;
}

// Finds the interface that carries the address. An empty name with index 0 stands for no address,
// a failed listing or no match alike.
std::pair<std::string, int> InterfaceForIP(const std::optional<IPv4>& ip) {
  if (!ip) return {"", 0};
  auto list = platform::Interfaces();
  if (!list.ok()) return {"", 0};
  std::string want = IPv4Text(*ip);
  for (auto& i : *list)
    for (auto& a : i.addrs)
      if (a.substr(0, a.find('/')) == want) return {i.name, int(i.index)};
  return {"", 0};
}

errs::Result<std::string> ResolveIPv4(const std::string& host, Ms limit) {
  // The lookup runs on its own thread so that the limit holds.
  auto r = utils::RunWithDeadline<errs::Result<std::string>>(
      [host]() -> errs::Result<std::string> {
        // The hints ask for IPv4 stream addresses, and the first one in the list is used.
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* res = nullptr;
        int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
        if (rc != 0) return errs::Error(std::string("lookup ") + host + ": " + ::gai_strerror(rc));
        std::string out;
        for (auto* a = res; a; a = a->ai_next) {
          if (a->ai_family != AF_INET) continue;
          char b[INET_ADDRSTRLEN];
          ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, b, sizeof b);
          out = b;
          break;
        }
        ::freeaddrinfo(res);
        // This code lets resolveProxyIP tell a host without IPv4 from a lookup that failed.
        if (out.empty()) return errs::Error("no IPv4 address", errs::kNoAddress);
        return out;
      },
      limit);
  // An empty outer result means that the limit ran out; a failed lookup comes back as an error
  // inside *r.
  if (!r) return errs::Error("lookup " + host + ": i/o timeout", errs::kTimeout);
  return *r;
}

}  // namespace

// ------------------------------------------------------------------ pure rules

StallMonitor::Step StallMonitor::Tick(uint64_t up, uint64_t down, uint64_t activeTCP) {
  // Judges one interval from the running byte totals. Two separate counts are kept, one for full
  // silence and one for uploads that get hardly any answer.
  Step s;
  s.upDelta = up - prevUp;
  s.downDelta = down - prevDown;
  s.changed = s.upDelta != 0 || s.downDelta != 0;
  // With 12 relays and no bytes at all, ticks 1 and 2 give just the reason, 3 to 5 are suspect,
  // and the 6th asks for a close and starts the count again. The upload count is left as it is
  // here.
  if (!s.changed && activeTCP >= kStallRelays) {
    idle++;
    s.reason = "no-traffic-active-tcp";
    s.consecutive = idle;
    if (idle >= 3) s.act = Act::kSuspect;
    if (idle >= 6) {
      s.act = Act::kClose;
      idle = 0;
    }
    return s;
  }
  idle = 0;
  prevUp = up;
  prevDown = down;
  // More than 16 KiB went up and fewer than 512 bytes came down.
  bool silent = s.upDelta > 16384 && s.downDelta < 512;
  // More than 256 KiB went up and under a twentieth came back: 400000 up with 15000 down
  // qualifies, since the bound is 20000.
  bool asym = s.upDelta > 262144 && s.downDelta < s.upDelta / 20;
  if ((silent || asym) && activeTCP >= 1) {
    upload++;
    s.reason = asym ? "upload-downstream-asymmetry" : "silent-upload";
    s.consecutive = upload;
    s.act = Act::kSuspect;
    // A close needs two such ticks in a row and at least kStallRelays relays. With fewer relays
    // the step stays suspect, however long it lasts.
    if (upload >= 2 && activeTCP >= kStallRelays) {
      s.act = Act::kClose;
      upload = 0;
    }
    return s;
  }
  // An interval with normal traffic ends the run of upload suspicions.
  upload = 0;
  return s;
}

RecoverChoice ChooseRecoverOnUIConnected(int64_t lastTrafficNs, int64_t nowNs, uint64_t activeTCP,
                                         std::chrono::nanoseconds idle) {
  // Recent traffic is tested first and rules recovery out whatever the relay count. With an idle
  // limit of 30 s, traffic 12 s ago skips; after 45 s, 10 relays trigger and 9 do not. A last time
  // of zero passes this test.
  if (lastTrafficNs > 0 && nowNs - lastTrafficNs < idle.count()) return {false, "recent-traffic"};
  if (activeTCP >= kStallRelays) return {true, ""};
  return {false, "low-active-tcp"};
}

// ------------------------------------------------------------------ geoip

std::vector<std::string> geoIPCandidatePaths(const std::string& exeDir) {
  // Only the core's own folders: a file planted in the working directory
  // would decide what leaves outside the tunnel.
  std::vector<std::string> out;
  namespace fs = std::filesystem;
  // The order is the order of preference. For /opt/app/bin the folders are that one,
  // /opt/app/bin/Cmd, /opt/app/Resources/Cmd and /opt/app/Resources.
  for (const auto& parts :
       std::vector<std::vector<std::string>>{{}, {"Cmd"}, {"..", "Resources", "Cmd"}, {"..", "Resources"}}) {
    fs::path p = exeDir;
    for (auto& x : parts) p /= x;
    std::string s = (p.lexically_normal() / "brimo.mmdb").string();
    // Once the ".." parts are folded, folders can coincide: from /x/Resources the last two
    // candidates repeat the first two.
    if (s == "." || std::find(out.begin(), out.end(), s) != out.end()) continue;
    out.push_back(s);
  }
  return out;
}

// The search runs once per process and its outcome is kept, failure included, so a database put in
// place later is not seen until a restart. The log line is written on each call.
std::shared_ptr<ip::Ipaatr> loadGeoIPAttr() {
  static std::once_flag once;
  static std::shared_ptr<ip::Ipaatr> kept;
  static std::string note;
  std::call_once(once, [] {
    char buf[PATH_MAX];
    // readlink adds no terminator, so one byte is held back for the zero written below.
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    std::vector<std::string> cands;
    if (n <= 0) {
      elog::Warn("socks5 geoip executable path unavailable: ", std::strerror(errno));
    } else {
      buf[n] = 0;
      std::error_code ec;
      // Follows links to the real program, as the database is looked for beside that; if this
      // fails, the path as read is used.
      auto real = std::filesystem::canonical(buf, ec);
      std::string dir = (ec ? std::filesystem::path(buf) : real).parent_path().string();
      cands = geoIPCandidatePaths(dir);
    }
    for (auto& c : cands) {
      auto a = ip::NewIpaatr();
      // An empty error means success, so the first file that loads ends the search.
      if (!a->InitGeoIP(c)) {
        kept = a;
        note = "path=" + c;
        return;
      }
    }
    std::string joined;
    for (size_t i = 0; i < cands.size(); ++i) joined += (i ? "," : "") + cands[i];
    note = "searched=" + joined;
  });
  if (kept)
    elog::Infof("socks5 geoip cached %s", note);
  else
    elog::Warn("socks5 geoip unavailable " + note);
  return kept;
}

// ------------------------------------------------------------------ service

errs::Result<std::shared_ptr<Service>> Service::NewService(
    const std::string& endpointIn, const std::string& user, const std::string& password,
    anyvalue::AnyValue rules, bool proxyAll, const std::string& dns, std::vector<std::string> bypassIPs,
    const std::string& traceID, ServiceOptions options) {
  // Everything the caller passed is checked before the service object is built, so a refused
  // endpoint leaves nothing to undo.
  std::string endpoint = Trim(endpointIn);
  if (endpoint.empty()) return errs::Error("socks5 endpoint is empty");
  auto u = ParseURL(endpoint);
  if (!u) return u.error();
  std::string scheme = Lower(u->scheme);
  // Both schemes are accepted and treated alike from here on.
  if (scheme != "socks5" && scheme != "socks5h")
    return errs::Error("unsupported socks endpoint scheme: " + u->scheme);
  if (u->host.empty()) return errs::Error("socks5 host is empty");
  std::string portText = u->port.empty() ? "1080" : u->port;
  // A text of more than 6 characters becomes 0 and fails the range check, so strtol never meets a
  // number it can't hold. ParseURL has already refused anything but digits.
  long port = portText.size() > 6 ? 0 : std::strtol(portText.c_str(), nullptr, 10);
  if (port < 1 || port > 65535) return errs::Error("invalid socks5 port: " + portText);
  std::string usr = user, pw = password;
  // Credentials in the endpoint win over the arguments. With a user but no password part, the
  // password argument still applies.
  if (u->hasUser) {
    usr = u->user;
    if (u->hasPassword) pw = u->password;
  }
  usr = Trim(usr);
  pw = Trim(pw);
  if (usr.empty() || pw.empty()) return errs::Error("socks5 username and password are required");
  std::string trace = Trim(traceID);
  if (trace.empty()) trace = "socks-" + std::to_string(UnixNs());

  std::shared_ptr<Service> s(new Service());
  // The writer gets two ways back into the stack: one to release packets held by reference, one to
  // have refused output tried again.
  s->writer_ = std::make_shared<tun::AdapterWriter>(
      kWriteQueue, kReadBuf, [](std::span<void* const> refs) { netstack::ReleaseOutput(refs); },
      [] { netstack::RetryOutput(); });
  s->writer_->Open();  // once: Stop closes it for good
  s->cfg_ = Config{endpoint, usr, pw, std::move(rules), proxyAll, dns, std::move(bypassIPs), trace};
  s->proxyHost_ = u->host;
  s->proxyPort_ = int(port);
  s->traceID_ = trace;
  auto& o = options;
  // Each option left empty gets its real implementation, so a caller can replace some and leave
  // the rest.
  if (!o.newTunDevice) o.newTunDevice = tun::NewTunDevice;
  if (!o.newNetworkManager) o.newNetworkManager = [] { return std::make_unique<windowsNetworkManager>(); };
  if (!o.defaultInterfaceIP)
    o.defaultInterfaceIP = []() -> std::optional<IPv4> {
      auto a = utils::GetDefaultInterfaceIP();
      // A default address that is not IPv4 is treated as none, and the proxy is then dialed
      // without a local bind.
      if (!a || !a->Is4()) return std::nullopt;
      IPv4 v;
      std::memcpy(v.data(), a->b.data(), 4);
      return v;
    };
  if (!o.geoIP) o.geoIP = loadGeoIPAttr;
  if (!o.resolveHost) o.resolveHost = ResolveIPv4;
  if (!o.bootClock) o.bootClock = utils::BootTimeNow;
  if (!o.selfExit)
    o.selfExit = [](Ms d, std::function<void()> f) { utils::ScheduleSelfExitWithCleanup(d, std::move(f)); };
  // A negative value asks for the setting, 30000 ms if unset. A negative setting becomes 0, and
  // then traffic of a moment ago no longer holds recovery back.
  if (o.recoverIdle < Ms(0))
    o.recoverIdle = Ms(std::max(0, settings::GetInt("BRIMO_SOCKS5_RECOVER_IDLE_MS", 30000)));
  s->opt_ = std::move(o);
  return s;
}

Service::~Service() {
  Stop();
  // Stop does not wait: an adapter close past its limit keeps the reader.
  threads_.Wait();
}

int Service::GetState() {
  std::lock_guard l(mu_);
  return state_;
}

std::string Service::DNSIP() {
  std::lock_guard l(mu_);
  return dnsIP_;
}

std::string Service::RemoteIP() {
  std::lock_guard l(mu_);
  return proxyIP_;
}

// Hands out a shared reference, so the handler stays alive for the caller even if Stop lets go of
// it meanwhile.
std::shared_ptr<handler> Service::Handler() {
  std::lock_guard l(mu_);
  return handler_;
}

// Tallies the outcome of a put and tells whether the packet was queued. Bytes count as downstream
// traffic when queued, not when written.
bool Service::counted(tun::AdapterWriter::Put put, size_t n) {
  // Warns on the 1st, 101st, 201st drop and so on, so that a full queue does not flood the log.
  if (put == tun::AdapterWriter::Put::kFull && ++writeDrops_ % 100 == 1)
    elog::Warnf("socks5 tun write queue full trace=%s dropped=%d", traceID_, writeDrops_.load());
  if (put != tun::AdapterWriter::Put::kQueued) return false;
  downBytes_ += n;
  return true;
}

// Logs the time since the previous step and since Start began; moving lastStep_ on at the end
// makes the next cost cover its own step.
void Service::logStep(const char* name) {
  auto now = Clock::now();
  elog::Infof("socks5 start trace=%s step=%s cost=%s total=%s", traceID_, name, DurationText(now - lastStep_),
              DurationText(now - startAt_));
  lastStep_ = now;
}

errs::Result<std::string> Service::resolveProxyIP() {
  in_addr a4{};
  in6_addr a6{};
  // Literal addresses are settled first, without a lookup, and written back in their standard
  // form.
  if (::inet_pton(AF_INET, proxyHost_.c_str(), &a4) == 1) {
    char b[INET_ADDRSTRLEN];
    return std::string(::inet_ntop(AF_INET, &a4, b, sizeof b));
  }
  if (::inet_pton(AF_INET6, proxyHost_.c_str(), &a6) == 1) {
    if (IN6_IS_ADDR_V4MAPPED(&a6)) {
      char b[INET_ADDRSTRLEN];
      return std::string(::inet_ntop(AF_INET, a6.s6_addr + 12, b, sizeof b));
    }
    return errs::Error("socks5 proxy only supports IPv4 host for now: " + proxyHost_);
  }
  auto r = opt_.resolveHost(proxyHost_, 5s);
  if (!r) {
    if (r.error().Is(errs::kNoAddress))
      return errs::Error("resolve socks5 proxy host " + proxyHost_ + ": no IPv4 address");
    return errs::Error("resolve socks5 proxy host " + proxyHost_ + ": " + r.error().Text());
  }
  return r;
}

// Runs on the caller's thread without holding mu_ during the slow steps. Stop may come in between,
// so the state is looked at again whenever results are stored under the lock.
errs::Error Service::Start() {
  startAt_ = lastStep_ = Clock::now();
  lastTrafficNs_ = UnixNs();
  {
    std::lock_guard l(mu_);
    if (state_ != 0) return errs::Error("socks5 service already started or closed");
  }
  auto pip = resolveProxyIP();
  if (!pip) return pip.error();
  logStep("resolve-proxy");

  auto local = opt_.defaultInterfaceIP();
  auto [ifname, ifidx] = InterfaceForIP(local);
  if (local)
    elog::Infof("socks5 physical trace=%s local ip=%s iface=%s ifindex=%d", traceID_, IPv4Text(*local),
                ifname, ifidx);
  else
    elog::Warn("socks5 physical trace=" + traceID_ +
               " local ip unavailable, dialing proxy without local bind");
  {
    std::lock_guard l(mu_);
    if (state_ != 0) return errs::Error("socks5 service stopped");
    proxyIP_ = *pip;
    localIP_ = local;
    ifaceName_ = ifname;
    ifaceIdx_ = ifidx;
  }
  logStep("physical-interface");

  auto attr = opt_.geoIP();
  logStep("geoip");
  if (cfg_.ProxyAll)
    elog::Info("socks5 route trace=" + traceID_ + " mode=proxy-all");
  else if (attr)
    elog::Info("socks5 route trace=" + traceID_ + " mode=smart-split geoip=enabled");
  else
    elog::Warn("socks5 route trace=" + traceID_ + " mode=smart-split geoip=unavailable fallback=proxy-all");

  auto dev = opt_.newTunDevice();
  if (!dev) return errs::Error("create socks5 tun device: " + dev.error().Text());
  logStep("create-tun");
  // Until the device is stored in device_, Stop can't see it, so this failure and the next one
  // close it here.
  if (auto e = (*dev)->GetInterface()->SetTunNetwork(kTunCIDR)) {
    (void)(*dev)->Close();
    return errs::Error("configure socks5 windows tun network: " + e.Text());
  }
  auto stack = netstack::Stack::New();
  {
    std::lock_guard l(mu_);
    if (state_ != 0) {
      (void)(*dev)->Close();
      return errs::Error("socks5 service stopped");
    }
    // From here on closing the device is Stop's job, and the later failures call Stop or find that
    // it has already run.
    device_ = *dev;
    haveStack_ = true;
  }
  logStep("create-lwip");

  handler::Params hp;
  hp.traceID = traceID_;
  hp.proxyAddr = *pip + ":" + std::to_string(proxyPort_);
  hp.user = cfg_.User;
  hp.pass = cfg_.Password;
  hp.localIP = local;
  hp.ifaceIdx = ifidx;
  hp.proxyAll = cfg_.ProxyAll;
  hp.attr = attr;
  hp.options = opt_.handler;
  auto made = handler::New(std::move(hp));
  if (!made) {
    // Stop leaves the state at 2, so after this failure a new service is needed for another try.
    Stop();
    return made.error();
  }
  auto h = *made;
  // Probing before the routes change means that an unreachable proxy fails the start with the
  // host's network settings still untouched.
  if (auto e = h->ProbeProxy("before-route")) {
    Stop();
    return errs::Error("socks5 proxy is unreachable before route setup: " + e.Text());
  }
  logStep("probe-before-route");
  if (GetState() == 2) return errs::Error("socks5 service stopped");
  h->Register();
  // The callbacks below outlive Stop, as they stay registered, so they must not own the service;
  // each call locks the pointer and copes with a service that is gone.
  std::weak_ptr<Service> weak = weak_from_this();
  // The output only queues: writing into the adapter makes the host handle
  // the packet on the writing thread, which must not be the stack's.
  netstack::RegisterOutputFn(
      [weak](std::span<const uint8_t> p) -> int {
        auto self = weak.lock();
        // The full length tells the stack that the packet was taken, so it is dropped without a
        // retry. A closed writer is handled the same way, while 0 reports a packet that was not
        // queued.
        if (!self) return int(p.size());
        auto put = self->writer_->Hold(p);
        if (put == tun::AdapterWriter::Put::kClosed) return int(p.size());
        return self->counted(put, p.size()) ? int(p.size()) : 0;
      },
      [weak] {
        if (auto self = weak.lock()) self->writer_->Kick();
      });
  // Segments go to the writer by reference: no copy on the stack's thread.
  netstack::RegisterHoldFn([weak](std::span<const uint8_t> p, void* ref) {
    auto self = weak.lock();
    if (!self) return netstack::Held::kDropped;
    auto put = self->writer_->HoldRef(p, ref);
    // Called for the counters; the stack's answer comes from the put result itself.
    self->counted(put, p.size());
    return tun::AsHeld(put);
  });

  auto mgr = opt_.newNetworkManager();
  auto cfg =
      mgr->SetNetwork((*dev)->GetInterface()->Name(), kTunIP, *pip, cfg_.BypassIPs, &cfg_.Rules, cfg_.DNS);
  if (!cfg) {
    // The manager is still local here, so Stop would not find it in network_: the network has to
    // be restored before leaving.
    mgr->RestoreNetwork();
    Stop();
    return cfg.error();
  }
  logStep("set-network");
  {
    std::unique_lock l(mu_);
    if (state_ != 0) {
      // Restoring can take time, so the lock is let go first. Stop has already run and could not
      // see this manager.
      l.unlock();
      mgr->RestoreNetwork();
      return errs::Error("socks5 service stopped");
    }
    // With the manager stored, Stop takes over restoring the network.
    network_ = std::move(mgr);
    dnsIP_ = cfg->DNSIP;
    handler_ = h;
  }
  h->SetDNSUpstream(cfg->UpstreamDNS);
  {
    std::lock_guard l(mu_);
    // If Stop came after the block above, it has taken the manager and the handler with it, so
    // nothing is left to undo here.
    if (state_ != 0) return errs::Error("socks5 service stopped");
    // Set after the network and handler are in place and before the threads start, since the
    // after-route probe and the sleep monitor give up at once in any state but 1.
    state_ = 1;
  }
  auto devp = *dev;
  // Counted in threads_: they all end once Stop has run, and the service
  // waits for them before it goes.
  threads_.Go([this, devp] { copyTunToStack(devp); });
  threads_.Go([this, devp] { writeStackToTun(devp); });
  threads_.Go([this] { probeProxyAfterRoute(); });
  threads_.Go([this] { monitorRuntime(); });
  threads_.Go([this] { startSleepRecoveryMonitor(); });
  elog::Infof("socks5 tun started trace=%s device=%s tunIP=%s mtu=%s dns=%s upstreamDNS=%s proxy=%s",
              traceID_, devp->GetInterface()->Name(), kTunIP, kMTU, cfg->DNSIP, cfg->UpstreamDNS,
              *pip + ":" + std::to_string(proxyPort_));
  logStep("started");
  return {};
}

// Reads packets from the device into the stack until the service stops or a read brings an error
// or nothing.
void Service::copyTunToStack(std::shared_ptr<tun::Device> dev) {
  pthread_setname_np(pthread_self(), "tun-read");
  auto stack = netstack::Stack::New();
  auto ice = dev->GetInterface();
  // Several reads in flight: what waits in the adapter comes in one call
  // and goes into the stack in one turn. Only the buffers used are replaced.
  std::array<netstack::InBuf, kReadBatch> bufs;
  std::array<std::span<uint8_t>, kReadBatch> spans;
  std::array<size_t, kReadBatch> lens{};
  for (;;) {
    if (GetState() == 2 || !ice) return;
    for (size_t i = 0; i < kReadBatch; i++) {
      // Buffers the stack took in the last round are empty and get replaced; the untouched ones
      // are used again.
      if (!bufs[i]) bufs[i] = netstack::InBuf(kReadBuf);
      if (!bufs[i]) return;
      spans[i] = std::span<uint8_t>(bufs[i].data(), kReadBuf);
    }
    auto n = ice->ReadBatch(spans, lens);
    if (!n || *n == 0) {
      // A read that ends during a stop is expected and not logged as an error.
      if (GetState() != 2)
        elog::Error("socks5 tun read end trace=" + traceID_ +
                    " err=" + (n ? std::string("EOF") : n.error().Text()));
      return;
    }
    // Counts IPv4 packets alone: at least a 20-byte header with version 4, as in a first byte of
    // 0x45. Others still go to the stack. This has to come before InputBatch, which takes the
    // buffers.
    for (size_t i = 0; i < *n; i++)
      if (lens[i] >= 20 && (bufs[i].data()[0] >> 4) == 4) upBytes_ += lens[i];
    stack->InputBatch(std::span<netstack::InBuf>(bufs.data(), *n), std::span<const size_t>(lens.data(), *n));
  }
}

void Service::writeStackToTun(std::shared_ptr<tun::Device> dev) {
  pthread_setname_np(pthread_self(), "tun-write");
  try {
    auto ice = dev->GetInterface();
    if (!ice) return;
    // The writer runs its loop on this thread with three callbacks: one writes a batch to the
    // device, one says when to end, one logs failed writes unless the service is stopping.
    writer_->Run([&ice](std::span<const std::span<const uint8_t>> batch,
                        const tun::AdapterWriter::ErrorFn& failed) { ice->WriteBatch(batch, failed); },
                 [this] { return GetState() == 2; },
                 [this](const errs::Error& e) {
                   if (GetState() != 2)
                     elog::Debug("socks5 tun write fail trace=" + traceID_ + " err=" + e.Text());
                 });
  } catch (...) {
    // An exception that left a thread's function would end the whole process, so it is passed to
    // the common handler instead.
    utils::PanicHandler();
  }
}

// Sleeps for d or until Stop sets stopping_. The flag is tested before waiting too, so a stop that
// came earlier is not missed.
void Service::WaitOrStop(Ms d, bool* stopped) {
  std::unique_lock l(stopMu_);
  *stopped = stopCv_.wait_for(l, d, [&] { return stopping_; });
}

// Tries the proxy again with the new routes in force. The outcome is just logged, and a failure
// does not stop the service.
void Service::probeProxyAfterRoute() {
  if (GetState() != 1) return;
  auto h = Handler();
  if (!h) return;
  auto start = Clock::now();
  auto e = h->ProbeProxy("after-route");
  if (!e)
    elog::Infof("socks5 proxy probe after-route background ok cost=%s", DurationText(Clock::now() - start));
  else if (GetState() == 1)
    elog::Warn("socks5 proxy probe after-route background fail cost=" + DurationText(Clock::now() - start) +
               " err=" + e.Text());
}

// Wakes every monitorEvery, feeds the byte totals to StallMonitor and cuts stalled relays when it
// says so.
void Service::monitorRuntime() {
  StallMonitor m;
  for (;;) {
    bool stopped;
    WaitOrStop(opt_.monitorEvery, &stopped);
    if (stopped || GetState() == 2) return;
    auto h = Handler();
    if (!h) continue;
    uint64_t up = upBytes_.load(), down = downBytes_.load();
    auto st = h->Stats();
    h->NoteTCPProgress();
    auto step = m.Tick(up, down, st.activeTCP);
    if (step.changed) lastTrafficNs_ = UnixNs();
    int state = GetState();
    // Puts the counters in the order that both log formats below expect, so a change here must be
    // made in both.
    auto stats = [&](const handlerStats& s) {
      return std::make_tuple(s.activeTCP, s.activeUDP, s.activeQUIC, s.tcpOpened, s.tcpClosed, s.udpOpened,
                             s.udpClosed, s.quicFlows, s.quicPackets, s.dnsQueries, s.dialQueue,
                             s.tcpDialErrors, s.udpDialErrors, s.proxyDialErrors);
    };
    auto [a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12, a13, a14] = stats(st);
    if (step.act != StallMonitor::Act::kNone) {
      elog::Warnf(
          "socks5 runtime suspected stall trace=%s reason=%s consecutive=%d state=%d up_delta=%d down_delta=%d "
          "active_tcp=%d active_udp=%d active_quic=%d tcp=%d/%d udp=%d/%d quic_flows=%d quic_packets=%d "
          "dns_queries=%d dial_queue=%d tcp_dial_err=%d udp_dial_err=%d proxy_dial_err=%d",
          traceID_, step.reason, step.consecutive, state, step.upDelta, step.downDelta, a1, a2, a3, a4, a5,
          a6, a7, a8, a9, a10, a11, a12, a13, a14);
    } else {
      elog::Debugf(
          "socks5 runtime stats trace=%s state=%d up_delta=%d down_delta=%d active_tcp=%d active_udp=%d "
          "active_quic=%d tcp=%d/%d udp=%d/%d quic_flows=%d quic_packets=%d dns_queries=%d dial_queue=%d "
          "tcp_dial_err=%d udp_dial_err=%d proxy_dial_err=%d",
          traceID_, state, step.upDelta, step.downDelta, a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12,
          a13, a14);
    }
    if (step.act == StallMonitor::Act::kClose) {
      // Only relays that wait for an answer are cut: idle keep-alive
      // connections carry nothing either and stay.
      Ms quiet =
          step.reason == "no-traffic-active-tcp" ? Ms(opt_.monitorEvery * 6) : Ms(opt_.monitorEvery * 2);
      // The quiet time matches the ticks that led here, six for silence and two for uploads: a
      // monitorEvery of 5 s would give 30 s and 10 s.
      size_t closed = h->CloseStalledTCP(step.reason, quiet);
      auto after = h->Stats();
      // Restarts the idle clock, so that a UI connecting right after this does not set off a full
      // recovery as well.
      lastTrafficNs_ = UnixNs();
      elog::Warnf(
          "socks5 runtime stall recovery trace=%s reason=%s closed_tcp=%d active_tcp_before=%d active_tcp_after=%d",
          traceID_, step.reason, closed, st.activeTCP, after.activeTCP);
    }
  }
}

// Checks the boot clock every sleepTick for a gap that means the system slept. The first one found
// schedules the process to exit, and this thread ends.
void Service::startSleepRecoveryMonitor() {
  utils::SleepDetector det(opt_.bootClock);
  for (;;) {
    bool stopped;
    WaitOrStop(opt_.sleepTick, &stopped);
    if (stopped || GetState() != 1) return;
    if (det.Detect(std::chrono::duration_cast<std::chrono::nanoseconds>(opt_.sleepGap))) {
      elog::Info("socks5 windows sleep detected, exiting brimocore for clean daemon restart");
      // The cleanup runs later and must not keep the service alive until then.
      std::weak_ptr<Service> weak = weak_from_this();
      opt_.selfExit(500ms, [weak] {
        if (auto s = weak.lock()) s->Stop();
      });
      return;
    }
  }
}

// Called when the UI connects. A service that is not running counts as success, and a skipped
// recovery does too; an error means a missing handler or a failed recovery.
errs::Error Service::RecoverNetworkOnUIConnected() {
  std::shared_ptr<handler> h;
  {
    std::lock_guard l(mu_);
    if (state_ != 1) return {};
    h = handler_;
  }
  if (!h) return errs::Error("socks5 handler is unavailable");
  auto st = h->Stats();
  int64_t last = lastTrafficNs_.load(), now = UnixNs();
  // This text is for the log; the decision uses the raw times.
  std::string idle = last > 0 ? DurationText(std::chrono::nanoseconds(now - last)) : "0s";
  auto c = ChooseRecoverOnUIConnected(last, now, st.activeTCP, opt_.recoverIdle);
  if (c.trigger) {
    elog::Infof("socks5 recover on UI connected triggered trace=%s idle=%s active_tcp=%d", traceID_, idle,
                st.activeTCP);
    return recoverNetworkAfterSleep();
  }
  elog::Infof("socks5 recover on UI connected skipped trace=%s reason=%s idle=%s active_tcp=%d", traceID_,
              c.skip, idle, st.activeTCP);
  return {};
}

// Puts the network settings in place again for the current physical interface. It copies what it
// needs under mu_, does the slow work without it, then stores the results under mu_.
errs::Error Service::recoverNetworkAfterSleep() {
  std::lock_guard rl(recoveryMu_);
  std::shared_ptr<tun::Device> dev;
  std::shared_ptr<handler> h;
  std::string pip;
  Config cfg;
  networkManager* current = nullptr;
  {
    std::lock_guard l(mu_);
    if (state_ != 1) return errs::Error("socks5 service stopped");
    dev = device_;
    h = handler_;
    pip = proxyIP_;
    cfg = cfg_;
    current = network_.get();
  }
  if (!dev || !dev->GetInterface()) return errs::Error("socks5 tun device is unavailable");
  std::string name = dev->GetInterface()->Name();
  auto local = opt_.defaultInterfaceIP();
  auto [ifname, ifidx] = InterfaceForIP(local);
  if (local)
    elog::Infof("socks5 %s recovered physical local ip=%s iface=%s ifindex=%d", "windows", IPv4Text(*local),
                ifname, ifidx);
  else
    elog::Warn(std::string("socks5 ") + "windows" +
               " recovered physical local ip unavailable, dialing proxy without local bind");
  // The handler learns the new interface before the routes change and before the probe below dials
  // the proxy.
  if (h) h->SetPhysicalInterface(local, ifidx);
  // recoveryMu_ keeps Stop (the only other user of network_) out meanwhile.
  if (current) current->RestoreNetwork();
  // The old settings are undone first, and a fresh manager then builds the new ones.
  auto mgr = opt_.newNetworkManager();
  auto nc = mgr->SetNetwork(name, kTunIP, pip, cfg.BypassIPs, &cfg.Rules, cfg.DNS);
  // On failure the service stays in state 1 with its previous manager stored, so a later call can
  // try again.
  if (!nc) {
    mgr->RestoreNetwork();
    return nc.error();
  }
  if (h) h->SetDNSUpstream(nc->UpstreamDNS);
  std::unique_lock l(mu_);
  if (state_ != 1) {
    l.unlock();
    mgr->RestoreNetwork();
    return errs::Error("socks5 service stopped");
  }
  network_ = std::move(mgr);
  dnsIP_ = nc->DNSIP;
  localIP_ = local;
  ifaceName_ = ifname;
  ifaceIdx_ = ifidx;
  // The probe and the closing of relays can be slow, and GetState and the other readers need mu_
  // meanwhile.
  l.unlock();
  if (h) {
    // A failed probe is logged but does not fail the recovery, as the new routes are already in
    // place.
    if (auto e = h->ProbeProxy("windows-sleep-recover"))
      elog::Warn(std::string("socks5 proxy probe after ") + "windows" + " sleep recover fail: " + e.Text());
    // Relays opened before the recovery are cut, so that applications connect again over the
    // current interface.
    size_t closed = h->CloseActiveTCP("windows-sleep-recover");
    if (closed > 0)
      elog::Warnf("socks5 %s sleep recovery closed stale tcp trace=%s closed_tcp=%d active_tcp_after=%d",
                  "windows", traceID_, closed, h->Stats().activeTCP);
  }
  lastTrafficNs_ = UnixNs();
  return {};
}

// Runs one closing step for at most closeStepLimit and logs a timeout or an error; neither is
// passed on, so the rest of Stop goes ahead.
void Service::runCloseStepWithTimeout(const std::string& name, std::function<errs::Error()> op) {
  auto r = utils::RunWithDeadline(std::move(op), opt_.closeStepLimit);
  if (!r) {
    elog::Warn(name + " timeout after " + DurationText(opt_.closeStepLimit));
    return;
  }
  if (*r) elog::Warn(name + " fail: " + r->Text());
}

// Takes everything down once; later calls return at the state check. recoveryMu_ is locked before
// mu_, the same order as in recoverNetworkAfterSleep, and swapping them in one place could
// deadlock.
void Service::Stop() {
  std::lock_guard rl(recoveryMu_);
  std::shared_ptr<tun::Device> dev;
  std::unique_ptr<networkManager> net;
  std::shared_ptr<handler> h;
  bool stack;
  {
    std::lock_guard l(mu_);
    if (state_ == 2) return;
    state_ = 2;
    // The parts are moved out under the lock and closed outside it, so other threads see them gone
    // at once and are not held up by the closing.
    dev = std::move(device_);
    net = std::move(network_);
    stack = haveStack_;
    haveStack_ = false;
    h = std::move(handler_);
  }
  // Closed before the stack, so that what the stack still puts out while closing is dropped and
  // not queued.
  writer_->Close();
  {
    std::lock_guard l(stopMu_);
    stopping_ = true;
    // Wakes the monitor threads from WaitOrStop, which could otherwise sleep out their interval.
    stopCv_.notify_all();
  }
  // The output callback stays registered; it drops packets from now on.
  netstack::RegisterTcpHandler(nullptr);
  netstack::RegisterUdpHandler(nullptr);
  // The stack and the device are closed side by side, so their limits overlap and a slow one does
  // not delay the start of the other.
  std::vector<std::thread> steps;
  if (stack)
    steps.emplace_back([this] {
      runCloseStepWithTimeout("socks5 lwip stack close", [] {
        netstack::Stack::New()->CloseAll();
        return errs::Error();
      });
    });
  if (dev)
    steps.emplace_back(
        [this, dev] { runCloseStepWithTimeout("socks5 tun device close", [dev] { return dev->Close(); }); });
  // The UDP relays' readers wait for their far ends; closed here, they end
  // with the flows the stack ends.
  if (h) h->CloseAllUDP();
  for (auto& t : steps) t.join();
  // Gives up this reference before the network is restored; a thread that still holds its own
  // keeps the handler alive until it ends.
  h.reset();
  // The stack's handler threads use the physical interface: they end before
  // the network goes back (or are left, counted, to end on their own).
  if (stack && !netstack::Stack::New()->WaitSmallThreads(opt_.closeStepLimit))
    elog::Warn("socks5 lwip handler threads still running after " + DurationText(opt_.closeStepLimit) + ": " +
               std::to_string(netstack::Stack::New()->SmallThreads()));
  // Comes last, so that the closing steps above still work with the tunnel's routes. It is skipped
  // if the start never got as far as storing a manager.
  if (net) net->RestoreNetwork();
}

// The options are copied into the returned function, so it can be called many times and each
// service gets a copy of its own.
interfaces::Socks5Factory NewSocks5Factory(ServiceOptions options) {
  return [options](
             const interfaces::Socks5Params& p) -> errs::Result<std::shared_ptr<interfaces::Socks5Service>> {
    auto s = Service::NewService(p.endpoint, p.user, p.password, p.rules, p.proxyAll, p.dns, p.bypass,
                                 p.traceId, options);
    if (!s) return s.error();
    return std::static_pointer_cast<interfaces::Socks5Service>(*s);
  };
}

}  // namespace socks5tun
