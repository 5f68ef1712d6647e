/*
 * Runs the rule editor page: route arguments fill the form fields, and a save either stores those
 * fields or imports the pasted text. Both ways end in EditorFlow, which calls back into the
 * functions given to it here to show errors, read the rule list again and close the page. The
 * import mode, new-rule flag and selected default decide which way is taken and what is stored.
 * onInit has to run before the page is used, since it sets them from the arguments.
 */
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
#include "app/utils/text/JsonText.h"

using ctl::jget;
using ctl::jtext;
using lists::Json;

namespace {

// One entry per line, so ["a", "b"] becomes "a\nb"; anything that is not an array gives an empty
// field.
QString joined(const Json& list) {
  QStringList out;
  if (list.is_array())
    for (const Json& e : list) out << jtext(e);
  return out.join('\n');
}

// What an import would store, in the editor's own labels.
QString describe(const Json& r) {
  QStringList lines;
  // Values other than kDefAll and kDefSmart get the "nodef" label, just as onInit falls back to
  // kDefOwn for them.
  const qint64 def = qint64(ctl::safeNum(jget(r, "def")));
  lines << Tr::t(def == lists::kDefAll     ? "rule_form_all"
                 : def == lists::kDefSmart ? "rule_form_extspeed"
                                           : "rule_form_nodef");
  if (const QString d = text::jsonString(jget(r, "ruleDesc")); !d.isEmpty())
    lines << Tr::t("rule_form_desc") + ": " + d;
  lines << lists::listLines(r, {{"ruleForwardIp", "rule_form_forwardIp"},
                                {"ruleForwardDomain", "rule_form_forwardDomain"},
                                {"ruleLetgoIp", "rule_form_letgoIp"},
                                {"ruleLetgoDomain", "rule_form_letgoDomain"}});
  return lines.join('\n');
}

}  // namespace

AddruleController::AddruleController(QVariantMap args)
    : routeArgs(std::move(args)),
      editor_({"[AddRule]",
               [](const QString& text) { UiFeedback::instance().showSnackbarTop("Error", text); },
               [](const lists::Outcome& o) {
                 // The parser's reason goes to the log only; the user sees the translated message.
                 if (o.messageKey == QLatin1String("rule_form_impinvalid"))
                   P::warning(QStringLiteral("rule import parse failed: ") + o.error);
                 UiFeedback::instance().showSnackbarTop("Error", Tr::t(o.messageKey));
               },
               []() -> QCoro::Task<void> {
                 // Without a VpnController there is no list to read again, and the flow simply
                 // goes on.
                 if (VpnController* vpn = VpnController::to()) co_await vpn->infoRuleList();
               },
               [](const QString& key) { UiFeedback::instance().showSnackbarTop("OK", Tr::t(key)); }, false,
               [this] {
                 // Must come before the close, because it reads routeArgs from this controller.
                 callFunc();
                 // Closing destroys this controller and closePage with it: call a copy.
                 if (const std::function<void()> close = closePage) close();
               }}) {
  // Both defaults are plain members read only when needed, so they can be replaced after
  // construction.
  closePage = [] { Navigation::nested()->back(); };
  confirmImport = lists::askUser;
}

void AddruleController::onInit() {
  P::info(QStringLiteral("[AddRule] route args: ") +
          QString::fromStdString(ctl::fromVariant(routeArgs).dump()));
  // Non-null "data" means an existing rule is edited; a missing or null value starts a new one.
  if (routeArgs.contains("data") && !routeArgs.value("data").isNull()) {
    const Json item = ctl::fromVariant(routeArgs.value("data"));
    nameField = jtext(jget(item, "name"));
    descField = jget(item, "content").is_null() ? QString() : jtext(jget(item, "content"));
    forwardIpField = joined(jget(item, "filterIp"));
    forwardDomainField = joined(jget(item, "filterDomain"));
    // The route data spells these keys "lesgo", while the import text uses "ruleLetgo"; the two
    // are not interchangeable.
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

// An unknown value is ignored without a signal, so selectedDef_ holds only one of the three known
// modes.
void AddruleController::setDef(int def) {
  if (def != lists::kDefOwn && def != lists::kDefAll && def != lists::kDefSmart) return;
  selectedDef_ = def;
  emit modeChanged();
}

// Editing an existing rule has no import mode, so the call does nothing then.
void AddruleController::setImp() {
  if (!isNew_) return;
  importMode_ = !importMode_;
  emit modeChanged();
}

void AddruleController::save() {
  // A second press during a running flow is dropped, which keeps the same form from being stored
  // twice.
  if (editor_.busy()) return;
  async::detach(saveFlow(), "[AddRule] save");
}

void AddruleController::callFunc() {
  // Only the presence of "func" counts; its value is not used.
  if (!routeArgs.contains("func")) return;
  if (NetworkController* n = NetworkController::to()) n->increment();
}

QCoro::Task<bool> AddruleController::saveFlow() {
  if (importMode_) return impData();
  const lists::RuleForm form{nameField,    descField,        forwardIpField, forwardDomainField,
                             letgoIpField, letgoDomainField, idField,        selectedDef_};
  // saveRule has already run when the flow starts, so the flow only handles its outcome: on
  // success it reloads and closes, otherwise it reports and gives false.
  return editor_.save(lists::saveRule(form));
}

QCoro::Task<bool> AddruleController::impData() {
  // The flow previews the text, shows the lines from describe to the user and stores the rule only
  // after a yes. A refused, failed or declined import gives false and leaves the page open.
  return editor_.import(importField, {lists::previewRuleImport, lists::importRule, "ruleName", describe},
                        confirmImport);
}
