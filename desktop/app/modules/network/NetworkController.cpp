#include "app/modules/network/NetworkController.h"

#include <QClipboard>
#include <QGuiApplication>

#include "app/core/async/Detached.h"
#include "app/core/locator/ServiceLocator.h"
#include "app/global/controller/JsonRead.h"
#include "app/global/controller/UserController.h"
#include "app/global/controller/VpnController.h"
#include "app/i18n/AppTranslation.h"
#include "app/modules/network/NodeListOps.h"
#include "app/modules/network/lists/ListStore.h"
#include "app/modules/network/lists/ListTexts.h"
#include "app/modules/network/lists/NodeList.h"
#include "app/routes/AppPages.h"
#include "app/ui/UiFeedback.h"
#include "app/ui/UiShell.h"
#include "app/utils/log/P.h"
#include "app/utils/sql/Rows.h"

using ctl::jget;
using ctl::jtext;

NetworkController::NetworkController() = default;

NetworkController* NetworkController::to() { return Get::find<NetworkController>(); }

void NetworkController::onInit() {
  UiShell::instance().setContextObject("NetworkController", this);
  connect(&NodeListOps::instance(), &NodeListOps::refreshed, this, &NetworkController::increment);
}

void NetworkController::onClose() {
  disconnect(&NodeListOps::instance(), nullptr, this, nullptr);
  UiShell::instance().setContextObject("NetworkController", nullptr);
}

void NetworkController::setSe(int index) {
  P::info(QString::number(index));
  if (selectedTab_ == index) return;
  selectedTab_ = index;
  emit selectedTabChanged();
}

QString NetworkController::getTit() const {
  if (selectedTab_ == 1) return Tr::t("network_t2");
  if (selectedTab_ == 2) return Tr::t("network_t3");
  return Tr::t("network_t1");
}

QString NetworkController::getAddTit() const {
  if (selectedTab_ == 1) return Tr::t("network_add_t2");
  if (selectedTab_ == 2) return Tr::t("network_add_t3");
  return Tr::t("network_add_t1");
}

void NetworkController::toPage() {
  const UserController* user = UserController::to();
  if (!user || !user->loginOK()) {
    Navigation::nested()->offAllNamed("/login");
    return;
  }
  switch (selectedTab_) {
    case 0: Navigation::toNamed("/addnode"); break;
    case 1: Navigation::toNamed("/addrule", {{"func", QStringLiteral("network")}}); break;
    case 2: Navigation::toNamed("/adddns"); break;
    default: break;
  }
}

void NetworkController::increment() {
  ++refreshCount_;
  emit refreshCountChanged();
}

NetworkController::Json NetworkController::nodeItem(const QString& code) const {
  if (const VpnController* vpn = VpnController::to())
    for (const Json& n : vpn->nodes())
      if (jtext(jget(n, "code")) == code) return n;
  return Json();
}

void NetworkController::editNode(const QString& code) {
  const Json item = nodeItem(code);
  if (!item.is_object()) return;
  Navigation::toNamed("/addnode", ctl::toVariant(item).toMap());
}

QString NetworkController::deleteTitle(const QString& code) const {
  const Json item = nodeItem(code);
  const QString id = lists::subscriptionIdOf(item);
  if (!id.isEmpty()) return NodeListOps::groupTitle(qsizetype(NodeListOps::groupMembers(id).size()));
  const Json names = jget(item, "name");
  return jtext(jget(names, "tw"));
}

void NetworkController::deleteNode(const QString& code) {
  const Json item = nodeItem(code);
  if (!item.is_object()) {
    emit deleteFinished(true);  // already gone
    return;
  }
  flows_.run([this, item] { return delServer(item); }, QStringLiteral("[Network] delete node"));
}

