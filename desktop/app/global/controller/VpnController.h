// VpnController: where and how to connect: the selectable exits (automatic
// entry, custom nodes, the service's areas or the stand-by countries), the
// selection and its persistence, routing mode, DNS choice, the custom rule
// and DNS lists, hidden area codes, the connection node and status, and the
// newer-version information.
#pragma once

#include <QObject>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <functional>

#include "app/core/events/SyncTargets.h"
#include "app/global/controller/JsonRead.h"

// Gathers what QML needs to offer and make a connection choice, and is also the sync target for
// areas and version data. Members hold JSON; the Variant getters convert it for QML on each read,
// and a NOTIFY signal tells QML when to read again. onInit must run before sync or QML can reach
// the object, and bootstrapped turns true once every loading step has ended, whether it succeeded
// or failed. The invokable methods start a task and return at once, so QML learns the outcome from
// the signals.
class VpnController : public QObject, public events::VpnSyncTarget {
  Q_OBJECT
  Q_PROPERTY(QVariantList vpnList READ vpnListVariant NOTIFY listsChanged)
  Q_PROPERTY(QVariantList nodes READ nodesVariant NOTIFY listsChanged)
  Q_PROPERTY(QVariantList areas READ areasVariant NOTIFY listsChanged)
  Q_PROPERTY(QVariantList ruleList READ ruleListVariant NOTIFY ruleListChanged)
  Q_PROPERTY(QVariantList dnsList READ dnsListVariant NOTIFY dnsListChanged)
  Q_PROPERTY(QVariantList routeModes READ routeModesVariant CONSTANT)
  Q_PROPERTY(QString selectedCode READ selectedCode NOTIFY selectionChanged)
  Q_PROPERTY(QVariantMap selectedVpn READ selectedVpnVariant NOTIFY selectionChanged)
  Q_PROPERTY(QVariantMap connvpn READ connvpnVariant NOTIFY connvpnChanged)
  Q_PROPERTY(int connstatus READ connstatus WRITE setConnstatus NOTIFY connstatusChanged)
  Q_PROPERTY(int agreement READ agreement NOTIFY agreementChanged)
  Q_PROPERTY(QString agreementStr READ getAgreementStr NOTIFY labelsChanged)
  Q_PROPERTY(QString dnsse READ getDnsSe NOTIFY dnsseChanged)
  Q_PROPERTY(QString dnsName READ getDnsNama NOTIFY labelsChanged)
  Q_PROPERTY(QVariantMap versionData READ versionDataVariant NOTIFY versionDataChanged)
  Q_PROPERTY(bool bootstrapped READ bootstrapped NOTIFY bootstrappedChanged)

 public:
  using Json = ctl::Json;
  VpnController();
  ~VpnController() override;
  static VpnController* to();

  void onInit();
  void onClose();
  QCoro::Task<void> _bootstrap();
  // Both parameters are taken by value, so the function object and the step name live in the
  // coroutine's frame for as long as the step runs.
  static QCoro::Task<void> _safeRun(std::function<QCoro::Task<void>()> action, QString step);

  void loadCountries();
  QCoro::Task<void> getArealist();
  QCoro::Task<void> setArealist(const Json& list) override;
  QCoro::Task<void> loadNodes();
  QCoro::Task<void> initEnList();
  QCoro::Task<void> infoRuleList();
  QCoro::Task<void> infoDnsList();
  QCoro::Task<void> infoDnsAg();
  QCoro::Task<void> versionDataInfo();
  QCoro::Task<void> infoSelectedVpn();

  Json getVpnList() const;
  Json getNetName(const QString& code) const;
  // The code is a copy because callers start this task detached and may be gone before it ends.
  QCoro::Task<void> setSelectedVpn(QString code);
  QCoro::Task<void> selectedFubction();
  QCoro::Task<void> selectedFubctionopt(const Json& entry);
  Q_INVOKABLE void select(const QString& code);  // QML: selectedFubctionopt of that entry

