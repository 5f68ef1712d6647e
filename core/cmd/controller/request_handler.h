// RequestHandler: the core's one handler of client requests and the owner
// of whatever runtime runs. Requests arrive decrypted from the control link;
// events go back through the current link as JSON.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "cmd/interfaces/interfaces.h"
#include "pkg/anyvalue/anyvalue.h"
#include "pkg/utils/wait_group.h"

namespace encry {
class Gob;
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

class RequestHandler : public interfaces::ProcessHandler {
 public:
  explicit RequestHandler(std::shared_ptr<encry::Gob> gob);
  ~RequestHandler() override;

  // ProcessHandler
  void ClientClosed(const std::shared_ptr<interfaces::LocalConn>& conn) override;
  int GetStatus() override;
  void OnClosed(const std::shared_ptr<interfaces::LocalConn>& conn, bool flag) override;
  void OnConnected(const std::shared_ptr<interfaces::LocalConn>& conn) override;
  void OnRequest(std::string_view bytes, const std::shared_ptr<interfaces::LocalConn>& conn) override;
  void SendPub(interfaces::Reply& reply) override;
  void Shutdown() override;

  // Installs the maker of runtimes for "start" (own tunnel, SOCKS5, external
  // core). Without one every "start" is refused with "error".
  void SetRuntimeFactory(std::shared_ptr<interfaces::RuntimeFactory> f);
  // Whether a runtime is still the current one (reports of replaced
  // runtimes are dropped).
  bool IsCurrent(const interfaces::Runtime* rt);
  void SetStatus(int s);

  // Today's log file as the logger names it.
  static std::string TodayLogFile();
  // Sends one event on the current link; dropped without a link.
  void onCallback(const anyvalue::AnyValue& event);

 private:
  void SendEvent(const std::string& name, anyvalue::AnyValue data);
  errs::Error start(const anyvalue::AnyValue& data);
  void stop();
  void waitCleanup();
  void teardown(std::shared_ptr<interfaces::Runtime> rt);
  void SendNotify(std::shared_ptr<NotifyStop> stop);
  void writeUILog(const anyvalue::AnyValue& data);
  void swRules(const anyvalue::AnyValue& data);
  void delRules(const anyvalue::AnyValue& data);
  std::shared_ptr<interfaces::Runtime> runtimeSnapshot();
  std::shared_ptr<interfaces::LocalConn> connSnapshot();

  std::mutex conn_mu_;  // the current link pointer alone
  std::shared_ptr<interfaces::LocalConn> ClientConn;

  std::mutex mutex_;         // handler lock: runtime, request, notifyStop
  std::mutex transitionMu_;  // serialises start and stop
  std::mutex cleanupMu_;     // teardown gate
  std::condition_variable cleanupCv_;
  bool cleaning_ = false;
  std::mutex statusMu_;
  int status_ = 0;
  anyvalue::AnyValue request_;
  std::mutex rt_mu_;  // snapshot of the runtime for the notifier
  std::shared_ptr<interfaces::Runtime> runtime_;
  std::shared_ptr<interfaces::RuntimeFactory> factory_;
  std::shared_ptr<encry::Gob> gob_;
  std::shared_ptr<NotifyStop> notifyStop_;
  utils::WaitGroup threads_;  // notifiers and teardowns; waited for on destruction
};

std::shared_ptr<RequestHandler> NewRequestHandler(std::shared_ptr<encry::Gob> gob);

// The "[UI]" line of a client log record, logged at its level; used by
// POST "/uilog" and the "uilog" request. Nothing when message is empty.
void LogUILine(const std::string& level, const std::string& timestamp, const std::string& location,
               const std::string& message);

// Runs Shutdown on its own thread, waits at most limit, then ends the
// process with code 0 ("/exit").
void ShutdownAndExit(interfaces::ProcessHandler* h, std::chrono::milliseconds limit);

}  // namespace controller
