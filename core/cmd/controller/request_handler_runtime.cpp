// The request handler's runtimes: start and stop of the own tunnel, the
// SOCKS5 mode and the external core, their supervision, the teardown
// gate and the own session's codes.
#include "cmd/controller/request_handler.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <tuple>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>
#include <utility>

#include "pkg/elog/elog.h"
#include "pkg/encry/gob.h"
#include "cmd/packetpath/tunio.h"
#include "pkg/hostutils/host_utils.h"
#include "pkg/hostnet/loopback_repair.h"
#include "pkg/resolver/resolver.h"
#include "pkg/lifecycle/panic_handler.h"
#include "base/strs.h"
#include "base/urls.h"

namespace controller {

using anyvalue::AnyValue;

namespace {

// A handler made without one of the runtimes (tests) refuses its endpoints.
template <class F, class... A>
auto makeRuntime(const F& factory, const A&... a) -> decltype(factory(a...)) {
  if (!factory) return errs::Error("no runtime for this endpoint");
  return factory(a...);
}

// Empty text gives no entries, while a trailing newline gives an empty last one: "a\nb\n" becomes
// "a", "b" and "".
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    out.push_back(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) return out;
    start = nl + 1;
  }
}

using strs::Lower;

std::string TrimSpace(std::string_view s) { return strs::Trim(s); }

std::string DurationText(std::chrono::steady_clock::duration d) {
  std::ostringstream o;
  o << std::chrono::duration<double>(d).count() << "s";
  return o.str();
}

}  // namespace

// ---- log texts ----

std::string newControllerTraceID(const std::string& prefix) {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  // The modulo keeps the part within the second and the format pads it to nine digits, so 14:05:09
  // plus 7 ms with prefix "socks" gives "socks-140509007000000".
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count() % 1000000000;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%02d%02d%02d%09lld", tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<long long>(ns));
  return prefix + "-" + buf;
}

std::string endpointSummaryForLog(const std::string& endpoint) {
  std::string s = TrimSpace(endpoint);
  auto parts = urls::Split(s);
  if (parts.fault != urls::Fault::kNone || parts.scheme.empty()) return "<invalid>";
  std::string scheme = Lower(parts.scheme);
  bool spaces = s.find_first_of(" \t\r\n") != std::string::npos;
  if (!urls::IsScheme(parts.scheme, true) || spaces) return scheme + "://<invalid>";
  std::string_view host = urls::SplitAuthority(parts.authority).hostport;
  return scheme + "://" + (host.empty() ? std::string("<payload>") : std::string(host));
}

bool isSocks5Endpoint(const std::string& endpoint) {
  std::string s = Lower(TrimSpace(endpoint));
  return s.starts_with("socks5://") || s.starts_with("socks5h://");
}

// start sends whatever neither this nor isSocks5Endpoint accepts to the own tunnel, so a text
// without "://" ends up there too.
bool isThirdPartyEndpoint(const std::string& endpoint) {
  size_t sep = endpoint.find("://");
  if (sep == std::string::npos) return false;
  std::string scheme = Lower(TrimSpace(endpoint.substr(0, sep)));
  return scheme == "vless" || scheme == "trojan" || scheme == "ss" || scheme == "shadowsocks" ||
         scheme == "vmess";
}

std::string socks5DNSFromRequest(const AnyValue& request) { return request.Get("dnsve").Get("ip").AsStr(); }

void runControllerStopStepWithTimeout(const std::string& name, std::function<errs::Error()> step,
                                      std::chrono::milliseconds limit) {
  service::runStopStepWithTimeout(name, std::move(step), limit);
}

void RequestHandler::SendError(const std::string& text, const std::string& type) {
  AnyValue d = AnyValue::New();
  d.Set("error", text);
  if (!type.empty()) d.Set("type", type);
  SendEvent("error", d);
}

// ---- teardown gate ----

