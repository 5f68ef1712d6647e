// The add-node page's side of AddnodeController: the form, the save flow
// with its overlay and toasts, and the guide card's contact line.
#include <sqlite3.h>

#include <QClipboard>
#include <QGuiApplication>

#include "app/core/async/Detached.h"
#include "app/global/controller/JsonRead.h"
#include "app/global/controller/OfficialContact.h"
#include "app/global/controller/VpnController.h"
#include "app/i18n/AppTranslation.h"
#include "app/modules/network/addnode/AddnodeController.h"
#include "app/modules/network/addnode/NodeForm.h"
#include "app/routes/AppPages.h"
#include "app/ui/UiFeedback.h"
#include "app/utils/log/P.h"
#include "app/utils/sql/Dbase.h"
#include "app/utils/sql/Rows.h"

using namespace addnode;

namespace {

Json editedItem(const std::optional<QVariantMap>& args) {
  if (!args) return Json();
  return ctl::fromVariant(QVariant(*args));
}

// Several single nodes pasted at once: all of them or none (the first
// refusal names the toast).
NodeSaveOutcome saveAll(const std::vector<ParsedNode>& nodes, const NodeFormFields& form, bool signedIn) {
  NodeFormFields each = form;
  each.name.clear();  // every node keeps its own (or its kind's) name
  sql::Dbase::instance().exec("BEGIN IMMEDIATE");
  try {
    NodeSaveOutcome last;
    for (const ParsedNode& n : nodes) {
      last = saveParsedNodes({n}, each, Json(), signedIn);
      if (!last.ok) {
        sql::Dbase::instance().exec("ROLLBACK");
        return last;
      }
    }
    sql::Dbase::instance().exec("COMMIT");
    return last;
  } catch (...) {
    sqlite3_exec(sql::Dbase::instance().db(), "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

}  // namespace

void AddnodeController::onInit() {
  if (!closePage) closePage = [] { Navigation::nested()->back(); };
  if (!routeArgs) return;
  const NodeFormFill f = fillFromItem(editedItem(routeArgs));
  nameField = f.fields.name;
  ipField = f.fields.ip;
  codeField = f.fields.code;
  keyField = f.fields.key;
  portField = f.fields.port;
  idField = f.fields.id;
  originText = f.originText;
  subscriptionMember = f.subscriptionMember;
  addressEditable = f.addressEditable;
  emit formChanged();
}

void AddnodeController::onClose() {
  closed_ = true;
  // A save still waiting ends with the page: its overlay goes and its download stops.
  if (saving_) UiFeedback::instance().closeBusy();
  saveScope_.reset();
  clearInput();
}

void AddnodeController::clearInput() {
  nameField.clear();
  ipField.clear();
  portField.clear();
  idField.clear();
  emit formChanged();
}

void AddnodeController::save() {
  if (saving_) return;
  async::detach(saveFlow(), "[AddNode] save");
}

QCoro::Task<bool> AddnodeController::saveBody() {
  if (saving_) co_return false;
  saving_ = true;
  emit savingChanged();
  // The page can close while the flow waits; the controller stays until the
  // flow ends, but a closed page is left alone.
  struct Done {
    AddnodeController& c;
    ~Done() {
      if (c.flows_.retired()) return;
      c.saving_ = false;
      emit c.savingChanged();
    }
  } done{*this};
  UiFeedback& ui = UiFeedback::instance();
  const QString raw = codeField.trimmed();
  const QString key = keyField.trimmed();
  ui.showBusy(Tr::t(_saveStatusForRaw(raw)));
  std::vector<ParsedNode> nodes;
  bool parsed = false;
  saveScope_ = std::make_unique<QObject>();
  try {
    nodes = co_await getSerDataList(raw, key, saveScope_.get());
    parsed = true;
  } catch (const std::exception& e) {
    P::debug(QStringLiteral("解碼失敗: ") + QString::fromUtf8(e.what()));
  }
  if (closed_) {
    // Closed while the text was read (its close took the overlay away):
    // nothing is stored for a page that is gone.
    co_return false;
  }
  if (!parsed) {
    ui.closeBusy();
    ui.toastError(Tr::t("network_load_jxerr"));
    co_return false;
  }
  const NodeFormFields form{nameField, ipField, codeField, keyField, portField, idField};
  const Json edited = ctl::jget(editedItem(routeArgs), "value");
  bool subscription = false;
  for (const ParsedNode& n : nodes)
    if (!memberText(n, "subscription_id").trimmed().isEmpty()) subscription = true;
  if (subscription && idField.trimmed().isEmpty()) ui.showBusy(Tr::t("subscription_syncing"));
  NodeSaveOutcome out;
  bool stored = false;
  try {
    const bool bulk = !subscription && nodes.size() > 1 && idField.trimmed().isEmpty();
    out = bulk ? saveAll(nodes, form, signedIn()) : saveParsedNodes(nodes, form, edited, signedIn());
    stored = true;
  } catch (const std::exception& e) {
    P::warning(QStringLiteral("[AddNode] save failed: ") + QString::fromUtf8(e.what()));
  }
  if (!stored) {
    ui.closeBusy();
    ui.toastError(Tr::t("loading_http500"));
    co_return false;
  }
  if (!out.ok) {
    ui.closeBusy();
    ui.toastError(Tr::t(out.toastKey));
    co_return false;
  }
  if (out.toastKey == QLatin1String("nodeform_form_save_success"))
    P::debug(QStringLiteral("[AddNode] node saved: ") + form.name.trimmed());
  if (VpnController* vpn = VpnController::to()) co_await vpn->loadNodes();
  ui.closeBusy();
  // Closing the page destroys this controller (and closePage with it): call a copy.
  if (!flows_.retired() && closePage) {
    const std::function<void()> close = closePage;
    close();
  }
  TrParams params;
  for (auto it = out.params.cbegin(); it != out.params.cend(); ++it)
    params.append({it.key(), it.value().toString()});
  ui.toastSuccess(params.isEmpty() ? Tr::t(out.toastKey) : Tr::tp(out.toastKey, params));
  co_return true;
}

void AddnodeController::copyCode() {
  if (idField.isEmpty()) return;
  if (QClipboard* c = QGuiApplication::clipboard()) c->setText(codeField);
  UiFeedback::instance().showSnackbarTop("OK", Tr::t("rule_copyrule"));
}

QString AddnodeController::contactText() const {
  const QString c = OfficialContact::telegram();
  return c.isEmpty() ? Tr::t("about_tg_unset") : OfficialContact::telegramDisplay(c);
}

bool AddnodeController::hasContact() const { return !OfficialContact::telegram().isEmpty(); }

void AddnodeController::openContact() const {
  const QString c = OfficialContact::telegram();
  if (!c.isEmpty()) OfficialContact::openTelegram(c);
}
