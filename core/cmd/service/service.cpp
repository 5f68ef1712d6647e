/*
 * Runs a tunnel session between the adapter's pump and the server's transport. Start connects and
 * registers handlers before the reader runs; adapter packets then pass handleTunPacket to the
 * transport's Send, and incoming ones pass handlerIPDataResponse to the pump. A lost or silent
 * link is closed with notify, which comes back as a command-5 packet and runs reconnect on the
 * same transport object. mutex_ guards conn_, tunio_ and the changes of state_; calls on them
 * mostly go through snapshots taken under it. Stop is final: the other writers of state_ check for
 * it under mutex_ first.
 */
#include "cmd/service/service.h"

#include <algorithm>
#include <future>
#include <random>
#include <sstream>
#include <thread>

#include "cmd/service/handshake.h"
#include "cmd/service/http3_conn.h"
#include "cmd/service/websocket_conn.h"
#include "cmd/packetpath/tunio.h"
#include "pkg/P/P.h"
#include "pkg/elog/elog.h"
#include "base/ipaddr.h"
#include "base/settings.h"
#include "pkg/lifecycle/run_with_deadline.h"
#include "pkg/geoip/geoip.h"
#include "pkg/hostnet/iphelper_ops.h"
#include "pkg/lifecycle/panic_handler.h"
#include "pkg/resolver/resolver.h"
#include "pkg/lifecycle/self_exit.h"

namespace service {

using anyvalue::AnyValue;
using namespace std::chrono_literals;

namespace {

// True on a thread running an allocation report. Stop reads it there to skip waiting for
// eventTasks_, which would be waiting for itself.
thread_local bool tInEventTask = false;

// Header plus the cipher's worst-case growth (nonce, tag, frame fields):
// anything larger cannot be described by the 16-bit length.
constexpr const char* kNoKeyText = "no session key: the sig cannot be used";

// With a 16-byte header this leaves 65535 - 16 - 256 = 65263 bytes for one IP packet.
constexpr size_t kMaxIPPacket = 65535 - packet::PACKET_HEADER_LEN - 256;

// The allocated address goes onto the adapter, with catch-all routes through
// it: it must be one unicast host address, and never the PC's own address or
// its gateway, which the LAN traffic needs. Both are read from the host as
// the pump reads its LAN address. Empty when the address may be used.
std::string AllocAddressFault(const std::string& ip) {
  // The round trip through String refuses a spelling that parses but prints differently, so the
  // plain text comparisons below are exact.
  auto a = ipaddr::IpAddr::Parse(ip);
  if (!a || !a->Is4() || a->String() != ip) return "not a dotted IPv4 address";
  uint8_t first = a->b[0];
  // Refuses 0.x, loopback 127.x, and 224 and up, which covers multicast, reserved and broadcast; a
  // first byte of 10 passes.
  if (first == 0 || first == 127 || first >= 224) return "not a unicast address";
  // When the PC's own address cannot be read this check is skipped, not failed; the same holds for
  // the gateway below.
  if (auto own = tun::GetLocalPrivateIP(); own && tun::IPText(*own) == ip) return "the PC's own address";
  // The probe is host:port and the route lookup wants the host alone, so the text from the last
  // colon on is cut; without a colon the whole text is used.
  std::string probe = settings::Get(settings::kLanProbeAddr, "203.0.113.1:80");
  if (auto r = utils::WindowsIPv4BestRoute(probe.substr(0, probe.rfind(':'))); r.ok() && r->nextHop == ip)
    return "the PC's gateway";
  return "";
}

int64_t UnixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The search resumes after the inserted text, so a replacement that contains the searched text
// cannot loop forever. An empty search text would match everywhere and is returned early.
std::string ReplaceAll(std::string s, const std::string& from, const std::string& to) {
  if (from.empty()) return s;
  for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size()))
    s.replace(p, from.size(), to);
  return s;
}

// Seconds with a fraction where needed: 5000 ms gives "5s", 1500 ms gives "1.5s".
std::string DurationText(std::chrono::nanoseconds d) {
  std::ostringstream o;
  o << std::chrono::duration<double>(d).count() << "s";
  return o.str();
}

}  // namespace

void runStopStepWithTimeout(const std::string& name, std::function<errs::Error()> step,
                            std::chrono::milliseconds limit) {
  // An empty result means the limit passed while step still runs, so step must own whatever it
  // touches; Stop's steps capture shared pointers by value for this.
  auto r = utils::RunWithDeadline(std::move(step), limit);
  if (!r) {
    elog::Warn(name, " timeout after 5s");
    return;
  }
  if (*r) elog::Warn(name, " fail: ", *r);
}

