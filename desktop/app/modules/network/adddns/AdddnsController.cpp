#include "app/modules/network/adddns/AdddnsController.h"

#include <QPointer>

#include "app/core/async/Detached.h"
#include "app/global/controller/JsonRead.h"
#include "app/global/controller/VpnController.h"
#include "app/i18n/AppTranslation.h"
#include "app/modules/network/editors/ImportPreview.h"
#include "app/modules/network/lists/ListStore.h"
#include "app/routes/AppPages.h"
#include "app/ui/UiFeedback.h"
#include "app/utils/log/P.h"

using ctl::jget;
using ctl::jtext;
using lists::Json;

namespace {

QString linesOrEmpty(const Json& v) {
  if (!v.is_array()) return {};
  QStringList out;
  for (const Json& e : v)
    if (e.is_string()) out << QString::fromStdString(e.get<std::string>());
  return out.join('\n');
}

QString describe(const Json& r) {
  QStringList lines;
  const QString ip = lists::textOrEmpty(jget(r, "ip"));
  lines << Tr::t("dnsrule_form_dnsip") + ": " + (ip.isEmpty() ? QStringLiteral("8.8.8.8") : ip);
  lines << lists::listLines(r, {{"host", "dnsrule_form_dnsrule"}, {"url", "dnsrule_form_adsrule"}});
  return lines.join('\n');
}

}  // namespace

AdddnsController::AdddnsController(QVariantMap args) : routeArgs(std::move(args)) {
  closePage = [] { Navigation::nested()->back(); };
  confirmImport = lists::askUser;
}

void AdddnsController::onInit() {
  if (routeArgs.contains("data") && !routeArgs.value("data").isNull()) {
    const Json item = ctl::fromVariant(routeArgs.value("data"));
    nameField = lists::textOrEmpty(jget(item, "name"));
    ipField = lists::textOrEmpty(jget(item, "ip"));
    hostField = linesOrEmpty(jget(item, "host"));
    urlField = linesOrEmpty(jget(item, "url"));
    idField = QString::number(qint64(ctl::safeNum(jget(item, "id"))));
    emit formChanged();
  }
}

void AdddnsController::setImp() {
  importMode_ = !importMode_;
  emit modeChanged();
}

void AdddnsController::save() {
  if (busy_) return;
  async::detach(saveFlow(), "[AddDns] save");
}

void AdddnsController::importPressed() {
  if (busy_) return;
  if (importField.isEmpty()) {
    UiFeedback::instance().toastInfo(Tr::t("dnsrule_form_dnsdess") + "!");
    return;
  }
  async::detach(impDns(), "[AddDns] import");
}

QCoro::Task<bool> AdddnsController::saveFlow() {
  const lists::DnsForm form{nameField, ipField, hostField, urlField, idField};
  const lists::Outcome o = lists::saveDns(form);
  if (!o.ok) {
    reportFailure(o, "save");
    co_return false;
  }
  busy_ = true;
  co_await finishStored(o.messageKey);
  co_return true;
}

void AdddnsController::reportFailure(const lists::Outcome& o, const char* step) {
  if (!o.messageKey.isEmpty())
    UiFeedback::instance().toastError(lists::refusalText(o));
  else
    P::warning(QStringLiteral("[AddDns] %1 failed: ").arg(QLatin1String(step)) + o.error);
}

// An entry stored: the lists reloaded, the page closed (when it is still there).
QCoro::Task<void> AdddnsController::finishStored(QString messageKey) {
  const QPointer<AdddnsController> self(this);
  if (VpnController* vpn = VpnController::to()) co_await vpn->infoDnsList();
  UiFeedback::instance().toastInfo(Tr::t(messageKey));
  if (!self) co_return;
  busy_ = false;
  // Closing destroys this controller and closePage with it: call a copy.
  if (const std::function<void()> close = closePage) close();
}

QCoro::Task<bool> AdddnsController::impDns() {
  busy_ = true;
  const QPointer<AdddnsController> self(this);
  const lists::ImportSteps steps{lists::previewDnsImport, lists::importDns, "name", describe};
  const lists::ImportResult r = co_await lists::confirmedImport(importField, steps, confirmImport);
  // Closed while the question was open: the answer has no page left to act on.
  if (!self) co_return r.end == lists::ImportEnd::Stored;
  const lists::Outcome& o = r.outcome;
  switch (r.end) {
    case lists::ImportEnd::Refused:
      if (!o.error.isEmpty()) P::info(QStringLiteral("[AddDns] import refused: ") + o.error);
      UiFeedback::instance().toastError(lists::refusalText(o));
      break;
    case lists::ImportEnd::Failed: reportFailure(o, "import"); break;
    case lists::ImportEnd::Declined: break;
    case lists::ImportEnd::Stored: co_await finishStored(o.messageKey); co_return true;
  }
  busy_ = false;
  co_return false;
}