void RequestHandler::closeGate() {
  // The gate is a flag rather than a held mutex because stopDetachedAsync closes it on one thread
  // and opens it on another. Waiting for the flag first lets one teardown run at a time.
  std::unique_lock lk(cleanupMu_);
  cleanupCv_.wait(lk, [&] { return !cleaning_; });
  cleaning_ = true;
}

void RequestHandler::openGate() {
  std::lock_guard lk(cleanupMu_);
  cleaning_ = false;
  // closeGate and waitCleanup wait on the same condition, and a waitCleanup caller wakes nobody
  // else when it leaves, so waking a single waiter could leave the others asleep.
  cleanupCv_.notify_all();
}

void RequestHandler::waitCleanup() {
  std::unique_lock lk(cleanupMu_);
  cleanupCv_.wait(lk, [&] { return !cleaning_; });
}

// Once the fields are empty, the pointer comparisons in the start threads and the session
// callbacks fail, so late reports of the old runtime are dropped. The caller now owns the parts
// and has to stop them after releasing mutex_.
RequestHandler::Detached RequestHandler::detachLocked() {
  Detached d{std::move(service_), std::move(socks_), std::move(third_), std::move(device_),
             std::move(networkmgr_)};
  service_.reset(), socks_.reset(), third_.reset(), device_.reset(), networkmgr_.reset();
  publishLocked();
  return d;
}

// Runs without mutex_, since sharingManager() takes it. The runtimes stop first, then the adapter
// closes, and after that the system's network settings are restored and sharing is told.
void RequestHandler::stopDetached(Detached d) {
  auto t0 = std::chrono::steady_clock::now();
  if (d.service) {
    elog::Info("stop brimo service");
    d.service->Stop();
  }
  if (d.socks) {
    elog::Info("stop socks5");
    d.socks->Stop();
  }
  if (d.third) {
    elog::Info("stop third-party proxy trace=", d.third->TraceID());
    d.third->Stop();
  }
  if (d.device) {
    // The step owns a reference of its own, so the device outlives this call if the close overruns
    // its limit and is abandoned.
    auto dev = d.device;
    runControllerStopStepWithTimeout(
        "controller tun device close", [dev] { return dev->Close(); }, deps_.stepLimit);
  }
  if (d.networkmgr) d.networkmgr->RestoreNetwork();
  if (auto m = sharingManager()) m->OnVPNStop();
  elog::Infof("vpn runtime stopped cost=%s", DurationText(std::chrono::steady_clock::now() - t0));
}

void RequestHandler::stopDetachedSync(Detached d) {
  if (d.empty()) return;
  closeGate();
  utils::RunGuarded([&] { stopDetached(std::move(d)); });
  // Has to be reached however the teardown ends: with the flag left set, the next start would wait
  // in waitCleanup for ever.
  openGate();
}

void RequestHandler::stopDetachedAsync(Detached d) {
  if (d.empty()) return;
  // Closed on the caller's thread, before the spawn. If the new thread did it, a start right after
  // stop could pass waitCleanup before the teardown had begun.
  closeGate();
  spawn([this, d = std::move(d)]() mutable {
    utils::RunGuarded([&] { stopDetached(std::move(d)); });
    openGate();
  });
}

// ---- start / stop ----

