// The seams between the control endpoint, the client link, the request
// handler and the runtimes that the handler starts.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/anyvalue/anyvalue.h"
#include "base/errs.h"

namespace interfaces {

// One client link (the control WebSocket).
class LocalConn {
 public:
  virtual ~LocalConn() = default;
  // Closes once; with notify the handler's OnClosed runs on a new thread.
  virtual errs::Error Close(bool notify) = 0;
  virtual bool IsClosed() = 0;
  // Queues one message for the writer; never blocks, drops when closed/full.
  virtual void Send(std::string msg) = 0;
  // "remote->local", each address:port.
  virtual std::string String() = 0;
};

// A reply under construction (the body of "/getPub").
struct Reply {
  int status = 200;
  std::string body;
};

// The handler of client requests, as the endpoint and the link see it.
class ProcessHandler {
 public:
  virtual ~ProcessHandler() = default;
  virtual void ClientClosed(const std::shared_ptr<LocalConn>& conn) = 0;
  virtual int GetStatus() = 0;
  virtual void OnClosed(const std::shared_ptr<LocalConn>& conn, bool flag) = 0;
  virtual void OnConnected(const std::shared_ptr<LocalConn>& conn) = 0;
  virtual void OnRequest(std::string_view bytes, const std::shared_ptr<LocalConn>& conn) = 0;
  virtual void SendPub(Reply& reply) = 0;
  virtual void Shutdown() = 0;
};

// Optional: hooks around a new client link, probed at each upgrade.
class UiReconnectHandler {
 public:
  virtual ~UiReconnectHandler() = default;
  virtual void BeforeUIConnected() = 0;  // before the upgrade, may take up to 8 s
  virtual void OnUIConnected() = 0;      // on a thread of its own after it
};

// Optional: the "/speedtest" probe.
class SpeedTester {
 public:
  virtual ~SpeedTester() = default;
  // method, full target with query, body -> reply
  virtual Reply SpeedTest(std::string_view method, std::string_view target, std::string_view body) = 0;
};

// The SOCKS5 mode as the request handler drives it (made per start; also
// the front of an external core).
class Socks5Service {
 public:
  virtual ~Socks5Service() = default;
  virtual errs::Error Start() = 0;
  virtual void Stop() = 0;
  // 0 created, 1 running, 2 stopped.
  virtual int State() = 0;
  virtual uint64_t UpBytes() = 0;
  virtual uint64_t DownBytes() = 0;
  virtual std::string DNSIP() = 0;
  virtual std::string RemoteIP() = 0;
  virtual errs::Error RecoverNetworkOnUIConnected() = 0;
};

struct Socks5Params {
  std::string endpoint, user, password;
  anyvalue::AnyValue rules;
  bool proxyAll = false;
  std::string dns;
  std::vector<std::string> bypass;  // addresses kept off the adapter
  std::string traceId;
  // Run after the mode's own stop when the mode ends the process (the
  // sleep self-exit): what runs behind the mode must not outlive the core.
  std::function<void()> onSelfExit;
};
using Socks5Factory = std::function<errs::Result<std::shared_ptr<Socks5Service>>(const Socks5Params&)>;

// The external proxy program of share-link nodes.
class ThirdPartyService {
 public:
  struct LocalSocks {
    std::string endpoint, user, password;
  };
  virtual ~ThirdPartyService() = default;
  virtual errs::Error Start() = 0;
  virtual void Stop() = 0;
  virtual std::string TraceID() = 0;
  virtual std::string RemoteIP() = 0;
  virtual LocalSocks GetLocalSocks() = 0;
  // Blocks until the program's exit report; none when the report queue
  // closed without one (or there is no queue).
  virtual std::optional<std::string> Done() = 0;
  // True when the program was stopped on request.
  virtual bool Stopped() = 0;
};
using ThirdPartyFactory =
    std::function<errs::Result<std::shared_ptr<ThirdPartyService>>(const std::string& endpoint)>;

// The host side of the own tunnel: routes, DNS and IPv6 protection set at
// each allocation and undone on stop. The request handler makes one for each
// own-tunnel start and owns it; the session reaches it through the handler's
// client-event codes (1 set-up, 2 restore, 4 restore and stop).
class NetworkManager {
 public:
  virtual ~NetworkManager() = default;
  virtual errs::Error DelRules(const anyvalue::AnyValue& data) = 0;
  virtual errs::Error RefreshDefaultGateway() = 0;
  virtual void RestoreNetwork() = 0;
  virtual errs::Error SeRules(const anyvalue::AnyValue& data) = 0;
  virtual errs::Error SetNetwork(const std::string& iface, const std::string& tunIP,
                                 const std::string& remoteIP, const std::string& dnsIP,
                                 const std::vector<std::string>& routes, const anyvalue::AnyValue& data) = 0;
};

// Makes the manager for one own-tunnel start (tests hand in a recording one).
using NetworkManagerFactory = std::function<std::shared_ptr<NetworkManager>()>;

}  // namespace interfaces
