// What a node list page keeps of its own: which subscription groups are
// unfolded and the latest latency text per node code. The home page's node
// list and the network screen's nodes tab each hold one. The page's latency
// tests are kept in its FlowKeeper: the state outlives them.
#pragma once

#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include "app/core/async/FlowKeeper.h"

class NodeListState : public QObject, public async::KeptFlows {
  Q_OBJECT
  Q_PROPERTY(QVariantMap expandedSubscriptions READ expandedSubscriptions NOTIFY changed)
  Q_PROPERTY(QVariantMap nodeLatencies READ nodeLatencies NOTIFY changed)
 public:
  using QObject::QObject;
  QVariantMap expandedSubscriptions() const { return expanded_; }
  QVariantMap nodeLatencies() const { return latencies_; }

  Q_INVOKABLE bool isSubscriptionExpanded(const QString& id) const;
  Q_INVOKABLE void toggleSubscription(const QString& id);
  // The latency text of a node code; empty when none was measured.
  Q_INVOKABLE QString latencyOf(const QString& code) const;
  void setLatency(const QString& code, const QString& text);

 signals:
  void changed();

 private:
  QVariantMap expanded_;
  QVariantMap latencies_;
};