errs::Error RequestHandler::start(const AnyValue& data) {
  std::lock_guard tl(transitionMu_);
  // Must come before mutex_ is taken: the running teardown needs that lock in sharingManager(), so
  // waiting with it held would deadlock.
  waitCleanup();
  Detached old;
  {
    base::MutexLock lk(mutex_);
    // Whatever is attached goes, also a runtime left behind at status 0.
    if (service_ || socks_ || third_) old = detachLocked();
  }
  // No "stoped" for the old runtime: its reports are no longer current.
  stopDetachedSync(std::move(old));

  // Held to the end of start, so the spawned threads and session callbacks, which take this lock
  // to check that they are current, see the runtime, the request and the status fully set.
  base::MutexLock lk(mutex_);
  // The status is 1 while starting, 2 once the tunnel is up and 0 when stopped.
  SetStatus(1);
  request_ = data;
  device_.reset();
  networkmgr_.reset();
  std::string endpoint = data.Get("Endpoint").AsStr();
  bool proxyAll = data.Get("rules").Get("def").AsInt(0) == 9999;
  std::string dnsIP = socks5DNSFromRequest(data);

  if (isSocks5Endpoint(endpoint)) {
    service_.reset(), third_.reset();
    std::string trace = newControllerTraceID("socks");
    elog::Infof("controller start socks5 trace=%s endpoint=%s proxyAll=%t dns=%s", trace,
                endpointSummaryForLog(endpoint), proxyAll, dnsIP);
    interfaces::Socks5Params p{endpoint,
                               data.Get("User").AsStr(),
                               data.Get("Password").AsStr(),
                               data.Get("rules"),
                               proxyAll,
                               dnsIP,
                               {},
                               trace,
                               {}};
    auto made = makeRuntime(deps_.newSocks5, p);
    // A failure this early goes back to the caller as the return value and sends no event.
    // Failures on the spawned thread are reported as events instead.
    if (!made.ok()) {
      SetStatus(0);
      publishLocked();
      return made.error();
    }
    socks_ = *made;
    publishLocked();
    // The thread keeps its own reference. It holds the service alive after a detach and is later
    // compared with socks_ to tell whether this start is still the current one.
    auto s = socks_;
    spawn([this, s] { startSocks5(s); });
    return {};
  }
  if (isThirdPartyEndpoint(endpoint)) {
    service_.reset(), socks_.reset();
    auto made = makeRuntime(deps_.newThirdParty, endpoint);
    if (!made.ok()) {
      SetStatus(0);
      publishLocked();
      return made.error();
    }
    third_ = *made;
    publishLocked();
    elog::Infof("controller start third-party trace=%s endpoint=%s proxyAll=%t dns=%s", third_->TraceID(),
                endpointSummaryForLog(endpoint), proxyAll, dnsIP);
    auto t = third_;
    spawn([this, t, data, proxyAll] { startThirdParty(t, data, proxyAll); });
    return {};
  }

  socks_.reset(), third_.reset();
  std::string dns = dnsIP.empty() ? "8.8.8.8" : dnsIP;
  auto session = deps_.newSession(gob_, proxyAll, dns);
  // Set before the event handler and before Start, because OnClientEvent drops reports from a
  // session that is not service_. The adapter is not made here: it follows when the session
  // reports that it started or needs a device.
  service_ = session;
  networkmgr_ = deps_.newNetworkManager();
  publishLocked();
  session->SetEventHandler([this](int code, service::Session* from, std::optional<AnyValue> v) {
    OnClientEvent(code, from, std::move(v));
  });
  gob_->ForPub(data.Get("sig").AsStr());
  // Its reports come through OnClientEvent; start does not wait for it.
  spawn([session, data] {
    session->Start(data.Get("Endpoint").AsStr(), data.Get("User").AsStr(), data.Get("Password").AsStr(),
                   data.Get("sig").AsStr(), data.Get("token").AsStr(), data.Get("deviceId").AsStr(),
                   data.Get("versionNum").AsStr());
  });
  return {};
}

// The client hears "stoped" before the teardown has run, and also when nothing was running. The
// slow part goes to its own thread, and a following start waits for it at the gate.
errs::Error RequestHandler::stop() {
  std::lock_guard tl(transitionMu_);
  Detached d;
  {
    base::MutexLock lk(mutex_);
    d = detachLocked();
    SetStatus(0);
  }
  SendEvent("stoped", AnyValue());
  stopDetachedAsync(std::move(d));
  return {};
}

