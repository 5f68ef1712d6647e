// The client's end of the control WebSocket to the core: opens the link,
// forwards the core's event frames, keeps it alive with a 5 s heartbeat,
// notices a dead or sleeping core, and reconnects for ever. On a lost link it
// first asks the supervisor to bring the core back. While connected it is the
// logger's remote sink; it also fetches the core's log file on request.
//
// One instance lives with the home screen; everything runs on the UI thread.
// Its owner holds it in an async::KeptPtr: it is deleted after its last flow.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include <qcoro/qcorotask.h>

#include "app/core/async/FlowKeeper.h"
#include "app/global/manager/LinkClock.h"

#include <QWebSocket>
struct UILogRecord;

// A link operation the state does not allow ("WebSocket not connected", ...).
class LinkStateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class LinkTimeoutError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class WebSocketManager : public QObject, public async::KeptFlows {
  Q_OBJECT

 public:
  // What the link needs from the rest of the client; the defaults are the real ones.
  struct Hooks {
    std::function<QCoro::Task<bool>()> startService;         // ServiceController::startService
    std::function<QCoro::Task<bool>()> runtimeFilesPresent;  // Checker::checkRuntimeFiles
    std::function<void()> openSplash;                        // root navigator: "/splash" only
  };

  explicit WebSocketManager(LinkClock& clock = LinkClock::system(), QObject* parent = nullptr);
  ~WebSocketManager() override;

  void setHooks(Hooks hooks) { hooks_ = std::move(hooks); }

  // Callbacks of the owner (the home controller).
  std::function<void(const QString& frame)> messageCallback;  // every core frame but "pong", as text
  std::function<void()> connectedCallback;
  std::function<void()> linkLostCallback;
  std::function<void()> closedCallback;
  std::function<void(const QString& error)> errorCallback;

  void connect();
  // Writes an already encrypted frame; a failed write forces a reconnect.
  bool sendMessage(const QString& text);
  // Builds, encrypts and writes one request; throws when it cannot.
  void _sendEvent(const std::string& event, const nlohmann::ordered_json& data, bool logErrors = true);
  void _remoteLogWriter(const UILogRecord& record);
  // The core's log of the day; one request at a time, 8 s limit.
  QCoro::Task<QString> requestLogs();
  QCoro::Task<bool> waitUntilConnected(int timeoutMs = 12000);
  void forceReconnect();
  void close();

  QString url() const { return url_; }
  bool isConnected() const { return isConnected_; }
  bool isConnecting() const { return isConnecting_; }
  bool isReconnecting() const { return isReconnecting_; }
  bool shouldReconnect() const { return shouldReconnect_; }
  qint64 generation() const { return generation_; }
  qint64 reconnectAttempts() const { return reconnectAttempts_; }
  qint64 lastPongAt() const { return lastPongAt_; }
  bool heartbeatRunning() const { return bool(heartbeatTimer_); }

  static constexpr int kHeartbeatMs = 5000;
  static constexpr qint64 kPongTimeoutMs = 25000;
  static constexpr qint64 kSleepGapMs = 30000;
  static constexpr int kForcedReconnectMs = 300;
  static constexpr int kLinkLossReconnectMs = 3000;
  static constexpr int kLogRequestMs = 8000;
  static constexpr qint64 kMaxReconnectAttempts = 9999999999LL;

 private:
  struct LogRequest;
  struct Waiter;

  void markConnected(QWebSocket* socket, qint64 gen);
  void onFrame(QWebSocket* socket, qint64 gen, const QString& text);
  void onEnded(QWebSocket* socket, qint64 gen);
  void onError(QWebSocket* socket, qint64 gen, const QString& error);
  void handleReconnect();
  void startHeartbeat();
  void heartbeatTick();
  bool detectSystemSleep();
  void dropSocket(bool closeIt, bool normalClose);
  bool current(QWebSocket* socket, qint64 gen) const { return gen == generation_ && socket == socket_; }
  QCoro::Task<> afterLinkLoss(qint64 gen);
  QCoro::Task<bool> waitConnected(int timeoutMs);

  LinkClock& clock_;
  Hooks hooks_;
  QString url_;
  QPointer<QWebSocket> socket_;
  bool isConnected_ = false;
  bool isConnecting_ = false;
  bool isReconnecting_ = false;
  bool shouldReconnect_ = true;
  qint64 generation_ = 0;
  qint64 reconnectAttempts_ = 0;
  qint64 lastPongAt_ = 0;
  qint64 lastHeartbeatAt_ = 0;
  std::unique_ptr<LinkTimer> heartbeatTimer_;
  std::unique_ptr<LinkTimer> reconnectTimer_;
  std::shared_ptr<LogRequest> logRequest_;
};
