#include "app/modules/network/addrule/AddruleController.h"

#include "app/core/async/Detached.h"
#include "app/global/controller/JsonRead.h"
#include "app/global/controller/VpnController.h"
#include "app/i18n/AppTranslation.h"
#include "app/modules/network/NetworkController.h"
#include "app/modules/network/lists/ListStore.h"
#include "app/routes/AppPages.h"
#include "app/ui/UiFeedback.h"
#include "app/utils/log/P.h"

using ctl::jget;
using ctl::jtext;
using lists::Json;

namespace {

QString joined(const Json& list) {
  QStringList out;
  if (list.is_array())
    for (const Json& e : list) out << jtext(e);
  return out.join('\n');
}

QString textOrEmpty(const Json& v) { return v.is_string() ? QString::fromStdString(v.get<std::string>()) : QString(); }

// What an import would store, in the editor's own labels.
QString describe(const Json& r) {
  QStringList lines;
  const qint64 def = qint64(ctl::safeNum(jget(r, "def")));
  lines << Tr::t(def == lists::kDefAll ? "rule_form_all" : def == lists::kDefSmart ? "rule_form_extspeed" : "rule_form_nodef");
  if (const QString d = textOrEmpty(jget(r, "ruleDesc")); !d.isEmpty()) lines << Tr::t("rule_form_desc") + ": " + d;
  const std::pair<const char*, const char*> parts[] = {{"ruleForwardIp", "rule_form_forwardIp"},
                                                      {"ruleForwardDomain", "rule_form_forwardDomain"},
                                                      {"ruleLetgoIp", "rule_form_letgoIp"},
                                                      {"ruleLetgoDomain", "rule_form_letgoDomain"}};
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

AddruleController::AddruleController(QVariantMap args) : routeArgs(std::move(args)) {
  closePage = [] { Navigation::nested()->back(); };
  confirmImport = askUser;
}

void AddruleController::onInit() {
  P::info(QStringLiteral("[AddRule] route args: ") + QString::fromStdString(ctl::fromVariant(routeArgs).dump()));
  if (routeArgs.contains("data") && !routeArgs.value("data").isNull()) {
    const Json item = ctl::fromVariant(routeArgs.value("data"));
    nameField = jtext(jget(item, "name"));
    descField = jget(item, "content").is_null() ? QString() : jtext(jget(item, "content"));
    forwardIpField = joined(jget(item, "filterIp"));
    forwardDomainField = joined(jget(item, "filterDomain"));
    letgoIpField = joined(jget(item, "lesgoIp"));
    letgoDomainField = joined(jget(item, "lesgoDomain"));
    idField = QString::number(qint64(ctl::safeNum(jget(item, "value"))));
    const qint64 def = qint64(ctl::safeNum(jget(item, "def")));
    selectedDef_ = (def == lists::kDefAll || def == lists::kDefSmart) ? int(def) : lists::kDefOwn;
    isNew_ = false;
  } else {
    isNew_ = true;
  }
  emit formChanged();
  emit modeChanged();
}

void AddruleController::setDef(int def) {
  if (def != lists::kDefOwn && def != lists::kDefAll && def != lists::kDefSmart) return;
  selectedDef_ = def;
  emit modeChanged();
}

void AddruleController::setImp() {
  if (!isNew_) return;
  importMode_ = !importMode_;
  emit modeChanged();
}

void AddruleController::save() {
  if (busy_) return;
  async::detach(saveFlow(), "[AddRule] save");
}

void AddruleController::callFunc() {
  if (!routeArgs.contains("func")) return;
  if (NetworkController* n = NetworkController::to()) n->increment();
}

QCoro::Task<bool> AddruleController::saveFlow() {
  if (importMode_) {
    const bool imported = co_await impData();
    co_return imported;
  }
  const lists::RuleForm form{nameField, descField, forwardIpField, forwardDomainField,
                             letgoIpField, letgoDomainField, idField, selectedDef_};
  const lists::Outcome o = lists::saveRule(form);
  if (!o.ok) {
    if (!o.messageKey.isEmpty())
      UiFeedback::instance().showSnackbar("Error", Tr::t(o.messageKey));
    else
      P::warning(QStringLiteral("[AddRule] save failed: ") + o.error);
    co_return false;
  }
  busy_ = true;
  if (VpnController* vpn = VpnController::to()) co_await vpn->infoRuleList();
  callFunc();
  busy_ = false;
  if (closePage) closePage();
  UiFeedback::instance().showSnackbar("OK", Tr::t(o.messageKey));
  co_return true;
}

QCoro::Task<bool> AddruleController::impData() {
  const lists::Outcome preview = lists::previewRuleImport(importField);
  if (!preview.ok) {
    if (preview.messageKey == QLatin1String("rule_form_impinvalid"))
      P::warning(QStringLiteral("rule import parse failed: ") + preview.error);
    UiFeedback::instance().showSnackbar("Error", Tr::t(preview.messageKey));
    co_return false;
  }
  busy_ = true;
  const QString title = textOrEmpty(jget(preview.record, "ruleName"));
  const QString text = describe(preview.record);
  std::function<QCoro::Task<bool>(QString, QString)> ask = confirmImport;
  const bool yes = co_await ask(title, text);
  if (!yes) {
    busy_ = false;
    co_return false;
  }
  const lists::Outcome o = lists::importRule(importField);
  if (!o.ok) {
    busy_ = false;
    if (!o.messageKey.isEmpty()) UiFeedback::instance().showSnackbar("Error", Tr::t(o.messageKey));
    else P::warning(QStringLiteral("[AddRule] import failed: ") + o.error);
    co_return false;
  }
  if (VpnController* vpn = VpnController::to()) co_await vpn->infoRuleList();
  callFunc();
  busy_ = false;
  if (closePage) closePage();
  UiFeedback::instance().showSnackbar("OK", Tr::t(o.messageKey));
  co_return true;
}
