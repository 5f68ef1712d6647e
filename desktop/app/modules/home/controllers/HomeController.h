// HomeController: the home page's controller. It holds the nested route the
// rail highlights, the connection figures the status panel shows, the power
// button's debounce, and the names the panel gives the selected and the
// connected node. The connect flow (start request, candidates, core events,
// resume) fills the per-connection fields through HomeHooks; it runs its
// coroutines in this controller's keeper, so the controller and the flow, its
// child, stay until the last of them has ended.
#pragma once

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>
#include <functional>
#include <memory>
#include <optional>

#include "app/core/async/FlowKeeper.h"
#include "app/global/controller/JsonRead.h"
#include "app/routes/AppPages.h"

class HomeController;
class WebSocketManager;

// Reports the nested navigator's shown route to the home controller once the
// frame that changed it was drawn.
class NestedRouteObserver : public NavigatorObserver {
 public:
  using Schedule = std::function<void(std::function<void()>)>;
  explicit NestedRouteObserver(std::function<void(const QString&)> onRouteChanged);
  void didPush(const QString& route, const QString& previous) override;
  void didReplace(const QString& route, const QString& old) override;
  void didPop(const QString& route, const QString& previous) override;
  void didRemove(const QString& route, const QString& previous) override;
  void _processRouteChange(const QString& name);

  std::function<void(const QString&)> onRouteChanged;
  // After the current frame (default: the window's next swapped frame, or the
  // next event-loop turn without a window). Tests step frames themselves.
  static Schedule& afterFrame();
};

// The seams of the connect flow and the control socket; unset members do
// nothing but log.
struct HomeHooks {
  // The power button at idle: start a connection.
  std::function<void(HomeController&)> startConnect;
  // Opens the control socket (onInit) and closes it (onClose).
  std::function<void(HomeController&)> initWebSocket;
  std::function<void(HomeController&)> closeWebSocket;
  // Sends one control event to the core.
  std::function<void(HomeController&, const QString& event, const ctl::Json& data)> sendMsg;
  // Drops a pending resume after a core restart, with its timers.
  std::function<void(HomeController&)> clearResume;
  static HomeHooks& instance();
};

class HomeController : public QObject, public async::KeptFlows {
  Q_OBJECT
  Q_PROPERTY(QString currentRoute READ currentRoute NOTIFY currentRouteChanged)
  Q_PROPERTY(QString hoverRoute READ hoverRoute NOTIFY hoverRouteChanged)
  Q_PROPERTY(QString downSpeed READ downSpeed NOTIFY figuresChanged)
  Q_PROPERTY(QString uploadSpeed READ uploadSpeed NOTIFY figuresChanged)
  Q_PROPERTY(QString serverIp READ serverIp NOTIFY figuresChanged)
  Q_PROPERTY(QVariantMap allocated READ allocatedVariant NOTIFY figuresChanged)
  Q_PROPERTY(qint64 connentTime READ connentTime NOTIFY figuresChanged)
  Q_PROPERTY(QString timeed READ timeed NOTIFY figuresChanged)
  Q_PROPERTY(QVariantList connectingList READ connectingListVariant NOTIFY figuresChanged)
  Q_PROPERTY(QString statusDetail READ statusDetail NOTIFY displayChanged)
  Q_PROPERTY(QString ipCaption READ getIpAdd NOTIFY displayChanged)
  Q_PROPERTY(QStringList pageRoutes READ pageRoutes CONSTANT)

 public:
  using Json = ctl::Json;
  HomeController();
  ~HomeController() override;
  static HomeController* to();

  void onInit();
  void onClose();

  // ---- the field table (the connect flow writes the first group)
  std::optional<Json> currentCandidate;
  bool candidateFailReported = false;
  Json remoteCandidates = Json::array();
  int candidateIndex = 0;
  std::optional<Json> baseStartData;
  std::optional<Json> baseConnvpn;
  QString pubKeyText;
  std::optional<Json> remoteStartError;
  bool failoverRunning = false;
  bool startFailureNoticed = false;
  std::optional<QDateTime> lastStartSuccessAt;
  std::optional<Json> startIntent;
  bool daemonResumePending = false;
  bool daemonResumeRunning = false;
  bool daemonResumeStarting = false;
  std::optional<qint64> daemonResumeConnentTime;
  std::optional<QDateTime> lastFailToastAt;
  bool failToastShown = false;
  std::unique_ptr<NestedRouteObserver> routeObserver;
  // The control socket, made by initWebSocket; owned by the connect flow
  // (the local "/getPub" client lives there too). Null before onInit.
  WebSocketManager* ws = nullptr;
  qint64 lastButtonAt = 0;

  static const QStringList& pageRoutesList();
  QStringList pageRoutes() const { return pageRoutesList(); }
  QString currentRoute() const { return currentRoute_; }
  QString hoverRoute() const { return hoverRoute_; }
  QString downSpeed() const { return downSpeed_; }
  QString uploadSpeed() const { return uploadSpeed_; }
  QString serverIp() const { return serverIp_; }
  const Json& allocated() const { return allocated_; }
  QVariantMap allocatedVariant() const;
  qint64 connentTime() const { return connentTime_; }
  QString timeed() const { return timeed_; }
  const QList<qint64>& connectingList() const { return connectingList_; }
  QVariantList connectingListVariant() const;

  // ---- rail and nested navigator
  Q_INVOKABLE void updateIndex(const QString& route);
  Q_INVOKABLE void upOnEnter(const QString& route);
  Q_INVOKABLE void upOnExit();
  Q_INVOKABLE void navigateToPage(const QString& route);
  void _handleRouteChanged(const QString& name);

  // ---- power button
  Q_INVOKABLE void buttonVPN(int status);
  void setConnstatus(int status);
  void sendMsg(const Json& data, const QString& event);
  void stoped();
  // The start intent row (Sys "vpnstart"): written when the tunnel is up,
  // deleted on every way back to idle. Nothing reads it back.
  static void setStartVpn(const Json& intent);
  static void delStartVpn();

  // ---- figures (the connect flow)
  static QString formatBytes(qint64 bytes);
  static QString formatElapsed(qint64 ms);
  void setDownSpeed(qint64 bytes);
  void setUploadSpeed(qint64 bytes);
  void setServerIp(const QString& ip);
  void setAllocated(const Json& data);
  void setConnentTime(qint64 epochMs);
  void setTimeed(qint64 nowMs);
  void setConnectingList(const QList<qint64>& marks);
  // true: one more mark now; false: the list emptied.
  void setConnectingList(bool add);
  void setDownSpeedText(const QString& text);
  void setUploadSpeedText(const QString& text);
  int getConnstatus() const;
  bool getDU() const;  // status 2 or 3

  // ---- names for the status panel
  QString getName(int mode) const;
  Q_INVOKABLE QString name(int mode) const { return getName(mode); }
  QString nodeTypeLabel(const Json& m) const;
  QString twOrEN(const Json& names) const;
  QString getIpAdd() const;
  QString statusDetail() const;

 signals:
  void currentRouteChanged();
  void hoverRouteChanged();
  void figuresChanged();
  void displayChanged();

 private:
  void setCurrentRoute(const QString& route);

  QString currentRoute_ = QStringLiteral("/country");
  QString hoverRoute_;
  QString downSpeed_ = QStringLiteral("-- KB");
  QString uploadSpeed_ = QStringLiteral("-- KB");
  QString serverIp_ = QStringLiteral("0.0.0.0");
  Json allocated_ = Json::object();
  qint64 connentTime_ = 0;
  QString timeed_;
  QList<qint64> connectingList_;
  QList<QMetaObject::Connection> links_;
};
