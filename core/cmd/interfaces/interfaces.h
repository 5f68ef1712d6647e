// The seams between the control endpoint, the client link, the request
// handler and the runtimes that the handler starts.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/anyvalue/anyvalue.h"
#include "pkg/errs/errs.h"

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

// A running mode owned by the request handler (own tunnel session, SOCKS5
// mode, external core in front of a SOCKS5 mode).
class Runtime {
 public:
  enum class Kind { kTunnel, kSocks5, kThirdParty };
  virtual ~Runtime() = default;
  virtual Kind GetKind() const = 0;
  // Tunnel: 0 new, 1 running, 2 stopped, 3 reconnecting.
  // SOCKS5 and external core: 0 created, 1 running, 2 stopped.
  virtual int State() const = 0;
  virtual uint64_t UpBytes() const = 0;
  virtual uint64_t DownBytes() const = 0;
  // Stops the runtime and restores the host; returns when done.
  virtual void Teardown() = 0;
  // "swrules" / "delrules": the request's data; an error is sent to the client.
  virtual errs::Error SwitchRules(const anyvalue::AnyValue& data) = 0;
  virtual errs::Error DeleteRules(const anyvalue::AnyValue& data) = 0;
};

// Where a runtime reports to the client. The event is dropped unless the
// runtime is still the handler's current one.
using EventSink = std::function<void(const Runtime* from, anyvalue::AnyValue event)>;

// Makes the runtime for a start request. A refusal (returned error) is
// answered with "error"; otherwise the runtime's own events follow. Start
// runs under the handler lock: the runtime reports through the sink from
// its own threads, never from inside Start.
class RuntimeFactory {
 public:
  virtual ~RuntimeFactory() = default;
  virtual errs::Result<std::shared_ptr<Runtime>> Start(const anyvalue::AnyValue& request, EventSink sink) = 0;
};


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
  virtual errs::Error SetNetwork(const std::string& iface, const std::string& tunIP, const std::string& remoteIP,
                                 const std::string& dnsIP, const std::vector<std::string>& routes,
                                 const anyvalue::AnyValue& data) = 0;
};

// Optional capabilities a manager may offer (probed with dynamic_cast).
class PreConnectNetworkManager {
 public:
  virtual ~PreConnectNetworkManager() = default;
  virtual errs::Error PrepareNetworkForConnect() = 0;
};
class ReconnectNetworkManager {
 public:
  virtual ~ReconnectNetworkManager() = default;
  virtual void RestoreNetworkForReconnect() = 0;
};

// Makes the manager for one own-tunnel start (tests hand in a recording one).
using NetworkManagerFactory = std::function<std::shared_ptr<NetworkManager>()>;

}  // namespace interfaces
