// The SOCKS5 mode's runtime: one connection through a SOCKS5 upstream. It
// opens the adapter at 10.88.0.2/30, runs the user-space stack on its
// packets with the flow handler, points the host's routes and DNS at the
// adapter, and supervises the run (counters, stall monitor, sleep exit,
// recovery when the client reconnects) until Stop undoes everything.
//
// The request handler drives it through interfaces::Socks5Service; the
// external core runs it against its local inbound with the remote server as
// the one bypass address. Everything it reaches outside itself comes from
// ServiceOptions, so tests and other runtimes can hand in their own parts.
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
#include <vector>

#include "cmd/interfaces/interfaces.h"
#include "cmd/packetpath/adapter_writer.h"
#include "cmd/socks5tun/handler.h"
#include "cmd/socks5tun/winnet.h"
#include "pkg/anyvalue/anyvalue.h"
#include "pkg/lifecycle/wait_group.h"
#include "base/errs.h"

namespace tun {
class Device;
}  // namespace tun

namespace socks5tun {

struct Config {
  std::string Endpoint, User, Password;
  anyvalue::AnyValue Rules;
  bool ProxyAll = false;
  std::string DNS;
  std::vector<std::string> BypassIPs;
  std::string TraceID;
};

struct ServiceOptions {
  std::function<errs::Result<std::shared_ptr<tun::Device>>()> newTunDevice;  // tun::NewTunDevice
  std::function<std::unique_ptr<networkManager>()> newNetworkManager;        // windowsNetworkManager
  std::function<std::optional<IPv4>()> defaultInterfaceIP;                   // utils::GetDefaultInterfaceIP
  std::function<std::shared_ptr<ip::Ipaatr>()> geoIP;                        // loadGeoIPAttr
  // host -> IPv4 text within the limit (the core's own resolver)
  std::function<errs::Result<std::string>(const std::string&, Ms)> resolveHost;
  Ms monitorEvery{5000};
  Ms sleepTick{3000};
  Ms sleepGap{10000};
  std::function<std::chrono::nanoseconds()> bootClock;  // utils::BootTimeNow
  // ScheduleSelfExitWithCleanup
  std::function<void(Ms, std::function<void()>)> selfExit;
  Ms closeStepLimit{5000};
  // Quiet time after which a client reconnect may recover the network;
  // negative: setting BRIMO_SOCKS5_RECOVER_IDLE_MS, default 30 s.
  Ms recoverIdle{-1};
  HandlerOptions handler;
};

// The stall monitor's rules, one tick at a time.
struct StallMonitor {
  uint64_t prevUp = 0, prevDown = 0;
  int idle = 0, upload = 0;
  enum class Act { kNone, kSuspect, kClose };
  struct Step {
    Act act = Act::kNone;
    std::string reason;
    int consecutive = 0;
    uint64_t upDelta = 0, downDelta = 0;
    bool changed = false;  // a counter moved
  };
  Step Tick(uint64_t up, uint64_t down, uint64_t activeTCP);
};

// Whether a reconnect of the client link recovers the network.
struct RecoverChoice {
  bool trigger = false;
  std::string skip;  // "recent-traffic", "low-active-tcp"
};
RecoverChoice ChooseRecoverOnUIConnected(int64_t lastTrafficNs, int64_t nowNs, uint64_t activeTCP,
                                         std::chrono::nanoseconds idle = std::chrono::seconds(30));

class Service : public interfaces::Socks5Service, public std::enable_shared_from_this<Service> {
 public:
  static errs::Result<std::shared_ptr<Service>> NewService(
      const std::string& endpoint, const std::string& user, const std::string& password,
      anyvalue::AnyValue rules, bool proxyAll, const std::string& dns, std::vector<std::string> bypassIPs,
      const std::string& traceID, ServiceOptions options = {});
  ~Service() override;

  errs::Error Start() override;
  void Stop() override;
  int State() override { return GetState(); }
  uint64_t UpBytes() override { return upBytes_.load(); }
  uint64_t DownBytes() override { return downBytes_.load(); }
  std::string DNSIP() override;
  std::string RemoteIP() override;
  errs::Error RecoverNetworkOnUIConnected() override;

  int GetState();
  const Config& config() const { return cfg_; }
  const std::string& ProxyHost() const { return proxyHost_; }
  int ProxyPort() const { return proxyPort_; }
  std::shared_ptr<handler> Handler();

 private:
  Service() = default;
  void copyTunToStack(std::shared_ptr<tun::Device> dev);
  void writeStackToTun(std::shared_ptr<tun::Device> dev);
  void probeProxyAfterRoute();
  void monitorRuntime();
  void startSleepRecoveryMonitor();
  errs::Error recoverNetworkAfterSleep();
  void runCloseStepWithTimeout(const std::string& name, std::function<errs::Error()> op);
  errs::Result<std::string> resolveProxyIP();
  void logStep(const char* name);
  // Counts a packet the stack handed to the writer, or its drop; true when queued.
  bool counted(tun::AdapterWriter::Put put, size_t n);
  void WaitOrStop(Ms d, bool* stopped);

  std::mutex mu_;
  std::mutex recoveryMu_;
  Config cfg_;
  ServiceOptions opt_;
  int state_ = 0;
  std::shared_ptr<tun::Device> device_;
  std::unique_ptr<networkManager> network_;
  bool haveStack_ = false;
  std::string proxyHost_, proxyIP_;
  int proxyPort_ = 0;
  std::string dnsIP_, traceID_;
  std::optional<IPv4> localIP_;
  std::string ifaceName_;
  int ifaceIdx_ = 0;
  std::shared_ptr<handler> handler_;
  // The stack's output for the adapter, written by one thread of its own;
  // made with the service and kept for its life.
  std::shared_ptr<tun::AdapterWriter> writer_;
  std::atomic<int64_t> writeDrops_{0};
  std::atomic<uint64_t> upBytes_{0}, downBytes_{0};
  std::atomic<int64_t> lastTrafficNs_{0};
  std::chrono::steady_clock::time_point startAt_, lastStep_;
  // Wakes the monitors at Stop.
  std::mutex stopMu_;
  std::condition_variable stopCv_;
  bool stopping_ = false;
  // The run's threads. They reach the service by `this` and never hold it,
  // so the last reference drops outside them and the destructor waits here.
  utils::WaitGroup threads_;
};

// The country classifier, searched once per process beside the core.
std::shared_ptr<ip::Ipaatr> loadGeoIPAttr();
std::vector<std::string> geoIPCandidatePaths(const std::string& exeDir);

// The factory the request handler uses.
interfaces::Socks5Factory NewSocks5Factory(ServiceOptions options = {});

}  // namespace socks5tun
