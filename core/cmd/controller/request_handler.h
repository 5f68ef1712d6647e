// RequestHandler: the core's one handler of client requests and the owner
// of whatever runtime runs. Requests arrive decrypted from the control link;
// events go back through the current link as JSON.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "cmd/interfaces/interfaces.h"
#include "cmd/sharing/sharing.h"
#include "cmd/service/service.h"
#include "pkg/anyvalue/anyvalue.h"
#include "base/mutex.h"
#include "pkg/lifecycle/wait_group.h"

namespace encry {
class Gob;
}
namespace tun {
class Device;
}

namespace controller {

// Stop signal of one link's status notifier.
struct NotifyStop {
  std::mutex mu;
  std::condition_variable cv;
  bool fired = false;
  void Fire() {
    std::lock_guard lk(mu);
    fired = true;
    cv.notify_all();
  }
};

// What the handler makes for each runtime; tests hand in fakes.
struct RuntimeDeps {
  std::function<std::shared_ptr<service::Session>(std::shared_ptr<encry::Gob>, bool over,
                                                  const std::string& dns)>
      newSession;  // service::Service by default
  // The own tunnel's network manager; without one a session never reaches
  // "allocated".
  interfaces::NetworkManagerFactory newNetworkManager;
  std::function<errs::Result<std::shared_ptr<tun::Device>>()> newTunDevice;  // tun::NewTunDevice
  // The SOCKS5 mode and the external core; main passes both.
  interfaces::Socks5Factory newSocks5;
  interfaces::ThirdPartyFactory newThirdParty;
  std::function<errs::Error(std::chrono::milliseconds)> repairResidue;  // RepairWindowsNetworkResidue
  std::chrono::milliseconds stepLimit{5000};                            // the adapter close of a teardown
  std::chrono::milliseconds refreshWait{2000};                          // between gateway refresh attempts
  // LAN sharing's platform side; sharing::NewPlatformSharer by default.
  std::function<std::shared_ptr<sharing::Sharer>()> newSharer;
};

class RequestHandler : public interfaces::ProcessHandler, public interfaces::UiReconnectHandler {
 public:
  static constexpr size_t kSharingQueue = 8;
  static constexpr const char* kSharingBusy = "sharing busy: too many sharing requests waiting";
  explicit RequestHandler(std::shared_ptr<encry::Gob> gob, RuntimeDeps deps = {});
  ~RequestHandler() override;

  // ProcessHandler
  void ClientClosed(const std::shared_ptr<interfaces::LocalConn>& conn) override;
  int GetStatus() override;
  void OnClosed(const std::shared_ptr<interfaces::LocalConn>& conn, bool flag) override;
  void OnConnected(const std::shared_ptr<interfaces::LocalConn>& conn) override;
  void OnRequest(std::string_view bytes, const std::shared_ptr<interfaces::LocalConn>& conn) override;
  void SendPub(interfaces::Reply& reply) override;
  void Shutdown() override;

  // UiReconnectHandler
  void BeforeUIConnected() override;
  void OnUIConnected() override;

  // The own session's event callback.
  void OnClientEvent(int code, service::Session* from, std::optional<anyvalue::AnyValue> data);

  // Today's log file as the logger names it.
  static std::string TodayLogFile();
  // Sends one event on the current link; dropped without a link.
  void onCallback(const anyvalue::AnyValue& event);

 private:
  // The runtime taken out of the handler for teardown.
  struct Detached {
    std::shared_ptr<service::Session> service;
    std::shared_ptr<interfaces::Socks5Service> socks;
    std::shared_ptr<interfaces::ThirdPartyService> third;
    std::shared_ptr<tun::Device> device;
    std::shared_ptr<interfaces::NetworkManager> networkmgr;
    bool empty() const { return !service && !socks && !third && !device && !networkmgr; }
  };
  // What the status tick and the readers see without the handler lock.
  struct Snapshot {
    std::shared_ptr<service::Session> service;
    std::shared_ptr<interfaces::Socks5Service> socks;
    std::shared_ptr<interfaces::NetworkManager> networkmgr;
  };