std::shared_ptr<Service> Service::NewService(std::shared_ptr<encry::Gob> gob, bool over, std::string dns) {
  return NewService(std::move(gob), over, std::move(dns), Options{});
}

std::shared_ptr<Service> Service::NewService(std::shared_ptr<encry::Gob> gob, bool over, std::string dns,
                                             Options opt) {
  // The constructor is private, so make_shared cannot reach it. The object must live in a
  // shared_ptr, since the handlers are built from weak_from_this.
  return std::shared_ptr<Service>(new Service(std::move(gob), over, std::move(dns), std::move(opt)));
}

Service::Service(std::shared_ptr<encry::Gob> gob, bool over, std::string dns, Options opt)
    : gob_(std::move(gob)), over_(over), dns_(std::move(dns)), opt_(std::move(opt)) {
  // Only the options left empty get the production default, so a test can replace one and keep the
  // rest.
  if (!opt_.newConn)
    opt_.newConn = [](bool h3, std::shared_ptr<encry::Gob> g) -> std::shared_ptr<ServeConn> {
      if (h3) return Http3Conn::NewHttp3Conn(std::move(g));
      return WebSocketConn::NewWebSocketConn(std::move(g));
    };
  if (!opt_.remoteIP) opt_.remoteIP = [](std::string_view ep) { return utils::GetRemoteIPByEndpoint(ep); };
  if (!opt_.lookup)
    opt_.lookup = [](const std::string& h) { return utils::fixedResolver().LookupIPv4(h, 3s); };
  if (!opt_.reachable) opt_.reachable = [] { return utils::IsNetworkReachable(); };
  if (!opt_.nowNanos) opt_.nowNanos = UnixNanos;
  if (!opt_.bootClock) opt_.bootClock = utils::BootTimeNow;
  if (!opt_.selfExit) opt_.selfExit = utils::ScheduleSelfExitWithCleanup;
  if (opt_.geoipPath.empty()) opt_.geoipPath = settings::ProgramDir() + "/brimo.mmdb";
  if (!opt_.wait)
    opt_.wait = [this](std::chrono::milliseconds d) {
      // Waits on the stop signal instead of sleeping, so a back-off of 30 s in reconnect ends as
      // soon as Stop fires.
      std::unique_lock lk(stopMu_);
      stopCv_.wait_for(lk, d, [&] { return stopFired_; });
    };
}

Service::~Service() {
  // A session dropped without Stop still ends its heartbeat before it goes.
  {
    // Set under stopMu_ so that a waiter between testing the flag and falling asleep cannot miss
    // the wake-up.
    std::lock_guard lk(stopMu_);
    stopFired_ = true;
  }
  stopCv_.notify_all();
  loops_.Wait();
}

void Service::SetEventHandler(EventHandler h) {
  std::lock_guard lk(handlerMu_);
  handler_ = std::move(h);
}

// The handler is copied under the lock and called outside it, synchronously on the caller's
// thread, so it may call back into the session, even SetEventHandler, without deadlock.
void Service::raise(int code, std::optional<AnyValue> data) {
  EventHandler h;
  {
    std::lock_guard lk(handlerMu_);
    h = handler_;
  }
  if (h) h(code, this, std::move(data));
}

// Only reports: a caller that wants the session to end must call Stop itself, after this, so that
// the error precedes the stopped event.
void Service::raiseError(const std::string& text, const std::string& type) {
  AnyValue d = AnyValue::New();
  d.Set("error", text).Set("type", type);
  raise(kEventError, d);
}

bool Service::stopped() { return state_.load() == kStateStopped; }

// The returned reference keeps the transport alive while the caller uses it without mutex_. It is
// null before Start has connected and after Stop.
std::shared_ptr<ServeConn> Service::connSnapshot() {
  std::lock_guard lk(mutex_);
  return conn_;
}

std::shared_ptr<tun::TunIO> Service::tunioSnapshot() {
  std::lock_guard lk(mutex_);
  return tunio_;
}

std::shared_ptr<tun::TunIO> Service::TunIOForTest() { return tunioSnapshot(); }

std::string Service::AllocIP() {
  std::lock_guard lk(strMu_);
  return allocip_;
}