  void setConnstatus(int status);
  int connstatus() const { return connstatus_; }
  void setConnvpn(const Json& map);
  Json getConnvpnType() const;

  // The rule picker's choice; closePicker pops the picker in every case.
  QCoro::Task<void> setAgreement(qint64 value, std::function<void()> closePicker = {});
  Q_INVOKABLE void chooseAgreement(int value);  // QML, not awaited
  QCoro::Task<void> setAgreement_v2();
  QString getAgreementStr() const;
  // Narrowed to int for the QML property, while the member and the stored text keep 64 bits. The
  // value must therefore fit an int for QML to see it correctly.
  int agreement() const { return int(agreement_); }
  QString getDnsSe() const;
  QCoro::Task<void> setDnsse(QString id);
  Q_INVOKABLE void chooseDns(const QString& id);  // QML, not awaited
  QString getDnsNama() const;

  QCoro::Task<void> setVersionData(const Json& version) override;
  // The plain form of setVersionData, for callers that have no coroutine to await it in. Data that
  // is not newer clears what was held before.
  void applyVersionData(const Json& version);
  static bool isVersionDataNewer(const Json& value);
  Json getVersionUrl() const;
  Json getVersionDownUrl() const;

  // Three-way order of two semantic versions; nullopt when either does not parse.
  static std::optional<int> compareSemver(const QString& a, const QString& b);

  const Json& nodes() const { return nodes_; }
  const Json& areas() const { return areas_; }
  const Json& countries() const { return countries_; }
  const Json& delareas() const { return delareas_; }
  const Json& ruleList() const { return ruleList_; }
  const Json& dnsList() const { return dnsList_; }
  const Json& selectedVpn() const { return selectedVpn_; }
  const Json& versionData() const { return versionData_; }
  const Json& connvpn() const { return connvpn_; }
  QString selectedCode() const { return selectedCode_; }
  bool bootstrapped() const { return bootstrapped_; }

  QVariantList vpnListVariant() const;
  QVariantList nodesVariant() const;
  QVariantList areasVariant() const;
  QVariantList ruleListVariant() const;
  QVariantList dnsListVariant() const;
  QVariantList routeModesVariant() const;
  QVariantMap selectedVpnVariant() const;
  QVariantMap connvpnVariant() const;
  QVariantMap versionDataVariant() const;

 signals:
  // The rule and DNS labels: their choice or list changed, or the locale.
  void labelsChanged();
  void listsChanged();
  void ruleListChanged();
  void dnsListChanged();
  void selectionChanged();
  void connvpnChanged();
  void connstatusChanged();
  void agreementChanged();
  void dnsseChanged();
  void versionDataChanged();
  void bootstrappedChanged();

 private:
  // Set once in the constructor and placed first in every list that getVpnList builds.
  Json autoEntry_;
  // Stand-by list, used while areas_ is empty.
  Json countries_ = Json::array();
  Json nodes_ = Json::array();
  Json areas_ = Json::array();
  // Changes as soon as the user picks, whereas selectedVpn_ follows when setSelectedVpn has
  // resolved the code. Both start out as "rand", so QML has a selection before the bootstrap ends.
  QString selectedCode_ = QStringLiteral("rand");
  Json selectedVpn_;
  Json connvpn_ = Json::object();
  // Codes left out of the areas or countries; compared as text.
  Json delareas_ = Json::array();
  // 0 is the only status at which setAgreement accepts a change.
  int connstatus_ = 0;
  // 9999 and 9998 are the built-in modes; other values are matched against the "value" of the
  // entries in ruleList_, which is the row id.
  qint64 agreement_ = 9998;
  Json ruleList_ = Json::array();
  Json dnsList_ = Json::array();
  // Empty means that nothing has been chosen; getDnsSe then reports "999999".
  QString dnsse_;
  // Either empty or newer than the running app, which both places that fill it check first.
  Json versionData_ = Json::object();
  // Goes from false to true once and is never reset, so QML can wait for it before it trusts the
  // lists.
  bool bootstrapped_ = false;
};
