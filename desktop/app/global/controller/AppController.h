// AppController: the application-wide settings and identities: device id,
// the server configuration map ("V_DD_CONF"), UI language and locale, the
// theme, the tray's connected look, and the start of the event poll.
#pragma once

#include <QObject>
#include <QString>
#include <QVariantMap>
#include <functional>

#include "app/core/events/SyncTargets.h"
#include "app/global/controller/JsonRead.h"

// What the tray and window layer plugs in (the tray behaviour owns them);
// unset members do nothing.
struct AppShellHooks {
  std::function<void()> trayInit;
  std::function<void()> trayDispose;
  std::function<void(bool connected)> traySetConnected;
  std::function<void()> windowInit;
  static AppShellHooks& instance();
};

class AppController : public QObject, public events::AppSyncTarget {
  Q_OBJECT
  Q_PROPERTY(QVariantMap conf READ confMap NOTIFY confChanged)
  Q_PROPERTY(QString deviceId READ deviceId NOTIFY deviceIdChanged)
  Q_PROPERTY(QString language READ language NOTIFY languageChanged)
  Q_PROPERTY(QString languageStr READ getLanguageStr NOTIFY languageChanged)
  Q_PROPERTY(QString tcpOrUdp READ tcpOrUdp NOTIFY tcpOrUdpChanged)
  Q_PROPERTY(QVariantMap versionInfo READ versionInfoMap NOTIFY versionInfoChanged)
  Q_PROPERTY(bool privateNodeEntryEnabled READ privateNodeEntryEnabled NOTIFY confChanged)
  Q_PROPERTY(bool privateNodeNetworkEntryEnabled READ privateNodeNetworkEntryEnabled NOTIFY confChanged)
  Q_PROPERTY(bool trayBlinking READ trayBlinking NOTIFY trayBlinkingChanged)
  Q_PROPERTY(QString theme READ theme CONSTANT)

 public:
  using Json = ctl::Json;
  AppController();
  ~AppController() override;

  // The registered instance, or nullptr.
  static AppController* to();

  void onInit();
  void onClose();

  // ---- device id
  QCoro::Task<QString> getDeviceId();
  QString deviceIdNow();
  QString deviceId() const { return deviceId_; }

  // ---- server configuration
  QCoro::Task<void> setConf(const Json& conf) override;
  QCoro::Task<void> setVersion(const Json& version) override;
  Json confValue(const QString& key) const;
  Q_INVOKABLE QVariant getConf(const QString& key) const;
  bool _confSwitch(const QString& key) const;
  bool privateNodeEntryEnabled() const { return _confSwitch("private_node_entry"); }
  bool privateNodeNetworkEntryEnabled() const { return _confSwitch("private_node_entry_network"); }
  const Json& conf() const { return conf_; }
  QVariantMap confMap() const;
  QVariantMap versionInfoMap() const;
  Q_INVOKABLE QVariant getDevice(const QString& key) const;

  // ---- language and theme
  static QString normalizeLanguageCode(const QString& value);
  static QString normalizeLanguageCode(const Json& value);
  static QString localeForLanguage(const QString& value);
  QString getPlatLoca() const;
  void initLanguage();
  // The locale of the stored or platform language (the boot's first locale).
  QString getLanguage();
  QCoro::Task<void> setLanguage(QString language);
  Q_INVOKABLE void chooseLanguage(const QString& language);  // QML: setLanguage, not awaited
  QString getLanguageStr() const;
  QString language() const { return language_; }
  void initTcporUdp();
  QString tcpOrUdp() const { return tcpOrUdp_; }
  // Keeps "V_APP_THEME" at "dark" and answers it.
  QString getTheme();
  QString theme() const { return QStringLiteral("dark"); }

  // ---- tray and poll
  Q_INVOKABLE void vpnStatus(int status);
  Q_INVOKABLE void toHeadbeat();
  bool trayBlinking() const { return trayBlinking_; }
  void _stopTrayBlink();

  // Tests: the platform locale name the language falls back on.
  std::function<QString()> platformLocale;

 signals:
  void confChanged();
  void deviceIdChanged();
  void languageChanged();
  void tcpOrUdpChanged();
  void versionInfoChanged();
  void trayBlinkingChanged();

 private:
  bool trayBlinking_ = false;
  Json conf_ = Json::object();
  QString deviceId_;
  Json versionInfo_ = Json::object();
  QString language_;
  QString tcpOrUdp_ = QStringLiteral("TCP");
  Json deviceInfo_ = Json::object();
};