std::string Service::Endpoint() {
  std::lock_guard lk(strMu_);
  return endpoint_;
}

int Service::GetState() { return state_.load(); }

std::pair<uint64_t, uint64_t> Service::GetUpDownBytes() {
  // Stop takes the connection away, so the totals read 0, 0 afterwards.
  auto c = connSnapshot();
  return c ? c->GetUpDownBytes() : std::pair<uint64_t, uint64_t>{0, 0};
}

std::string Service::GetRemoteIP() {
  std::lock_guard lk(strMu_);
  return remoteip_;
}

// A key the transports can encrypt with: agreed by the handler (ForPub), or
// set by the transport from a custom node's sig at its handshake.
bool Service::haveKey(const std::string& user, const std::string& sig) {
  // A user with a sig passes before any key exists, because the handshake is expected to set it;
  // Start checks for the key again after Connect.
  if (!user.empty() && !sig.empty()) return true;
  auto k = gob_->GetsharedKey();
  return k && !k->empty();
}

// Resolves the endpoint, connects, publishes the connection and starts the heartbeat, in that
// order. startMu_ is held throughout, so a second Start waits, then fails on the state check if
// the first succeeded.
errs::Error Service::Start(const std::string& endpoint, const std::string& user, const std::string& pwd,
                           const std::string& sig, const std::string& token, const std::string& deviceId,
                           const std::string& versionNum) {
  std::lock_guard sl(startMu_);
  // Before the session runs nobody calls Stop for a failure, so the error and the stopped event
  // are both raised here. The state is left as it was.
  auto fail = [&](const std::string& text, const std::string& type, errs::Error e) {
    raiseError(text, type);
    raise(kEventStopped);
    return e;
  };
  if (state_.load() != kStateNew)
    return fail("client stoped or not init", "unknown", errs::Error("client stoped or not init"));
  // Kept because reconnect repeats the handshake with the same credentials.
  user_ = user, token_ = token, sig_ = sig, pwd_ = pwd, deviceId_ = deviceId, versionNum_ = versionNum;
  sni_ = settings::Get(settings::kTunnelTlsServerName, settings::kDefaultTunnelTlsServerName);

  auto host = utils::GetHostByEndpoint(endpoint);
  if (!host.ok()) return fail("get host fail," + host.error().Text(), "unknown", host.error());
  host_ = *host;
  auto rip = opt_.remoteIP(endpoint);
  if (!rip.ok()) return fail("get remote ip fail," + rip.error().Text(), "unknown", rip.error());
  {
    std::lock_guard lk(strMu_);
    remoteip_ = *rip;
  }

  std::string ep = endpoint;
  bool h3 = false;
  if (ep.starts_with("wss://")) {
  } else if (ep.starts_with("h3s://")) {
    ep = ReplaceAll(ep, "h3s://", "https://");
    h3 = true;
  } else {
    return fail("invalid protocol", "unknown", errs::Error("invalid protocol"));
  }
  // Without a session key the transports would carry user packets in clear.
  if (!haveKey(user, sig)) {
    elog::Error("no session key for the tunnel, refusing to connect");
    return fail(kNoKeyText, "unknown", errs::Error(kNoKeyText));
  }
  auto conn = opt_.newConn(h3, gob_);
  {
    std::lock_guard lk(strMu_);
    // The host name is swapped for the resolved address. The first Connect below still gets the
    // name; reconnect dials this text, so it stays on the same node, and the Host header carries
    // the name in both cases.
    endpoint_ = ReplaceAll(ep, host_, *rip);
  }
  HeaderSet hdr{{"Host", host_}};
  // Runs without mutex_, so Stop can act during a slow handshake; the stopped check further down
  // catches that case.
  errs::Error err = conn->Connect(ep, user, pwd, sig, token, deviceId, versionNum, hdr);
  if (err) {
    elog::Error("Connect,", err);
    // Login and clock failures get a type of their own, since retrying cannot cure them; reconnect
    // treats the same two as final.
    if (err.Is(kLoginVerifyFail)) {
      elog::Error("user or password invalid");
      return fail("user or password invalid", "login", err);
    }
    if (err.Is(kSystemClockIncorrect)) {
      elog::Error("system clock incorrect");
      return fail("system clock incorrect", "clock", err);
    }
    elog::Error("connet fail,", err);
    return fail("connet fail," + err.Text(), "network", err);
  }
  if (auto k = gob_->GetsharedKey(); !k || k->empty()) {
    conn->Close(false);
    elog::Error("no session key after the handshake, refusing to send in clear");
    return fail(kNoKeyText, "unknown", errs::Error(kNoKeyText));
  }
  {
    // Publishing under the lock Stop uses leaves no gap: either Stop came first and is seen here,
    // or it comes later and finds conn_ to close.
    std::lock_guard lk(mutex_);
    if (stopped()) {
      // Stopped during the handshake: Stop has reported already.
      conn->Close(false);
      return errs::Error("client stoped or not init");
    }
    conn_ = conn;
    state_ = kStateRunning;
  }
  // The handler has returned before the reader starts, so no allocation report can come ahead of
  // the started event.
  raise(kEventStarted);
  // Must precede StartProcess, or early packets would find no handler.
  registerHandlers(conn);
  conn->StartProcess();
  AskAllocIPAddress();
  // Must be set before the loop runs: from its initial 0 the first tick would see a timeout and
  // close the new link.
  lasttimeHeartbeat_ = opt_.nowNanos();
  // Reaches the session by `this`: it ends at Stop, and the destructor waits for it.
  loops_.Go([this] { heartbeatLoop(); });
  return {};
}