// Start runs without mutex_, so a stop or a new start can replace s meanwhile. Both outcomes
// therefore compare socks_ with s again, and a replaced service reports nothing, as the side that
// detached it has taken over. Also used by startThirdParty, which cleans up the external core when
// this returns false.
bool RequestHandler::startSocks5(std::shared_ptr<interfaces::Socks5Service> s) {
  if (auto e = s->Start()) {
    bool current;
    {
      base::MutexLock lk(mutex_);
      current = socks_ == s;
      if (current) {
        socks_.reset();
        publishLocked();
        SetStatus(0);
      }
    }
    if (current) {
      SendError(e.Text(), "network");
      SendEvent("stoped", AnyValue());
    }
    return false;
  }
  bool current;
  {
    base::MutexLock lk(mutex_);
    current = socks_ == s;
    if (current) SetStatus(2);
  }
  if (!current) {
    // The detaching side may have called Stop before Start had finished, so a service that came up
    // late is stopped here again.
    s->Stop();
    return false;
  }
  SendEvent("started", AnyValue());
  AnyValue d = AnyValue::New();
  // This mode makes up its own "allocated" event with a fixed address; the own tunnel passes on
  // what its session was given.
  d.Set("ip", "10.88.0.2").Set("dns", s->DNSIP()).Set("remoteIp", s->RemoteIP());
  SendEvent("allocated", d);
  return true;
}

// Two runtimes are stacked here: the external core t opens a local SOCKS5 endpoint, and a SOCKS5
// service is then started against that endpoint. From the moment t runs, each failing path must
// stop it before returning.
void RequestHandler::startThirdParty(std::shared_ptr<interfaces::ThirdPartyService> t, AnyValue data,
                                     bool proxyAll) {
  std::string trace = t->TraceID();
  elog::Infof("controller third-party phase=start trace=%s", trace);
  // Clears t when still current; false when it was replaced meanwhile.
  auto dropIfCurrent = [&] {
    base::MutexLock lk(mutex_);
    if (third_ != t) return false;
    third_.reset();
    publishLocked();
    SetStatus(0);
    return true;
  };
  if (auto e = t->Start()) {
    if (!dropIfCurrent()) return;
    SendError(e.Text(), "network");
    SendEvent("stoped", AnyValue());
    return;
  }
  elog::Infof("controller third-party phase=local-ready trace=%s remoteIP=%s", trace, t->RemoteIP());
  auto local = t->GetLocalSocks();
  interfaces::Socks5Params p{local.endpoint,
                             local.user,
                             local.password,
                             data.Get("rules"),
                             proxyAll,
                             socks5DNSFromRequest(data),
                             {t->RemoteIP()},
                             trace,
                             // The program runs in a process group of its
                             // own: a self-exit of the core must end it too.
                             [t] { t->Stop(); }};
  auto made = makeRuntime(deps_.newSocks5, p);
  if (!made.ok()) {
    t->Stop();
    if (!dropIfCurrent()) return;
    SendError(made.error().Text(), "network");
    SendEvent("stoped", AnyValue());
    return;
  }
  auto s = *made;
  {
    base::MutexLock lk(mutex_);
    // A stop may have detached t while it was starting. The check and the assignment of socks_
    // share one lock, so a later detach finds both parts and takes them together.
    if (third_ != t) {
      t->Stop();
      return;
    }
    socks_ = s;
    publishLocked();
  }
  if (startSocks5(s)) {
    elog::Infof("controller third-party phase=tun-ready trace=%s", trace);
    spawn([this, t, s] { monitorThirdParty(t, s); });
    return;
  }
  // When s was still current, startSocks5 has already sent the events, cleared socks_ and set the
  // status, so just the external core is left to stop and clear.
  t->Stop();
  base::MutexLock lk(mutex_);
  if (third_ == t) {
    third_.reset();
    publishLocked();
  }
}

