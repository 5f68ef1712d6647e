// The node lists' shared work for the home page and the network screen's
// nodes tab: the folded rows QML draws, latency labels and colours, the
// batched latency test of a group and the re-sync of a subscription. The
// state (unfolded groups, latency texts) is the page's own NodeListState.
// QML context object "NodeLists". UI thread only.
#pragma once

#include <QColor>
#include <QObject>
#include <QString>
#include <QVariantList>
#include <functional>
#include <nlohmann/json.hpp>

#include <qcoro/qcorotask.h>

#include "app/modules/network/addnode/AddnodeController.h"

class NodeListState;

class NodeListOps : public QObject {
  Q_OBJECT
 public:
  using Json = nlohmann::ordered_json;
  static NodeListOps& instance();

  // What the tests replace: one latency test (default NodeLatencyTester),
  // one subscription sync (default a fresh AddnodeController's).
  std::function<QCoro::Task<QString>(Json item)> latencyTest;
  std::function<QCoro::Task<addnode::SyncResult>(QString url)> syncUrl;
  void resetHooks();

  // Rows of the network screen's nodes tab (VpnController's custom nodes)
  // and of the home page's list (getVpnList, hidden areas left out). Each
  // row: "kind" (group, node, member, entry), "code", "title", "badge",
  // "color", "latency", "latencyLabel", "latencyColor", "subscriptionId",
  // "count", "expanded", "selected", "custom".
  Q_INVOKABLE QVariantList nodeRows(QObject* state) const;
  Q_INVOKABLE QVariantList countryRows(QObject* state) const;
  QVariantList rowsOf(const Json& entries, const NodeListState* state, bool homeList) const;

  Q_INVOKABLE QString latencyLabel(const QString& text) const;
  Q_INVOKABLE QColor latencyColor(const QString& text) const;
  // A name map in the UI language (a single space when none qualifies).
  static QString displayName(const Json& names, const QString& language);
  static QString badgeText(const QString& name);
  static QColor nodeColor(const Json& item);

  // A group's members, in the list's order.
  static Json groupMembers(const QString& subscriptionId);
  // A subscription group's title: the same text in every language.
  static QString groupTitle(qsizetype members);

  // QML: unfold when folded, then test the group's members.
  Q_INVOKABLE void testGroup(QObject* state, const QString& subscriptionId);
  // QML: re-sync the group's subscription (afterwards the network screen rebuilds).
  Q_INVOKABLE void refreshGroup(QObject* state, const QString& subscriptionId);

  // Runs in the state's keeper (testGroup starts it there).
  QCoro::Task<void> testSubscriptionNodes(NodeListState* state, Json items);
  // The re-sync with its overlay and toasts; true when the list was reloaded.
  QCoro::Task<bool> refreshSubscription(Json first);

 signals:
  // A re-sync reloaded the nodes (the network screen raises its refresh count).
  void refreshed();

 private:
  NodeListOps();
};