// Weak references, because the session owns the transport and strong ones would form a cycle.
// Called once per session; reconnect reuses the transport object and does not register again.
void Service::registerHandlers(const std::shared_ptr<ServeConn>& c) {
  std::weak_ptr<Service> weak = weak_from_this();
  c->SetHandler(packet::kCmdAllocAddress, [weak](packet::Packet p, ServeConn&) {
    if (auto s = weak.lock()) s->handlerAllocAdressRespose(p);
  });
  c->SetHandler(packet::kCmdDataDown, [weak](packet::Packet p, ServeConn&) {
    if (auto s = weak.lock()) s->handlerIPDataResponse(std::move(p));
  });
  c->SetHandler(packet::kCmdConnClosed, [weak](packet::Packet, ServeConn&) {
    if (auto s = weak.lock()) s->reconnect();
  });
  c->SetHandler(packet::kCmdHeartbeat, [weak](packet::Packet, ServeConn&) {
    if (auto s = weak.lock()) s->lasttimeHeartbeat_ = s->opt_.nowNanos();
  });
}

// Replaces the pump: the old one is taken out under the lock and closed outside it, then the new
// one is wired fully before it is published and started. Reconnect drops the pump, so each
// reconnect needs a new call.
void Service::AttachTunDevice(std::shared_ptr<tun::Device> device, const std::vector<std::string>& hostRules,
                              const std::vector<std::string>& blockUrls) {
  std::shared_ptr<tun::TunIO> old;
  {
    std::lock_guard lk(mutex_);
    device_ = device;
    old = std::move(tunio_);
    tunio_.reset();
  }
  if (old) old->Close();
  auto attr = ip::NewIpaatr();
  if (auto e = attr->InitGeoIP(opt_.geoipPath)) {
    std::fprintf(stderr, "client.InitGeoIP error: %s\n", e.Text().c_str());
    // Not fatal: the pump is attached with a null geo lookup instead.
    attr.reset();
  }
  auto t = tun::TunIO::NewTunIO(opt_.queueSize, hostRules, blockUrls);
  std::weak_ptr<Service> weak = weak_from_this();
  // Weak for the same reason as the transport's handlers: the session owns the pump.
  t->SetPacketHandler([weak](std::optional<tun::Packet> p) {
    if (auto s = weak.lock()) s->handleTunPacket(std::move(p));
  });
  t->SetCloseConnect([weak](bool notify) {
    if (auto s = weak.lock()) s->CloseConnect(notify);
  });
  t->AttachDevice(device, attr, over_);
  {
    std::lock_guard lk(mutex_);
    if (stopped()) {
      // Stopped while the pump was made: it must not outlive the session.
      t->Close();
      return;
    }
    tunio_ = t;
  }
  // Started only after tunio_ is set, because handleTunPacket needs it to answer DNS queries.
  t->StartProcess();
}

void Service::CloseConnect(bool notify) {
  if (notify) P::Info("tun local ip changed, close remote conn to reconnect");
  // With notify the transport delivers a command-5 packet afterwards, and its handler runs
  // reconnect; without it the connection just ends.
  if (auto c = connSnapshot()) c->Close(notify);
}

