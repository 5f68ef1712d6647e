#include "app/modules/network/adddns/AdddnsController.h"

#include "app/core/async/Detached.h"
#include "app/global/controller/JsonRead.h"
#include "app/global/controller/VpnController.h"
#include "app/i18n/AppTranslation.h"
#include "app/modules/network/lists/ListStore.h"
#include "app/routes/AppPages.h"
#include "app/ui/UiFeedback.h"
#include "app/utils/log/P.h"

using ctl::jget;
using ctl::jtext;
using lists::Json;

namespace {

QString textOrEmpty(const Json& v) { return v.is_string() ? QString::fromStdString(v.get<std::string>()) : QString(); }

QString linesOrEmpty(const Json& v) {
  if (!v.is_array()) return {};
  QStringList out;
  for (const Json& e : v)
    if (e.is_string()) out << QString::fromStdString(e.get<std::string>());
  return out.join('\n');
}

QString describe(const Json& r) {
  QStringList lines;
  const QString ip = textOrEmpty(jget(r, "ip"));
  lines << Tr::t("dnsrule_form_dnsip") + ": " + (ip.isEmpty() ? QStringLiteral("8.8.8.8") : ip);
  const std::pair<const char*, const char*> parts[] = {{"host", "dnsrule_form_dnsrule"}, {"url", "dnsrule_form_adsrule"}};
  for (const auto& [key, label] : parts) {
    const Json list = jget(r, key);
    if (!list.is_array() || list.empty()) continue;
    QStringList shown;
    for (std::size_t i = 0; i < list.size() && i < 4; ++i) shown << jtext(list[i]);
    QString line = Tr::t(label) + ": " + shown.join(", ");
    if (list.size() > 4) line += QStringLiteral(" … (%1)").arg(list.size());
    lines << line;
  }
  return lines.join('\n');
}

QCoro::Task<bool> askUser(QString title, QString text) {
  const bool yes = co_await UiFeedback::instance().confirm(title, text);
  co_return yes;
}

}  // namespace

AdddnsController::AdddnsController(QVariantMap args) : routeArgs(std::move(args)) {
  closePage = [] { Navigation::nested()->back(); };
  confirmImport = askUser;
}

void AdddnsController::onInit() {
  if (routeArgs.contains("data") && !routeArgs.value("data").isNull()) {
    const Json item = ctl::fromVariant(routeArgs.value("data"));
    nameField = textOrEmpty(jget(item, "name"));
    ipField = textOrEmpty(jget(item, "ip"));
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
    if (!o.messageKey.isEmpty())
      UiFeedback::instance().toastError(Tr::t(o.messageKey));
    else
      P::warning(QStringLiteral("[AddDns] save failed: ") + o.error);
    co_return false;
  }
  busy_ = true;
  if (VpnController* vpn = VpnController::to()) co_await vpn->infoDnsList();
  busy_ = false;
  UiFeedback::instance().toastInfo(Tr::t(o.messageKey));
  if (closePage) closePage();
  co_return true;
}

QCoro::Task<bool> AdddnsController::impDns() {
  const lists::Outcome preview = lists::previewDnsImport(importField);
  if (!preview.ok) {
    if (!preview.error.isEmpty()) P::info(QStringLiteral("[AddDns] import refused: ") + preview.error);
    UiFeedback::instance().toastError(Tr::t(preview.messageKey));
    co_return false;
  }
  busy_ = true;
  const QString title = textOrEmpty(jget(preview.record, "name"));
  const QString text = describe(preview.record);
  std::function<QCoro::Task<bool>(QString, QString)> ask = confirmImport;
  const bool yes = co_await ask(title, text);
  if (!yes) {
    busy_ = false;
    co_return false;
  }
  const lists::Outcome o = lists::importDns(importField);
  if (!o.ok) {
    busy_ = false;
    if (!o.messageKey.isEmpty()) UiFeedback::instance().toastError(Tr::t(o.messageKey));
    else P::warning(QStringLiteral("[AddDns] import failed: ") + o.error);
    co_return false;
  }
  if (VpnController* vpn = VpnController::to()) co_await vpn->infoDnsList();
  busy_ = false;
  UiFeedback::instance().toastInfo(Tr::t(o.messageKey));
  if (closePage) closePage();
  co_return true;
}