QCoro::Task<bool> NetworkController::delServer(Json item) {
  if (deleting_) co_return false;
  deleting_ = true;
  const QString id = lists::subscriptionIdOf(item);
  lists::SubscriptionBusy busy(id.isEmpty() ? QStringLiteral("node:") + jtext(jget(item, "code")) : id);
  if (!busy.acquired()) {
    deleting_ = false;
    co_return false;
  }
  QStringList deleted;
  bool ok = true;
  try {
    deleted = lists::deleteNodeRows(item);
  } catch (const std::exception& e) {
    P::warning(QStringLiteral("[Network] delete failed: ") + QString::fromUtf8(e.what()));
    ok = false;
  }
  // Reloaded and reset either way: a failed group delete left every row.
  if (VpnController* vpn = VpnController::to()) {
    co_await vpn->loadNodes();
    const QSet<QString> codes(deleted.begin(), deleted.end());
    lists::StopConnection stop = lists::homeStopConnection();
    co_await lists::resetDeletedNodeState(*vpn, codes, stop);
  }
  for (const QString& c : deleted) setLatency(c, QString());  // a reused id shows no old figure
  increment();
  deleting_ = false;
  if (!ok) UiFeedback::instance().toastError(Tr::t("loading_http500"));
  emit deleteFinished(ok);
  co_return ok;
}

// ---- rules and DNS

void NetworkController::editRule(qint64 value) {
  const VpnController* vpn = VpnController::to();
  if (!vpn) return;
  for (const Json& r : vpn->ruleList())
    if (qint64(ctl::safeNum(jget(r, "value"))) == value) {
      Navigation::toNamed("/addrule", {{"data", ctl::toVariant(r)}, {"func", QStringLiteral("network")}});
      return;
    }
}

void NetworkController::exportRule(qint64 value) {
  const VpnController* vpn = VpnController::to();
  if (!vpn) return;
  for (const Json& r : vpn->ruleList())
    if (qint64(ctl::safeNum(jget(r, "value"))) == value) {
      if (QClipboard* c = QGuiApplication::clipboard()) c->setText(lists::exportRuleText(r));
      UiFeedback::instance().showSnackbarTop("OK", Tr::t("rule_copyrule"));
      return;
    }
}

QCoro::Task<void> NetworkController::deleteRule(qint64 value) {
  sql::Rules::remove(value);
  VpnController* vpn = VpnController::to();
  if (!vpn) co_return;
  // A later rule may get the same id: it must not be selected silently.
  if (vpn->agreement() == value) co_await vpn->setAgreement_v2();
  co_await vpn->infoRuleList();
}

QCoro::Task<void> NetworkController::deleteDns(qint64 id) {
  sql::Dns::remove(id);
  VpnController* vpn = VpnController::to();
  if (!vpn) co_return;
  if (vpn->getDnsSe() == QString::number(id)) co_await vpn->setDnsse(QStringLiteral("999999"));
  co_await vpn->infoDnsList();
}

QCoro::Task<void> NetworkController::exportDns(qint64 id) {
  const std::optional<QString> text = lists::exportDns(id);
  if (!text) {
    co_await deleteDns(id);
    co_return;
  }
  if (QClipboard* c = QGuiApplication::clipboard()) c->setText(*text);
  UiFeedback::instance().toastInfo(Tr::t("dnsrule_form_copyok"));
}

void NetworkController::deleteRuleAt(qint64 value) {
  async::detach(deleteRule(value), "[Network] delete rule");
}

void NetworkController::editDns(qint64 id) {
  const VpnController* vpn = VpnController::to();
  if (!vpn) return;
  for (const Json& d : vpn->dnsList())
    if (qint64(ctl::safeNum(jget(d, "id"))) == id) {
      Navigation::toNamed("/adddns", {{"data", ctl::toVariant(d)}});
      return;
    }
}

void NetworkController::exportDnsAt(qint64 id) { async::detach(exportDns(id), "[Network] export DNS"); }
void NetworkController::deleteDnsAt(qint64 id) { async::detach(deleteDns(id), "[Network] delete DNS"); }
