// The SOCKS5 mode's routes and DNS on Windows: traffic into the adapter,
// the proxy and bypassed ranges on the physical interface, the system's DNS
// at the capture address, IPv6 blackholed on the loopback interface. All
// through netsh / route / ipconfig; nothing else of the host is touched.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/anyvalue/anyvalue.h"
#include "base/errs.h"
#include "pkg/ledger/ledger.h"

namespace socks5tun {

struct networkConfig {
  std::string DNSIP;
  std::string UpstreamDNS;
};

class networkManager {
 public:
  virtual ~networkManager() = default;
  virtual void RestoreNetwork() = 0;
  virtual errs::Result<networkConfig> SetNetwork(const std::string& device, const std::string& tunIP,
                                                 const std::string& proxyIP,
                                                 const std::vector<std::string>& bypassIPs,
                                                 const anyvalue::AnyValue* rules, const std::string& dns) = 0;
};

class windowsNetworkManager : public networkManager {
 public:
  windowsNetworkManager();
  ~windowsNetworkManager() override;
  void RestoreNetwork() override;
  errs::Result<networkConfig> SetNetwork(const std::string& device, const std::string& tunIP,
                                         const std::string& proxyIP,
                                         const std::vector<std::string>& bypassIPs,
                                         const anyvalue::AnyValue* rules, const std::string& dns) override;

  // Undoes what a ledger record (JSON) names, as RestoreNetwork would; the
  // fields that could not be read (they are left out), or "".
  std::string RestoreFromRecord(const std::string& record);

  // What set-up reached (tests).
  const std::vector<std::string>& Routes() const { return routes_; }
  const std::vector<std::string>& BypassRoutes() const { return bypassRoutes_; }
  const std::string& Gateway() const { return gateway_; }
  const std::string& DefaultGateway() const { return defaultGateway_; }
  const std::string& LocalDevice() const { return localDevice_; }

 private:
  void applyIPv6Blackhole();
  void nukeIPv6OnConnect();
  void startIPv6Watchdog();
  void stopIPv6Watchdog();
  void restoreIPv6OnDisconnect();
  errs::Error applyBypassRoutes(const std::vector<std::string>& list);  // fails only on the ledger
  errs::Error applyTunRoutes(const std::vector<std::string>& list);
  void logNetworkSnapshot(const std::string& capture, const std::string& upstream);
  // Writes the record; a change it would announce is not made on failure.
  errs::Error journal();

  std::string defaultGateway_, proxyIP_, gateway_, localIP_, device_, localDevice_;
  std::vector<std::string> routes_, bypassRoutes_, proxyBypassIPs_;
  struct Watchdog {
    std::mutex mu;
    std::condition_variable cv;
    bool stop = false;
  };
  std::mutex ipv6WatchdogMu_;
  std::shared_ptr<Watchdog> ipv6WatchdogStop_;
  std::thread ipv6Watchdog_;
  std::chrono::milliseconds watchdogEvery_{5000};
  std::vector<std::thread> background_;  // flush and snapshot after set-up
  std::string journalId_;
};

// Route lists.
struct RouteLists {
  std::vector<std::string> tun, bypass;
};
RouteLists windowsRoutesFromRules(const anyvalue::AnyValue* rules, const std::string& proxyIP,
                                  const std::vector<std::string>& bypassIPs, const std::string& capture,
                                  bool dnsThroughNode, const std::string& upstream);
std::vector<std::string> routesFromRules(const anyvalue::AnyValue* rules, const std::string& proxyIP,
                                         const std::vector<std::string>& bypassIPs,
                                         const std::string& capture, const std::string& upstream);
std::vector<std::string> windowsBypassRoutesFromRules(const anyvalue::AnyValue* rules,
                                                      const std::vector<std::string>& bypassIPs);
std::vector<std::string> normalizeWindowsRoutePrefixes(const std::vector<std::string>& list);
bool isLoopbackIPv4Route(const std::string& text);
std::vector<std::string> hostBypassIPs(const std::string& proxyIP, const std::vector<std::string>& bypassIPs);
bool shouldAddHostBypassRoute(const std::string& ip);
errs::Result<std::string> windowsTunGateway(const std::string& tunIP);
errs::Error runWindowsRouteJobs(const std::vector<std::string>& list, int workers,
                                const std::function<errs::Error(const std::string&)>& job);
std::string compactWindowsSnapshot(const std::string& text, size_t limit);
// The gateway and local address from "route print".
struct DefaultRouteInfo {
  std::string gateway, localIP;
};
errs::Result<DefaultRouteInfo> parseRoutePrintDefault(const std::string& out);

// The ledger owner kind of one set-up; the undo of a dead one (the restore
// from its "socks5-network" entry); the repair of every dead one.
inline constexpr const char* kLedgerKind = "socks5";
ledger::Undo Socks5Undo();
void RepairSocks5Journal();
// Moves an older core's "brimo-socks5-netjournal.json" (setting
// BRIMO_SOCKS5_NET_JOURNAL) into the ledger, once at start-up.
void ImportOldSocks5Journal();

}  // namespace socks5tun
