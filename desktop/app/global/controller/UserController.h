// UserController: the signed-in user's record ("V_USER_INFO") and the
// account's devices, and every question about membership and rights.
#pragma once

#include <QObject>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <functional>

#include "app/core/events/SyncTargets.h"
#include "app/global/controller/JsonRead.h"

// Keeps two pieces of account state, the user record and the device list, both as JSON and with no
// cached verdicts beside them: rights, amounts and texts come from const getters that work them
// out on each read. Sync code writes through the UserSyncTarget overrides, while QML reads through
// the properties and re-reads a value when its NOTIFY signal fires. A change to user_ therefore
// needs userChanged for the flags and textsChanged for the membership texts, which are bound
// separately.
class UserController : public QObject, public events::UserSyncTarget {
  Q_OBJECT
  Q_PROPERTY(QVariantMap user READ userMap NOTIFY userChanged)
  Q_PROPERTY(QVariantList tokenList READ tokenListVariant NOTIFY tokenListChanged)
  Q_PROPERTY(bool loginOK READ loginOK NOTIFY userChanged)
  Q_PROPERTY(bool isVip READ isVip NOTIFY userChanged)
  Q_PROPERTY(bool isMetered READ isMetered NOTIFY userChanged)
  Q_PROPERTY(QString vipText READ getVip NOTIFY textsChanged)
  Q_PROPERTY(QString dayText READ getDay NOTIFY textsChanged)
  Q_PROPERTY(QString daysLeft READ getDay0 NOTIFY textsChanged)
  Q_PROPERTY(QString trafficRemainingText READ getTrafficRemainingText NOTIFY textsChanged)
  Q_PROPERTY(QString trafficPackageSummaryText READ getTrafficPackageSummaryText NOTIFY textsChanged)
  Q_PROPERTY(QString iid READ iid NOTIFY userChanged)

 public:
  using Json = ctl::Json;
  UserController();
  ~UserController() override;
  static UserController* to();

  void onInit();
  void onClose();

  // Restores the stored user at start-up: true, false (nothing stored) or none.
  QCoro::Task<std::optional<bool>> infoAuth();
  // A coroutine keeps a reference parameter as a reference, so the caller must hold the JSON alive
  // until the task has finished. The same goes for setTokenList.
  QCoro::Task<void> setUser(const Json& given) override;
  QCoro::Task<void> clearLogin() override;
  QCoro::Task<void> setTokenList(const Json& list) override;
  QCoro::Task<void> tokenListInit();

  Json getUser(const QString& key, const Json& fallback = Json()) const;
  // Hands out the live record, not a snapshot: a later change shows through the reference. Copy it
  // if a value must stay the same across a co_await.
  const Json& user() const { return user_; }
  const Json& tokenList() const { return tokenList_; }

  bool loginOK() const;
  bool isVip() const;
  bool isTrialVIP() const;
  bool isMetered() const;
  bool isTrafficQuotaExhausted() const;
  bool hasUsableTrafficPackage() const;
  Q_INVOKABLE bool connAsd(const QString& feature) const;
  bool _groupRuleAllowed(const QString& feature) const;
  Q_INVOKABLE bool customRulesAllowed(const QString& nodeCode) const;
  static bool isPrivateNodeCode(const Json& value);
  static double _safeNum(const Json& v) { return ctl::safeNum(v); }

  QString getVip() const;
  Q_INVOKABLE QString getMu() const;
  QString getDay() const;
  QString getDay0() const;
  QString getTrafficRemainingText() const;
  QString getTrafficPackageSummaryText() const;
  Q_INVOKABLE QString getActiveTrafficTotalValueText() const;
  Q_INVOKABLE QString getTrafficTotalValueText() const;
  Q_INVOKABLE QString getTrafficUsedValueText() const;
  Q_INVOKABLE QString getTrafficRemainingValueText() const;
  QString iid() const { return ctl::jtext(getUser("iid")); }

  QCoro::Task<void> renewVip();
  QCoro::Task<void> openMemberPage();
  // Passes on the task of openMemberPage without a coroutine of its own, so a failure there
  // reaches whoever awaits this one.
  QCoro::Task<void> openPrivateNodes() { return openMemberPage(); }
  Q_INVOKABLE void renew();       // QML: renewVip, not awaited
  Q_INVOKABLE void openMember();  // QML: openMemberPage, not awaited

  QVariantMap userMap() const;
  QVariantList tokenListVariant() const;

  // Tests: "now" in seconds (defaults to async::Clock).
  std::function<qint64()> nowSec;

 signals:
  void userChanged();
  void tokenListChanged();
  // The membership texts: on a user change and on a locale switch.
  void textsChanged();

 private:
  qint64 now() const;
  QString amount(const Json& v) const;
  Json quotaField(const char* key) const;

  // An empty object, not null, stands for "no user yet", so lookups by key work before anything is
  // restored.
  Json user_ = Json::object();
  // An array from the start, so it can be looped over before a list has arrived.
  Json tokenList_ = Json::array();
};