  template <class F>
  void spawn(F&& f);
  void SendEvent(const std::string& name, anyvalue::AnyValue data);
  void SendError(const std::string& text, const std::string& type = "");
  errs::Error start(const anyvalue::AnyValue& data);
  errs::Error stop();
  bool startSocks5(std::shared_ptr<interfaces::Socks5Service> s);
  void startThirdParty(std::shared_ptr<interfaces::ThirdPartyService> t, anyvalue::AnyValue data,
                       bool proxyAll);
  void monitorThirdParty(std::shared_ptr<interfaces::ThirdPartyService> t,
                         std::shared_ptr<interfaces::Socks5Service> s);
  bool createAndAttachTunDevice(service::Session* s);
  Detached detachLocked() REQUIRES(mutex_);
  void stopDetached(Detached d);
  void stopDetachedSync(Detached d);
  void stopDetachedAsync(Detached d);
  void closeGate();
  void openGate();
  void waitCleanup();
  void publishLocked() REQUIRES(mutex_);  // refresh the snapshot
  void onAllocated(service::Session* from, anyvalue::AnyValue alloc);
  void onReconnecting(service::Session* from);
  void onStopped(service::Session* from);
  void SendNotify(std::shared_ptr<NotifyStop> stop);
  void writeUILog(const anyvalue::AnyValue& data);
  void swRules(const anyvalue::AnyValue& data);
  void delRules(const anyvalue::AnyValue& data);
  void enableSharing();
  // Sharing commands take up to minutes: they run one after another on one
  // worker thread, never on the link's reader. At most kSharingQueue wait;
  // false when the queue is full.
  bool sharingTask(std::function<void()> f);
  void sharingWork();
  void sendSharingState();
  std::shared_ptr<sharing::Manager> sharingManager();
  Snapshot snapshot();
  std::shared_ptr<interfaces::LocalConn> connSnapshot();
  void SetStatus(int s);
  int Status();

  base::Mutex conn_mu_;  // the current link pointer alone
  std::shared_ptr<interfaces::LocalConn> ClientConn GUARDED_BY(conn_mu_);

  base::Mutex mutex_;        // handler lock: runtime fields, request, notifyStop
  std::mutex transitionMu_;  // serialises start and stop
  std::mutex cleanupMu_;     // teardown gate
  std::condition_variable cleanupCv_;
  bool cleaning_ = false;
  base::Mutex statusMu_;
  int status_ GUARDED_BY(statusMu_) = 0;
  anyvalue::AnyValue request_ GUARDED_BY(mutex_);
  std::shared_ptr<service::Session> service_ GUARDED_BY(mutex_);
  std::shared_ptr<interfaces::Socks5Service> socks_ GUARDED_BY(mutex_);
  std::shared_ptr<interfaces::ThirdPartyService> third_ GUARDED_BY(mutex_);
  std::shared_ptr<interfaces::NetworkManager> networkmgr_ GUARDED_BY(mutex_);
  std::shared_ptr<tun::Device> device_ GUARDED_BY(mutex_);
  std::shared_ptr<sharing::Manager> sharing_
      GUARDED_BY(mutex_);  // made at the first "enableSharing", kept for the process
  base::Mutex sharingQMu_;
  std::deque<std::function<void()>> sharingQ_ GUARDED_BY(sharingQMu_);
  bool sharingWorker_ GUARDED_BY(sharingQMu_) = false;  // a worker runs; it ends when the queue is empty
  std::shared_ptr<encry::Gob> gob_;
  std::shared_ptr<NotifyStop> notifyStop_ GUARDED_BY(mutex_);
  base::Mutex snapMu_;
  Snapshot snap_ GUARDED_BY(snapMu_);
  RuntimeDeps deps_;
  utils::WaitGroup threads_;  // every thread that reaches this handler; waited for on destruction
};

// Log texts of a start: "<prefix>-HHMMSS<nanoseconds>" and the endpoint
// without user names, passwords, paths or queries.
std::string newControllerTraceID(const std::string& prefix);
std::string endpointSummaryForLog(const std::string& endpoint);
bool isSocks5Endpoint(const std::string& endpoint);
std::string socks5DNSFromRequest(const anyvalue::AnyValue& request);
// Runs step on a new thread for at most limit (5 s): an overrun logs
// "<name> timeout after 5s" at WARN and abandons the step.
void runControllerStopStepWithTimeout(const std::string& name, std::function<errs::Error()> step,
                                      std::chrono::milliseconds limit = std::chrono::seconds(5));

template <class F>
void RequestHandler::spawn(F&& f) {
  threads_.Go(std::forward<F>(f));
}

std::shared_ptr<RequestHandler> NewRequestHandler(std::shared_ptr<encry::Gob> gob, RuntimeDeps deps = {});

// The "[UI]" line of a client log record, logged at its level; used by
// POST "/uilog" and the "uilog" request. Nothing when message is empty.
void LogUILine(const std::string& level, const std::string& timestamp, const std::string& location,
               const std::string& message);

// Runs Shutdown on its own thread, waits at most limit, then ends the
// process with code 0 ("/exit").
void ShutdownAndExit(interfaces::ProcessHandler* h, std::chrono::milliseconds limit);

}  // namespace controller
