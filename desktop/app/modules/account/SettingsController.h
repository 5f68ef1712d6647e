// The settings page ("/settings"): launch at log-on, theme, language, the
// service links, the invite text, the log upload, the legal texts and the
// update check.
#pragma once

#include <QObject>
#include <QString>
#include <QVariantMap>
#include <functional>

#include "app/modules/account/AccountCommon.h"

class SettingsController : public QObject, public async::KeptFlows {
  Q_OBJECT
  Q_PROPERTY(QString theme READ theme NOTIFY themeChanged)
  Q_PROPERTY(QString themeStr READ getThemeStr NOTIFY textsChanged)
  Q_PROPERTY(bool autoStart READ autoStart NOTIFY autoStartChanged)
  Q_PROPERTY(QString versionLine READ versionLine NOTIFY textsChanged)
  Q_PROPERTY(QString website READ website NOTIFY contactsChanged)
  Q_PROPERTY(QString telegram READ telegram NOTIFY contactsChanged)
  Q_PROPERTY(QString telegramDisplay READ telegramDisplay NOTIFY contactsChanged)

 public:
  using Json = account::Json;
  static constexpr int kMaxLogChars = 1 << 21;  // 2,097,152: the newest end is kept
  static constexpr qint64 kLogTimeoutCode = 20504;

  SettingsController();
  void onInit();
  void onClose();

  QString theme() const { return theme_; }
  bool autoStart() const { return autoStart_; }
  QString getThemeStr() const;
  QString versionLine() const;

  Q_INVOKABLE void toggleAutoStart(bool on);
  Q_INVOKABLE void setTheme();
  Q_INVOKABLE bool serviceTo();
  // The invite text: "website" + "  Code：" + the user's "iid".
  Q_INVOKABLE QString inviteText() const;
  Q_INVOKABLE void copyInvite();

  // The about block's links; they follow the server configuration.
  QString website() const;
  QString telegram() const;
  QString telegramDisplay() const;
  Q_INVOKABLE bool openSite();
  Q_INVOKABLE bool openMessenger();

  // "tw" unless a language is stored; normalised.
  static QString legalLanguage();
  Q_INVOKABLE QString termsText() const;
  Q_INVOKABLE QString privacyText() const;
  QString termsZh, termsEn, privacyZh, privacyEn;

  Q_INVOKABLE void checkUpdateLater();
  QCoro::Task<void> checkUpdate();
  // "立即更新": the version map to the VPN controller, then the node list.
  Q_INVOKABLE void acceptUpdate(const QVariantMap& version);
  static QString latestText(const Json& reply);
  static QString currentText();

  Q_INVOKABLE void uploadLogsLater();
  QCoro::Task<void> uploadLogs();
  // The newest kMaxLogChars characters.
  static QString capLogs(const QString& logs);

  account::Post post;
  // The core's log text over the control link (default: the home controller's).
  std::function<QCoro::Task<QString>()> requestLogs;
  std::function<void(const QString& text)> copyText;  // default: the clipboard

 signals:
  void themeChanged();
  // The labels built here: the theme changed or the locale.
  void textsChanged();
  void autoStartChanged();
  void contactsChanged();
  // The update dialog: its two lines and the version map "立即更新" hands on.
  void updateOffered(const QString& latest, const QString& current, const QVariantMap& version);

 private:
  void setAutoStart(bool on);
  QString theme_ = QStringLiteral("dark");
  bool autoStart_ = false;
};