void RequestHandler::monitorThirdParty(std::shared_ptr<interfaces::ThirdPartyService> t,
                                       std::shared_ptr<interfaces::Socks5Service> s) {
  auto report = t->Done();
  // Without a report, or after a requested stop, there is nothing unexpected to tell the client.
  if (!report || t->Stopped()) return;
  Detached d;
  {
    base::MutexLock lk(mutex_);
    // Check and detach happen under one lock, so this thread and a concurrent stop cannot both
    // take the same runtime down.
    if (third_ != t || socks_ != s) return;
    d = detachLocked();
  }
  elog::Error("third-party proxy exited unexpectedly trace=", t->TraceID(),
              ", stopping vpn runtime err=", *report);
  SetStatus(0);
  SendError("third-party proxy exited", "network");
  SendEvent("stoped", AnyValue());
  stopDetachedAsync(std::move(d));
}

bool RequestHandler::createAndAttachTunDevice(service::Session* s) {
  std::shared_ptr<service::Session> session;
  std::shared_ptr<tun::Device> device;
  std::vector<std::string> hosts, urls;
  {
    base::MutexLock lk(mutex_);
    if (service_.get() != s) return false;
    session = service_;
    // The old adapter is closed before a new one is made. mutex_ is held meanwhile, which is why
    // the close has a time limit.
    if (auto stale = std::move(device_)) {
      device_.reset();
      runControllerStopStepWithTimeout(
          "controller stale tun device close", [stale] { return stale->Close(); }, deps_.stepLimit);
    }
    auto dev = deps_.newTunDevice();
    if (!dev.ok()) {
      elog::Error("create device fail,", dev.error());
      spawn([session] { session->Stop(); });
      return false;
    }
    device_ = device = *dev;
    hosts = SplitLines(request_.Get("dnsve").Get("host").AsStr());
    urls = SplitLines(request_.Get("dnsve").Get("url").AsStr());
  }
  // Called with mutex_ released. The local references keep session and device alive if the runtime
  // is detached at this moment.
  session->AttachTunDevice(device, hosts, urls);
  return true;
}

// ---- session codes ----

void RequestHandler::OnClientEvent(int code, service::Session* from, std::optional<AnyValue> data) {
  {
    base::MutexLock lk(mutex_);
    // A first filter for reports of replaced sessions. The lock is released before the dispatch,
    // so the functions that touch the runtime compare the session again under their own lock.
    if (!from || service_.get() != from) return;
  }
  switch (code) {
    case service::kEventAllocated: onAllocated(from, data ? *data : AnyValue::New()); break;
    case service::kEventReconnecting: onReconnecting(from); break;
    case service::kEventStarted:
      elog::Info("client started");
      // "started" goes out only with a device attached. The status stays 1 until onAllocated.
      if (createAndAttachTunDevice(from)) SendEvent("started", AnyValue());
      break;
    case service::kEventStopped: onStopped(from); break;
    case service::kEventError: {
      AnyValue d = AnyValue::New();
      if (data) {
        d.Set("error", data->Get("error"));
        if (!data->Get("type").IsNull()) d.Set("type", data->Get("type"));
      }
      SendEvent("error", d);
      break;
    }
    case service::kEventReconnected: SendEvent("reconnected", AnyValue()); break;
    case service::kEventNeedDevice: createAndAttachTunDevice(from); break;
    default: elog::Error("invalid event=", code);
  }
}