// Takes each packet read from the adapter; no value means the device failed, which ends the
// session. A DNS query the pump's DNS handler can answer goes straight back to the adapter and
// never enters the tunnel; one without an answer is sent on like other traffic.
void Service::handleTunPacket(std::optional<std::vector<uint8_t>> p) {
  if (!p) {
    raiseError("tun device close exception", "io");
    Stop();
    return;
  }
  if (auto t = tunioSnapshot(); t && tun::TunIO::IsDNSQuery(*p)) {
    if (auto dh = t->DH()) {
      if (auto answer = dh->Handle(*p)) {
        t->Enqueue(std::move(*answer));
        return;
      }
    }
  }
  // The high four bits of the first byte are the IP version: 0x45 gives 4 and passes, 0x60 gives 6
  // and is dropped.
  if (p->empty() || ((*p)[0] >> 4) != 4) return;
  sendIPPacketToRemoteConn(*p);
}

void Service::sendIPPacketToRemoteConn(std::span<const uint8_t> ip) {
  auto c = connSnapshot();
  if (!c) {
    elog::Error("remote ws conn haven't set");
    return;
  }
  if (ip.size() > kMaxIPPacket) {
    uint64_t n = ++oversize_;
    // Logs drop 1, then 100, 200 and so on, so a flood of large packets does not flood the log.
    if (n == 1 || n % 100 == 0) elog::Warn("tunnel packet too large, dropped=", n, " size=", ip.size());
    return;
  }
  c->Send(packet::WrapIPPacket(ip, over_, dns_));
}

void Service::AskAllocIPAddress() {
  if (auto c = connSnapshot()) c->Send(packet::NewRequest(packet::kCmdAllocAddress, over_, dns_));
}

void Service::SendHeartBeat() {
  if (auto c = connSnapshot()) c->Send(packet::NewRequest(packet::kCmdHeartbeat, over_, dns_));
}

// Handles the server's JSON answer to AskAllocIPAddress, on the transport's reader. An unreadable
// answer, a missing ip or a refused address ends the session; otherwise the whole answer goes to
// the event handler.
void Service::handlerAllocAdressRespose(const packet::Packet& p) {
  auto payload = packet::Payload(p);
  AnyValue av;
  if (auto e =
          av.UnmarshalJSON(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()))) {
    elog::Error("alloc address av decode fail,", e);
    // The client would otherwise see only "stoped".
    raiseError("alloc ip fail", "alloc");
    Stop();
    return;
  }
  std::string ip = av.Get("ip").AsStr();
  std::string fault = ip.empty() ? "" : AllocAddressFault(ip);
  if (!fault.empty()) elog::Error("alloc ip refused " + utils::QuoteText(ip) + ": " + fault);
  if (ip.empty() || !fault.empty()) {
    elog::Error("alloc ip fail,stop client");
    raiseError("alloc ip fail", "alloc");
    Stop();
    return;
  }
  {
    std::lock_guard lk(strMu_);
    allocip_ = ip;
  }
  // On a task of its own: the handler's network set-up must not hold up
  // the reader. Stop waits for these tasks, so none reports after it.
  // The task holds the session: its handler may drop the last other
  // reference, so the count it is in is kept by the task too.
  std::lock_guard lk(stopMu_);
  // Stop sets the flag under this same lock before it waits, so no report can be added once that
  // wait has begun.
  if (stopFired_) return;
  utils::WaitGroup::Go(eventTasks_, [self = shared_from_this(), av] {
    tInEventTask = true;
    // Checked again because Stop may have run between queueing and this point.
    if (!self->stopped()) self->raise(kEventAllocated, av);
  });
}

void Service::handlerIPDataResponse(packet::Packet p) {
  if (p.size() < packet::PACKET_HEADER_LEN) return;
  auto t = tunioSnapshot();
  // No pump is attached during a reconnect or before the first AttachTunDevice; packets arriving
  // then are dropped.
  if (!t) return;
  // Copied into one of the writer's own buffers: the decrypted packet is
  // freed here, on the thread that made it, not on the writer's.
  t->EnqueueCopy(std::span<const uint8_t>(p).subspan(packet::PACKET_HEADER_LEN));
}

