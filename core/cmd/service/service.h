// Service: the own tunnel session. One object serves one start: it connects
// through the transport of the endpoint's scheme, takes the adapter's packet
// pump, asks for the tunnel address, carries IPv4 packets both ways, keeps
// the link alive with heartbeats, reconnects after any loss and reports what
// happens as numbered events to the request handler.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cmd/service/serve_conn.h"
#include "pkg/anyvalue/anyvalue.h"
#include "pkg/encry/gob.h"
#include "base/errs.h"
#include "pkg/lifecycle/sleep_detector.h"
#include "pkg/lifecycle/wait_group.h"

namespace tun {
class Device;
class TunIO;
}  // namespace tun

namespace service {

// Event codes raised to the handler.
enum Event : int {
  kEventAllocated = 1,
  kEventReconnecting = 2,
  kEventStarted = 3,
  kEventStopped = 4,
  kEventError = 5,
  kEventReconnected = 6,
  kEventNeedDevice = 7,
};

// Session states.
enum State : int { kStateNew = 0, kStateRunning = 1, kStateStopped = 2, kStateReconnecting = 3 };

// The own session as the request handler drives it (a fake stands in for
// it in the handler's tests).
class Session {
 public:
  using EventHandler = std::function<void(int code, Session* from, std::optional<anyvalue::AnyValue> data)>;
  virtual ~Session() = default;
  virtual void SetEventHandler(EventHandler h) = 0;
  virtual errs::Error Start(const std::string& endpoint, const std::string& user, const std::string& pwd,
                            const std::string& sig, const std::string& token, const std::string& deviceId,
                            const std::string& versionNum) = 0;
  virtual void AttachTunDevice(std::shared_ptr<tun::Device> device, const std::vector<std::string>& hostRules,
                               const std::vector<std::string>& blockUrls) = 0;
  virtual void Stop() = 0;
  // Never waits for a handshake in progress.
  virtual int GetState() = 0;
  virtual std::pair<uint64_t, uint64_t> GetUpDownBytes() = 0;
  virtual std::string GetRemoteIP() = 0;
};

class Service : public Session, public std::enable_shared_from_this<Service> {
 public:
  // Seams for tests; every member has the production default.
  struct Options {
    // The transport for a scheme ("wss" or "h3s").
    std::function<std::shared_ptr<ServeConn>(bool h3, std::shared_ptr<encry::Gob>)> newConn;
    std::function<errs::Result<std::string>(std::string_view endpoint)> remoteIP;  // GetRemoteIPByEndpoint
    std::function<errs::Result<std::vector<std::string>>(const std::string& host)>
        lookup;                         // fixedResolver, 3 s
    std::function<bool()> reachable;    // IsNetworkReachable
    std::function<int64_t()> nowNanos;  // Unix ns
    // Waits d (reconnect pauses and back-offs); the default returns early
    // once the session stops.
    std::function<void(std::chrono::milliseconds d)> wait;
    utils::BootClock bootClock;
    std::function<void(std::chrono::milliseconds, std::function<void()>)> selfExit;
    std::chrono::milliseconds heartbeatBase{8000}, heartbeatJitter{4000}, tick{3000}, heartbeatLimit{30000};
    std::chrono::milliseconds sleepGap{10000};
    std::chrono::milliseconds stepLimit{5000};  // each stop step
    std::string geoipPath;                      // brimo.mmdb beside the program
    int queueSize = 4096;
  };

  static std::shared_ptr<Service> NewService(std::shared_ptr<encry::Gob> gob, bool over, std::string dns);
  static std::shared_ptr<Service> NewService(std::shared_ptr<encry::Gob> gob, bool over, std::string dns,
                                             Options opt);
  ~Service() override;

  void SetEventHandler(EventHandler h) override;
  errs::Error Start(const std::string& endpoint, const std::string& user, const std::string& pwd,
                    const std::string& sig, const std::string& token, const std::string& deviceId,
                    const std::string& versionNum) override;
  void AttachTunDevice(std::shared_ptr<tun::Device> device, const std::vector<std::string>& hostRules,
                       const std::vector<std::string>& blockUrls) override;
  void Stop() override;
  int GetState() override;
  std::pair<uint64_t, uint64_t> GetUpDownBytes() override;
  std::string GetRemoteIP() override;

  void CloseConnect(bool notify);
  void handleTunPacket(std::optional<std::vector<uint8_t>> p);
  void AskAllocIPAddress();
  void SendHeartBeat();

  std::string AllocIP();
  std::string Endpoint();
  // Packets dropped because they would not fit the 16-bit length.
  uint64_t Oversize() const { return oversize_.load(); }
  std::shared_ptr<tun::TunIO> TunIOForTest();

 private:
  Service(std::shared_ptr<encry::Gob> gob, bool over, std::string dns, Options opt);
  void raise(int code, std::optional<anyvalue::AnyValue> data = std::nullopt);
  void raiseError(const std::string& text, const std::string& type);
  void registerHandlers(const std::shared_ptr<ServeConn>& c);
  void heartbeatLoop();
  void reconnect();
  void sendIPPacketToRemoteConn(std::span<const uint8_t> ip);
  void handlerAllocAdressRespose(const packet::Packet& p);
  void handlerIPDataResponse(packet::Packet p);
  bool stopped();
  bool haveKey(const std::string& user, const std::string& sig);
  std::shared_ptr<ServeConn> connSnapshot();
  std::shared_ptr<tun::TunIO> tunioSnapshot();

  std::shared_ptr<tun::TunIO> tunio_;
  std::shared_ptr<ServeConn> conn_;
  std::atomic<int> state_{kStateNew};  // read without the lock: GetState never waits for Start
  std::mutex mutex_;                   // guards conn_, tunio_ and the stop signal
  std::mutex startMu_;                 // held by Start through the handshake
  std::string endpoint_;
  std::string user_, token_, sig_, pwd_;
  std::string sni_;
  std::string deviceId_, versionNum_;
  std::mutex strMu_;  // allocip_, remoteip_, endpoint_
  std::string allocip_;
  std::string remoteip_;
  std::atomic<int64_t> lasttimeHeartbeat_{0};
  std::atomic<uint32_t> reconnecting_{0};
  std::shared_ptr<tun::Device> device_;
  std::mutex handlerMu_;
  EventHandler handler_;
  std::string host_;
  std::shared_ptr<encry::Gob> gob_;
  bool over_ = false;
  std::string dns_;
  std::mutex stopMu_;
  std::condition_variable stopCv_;
  bool stopFired_ = false;
  // Allocation reports in flight; Stop waits for them.
  std::shared_ptr<utils::WaitGroup> eventTasks_ = std::make_shared<utils::WaitGroup>();
  utils::WaitGroup loops_;  // the heartbeat; waited for by the destructor
  std::atomic<uint64_t> oversize_{0};
  Options opt_;
};

// Runs step on a new thread and waits at most limit: an overrun logs the
// WARN line "<name> timeout after 5s" and leaves it running; a failure logs
// "<name> fail: <error>".
void runStopStepWithTimeout(const std::string& name, std::function<errs::Error()> step,
                            std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace service