void RequestHandler::onAllocated(service::Session* from, AnyValue alloc) {
  base::MutexLock lk(mutex_);
  // Needs the adapter, so an allocation that comes before the device was attached is ignored. The
  // lock is kept to the end so that device_ and networkmgr_ cannot be detached while the network
  // is being set.
  if (service_.get() != from || !device_ || !networkmgr_) return;
  SetStatus(2);
  // Collected from up to three sources, in order and without removing duplicates: one route from
  // the server plus LocalRouteRules of two lines gives three entries.
  std::vector<std::string> routes;
  if (request_.Get("UseRemoteRouteRules").AsBool(false))
    for (auto& r : alloc.Get("route").AsStrArr()) routes.push_back(r);
  if (auto local = request_.Get("LocalRouteRules").AsStr(); !local.empty())
    for (auto& r : SplitLines(local)) routes.push_back(r);
  if (auto domains = request_.Get("ProxyDomains").AsStr(); !domains.empty())
    for (auto& r : utils::GetRouteIpsFromDomain(SplitLines(domains))) routes.push_back(r);

  auto session = service_;
  // mutex_ is held here and onStopped needs it, so the session is stopped on another thread.
  auto stopSession = [this, session] { spawn([session] { session->Stop(); }); };
  std::string ip = alloc.Get("ip").AsStr();
  auto ice = device_->GetInterface();
  errs::Error e = ice ? ice->SetTunNetwork(ip + "/30") : errs::Error("no adapter");
  if (e) {
    elog::Error("set tun network fail,", e);
    SendError("set tun network fail," + e.Text(), "io");
    stopSession();
    return;
  }
  std::string remote = session->GetRemoteIP();
  alloc.Set("remoteIp", remote);
  // Not the field start reads: the session's DNS comes from dnsve.ip, this one from rules.dnsip.
  // Both fall back to 8.8.8.8.
  std::string dns = request_.Get("rules").Get("dnsip").AsStr();
  if (dns.empty()) dns = "8.8.8.8";
  if (auto se = networkmgr_->SetNetwork(ice->Name(), ip, remote, dns, routes, request_)) {
    elog::Error("set network fail,", se);
    SendError("set network fail," + se.Text(), "network");
    stopSession();
    return;
  }
  SendEvent("allocated", alloc);
  // Wanted sharing follows the tunnel; its commands stay off the handler lock.
  if (sharing_) {
    // Copied now, as the task runs later on the worker, when the adapter may be gone.
    std::string name = ice->Name();
    bool queued = sharingTask([this, name] {
      if (auto m = sharingManager())
        if (auto se = m->OnVPNReconnected(name)) elog::Error("restore sharing: " + se.Text());
    });
    if (!queued) elog::Error(std::string("restore sharing: ") + kSharingBusy);
  }
}

void RequestHandler::onReconnecting(service::Session* from) {
  std::shared_ptr<interfaces::NetworkManager> mgr;
  {
    base::MutexLock lk(mutex_);
    if (service_.get() != from) return;
    mgr = networkmgr_;
  }
  if (mgr) {
    mgr->RestoreNetwork();
    errs::Error last;
    // The lock is taken anew for every attempt and not held while sleeping, so a stop can get in
    // between and ends the loop without an event. There is no sleep after the tenth attempt: with
    // the default wait of 2 s the pauses add up to at most 18 s. "reconnecting" is sent even when
    // all ten fail.
    for (int attempt = 1; attempt <= 10; ++attempt) {
      {
        base::MutexLock lk(mutex_);
        if (service_.get() != from || networkmgr_ != mgr) return;
        last = mgr->RefreshDefaultGateway();
      }
      if (!last) break;
      elog::Error("refresh default gateway fail, retry ", attempt, ", err=", last);
      if (attempt == 10) {
        elog::Error("refresh default gateway failed after retries, err=", last);
        break;
      }
      std::this_thread::sleep_for(deps_.refreshWait);
    }
  }
  SendEvent("reconnecting", AnyValue());
}

void RequestHandler::onStopped(service::Session* from) {
  std::shared_ptr<interfaces::NetworkManager> mgr;
  std::shared_ptr<tun::Device> dev;
  {
    base::MutexLock lk(mutex_);
    if (service_.get() != from) return;
    // The session has ended by itself, so Stop is not called. Clearing the fields under the lock
    // leaves nothing for a later stop to tear down. The reference in dev is dropped on return,
    // after the network was restored and outside the lock.
    mgr = std::move(networkmgr_);
    dev = std::move(device_);
    service_.reset(), networkmgr_.reset(), device_.reset();
    publishLocked();
  }
  if (mgr) mgr->RestoreNetwork();
  if (auto m = sharingManager()) m->OnVPNStop();
  SendEvent("stoped", AnyValue());
  SetStatus(0);
}

}  // namespace controller