// One thread serves two deadlines: timer sends heartbeats, ticker checks for a PC that slept and a
// silent server. It ends at stop or once a sleep has been detected.
void Service::heartbeatLoop() {
  using clock = std::chrono::steady_clock;
  std::mt19937 rng(std::random_device{}());
  auto interval = [&] {
    std::uniform_int_distribution<int64_t> d(0, opt_.heartbeatJitter.count());
    // By default 8000 ms plus 0 to 4000 ms, so 8 to 12 s, drawn anew for each heartbeat.
    return opt_.heartbeatBase + std::chrono::milliseconds(d(rng));
  };
  utils::SleepDetector sleep(opt_.bootClock);
  auto timer = clock::now() + interval();
  auto ticker = clock::now() + opt_.tick;
  for (;;) {
    {
      std::unique_lock lk(stopMu_);
      if (stopCv_.wait_until(lk, std::min(timer, ticker), [&] { return stopFired_; })) return;
    }
    if (stopped()) return;
    auto now = clock::now();
    if (now >= timer) {
      if (reconnecting_.load() == 0) SendHeartBeat();
      timer = now + interval();
    }
    if (now < ticker) continue;
    ticker = now + opt_.tick;
    if (reconnecting_.load() != 0) {
      // The sleep check is skipped during a reconnect, so the detector starts afresh; the skipped
      // time must not count as a sleep.
      sleep.Reset();
      continue;
    }
    if (sleep.Detect(opt_.sleepGap)) {
      elog::Info("sleep detected, reconnect");
      elog::Warn("windows sleep detected, exiting brimocore for clean daemon restart");
      // Weak, so the pending exit does not keep the session alive; if it still exists then, Stop
      // runs as the clean-up.
      std::weak_ptr<Service> weak = weak_from_this();
      opt_.selfExit(500ms, [weak] {
        if (auto s = weak.lock()) s->Stop();
      });
      return;
    }
    auto since = std::chrono::nanoseconds(opt_.nowNanos() - lasttimeHeartbeat_.load());
    // With the default 30 s limit and heartbeats 8 to 12 s apart, at least two go unanswered
    // first. The check runs on the 3 s tick, so the close can come up to about 3 s late.
    if (since > opt_.heartbeatLimit) {
      elog::Info("heartbeat timeout, reconnect (since_last_HB=", DurationText(since),
                 " reconnecting=", reconnecting_.load(), " state=", state_.load(), ")");
      if (auto c = connSnapshot()) c->Close(true);
      // Renewed so that the next tick does not close the link again before reconnect has taken
      // over.
      lasttimeHeartbeat_ = opt_.nowNanos();
    }
  }
}

