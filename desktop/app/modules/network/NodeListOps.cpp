#include "app/modules/network/NodeListOps.h"

#include <QCoreApplication>

#include "app/core/async/Detached.h"
#include "app/global/controller/AppController.h"
#include "app/global/controller/JsonRead.h"
#include "app/global/controller/VpnController.h"
#include "app/i18n/AppTranslation.h"
#include "app/modules/home/NodeListState.h"
#include "app/modules/network/lists/NodeList.h"
#include "app/ui/UiFeedback.h"
#include "app/ui/UiShell.h"
#include "app/utils/log/P.h"
#include "app/utils/nodes/NodeColors.h"
#include "app/utils/nodes/NodeLatencyTester.h"

using ctl::jget;
using ctl::jtext;

namespace {

QCoro::Task<QString> defaultLatency(NodeListOps::Json item) {
  const QString text = co_await nodes::NodeLatencyTester::test(std::move(item));
  co_return text;
}

QCoro::Task<addnode::SyncResult> defaultSync(QString url) {
  AddnodeController c;  // made only to sync: no page, never initialised
  const addnode::SyncResult r = co_await c.syncSubscriptionUrl(url);
  co_return r;
}

QString nameTw(const NodeListOps::Json& item) {
  const NodeListOps::Json names = jget(item, "name");
  return names.is_object() ? jtext(jget(names, "tw")) : QString();
}

QString lang() {
  const AppController* a = AppController::to();
  return a ? a->language() : QString();
}

void publish() { UiShell::instance().setContextObject("NodeLists", &NodeListOps::instance()); }
Q_COREAPP_STARTUP_FUNCTION(publish)

}  // namespace

NodeListOps& NodeListOps::instance() {
  static NodeListOps ops;
  return ops;
}

NodeListOps::NodeListOps() { resetHooks(); }

void NodeListOps::resetHooks() {
  latencyTest = defaultLatency;
  syncUrl = defaultSync;
}

QString NodeListOps::displayName(const Json& names, const QString& language) {
  if (!names.is_object() || !names.contains("tw")) return QStringLiteral(" ");
  auto pick = [&](std::initializer_list<const char*> keys) -> QString {
    for (const char* k : keys) {
      if (!names.contains(k) || names.at(k).is_null()) continue;
      QString v = jtext(names.at(k));
      if (v != QLatin1String(" ")) return v;
    }
    return QStringLiteral(" ");
  };
  if (language.isEmpty()) return pick({"us"});
  if (language == QLatin1String("tw")) return pick({"tw"});
  if (language == QLatin1String("cn"))
    return names.contains("cn") ? pick({"cn", "tw", "us"}) : pick({"zh_CN", "tw", "us"});
  if (language == QLatin1String("ru")) return pick({"ru", "us", "tw"});
  return pick({"us", "tw"});
}

QString NodeListOps::groupTitle(qsizetype members) { return QStringLiteral("訂閱列表 (%1)").arg(members); }

QString NodeListOps::badgeText(const QString& name) { return name.left(3); }

QColor NodeListOps::nodeColor(const Json& item) {
  const QString stored = jtext(jget(item, "color"));
  if (!stored.isEmpty()) {
    const QColor c(stored);
    if (c.isValid()) return c;
  }
  return nodes::customNodeColorFromSeed(jtext(jget(item, "code")) + ":" + nameTw(item));
}

QString NodeListOps::latencyLabel(const QString& text) const {
  const QString key = lists::latencyLabel(text);
  return key == text ? text : Tr::t(key);
}

QColor NodeListOps::latencyColor(const QString& text) const { return lists::latencyColor(text); }

QVariantList NodeListOps::rowsOf(const Json& entries, const NodeListState* state, bool home) const {
  auto expanded = [state](const QString& id) { return state && state->isSubscriptionExpanded(id); };
  const Json folded = lists::foldSubscriptionNodes(entries, expanded);
  const VpnController* vpn = VpnController::to();
  const QString selected = vpn ? vpn->selectedCode() : QString();
  const QString language = lang();
  QVariantList out;
  for (const Json& e : folded) {
    if (home && ctl::safeNum(jget(e, "type")) == 1 && ctl::safeNum(jget(e, "state")) != 2) continue;
    QVariantMap row;
    const QString code = jtext(jget(e, "code"));
    const QString id = lists::subscriptionIdOf(e);
    const bool custom = ctl::safeNum(jget(e, "type")) == 2;
    row["code"] = code;
    row["custom"] = custom;
    row["selected"] = !code.isEmpty() && code == selected;
    if (ctl::jtrue(e, "_subscriptionGroup")) {
      const QString gid = jtext(jget(e, "subscription_id"));
      row["kind"] = "group";
      row["subscriptionId"] = gid;
      row["count"] = int(jget(e, "_subscriptionItems").size());
      row["title"] = groupTitle(qsizetype(jget(e, "_subscriptionItems").size()));
      row["badge"] = "SUB";
      const QString stored = jtext(jget(e, "color"));
      row["color"] = stored.isEmpty() ? nodes::colorText(nodes::customNodeColorFromSeed(gid)) : stored;
      row["expanded"] = expanded(gid);
      out << row;
      continue;
    }
    const QString name = nameTw(e);
    const QString latency = state ? state->latencyOf(code) : QString();
    row["latency"] = latency;
    row["latencyLabel"] = latencyLabel(latency);
    row["latencyColor"] = lists::latencyColor(latency).name(QColor::HexArgb);
    row["badge"] = badgeText(name);
    row["subscriptionId"] = id;
    if (!id.isEmpty()) {
      row["kind"] = "member";
      row["title"] = home ? displayName(jget(e, "name"), language) : name;
      row["color"] = nodes::colorText(nodeColor(e));
    } else if (custom || !home) {
      row["kind"] = "node";
      row["title"] = home ? displayName(jget(e, "name"), language) : name;
      const QString stored = jtext(jget(e, "color"));
      row["color"] =
          stored.isEmpty() ? nodes::colorText(nodes::customNodeColorFromSeed(code + ":" + name)) : stored;
    } else {
      row["kind"] = "entry";
      row["title"] = displayName(jget(e, "name"), language);
      row["badge"] = code == QLatin1String("rand") ? QStringLiteral("AUTO") : code.left(2).toUpper();
      row["color"] = "#3a4150";
    }
    out << row;
  }
  return out;
}

