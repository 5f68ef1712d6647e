#include "app/modules/network/addrule/AddruleController.h"

#include <QPointer>

#include "app/core/async/Detached.h"
#include "app/global/controller/JsonRead.h"
#include "app/global/controller/VpnController.h"
#include "app/i18n/AppTranslation.h"
#include "app/modules/network/NetworkController.h"
#include "app/modules/network/editors/ImportPreview.h"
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

// What an import would store, in the editor's own labels.
QString describe(const Json& r) {
  QStringList lines;
  const qint64 def = qint64(ctl::safeNum(jget(r, "def")));
  lines << Tr::t(def == lists::kDefAll     ? "rule_form_all"
                 : def == lists::kDefSmart ? "rule_form_extspeed"
                                           : "rule_form_nodef");
  if (const QString d = lists::textOrEmpty(jget(r, "ruleDesc")); !d.isEmpty())
    lines << Tr::t("rule_form_desc") + ": " + d;
  lines << lists::listLines(r, {{"ruleForwardIp", "rule_form_forwardIp"},
                                {"ruleForwardDomain", "rule_form_forwardDomain"},
                                {"ruleLetgoIp", "rule_form_letgoIp"},
                                {"ruleLetgoDomain", "rule_form_letgoDomain"}});
  return lines.join('\n');
}

}  // namespace

AddruleController::AddruleController(QVariantMap args) : routeArgs(std::move(args)) {
  closePage = [] { Navigation::nested()->back(); };
  confirmImport = lists::askUser;
}

void AddruleController::onInit() {
  P::info(QStringLiteral("[AddRule] route args: ") +
          QString::fromStdString(ctl::fromVariant(routeArgs).dump()));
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
  const lists::RuleForm form{nameField,    descField,        forwardIpField, forwardDomainField,
                             letgoIpField, letgoDomainField, idField,        selectedDef_};
  const lists::Outcome o = lists::saveRule(form);
  if (!o.ok) {
    reportFailure(o, "save");
    co_return false;
  }
  busy_ = true;
  co_await finishStored(o.messageKey);
  co_return true;
}

void AddruleController::reportFailure(const lists::Outcome& o, const char* step) {
  if (!o.messageKey.isEmpty())
    UiFeedback::instance().showSnackbarTop("Error", lists::refusalText(o));
  else
    P::warning(QStringLiteral("[AddRule] %1 failed: ").arg(QLatin1String(step)) + o.error);
}

// A rule stored: the lists reloaded, the network screen told, the page closed (when it
// is still there).
QCoro::Task<void> AddruleController::finishStored(QString messageKey) {
  const QPointer<AddruleController> self(this);
  if (VpnController* vpn = VpnController::to()) co_await vpn->infoRuleList();
  if (self) {
    callFunc();
    busy_ = false;
    // Closing destroys this controller and closePage with it: call a copy.
    if (const std::function<void()> close = closePage) close();
  }
  UiFeedback::instance().showSnackbarTop("OK", Tr::t(messageKey));
}

QCoro::Task<bool> AddruleController::impData() {
  busy_ = true;
  const QPointer<AddruleController> self(this);
  const lists::ImportSteps steps{lists::previewRuleImport, lists::importRule, "ruleName", describe};
  const lists::ImportResult r = co_await lists::confirmedImport(importField, steps, confirmImport);
  // Closed while the question was open: the answer has no page left to act on.
  if (!self) co_return r.end == lists::ImportEnd::Stored;
  const lists::Outcome& o = r.outcome;
  switch (r.end) {
    case lists::ImportEnd::Refused:
      if (o.messageKey == QLatin1String("rule_form_impinvalid"))
        P::warning(QStringLiteral("rule import parse failed: ") + o.error);
      UiFeedback::instance().showSnackbarTop("Error", Tr::t(o.messageKey));
      break;
    case lists::ImportEnd::Failed: reportFailure(o, "import"); break;
    case lists::ImportEnd::Declined: break;
    case lists::ImportEnd::Stored: co_await finishStored(o.messageKey); co_return true;
  }
  busy_ = false;
  co_return false;
}
