// The connect flow of the home screen: the power button's start, the
// sign-in, quota and rights gates, the node candidates of the service (with
// the core's "/getPub" key), the start request and its routing rule, the
// failover to further candidates, the resume after a core restart, and the
// control socket's wiring. One flow belongs to one HomeController and keeps
// its per-attempt state in that controller's fields.
#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "app/core/async/FlowKeeper.h"
#include "app/global/controller/JsonRead.h"

class HomeController;
class WebSocketManager;
class LinkClock;
class UserController;
class VpnController;

class ConnectFlow : public QObject {
  Q_OBJECT
 public:
  using Json = ctl::Json;

  // What the flow reaches outside the client; the defaults are the real ones.
  struct Deps {
    std::function<QCoro::Task<QString>()> getPub;                    // the core's "/getPub" body
    std::function<QCoro::Task<Json>(QString path, Json body)> post;  // services::Api::post
    LinkClock* linkClock = nullptr;                                  // the socket's clock (null: system)
    // The control socket's face; unset: the WebSocketManager of the flow.
    std::function<bool(const Json& data, const QString& event)> send;
    std::function<bool()> linkUp;
    std::function<QCoro::Task<bool>(int timeoutMs)> waitLink;
  };
  static Deps& defaults();  // tests replace members before the flow is made

  explicit ConnectFlow(HomeController& home);
  ~ConnectFlow() override;
  // The flow of that controller (made by initWebSocket), or null.
  static ConnectFlow* of(HomeController& home);
  static ConnectFlow* current();  // of the registered HomeController
  // Sets HomeHooks and the core restart button's hook.
  static void install();

  HomeController& home() { return home_; }
  WebSocketManager* socket() const;

  // The flows run in the home controller's keeper; one that resumes after
  // the home page closed finds retired() and ends without acting on it.
  bool retired() const;
  void run(std::function<QCoro::Task<void>()> start, QString what);

  // ---- socket wiring
  void initWebSocket();
  void closeWebSocket();
  bool sendMsg(const Json& data, const QString& event);
  bool linkUp() const;
  QCoro::Task<bool> waitLink(int timeoutMs);

  // ---- connect flow
  QCoro::Task<void> _startVPN(bool daemonResume = false);
  void beginStartAttempt(bool daemonResume = false);
  QCoro::Task<bool> _waitForControlChannel();
  QCoro::Task<bool> _sendStartPayload(Json data);

  // ---- routing rule and endpoints
  Json formatRules(Json data) const;
  static QString _endpointScheme(const QString& text);
  static bool _isThirdPartyEndpoint(const QString& text);
  static bool _isBrimoEndpoint(const QString& text);
  static QString _buildHostPortEndpoint(const QString& scheme, const Json& host, const Json& port);
  static QString _brimoEndpoint(const QString& endpoint, const Json& ip, const Json& port);
  static QString _normalProtocol(const Json& value);
  bool _applyRemoteNodeToStartData(const Json& candidate, Json& data, Json& connvpn);
  static Json _startPayloadLogSummary(const Json& request);
  static Json mergeUnique(const Json& a, const Json& b);

  // ---- candidates and failover
  static Json _parseRemoteCandidates(const Json& reply);
  static void _logRemoteCandidates(const Json& list, const QString& code);
  QCoro::Task<bool> tryNextRemoteCandidate(Json error, QString stage = QStringLiteral("start"));
  QCoro::Task<void> reportCurrentNodeFail(Json error, bool keepToken, QString stage, bool avoidNode = true);
  static int _remoteStartErrorPriority(const Json& value);
  static bool _isRemoteCredentialError(const Json& value);
  static QString _remoteStartErrorText(const Json& value);
  void rememberRemoteStartError(const Json& value);
  void _showStartFailToast(const QString& text);
  QCoro::Task<void> _handleLocalStartSendFailure();
  // A runtime's failed start (an "error" with a "type") is followed by that
  // runtime's "stoped", which may arrive after the failover started the next
  // candidate: those owed "stoped" events do not end the attempt.
  void oweStoped() { ++owedStoped_; }
  bool takeOwedStoped() {
    if (owedStoped_ <= 0) return false;
    --owedStoped_;
    return true;
  }
  // Counts attempts, so that a late failover pass of an earlier attempt
  // leaves the current one alone.
  quint64 attemptId() const { return attempt_; }

  // ---- resume after a core restart
  void markDaemonResumePending();
  void _startDaemonResumeTimeout();
  void syncDaemonStateAfterWsConnected();
  void applyDaemonStateSnapshot(const Json& value);
  QCoro::Task<void> resumeVpnAfterDaemonReconnect();
  void _scheduleDaemonResumeRetry();
  qint64 takeDaemonResumeConnentTime();
  void clearDaemonResumePending();

  // ---- dialogs
  void showUpgradeDialog(const QString& messageKey);
  void showRightsDialog();
  void showLogin();

  static constexpr qint64 kDebounceMs = 1500;
  static constexpr qint64 kAllocatedWaitMs = 15000;
  static constexpr qint64 kResumeLimitMs = 45000;
  static constexpr qint64 kResumeDelayMs = 300;
  static constexpr qint64 kResumeRetryMs = 800;
  static constexpr qint64 kSnapshotDelayMs = 100;

 private:
  // The steps of _startVPN. Each refusal sets the status and tells the user
  // itself; false then ends the attempt.
  QCoro::Task<bool> _passStartGates(bool needsSignIn, VpnController* vpn, UserController* user);
  void _endUnsentStart(bool linkUp);
  bool _customNodeStartData(const Json& entry, UserController& user, Json& data, Json& connvpn);
  QCoro::Task<bool> _serviceNodeStartData(Json entry, bool privateCode, VpnController* vpn,
                                          UserController* user, Json& data, Json& connvpn);
  QCoro::Task<bool> _requestRemoteCandidates(Json entry, QString code, VpnController* vpn);

  // A one-shot timer on the injected clock; cancelled by dropping it.
  std::unique_ptr<QObject> startTimer(qint64 ms, std::function<void()> fn);

  HomeController& home_;
  Deps deps_;
  async::KeptPtr<WebSocketManager> ws_;
  std::unique_ptr<QObject> resumeRetryTimer_;
  std::unique_ptr<QObject> resumeTimeoutTimer_;
  int owedStoped_ = 0;
  quint64 attempt_ = 0;
};