// Runs on the close notice and retries without a limit on attempts until it succeeds, the session
// stops or an error is final. It keeps the transport object but drops the pump, which the event
// handler must supply again.
void Service::reconnect() {
  uint32_t expected = 0;
  // Only the caller that turns 0 into 1 goes on; a further close notice during a reconnect returns
  // here. Done puts the 0 back on every way out.
  if (!reconnecting_.compare_exchange_strong(expected, 1)) return;
  struct Done {
    std::atomic<uint32_t>& r;
    ~Done() { r = 0; }
  } done{reconnecting_};

  std::shared_ptr<tun::TunIO> t;
  {
    std::lock_guard lk(mutex_);
    if (stopped()) return;
    state_ = kStateReconnecting;
    // Taken out under the lock so that no thread gets the old pump from a snapshot, then closed
    // outside it.
    t = std::move(tunio_);
    tunio_.reset();
  }
  if (t) t->Close();
  raise(kEventReconnecting);

  auto endStopped = [&] {
    elog::Error("reconnet failed,stop client");
    raiseError("reconnet failed:stopped", "network");
    // Returns at once when Stop has already run, so the stopped event is not raised twice.
    Stop();
  };
  for (int n = 1;; ++n) {
    opt_.wait(1s);
    if (stopped()) return endStopped();
    while (!stopped() && !opt_.reachable()) opt_.wait(5s);
    if (stopped()) return endStopped();

    std::string rip = GetRemoteIP();
    // An endpoint given as a plain address has nothing to look up again.
    if (host_ != rip) {
      auto ips = opt_.lookup(host_);
      // Gives up only on a successful lookup that no longer lists the address in use; a failed or
      // empty lookup proves nothing, and the known address is tried again.
      if (ips.ok() && !ips->empty() && std::find(ips->begin(), ips->end(), rip) == ips->end()) {
        std::string first;
        for (size_t i = 0; i < ips->size() && i < 5; ++i) first += (i ? " " : "") + (*ips)[i];
        elog::Info("domain ", host_, " cached ip ", rip, " no longer in resolved set [", first, "] (",
                   ips->size(), " total), abort reconnect");
        raiseError("node ip rotated, please reconnect", "network");
        Stop();
        return;
      }
    }
    if (n == 1 || n == 5 || n == 10 || n % 50 == 0) elog::Info("reconnecting, attempt ", n);
    raise(kEventReconnecting);
    opt_.wait(1s);
    {
      std::lock_guard lk(strMu_);
      allocip_.clear();
    }
    auto c = connSnapshot();
    if (!c || stopped()) return endStopped();
    errs::Error err =
        c->Connect(Endpoint(), user_, pwd_, sig_, token_, deviceId_, versionNum_, {{"Host", host_}});
    if (stopped()) {
      // Stop may have closed the transport before this handshake finished, so the connection just
      // made has to be closed here.
      if (!err) c->Close(false);
      return endStopped();
    }
    if (err.Is(kNetworkError)) {
      // Attempts 1 to 10 wait 5 s, 11 to 30 wait 10 s, later ones 30 s.
      auto back = n <= 10 ? 5s : n <= 30 ? 10s : 30s;
      if (n <= 3 || n % 50 == 0) elog::Error("network error, attempt ", n, ", retry in ", DurationText(back));
      opt_.wait(back);
      continue;
    }
    if (err.Is(kReconnectIPNotExist)) {
      elog::Info("ip address expired, request new");
      // No back-off is needed: the two 1 s waits at the top of the loop space the next attempt.
      continue;
    }
    if (err.Is(kLoginVerifyFail)) {
      elog::Error("reconnect abort: login verify failed, token may be expired");
      raiseError("user or password invalid", "login");
      Stop();
      return;
    }
    if (err.Is(kSystemClockIncorrect)) {
      elog::Error("reconnect abort: unable to synchronize client clock");
      raiseError("system clock incorrect", "clock");
      Stop();
      return;
    }
    if (err) {
      if (n <= 3 || n % 50 == 0) elog::Error("connect failed, attempt ", n, ", err=", err);
      opt_.wait(2s);
      continue;
    }
    elog::Info("reconnect ok");
    if (stopped()) {
      c->Close(false);
      return endStopped();
    }
    // Raised before the reader starts, so a handler that attaches a device during the event has
    // the new pump in place for the first packets.
    raise(kEventNeedDevice);
    if (auto nt = tunioSnapshot()) nt->Reset();
    AskAllocIPAddress();
    c->StartProcess();
    // The old stamp predates the loss; without a new one the heartbeat loop would time out the
    // fresh link as soon as it resumes checking.
    lasttimeHeartbeat_ = opt_.nowNanos();
    SendHeartBeat();
    bool ok;
    {
      // Test and change share one lock, so a Stop in between cannot be overwritten with the
      // running state.
      std::lock_guard lk(mutex_);
      ok = !stopped();
      if (ok) state_ = kStateRunning;
    }
    if (!ok) {
      c->Close(false);
      return endStopped();
    }
    raise(kEventReconnected);
    return;
  }
}

// Only the first call does the work; later ones return at the state check, possibly before the
// first has finished closing.
void Service::Stop() {
  std::shared_ptr<ServeConn> c;
  std::shared_ptr<tun::TunIO> t;
  {
    std::lock_guard lk(mutex_);
    if (stopped()) return;
    {
      // Lock order is mutex_, then stopMu_; code holding stopMu_ must not take mutex_.
      std::lock_guard sk(stopMu_);
      stopFired_ = true;
    }
    stopCv_.notify_all();
    c = std::move(conn_);
    conn_.reset();
    t = std::move(tunio_);
    tunio_.reset();
    state_ = kStateStopped;
  }
  auto lim = opt_.stepLimit;
  // Both closes run side by side, so a hang in each costs one limit, 5 s by default, not two.
  std::thread ca([c, lim] {
    runStopStepWithTimeout(
        "service conn close", [c]() -> errs::Error { return c ? c->Close(false) : errs::Error(); }, lim);
  });
  std::thread tb([t, lim] {
    runStopStepWithTimeout(
        "service tun close", [t]() -> errs::Error { return t ? t->Close() : errs::Error(); }, lim);
  });
  ca.join();
  tb.join();
  if (!tInEventTask) eventTasks_->Wait();
  // Raised last, after the closes and, outside an event task, after the pending allocation reports
  // have ended.
  raise(kEventStopped);
}

}  // namespace service
