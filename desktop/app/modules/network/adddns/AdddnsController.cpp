#include "app/modules/network/adddns/AdddnsController.h"

#include "app/core/async/Detached.h"
#include "app/global/controller/JsonRead.h"
#include "app/global/controller/VpnController.h"
#include "app/i18n/AppTranslation.h"
#include "app/modules/network/lists/ListStore.h"
#include "app/routes/AppPages.h"
#include "app/ui/UiFeedback.h"
#include "app/utils/log/P.h"
#include "app/utils/text/JsonText.h"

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
  const QString ip = text::jsonString(jget(r, "ip"));
  lines << Tr::t("dnsrule_form_dnsip") + ": " + (ip.isEmpty() ? QStringLiteral("8.8.8.8") : ip);
  lines << lists::listLines(r, {{"host", "dnsrule_form_dnsrule"}, {"url", "dnsrule_form_adsrule"}});
  return lines.join('\n');
}

}  // namespace

AdddnsController::AdddnsController(QVariantMap args)
    : routeArgs(std::move(args)),
      editor_({"[AddDns]", [](const QString& text) { UiFeedback::instance().toastError(text); },
               [](const lists::Outcome& o) {
                 if (!o.error.isEmpty()) P::info(QStringLiteral("[AddDns] import refused: ") + o.error);
                 UiFeedback::instance().toastError(lists::refusalText(o));
               },
               []() -> QCoro::Task<void> {
                 if (VpnController* vpn = VpnController::to()) co_await vpn->infoDnsList();
               },
               [](const QString& key) { UiFeedback::instance().toastInfo(Tr::t(key)); }, true,
               [this] {
                 // Closing destroys this controller and closePage with it: call a copy.
                 if (const std::function<void()> close = closePage) close();
               }}) {
  closePage = [] { Navigation::nested()->back(); };
  confirmImport = lists::askUser;
}

void AdddnsController::onInit() {
  if (routeArgs.contains("data") && !routeArgs.value("data").isNull()) {
    const Json item = ctl::fromVariant(routeArgs.value("data"));
    nameField = text::jsonString(jget(item, "name"));
    ipField = text::jsonString(jget(item, "ip"));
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
  if (editor_.busy()) return;
  async::detach(saveFlow(), "[AddDns] save");
}

void AdddnsController::importPressed() {
  if (editor_.busy()) return;
  if (importField.isEmpty()) {
    UiFeedback::instance().toastInfo(Tr::t("dnsrule_form_dnsdess") + "!");
    return;
  }
  async::detach(impDns(), "[AddDns] import");
}

QCoro::Task<bool> AdddnsController::saveFlow() {
  return editor_.save(lists::saveDns({nameField, ipField, hostField, urlField, idField}));
}

QCoro::Task<bool> AdddnsController::impDns() {
  return editor_.import(importField, {lists::previewDnsImport, lists::importDns, "name", describe},
                        confirmImport);
}