QVariantList NodeListOps::nodeRows(QObject* state) const {
  const VpnController* vpn = VpnController::to();
  return vpn ? rowsOf(vpn->nodes(), qobject_cast<NodeListState*>(state), false) : QVariantList();
}

QVariantList NodeListOps::countryRows(QObject* state) const {
  const VpnController* vpn = VpnController::to();
  return vpn ? rowsOf(vpn->getVpnList(), qobject_cast<NodeListState*>(state), true) : QVariantList();
}

NodeListOps::Json NodeListOps::groupMembers(const QString& id) {
  Json out = Json::array();
  const VpnController* vpn = VpnController::to();
  if (!vpn || id.isEmpty()) return out;
  for (const Json& n : vpn->nodes())
    if (lists::subscriptionIdOf(n) == id) out.push_back(n);
  return out;
}

QCoro::Task<void> NodeListOps::testSubscriptionNodes(NodeListState* state, Json items) {
  lists::LatencyTest test = latencyTest;
  // Kept by the state's keeper: the state is there to the end, its page may not be.
  lists::LatencyStore store = [state](const QString& code, const QString& text) {
    if (!state->flowKeeper().retired()) state->setLatency(code, text);
  };
  co_await lists::testInBatches(std::move(items), std::move(test), std::move(store));
}

void NodeListOps::testGroup(QObject* stateObject, const QString& id) {
  auto* state = qobject_cast<NodeListState*>(stateObject);
  if (!state || id.isEmpty()) return;
  if (!state->isSubscriptionExpanded(id)) state->toggleSubscription(id);
  state->flowKeeper().run(
      [this, state, members = groupMembers(id)] { return testSubscriptionNodes(state, members); },
      QStringLiteral("[NodeList] latency test"));
}

void NodeListOps::refreshGroup(QObject*, const QString& id) {
  const Json members = groupMembers(id);
  if (members.empty()) return;
  async::detach(refreshSubscription(members.front()), "[NodeList] refresh subscription");
}

namespace {

QString subscriptionUrlOf(const NodeListOps::Json& first) {
  const NodeListOps::Json record = jget(first, "value");
  if (!record.is_object()) return {};
  if (record.contains("subscription_url") && !record.at("subscription_url").is_null())
    return jtext(record.at("subscription_url")).trimmed();
  return jtext(jget(record, "sercode")).trimmed();
}

}  // namespace

QCoro::Task<bool> NodeListOps::refreshSubscription(Json first) {
  UiFeedback& ui = UiFeedback::instance();
  const QString url = subscriptionUrlOf(first);
  if (url.isEmpty()) {
    ui.toastError(Tr::t("subscription_url_missing"));
    co_return false;
  }
  if (!AddnodeController::signedIn()) {
    ui.toastError(Tr::t("loading_noLogin"));
    co_return false;
  }
  const QString id = jtext(jget(jget(first, "value"), "subscription_id"));
  lists::SubscriptionBusy busy(id);
  if (!busy.acquired()) {
    P::info(QStringLiteral("[NodeList] subscription re-sync already running"));
    co_return false;
  }
  VpnController* vpn = VpnController::to();
  const QSet<QString> before =
      (vpn && !id.isEmpty()) ? lists::subscriptionCodes(vpn->nodes(), id) : QSet<QString>();
  ui.showBusy(Tr::t("subscription_syncing"));
  addnode::SyncResult counts;
  bool failed = false;
  try {
    std::function<QCoro::Task<addnode::SyncResult>(QString)> sync = syncUrl;
    counts = co_await sync(url);
  } catch (const std::exception& e) {
    P::warning(QStringLiteral("[NodeList] subscription re-sync failed: ") + QString::fromUtf8(e.what()));
    failed = true;
  }
  if (failed) {
    ui.closeBusy();
    ui.toastError(Tr::t("subscription_sync_failed"));
    co_return false;
  }
  if (counts.added + counts.updated < 1) {
    ui.closeBusy();
    ui.toastError(Tr::t("subscription_no_sync_nodes"));
    co_return false;
  }
  try {
    if (vpn) {
      co_await vpn->loadNodes();
      if (!before.isEmpty()) {
        QSet<QString> gone = before;
        gone.subtract(lists::subscriptionCodes(vpn->nodes(), id));
        lists::StopConnection stop = lists::homeStopConnection();
        co_await lists::resetDeletedNodeState(*vpn, gone, stop);
      }
    }
  } catch (const std::exception& e) {
    P::warning(QStringLiteral("[NodeList] reload after re-sync failed: ") + QString::fromUtf8(e.what()));
    failed = true;
  }
  emit refreshed();
  ui.closeBusy();
  if (failed) {
    ui.toastError(Tr::t("subscription_sync_failed"));
    co_return false;
  }
  ui.toastSuccess(Tr::tp("subscription_sync_success", {{"added", QString::number(counts.added)},
                                                       {"updated", QString::number(counts.updated)},
                                                       {"removed", QString::number(counts.removed)}}));
  co_return true;
}
